// ZOR::Quill::Serializer: carries the TypeRegistry to and from the database
// file "quill.db" (in the folder "quill" under "${P}", or directly under
// "${P}" when that folder can be neither found nor made). The file holds one
// record per store, keyed by the entity type number, whose value is the
// store's snapshot.
//
// A Serializer holds only references to the registry and to the DatabaseFile
// of its owner, and lives for one call; each call opens, uses and closes a
// RecordDatabase of its own at the file's path.
//
// Thread-safety: both calls run on the thread that starts or stops the
// module. serialize holds each store's mutex while encoding that store. The
// DatabaseFile has no lock: its owner runs the load and the saves one at a
// time.
#ifndef QUILL_PERSISTENCE_SERIALIZER_H_
#define QUILL_PERSISTENCE_SERIALIZER_H_

#include <cstdint>

#include "store/type_registry.h"
#include "tarn/string.h"

namespace Tarn::Utils {
class DatabaseManager;
}

namespace ZOR::Quill {

// What the last load left at the database path: whether the file there is
// held (not taken in, and not set aside), so that no save may replace it,
// and which file that is (its expanded path, as a key). Plain data: keeping
// it never allocates.
struct LoadHold {
  bool held = false;
  uint64_t file = 0;  // the held file's key; meaningful only while `held`
};

// The database file of one owner, the IdentityService, for the life of the
// module object: its path, composed once by locate() before the loads and
// saves that use it, what the last load left there, and whether the stores
// in memory are newer than it.
class DatabaseFile {
 public:
  // Composes the path: "${P}/quill/quill.db", creating the folder when it is
  // missing, or "${P}/quill.db" when that folder can be neither found nor
  // made. False, with a level-5 entry and no path, when memory runs out on
  // the way: the path is never guessed. Forgets any earlier path first.
  bool locate();
  bool located() const { return located_; }
  const Tarn::Utils::String& path() const { return path_; }
  // 64-bit FNV-1a of the expanded path: which file a hold is of.
  uint64_t key() const { return key_; }

  LoadHold hold;
  // The last save failed, so the stores in memory are newer than the file:
  // the next load keeps them instead of reading the file. Cleared by a save
  // that succeeds.
  bool newer_in_memory = false;

 private:
  Tarn::Utils::String path_;
  uint64_t key_ = 0;
  bool located_ = false;
};

class Serializer {
 public:
  // deserialize sets or clears the file's hold; serialize reads it. Both
  // read and write whether memory is newer than the file.
  // REQUIRES: `registry` and `file` outlive the serializer.
  Serializer(TypeRegistry& registry, DatabaseFile& file);

  // Writes every store of the registry into a new database file at the
  // file's path (through `manager` when it is not null). False, with the
  // previous file left in place, when the registry is empty, the path is not
  // located, any store cannot be written, or the file in place is held (see
  // deserialize). A save that fails with stores in the registry leaves them
  // newer than the file; one that succeeds makes them even.
  bool serialize(Tarn::Utils::DatabaseManager* manager);

  // Fills the registry from the database file; a store whose record does
  // not decode is skipped. False, with a level-5 entry, only when the path
  // is not located; its other failures are logged, not returned.
  //
  // When the last save failed and the registry holds stores, they are newer
  // than the file: they are kept and the file is not read (a level-5 entry
  // says so).
  // Otherwise, without a manager, a file whose content is damaged is kept
  // aside as "quill.db.damaged" and one of another format or user version as
  // "quill.db.unread"; the two older copies of each kind move on to ".1"
  // and ".2" (PersistenceFormat::kSetAsideCopies). A file that could not be
  // read, or met with memory running out, or a link at the path (never
  // read nor moved), stays where it is and is held;
  // so is one that cannot be moved aside, and, through a manager, content
  // that could not be read (a version mismatch there is only logged). Every
  // hold writes one of the level-5 entries of quill/log.h (kHeld...),
  // and every serialize through any manager or none fails while it lasts,
  // until a later deserialize takes the file in or sets it aside.
  bool deserialize(Tarn::Utils::DatabaseManager* manager, bool host_flag);

 private:
  // The save itself, once neither an empty registry nor a hold refuses it.
  bool save_registry(Tarn::Utils::DatabaseManager* manager);

  TypeRegistry& registry_;
  DatabaseFile& file_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_PERSISTENCE_SERIALIZER_H_
