// Where the module keeps its database file, and which versions the file
// carries: what a host must know to find, name and check it (the `quill`
// program's file commands, a host that backs the file up). The file's
// layout is documented in doc/database-format.md and doc/snapshot-format.md.
// Thread-safety: constants.
#ifndef QUILL_DATABASE_FILE_H_
#define QUILL_DATABASE_FILE_H_

#include <cstdint>

namespace ZOR::Quill::PersistenceFormat {

// The folder under the data folder ("${P}") that holds the database file.
inline constexpr const char* kFolderName = "quill";
// The database file's name, in kFolderName or directly in the data folder.
inline constexpr const char* kFileName = "quill.db";
// The version of the record database format ("ZORB") the module writes.
inline constexpr uint32_t kFormatVersion = 2;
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

}  // namespace ZOR::Quill::PersistenceFormat

#endif  // QUILL_DATABASE_FILE_H_
