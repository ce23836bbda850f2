// Loading the registry at start and writing it back at stop.
//
// The database path is composed once (DatabaseFile::locate), and every load
// and save of its owner uses it; without one, nothing is read or written.
//
// A load tells a file whose content is wrong (kept aside as "quill.db.damaged")
// from one of another format or user version (kept aside as
// "quill.db.unread") and from one it could not have: not readable, or met with
// memory running out. That one stays in place and is held: saves are refused
// until a load takes it in or sets it aside. A file that cannot be moved
// aside, or that lies with a manager, is held the same way. A load after a
// failed save reads nothing: the stores in memory are newer than the file.
//
// The save never replaces the previous file with one that holds fewer
// stores: every snapshot is encoded and checked against the file format's
// block limit before anything is written, the database is saved explicitly,
// and any failure releases the database without a save.
#include "persistence/serializer.h"

#include <cstdint>
#include <new>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/db_format.h"
#include "db/record_database.h"
#include "db/value_limit.h"
#include "persistence/persistence_format.h"
#include "persistence/store_lock.h"
#include "quill/fields/fnv1a.h"
#include "quill/log.h"
#include "tarn/buffer.h"
#include "tarn/env.h"
#include "tarn/file_system.h"
#include "tarn/path.h"

namespace ZOR::Quill {

namespace {

using Database = Tarn::Collections::RecordDatabase<uint32_t>;
namespace Flags = Tarn::Collections::DatabaseFlags;
namespace Format = Tarn::Collections::DB::Format;
namespace FileSystem = Tarn::OS::FileSystem;
namespace Path = Tarn::OS::Path;

using PersistenceFormat::kUserVersion;
constexpr uint32_t kGrowth = 100;  // percent: the capacity doubles
constexpr uint32_t kPercentGrowth = 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kLoadCapacity = 1024;
constexpr size_t kExpandedPathCapacity = 4096;
constexpr uint32_t kLoadFlags =
    Flags::SearchBinary | Flags::ExactUserVersion | Flags::SkipBadRecords | Flags::NoSaveOnClose;
constexpr uint32_t kSaveFlags =
    Flags::SearchBinary | Flags::ExactUserVersion | Flags::SkipBadRecords | Flags::NoLoadOnOpen;
static_assert(kLoadFlags == 0x10301u && kSaveFlags == 0x20301u);

constexpr uint32_t kSnapshotInitialSize = 1024;
constexpr uint32_t kSnapshotGrowType = 1;
using PersistenceFormat::kDamagedSuffix;
using PersistenceFormat::kUnreadSuffix;

// What a load made of the file at the database path.
enum class LoadOutcome {
  kTaken,         // loaded, or there was no file
  kOtherVersion,  // of another format or user version: not taken in
  kNotRead,       // could not be opened or read
  kNoMemory,      // memory ran out while it loaded
  kDamaged,       // its content is wrong
  kLink,          // a link stands at the path: refused, never read
};

// ---- Held files ----
//
// A file that a load did not take in, and that could not be set aside (or
// that lies with a manager), is held: no save may replace it until a later
// load takes it in or sets it aside. The hold is the LoadHold of the
// serializer's owner, which outlives the serializers of its loads and saves.

// 64-bit FNV-1a of the expanded path into `key`: which file a hold is of.
// The manager takes no part: a held file stays held whichever manager, or
// none, a later save is given. False when the path does not expand.
bool hold_key(const Tarn::Utils::String& path, uint64_t& key) {
  char expanded[kExpandedPathCapacity];
  if (!Path::Expand(path.CStr(), expanded, sizeof(expanded))) return false;
  key = Fields::fnv1a_64(std::string_view(expanded));
  return true;
}

// Holds the file with the level-5 entry `held`, one of the kHeld texts of quill/log.h.
void hold_file(LoadHold& hold, uint64_t key, const char* held) {
  hold.held = true;
  hold.file = key;
  QUILL_LOG(kLogRefused, held);
}

bool holds_file(const LoadHold& hold, uint64_t key) { return hold.held && hold.file == key; }

// Forgets the held file.
void release_file(LoadHold& hold) {
  hold.held = false;
  hold.file = 0;
}

// ---- Setting a file aside ----

// The name of set-aside copy `age` (0: the newest) of `path`: `path` +
// `suffix`, then ".1", ".2" for the older ones.
bool copy_name(const Tarn::Utils::String& path, const char* suffix, uint32_t age,
               Tarn::Utils::String& name) {
  char number[16] = {'.', static_cast<char>('0' + age), '\0'};
  static_assert(PersistenceFormat::kSetAsideCopies <= 10, "one digit per age");
  return name.Set(path.CStr()) && name.Add(suffix) && (age == 0 || name.Add(number));
}

// Renames the file at `path` to `path` + `suffix`; the copies kept before
// move one age on, and the oldest of kSetAsideCopies is dropped. False, with
// the file still at `path`, when any rename fails: no copy is lost then.
bool move_aside(const Tarn::Utils::String& path, const char* suffix) {
  Tarn::Utils::String older;
  Tarn::Utils::String newer;
  for (uint32_t age = PersistenceFormat::kSetAsideCopies - 1; age > 0; --age) {
    if (!copy_name(path, suffix, age, older) || !copy_name(path, suffix, age - 1, newer)) {
      return false;
    }
    if (FileSystem::FileExists(newer.CStr(), false) &&
        !FileSystem::MoveFile(newer.CStr(), older.CStr())) {
      return false;
    }
  }
  return copy_name(path, suffix, 0, newer) && FileSystem::MoveFile(path.CStr(), newer.CStr());
}

// Keeps a file whose content is damaged aside as "<path>.damaged", so that
// the next save cannot destroy it; when it cannot be moved it is held, as an
// unread file is. Through a manager the content is the manager's: only log.
void keep_damaged_file(const Tarn::Utils::String& path, Tarn::Utils::DatabaseManager* manager,
                       LoadHold& hold, uint64_t key) {
  if (manager != nullptr) {
    QUILL_LOG(kLogRefused, "damaged database left to the manager");
    return;
  }
  if (!move_aside(path, kDamagedSuffix)) {
    hold_file(hold, key, kHeldDamaged);
    return;
  }
  QUILL_LOG(kLogRefused, "damaged database kept aside");
}

// Keeps a file of another format or user version as "<path>.unread"; when
// it cannot be moved it is held: the next save fails and leaves it as it is.
// Through a manager the content is the manager's: only log.
void keep_unread_file(const Tarn::Utils::String& path, Tarn::Utils::DatabaseManager* manager,
                      LoadHold& hold, uint64_t key) {
  if (manager != nullptr) {
    QUILL_LOG(kLogData, "database of another version left to the manager");
    return;
  }
  if (!move_aside(path, kUnreadSuffix)) {
    hold_file(hold, key, kHeldOtherVersion);
    return;
  }
  QUILL_LOG(kLogData, "unread database kept aside");
}

// Encodes `store` into `snapshot` while holding the store's mutex. The
// snapshot is sized at once with room for the record length field that the
// database frames a large value with in place, so that neither the encoding
// nor the database's Put copies it.
bool encode_store(const EntityStore& store, Tarn::Collections::Buffer& snapshot) {
  if (!snapshot.Create(kSnapshotInitialSize, kNoLimit, kGrowth, true, kSnapshotGrowType)) {
    QUILL_LOG(kLogRefused, "snapshot buffer not created");
    return false;
  }
  const StoreLock lock(store);
  if (!store.serialize(snapshot, Format::kRecordLengthSize)) {
    QUILL_LOG(kLogRefused, "store not serialized", store.entity_type());
    return false;
  }
  return true;
}

// The database takes the snapshot's memory (PutTaking): the bytes encoded
// are the bytes compressed.
bool put_store(Database& database, uint32_t type, const EntityStore& store) {
  Tarn::Collections::Buffer snapshot(true);
  if (!encode_store(store, snapshot)) return false;
  // A store keeps its snapshot within the limit; this guards the file
  // against one that was let past it.
  if (!Tarn::Collections::DB::ValueFitsABlock(snapshot.Length())) {
    QUILL_LOG(kLogRefused, "snapshot too large for the database file", type, {snapshot.Length()});
    return false;
  }
  if (!database.PutTaking(type, snapshot, true, nullptr)) {
    QUILL_LOG(kLogRefused, "snapshot not put", type);
    return false;
  }
  return true;
}

// Writes the filled database; false unless every one of `stores` records
// reached the file.
bool save_all(Database& database, uint32_t stores) {
  if (!database.Save()) {
    QUILL_LOG(kLogRefused, "database not saved");
    return false;
  }
  if (database.last_save_skipped() != 0 || database.last_save_written() != stores) {
    QUILL_LOG(kLogRefused, "database saved without every store", 0,
              {database.last_save_written(), database.last_save_skipped()});
    return false;
  }
  return true;
}

}  // namespace

Serializer::Serializer(TypeRegistry& registry, DatabaseFile& file)
    : registry_(registry), file_(file) {}

// Every step's result counts: a string that could not grow, or a folder
// check that ran out of memory, would otherwise leave a path elsewhere.
bool DatabaseFile::locate() {
  located_ = false;
  const bool composed = [this] {
    if (!path_.Set(Path::kPlaceholder) || !Path::Join(path_, PersistenceFormat::kFolderName)) {
      return false;
    }
    if (!FileSystem::DirectoryExists(path_.CStr()) && !FileSystem::CreateDirectory(path_.CStr())) {
      if (Tarn::OS::LastFileError() == Tarn::OS::FileError::kNoMemory) return false;
      if (!Path::RemoveLast(path_)) return false;
    }
    return Path::Join(path_, PersistenceFormat::kFileName) && hold_key(path_, key_);
  }();
  if (!composed) {
    QUILL_LOG(kLogRefused, "database path not composed: out of memory");
    return false;
  }
  located_ = true;
  return true;
}

namespace {

using DecodedStores = std::vector<std::pair<uint32_t, EntityStore>>;

// Opens the database at `path` and decodes every record into `decoded`. A
// store's decoding throws std::bad_alloc when memory runs out; the caller
// catches it, so that it counts as a file not read and not as damage.
LoadOutcome load_stores(const Tarn::Utils::String& path, Tarn::Utils::DatabaseManager* manager,
                        bool host_flag, DecodedStores& decoded) {
  Database database;
  if (!database.Open(path.CStr(), kLoadCapacity, kNoLimit, kGrowth, kLoadFlags, kUserVersion, 0,
                     nullptr, kPercentGrowth, kNoLimit, manager)) {
    const Tarn::Collections::LoadFailure failure = database.last_load_failure();
    QUILL_LOG(kLogRefused, "database not loaded", 0, {uint64_t(failure)});
    if (failure == Tarn::Collections::LoadFailure::kContent) return LoadOutcome::kDamaged;
    if (failure == Tarn::Collections::LoadFailure::kMemory) return LoadOutcome::kNoMemory;
    if (failure == Tarn::Collections::LoadFailure::kLink) return LoadOutcome::kLink;
    return LoadOutcome::kNotRead;
  }
  if (database.last_load_ignored_file()) return LoadOutcome::kOtherVersion;
  decoded.reserve(database.size());
  bool undecodable = false;
  auto loader = [host_flag, &undecodable, &decoded](uint32_t, uint32_t key,
                                                    const Tarn::Collections::Buffer& value, void*) {
    // Built in place, within the reservation: a store is never moved here
    // (moving one may need memory of its own).
    decoded.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                         std::forward_as_tuple(host_flag));
    Tarn::Collections::StreamBuffer in(value, 0, Tarn::Collections::StreamBuffer::kToEnd, true);
    // A snapshot ends where its value ends: bytes after it are damage, as
    // `quill verify` reports them.
    if (!decoded.back().second.deserialize(in) || in.Remaining() != 0) {
      decoded.pop_back();
      QUILL_LOG(kLogRefused, "stored snapshot not loaded", key);
      undecodable = true;
    }
    return true;
  };
  database.ForEach(loader, nullptr, true);
  database.Close();  // NoSaveOnClose: writes nothing
  return undecodable ? LoadOutcome::kDamaged : LoadOutcome::kTaken;
}

}  // namespace

