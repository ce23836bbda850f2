// Loading the registry at start and writing it back at stop.
//
// The save never replaces the previous file with one that holds fewer
// stores: every snapshot is encoded and checked against the file format's
// block limit before anything is written, the database is saved explicitly,
// and any failure releases the database without a save.
#include "persistence/serializer.h"

#include <cstdint>

#include "db/db_format.h"
#include "db/record_database.h"
#include "quill/log.h"
#include "tarn/buffer.h"
#include "tarn/file_system.h"
#include "tarn/path.h"
#include "tarn/threading.h"
#include "tarn/zlib.h"

namespace ZOR::Quill {

namespace {

using Database = Tarn::Collections::RecordDatabase<uint32_t>;
namespace Flags = Tarn::Collections::DatabaseFlags;
namespace Format = Tarn::Collections::DB::Format;
namespace FileSystem = Tarn::OS::FileSystem;
namespace Path = Tarn::OS::Path;

constexpr uint16_t kUserVersion = 1;
constexpr uint32_t kGrowth = 100;  // percent: the capacity doubles
constexpr uint32_t kPercentGrowth = 1;
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
constexpr uint32_t kLoadCapacity = 1024;
constexpr uint32_t kLoadFlags =
    Flags::SearchBinary | Flags::ExactUserVersion | Flags::SkipBadRecords | Flags::NoSaveOnClose;
constexpr uint32_t kSaveFlags =
    Flags::SearchBinary | Flags::ExactUserVersion | Flags::SkipBadRecords | Flags::NoLoadOnOpen;
static_assert(kLoadFlags == 0x10301u && kSaveFlags == 0x20301u);

constexpr uint32_t kSnapshotInitialSize = 1024;
constexpr uint32_t kSnapshotGrowType = 1;
constexpr const char* kDamagedSuffix = ".damaged";

// Keeps a file whose content did not load aside as "<path>.damaged",
// replacing an older one, so that the next save cannot destroy it. Through a
// manager the content is the manager's: only log.
void keep_damaged_file(const Tarn::Utils::String& path, Tarn::Utils::DatabaseManager* manager) {
  if (manager != nullptr) {
    QUILL_LOG(kLogRefused, "damaged database left to the manager");
    return;
  }
  Tarn::Utils::String damaged(path.CStr());
  if (!damaged.Add(kDamagedSuffix) || !FileSystem::MoveFile(path.CStr(), damaged.CStr())) {
    QUILL_LOG(kLogRefused, "damaged database could not be kept aside");
    return;
  }
  QUILL_LOG(kLogRefused, "damaged database kept aside");
}

// Encodes `store` into `snapshot` while holding the store's mutex.
bool encode_store(const EntityStore& store, Tarn::Collections::Buffer& snapshot) {
  if (!snapshot.Create(kSnapshotInitialSize, kNoLimit, kGrowth, true, kSnapshotGrowType)) {
    QUILL_LOG(kLogRefused, "snapshot buffer not created");
    return false;
  }
  Tarn::OS::Threading::MutexLockGuard lock(store.mutex());
  if (!store.serialize(snapshot)) {
    QUILL_LOG(kLogRefused, "store not serialized", store.entity_type());
    return false;
  }
  return true;
}

// Whether the file writer can take `snapshot`: the value with its length
// field, compressed at zlib's worst case, fits in one block. A value that
// does not would be left out of the file.
bool fits_in_block(const Tarn::Collections::Buffer& snapshot) {
  if (snapshot.Length() > Format::kMaxBlockSize) return false;
  return Tarn::ZLib::ZcompressBound(snapshot.Length() + Format::kRecordLengthSize) <=
         Format::kMaxBlockSize;
}

bool put_store(Database& database, uint32_t type, const EntityStore& store) {
  Tarn::Collections::Buffer snapshot(true);
  if (!encode_store(store, snapshot)) return false;
  if (!fits_in_block(snapshot)) {
    QUILL_LOG(kLogRefused, "snapshot too large for the database file", type, {snapshot.Length()});
    return false;
  }
  if (!database.Put(type, snapshot, true, nullptr)) {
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

Serializer::Serializer(TypeRegistry& registry) : registry_(registry) {}

Tarn::Utils::String Serializer::database_path() {
  Tarn::Utils::String path(Path::kPlaceholder);
  Path::Join(path, "quill");
  if (!FileSystem::DirectoryExists(path.CStr()) && !FileSystem::CreateDirectory(path.CStr())) {
    Path::RemoveLast(path);
  }
  Path::Join(path, "quill.db");
  return path;
}

bool Serializer::deserialize(Tarn::Utils::DatabaseManager* manager, bool host_flag) {
  const Tarn::Utils::String path = database_path();
  Database database;
  if (!database.Open(path.CStr(), kLoadCapacity, kNoLimit, kGrowth, kLoadFlags, kUserVersion, 0,
                     nullptr, kPercentGrowth, kNoLimit, manager)) {
    QUILL_LOG(kLogRefused, "database not loaded");
    const bool damaged = database.last_load_failure() == Tarn::Collections::LoadFailure::kContent;
    database.Release();
    if (damaged) keep_damaged_file(path, manager);
    return true;
  }
  bool undecodable = false;
  auto loader = [this, host_flag, &undecodable](uint32_t, uint32_t key,
                                                const Tarn::Collections::Buffer& value, void*) {
    EntityStore store(host_flag);
    Tarn::Collections::StreamBuffer in(value, 0, Tarn::Collections::StreamBuffer::kToEnd, true);
    if (store.deserialize(in)) {
      registry_.put(key, std::move(store));
    } else {
      QUILL_LOG(kLogRefused, "stored snapshot not loaded", key);
      undecodable = true;
    }
    return true;
  };
  database.ForEach(loader, nullptr, true);
  database.Close();  // NoSaveOnClose: writes nothing
  if (undecodable) keep_damaged_file(path, manager);
  return true;
}

bool Serializer::serialize(Tarn::Utils::DatabaseManager* manager) {
  if (registry_.size() == 0) {
    QUILL_LOG(kLogRefused, "no store to save");
    return false;
  }
  const uint32_t stores = static_cast<uint32_t>(registry_.size());
  const Tarn::Utils::String path = database_path();
  Database database;
  if (!database.Open(path.CStr(), stores, stores, kGrowth, kSaveFlags, kUserVersion, 0, nullptr,
                     kPercentGrowth, kNoLimit, manager)) {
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
