// Where the module keeps its database file, which user version the file
// carries, and the log entries with which a start holds the file in place:
// shared by the serializer, which writes and reads the file, and by the host
// program, which finds and checks it and tells a hold from other failures.
// The file's layout is documented in doc/.
#ifndef QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_
#define QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_

#include <cstdint>

namespace ZOR::Quill::PersistenceFormat {

// The folder under the data folder that holds the database file.
inline constexpr const char* kFolderName = "quill";
// The database file's name, in kFolderName or directly in the data folder.
inline constexpr const char* kFileName = "quill.db";
// The user version of every file the module writes; a load accepts no other.
inline constexpr uint16_t kUserVersion = 1;
// A file the load did not take in is kept beside the database as
// kFileName + one of these suffixes.
inline constexpr const char* kDamagedSuffix = ".damaged";
inline constexpr const char* kUnreadSuffix = ".unread";
// How many set-aside copies of each kind are kept: the newest as
// "quill.db.damaged", the older ones as "quill.db.damaged.1" and ".2"
// (likewise for ".unread"); a fourth drops the oldest.
inline constexpr uint32_t kSetAsideCopies = 3;

// The level-5 entries with which a start holds the file at the database
// path in place: the file was neither taken in nor set aside, the module
// runs on empty stores, and every save fails until a later start takes the
// file in or sets it aside. One message per cause; a host knows a hold by
// their message ids (Tarn::Log::Id of the text).
inline constexpr const char* kHeldNotRead = "database held in place: it could not be read";
inline constexpr const char* kHeldNoMemory =
    "database held in place: memory ran out while it loaded";
inline constexpr const char* kHeldDamaged =
    "database held in place: damaged, and it could not be kept aside";
inline constexpr const char* kHeldOtherVersion =
    "database held in place: of another version, and it could not be kept aside";
inline constexpr const char* kHeldLink =
    "database held in place: a link stands at the database path, not read";

}  // namespace ZOR::Quill::PersistenceFormat

#endif  // QUILL_PERSISTENCE_PERSISTENCE_FORMAT_H_