bool Serializer::deserialize(Tarn::Utils::DatabaseManager* manager, bool host_flag) {
  if (!file_.located()) {
    QUILL_LOG(kLogRefused, "database not loaded: its path is not composed");
    return false;
  }
  if (file_.newer_in_memory && registry_.size() != 0) {
    QUILL_LOG(kLogRefused,
              "database not loaded: the last save failed, the stores in memory are newer");
    return true;
  }
  const Tarn::Utils::String& path = file_.path();
  LoadOutcome outcome = LoadOutcome::kNotRead;
  try {
    DecodedStores decoded;
    outcome = load_stores(path, manager, host_flag, decoded);
    if (outcome != LoadOutcome::kNotRead && outcome != LoadOutcome::kNoMemory) {
      for (auto& [type, store] : decoded) registry_.put(type, std::move(store));
    }
  } catch (const std::bad_alloc&) {
    QUILL_LOG(kLogRefused, "database not loaded: out of memory");
    outcome = LoadOutcome::kNoMemory;
  }
  release_file(file_.hold);  // what this load leaves replaces what the last one left
  switch (outcome) {
    case LoadOutcome::kTaken:
      break;
    case LoadOutcome::kDamaged:
      keep_damaged_file(path, manager, file_.hold, file_.key());
      break;
    case LoadOutcome::kOtherVersion:
      keep_unread_file(path, manager, file_.hold, file_.key());
      break;
    case LoadOutcome::kNotRead:
      hold_file(file_.hold, file_.key(), kHeldNotRead);
      break;
    case LoadOutcome::kNoMemory:
      hold_file(file_.hold, file_.key(), kHeldNoMemory);
      break;
    case LoadOutcome::kLink:  // never read, moved or replaced
      hold_file(file_.hold, file_.key(), kHeldLink);
      break;
  }
  return true;
}

