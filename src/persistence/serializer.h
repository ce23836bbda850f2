// ZOR::Quill::Serializer: carries the TypeRegistry to and from the database
// file "quill.db" (in the folder "quill" under "${P}", or directly under
// "${P}" when that folder can be neither found nor made). The file holds one
// record per store, keyed by the entity type number, whose value is the
// store's snapshot.
//
// A Serializer holds only references to the registry and to the LoadHold of
// its owner, and lives for one call; each call opens, uses and closes a
// RecordDatabase of its own.
//
// Thread-safety: both calls run on the thread that starts or stops the
// module. serialize holds each store's mutex while encoding that store. The
// LoadHold has no lock: its owner runs the load and the saves one at a time.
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
// and which file that is (its expanded path and manager, as a key). Owned by
// whoever runs both the load and the saves that follow it: the
// IdentityService, for the life of the module object. Plain data: keeping it
// never allocates.
struct LoadHold {
  bool held = false;
  uint64_t file = 0;  // the held file's key; meaningful only while `held`
};

class Serializer {
 public:
  // deserialize sets or clears `hold`; serialize reads it.
  // REQUIRES: `registry` and `hold` outlive the serializer.
  Serializer(TypeRegistry& registry, LoadHold& hold);

  // Writes every store of the registry into a new database file (through
  // `manager` when it is not null). False, with the previous file left in
  // place, when the registry is empty, any store cannot be written, or the
  // file in place is held (see deserialize).
  bool serialize(Tarn::Utils::DatabaseManager* manager);

  // Fills the registry from the database file; a store whose record does not
  // decode is skipped. Its failures are logged, not returned. Without a manager, a file whose
  // content is damaged is kept aside as "quill.db.damaged", and a file the
  // load did not take in (another format or user version, an I/O error,
  // memory running out; nothing is put in the registry then) as
  // "quill.db.unread", each replacing an older one. An unread file that cannot
  // be moved, or that a manager holds (except for a version mismatch, which
  // is only logged), is held in the LoadHold: every serialize to the same
  // path, through any manager or none, fails until a later deserialize with the same LoadHold
  // takes the file in or sets it aside.
  void deserialize(Tarn::Utils::DatabaseManager* manager, bool host_flag);

  // The database path, composed as both calls compose it: "${P}/quill/quill.db",
  // creating the folder when missing, or "${P}/quill.db" when it cannot be made.
  static Tarn::Utils::String database_path();

 private:
  TypeRegistry& registry_;
  LoadHold& hold_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_PERSISTENCE_SERIALIZER_H_