bool Serializer::serialize(Tarn::Utils::DatabaseManager* manager) {
  if (registry_.size() == 0) {
    QUILL_LOG(kLogRefused, "no store to save");
    return false;
  }
  if (holds_file(file_.hold, file_.key())) {
    QUILL_LOG(kLogRefused, "database not saved: the file in place was not loaded");
    return false;
  }
  const bool saved = save_registry(manager);
  file_.newer_in_memory = !saved;
  return saved;
}

bool Serializer::save_registry(Tarn::Utils::DatabaseManager* manager) {
  if (!file_.located()) {
    QUILL_LOG(kLogRefused, "database not saved: its path is not composed");
    return false;
  }
  const uint32_t stores = static_cast<uint32_t>(registry_.size());
  Database database;
  if (!database.Open(file_.path().CStr(), stores, stores, kGrowth, kSaveFlags, kUserVersion, 0,
                     nullptr, kPercentGrowth, kNoLimit, manager)) {
    QUILL_LOG(kLogRefused, "database not opened for saving");
    database.Release();
    return false;
  }
  bool filled = true;
  registry_.for_each([&](uint32_t type, EntityStore& store) {
    if (filled) filled = put_store(database, type, store);
  });
  const bool saved = filled && save_all(database, stores);
  database.Release();  // never a save of a partly filled database
  return saved;
}

}  // namespace ZOR::Quill
