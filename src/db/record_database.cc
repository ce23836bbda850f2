// RecordDatabase: the operations in memory, the file reader and writer, the
// atomic file save and the binding to Tarn::Utils::DatabaseManager.
#include "db/record_database.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "db/db_file.h"
#include "db/db_format.h"
#include "quill/log.h"
#include "tarn/coding.h"
#include "tarn/database_manager.h"
#include "tarn/env.h"
#include "tarn/file.h"
#include "tarn/file_replacement.h"
#include "tarn/file_system.h"
#include "tarn/hashes.h"
#include "tarn/string.h"
#include "tarn/utils.h"

namespace Tarn::Collections {

namespace {

using ZOR::Quill::kLogData;
using ZOR::Quill::kLogRefused;
namespace Format = DB::Format;

using Step = OS::FileReplacement::Step;

constexpr const char* kTempSuffix = ".temp";

bool Has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

// Whether the low bits of `flags` name exactly one index kind.
bool IsIndexKind(uint32_t flags) {
  uint32_t kind = flags & DatabaseFlags::SearchKindMask;
  return kind != 0 && (kind & (kind - 1)) == 0;
}

// Sets the busy byte for a scope.
class BusyScope {
 public:
  explicit BusyScope(uint8_t& busy) : busy_(busy) { busy_ = 1; }
  ~BusyScope() { busy_ = 0; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  uint8_t& busy_;
};

// Gives a granted manager stream back: one atomic decrement of `users`.
class ManagerGrant {
 public:
  explicit ManagerGrant(std::atomic<int32_t>& users) : users_(users) {}
  ~ManagerGrant() { users_.fetch_sub(1); }
  ManagerGrant(const ManagerGrant&) = delete;
  ManagerGrant& operator=(const ManagerGrant&) = delete;

 private:
  std::atomic<int32_t>& users_;
};

// Logs a temporary file a failed save could not remove; gives false.
bool NoteTemporaryLeft(const OS::FileReplacement& replacement) {
  if (!replacement.temp_removed()) {
    QUILL_LOG(kLogData, "database save: cannot delete the temporary file");
  }
  return false;
}

// A value whose record (length field and bytes) is larger than a values
// block is flushed at fills a block alone: no other record can share it.
bool FillsABlockAlone(uint32_t length) {
  return uint64_t{length} + Format::kRecordLengthSize > Format::kValuesFlushSize;
}

// Copies `source` into `target` (its bytes and limits). A value that fills a
// block alone gets room for a record length field beyond its bytes, so that
// a save can frame it in place (InPlaceRecord) instead of copying it.
bool CopyValue(Buffer& target, const Buffer& source) {
  uint64_t framed = uint64_t{source.Length()} + Format::kRecordLengthSize;
  if (FillsABlockAlone(source.Length()) && framed <= source.MaxSize() &&
      target.Capacity() < framed &&
      !target.Create(static_cast<uint32_t>(framed), source.MaxSize(), Format::kValueGrowth,
                     Format::kGrowByPercent, Format::kGrowAtLeastHalf)) {
    return false;
  }
  return target.CopyFrom(source);
}

// Lends a stored value's memory to the writer as one record,
// `length:u32 byte{length}`: the bytes move up by the length field into the
// room CopyValue keeps beyond them, and move back when the frame ends, so the
// value is left byte for byte as it was. The value must not be used
// otherwise while framed.
class InPlaceRecord {
 public:
  static bool Fits(const Buffer& value) {
    return value.Length() > 0 && value.Capacity() - value.Length() >= Format::kRecordLengthSize;
  }

  // REQUIRES: Fits(value).
  explicit InPlaceRecord(Buffer& value) : value_(value), length_(value.Length()) {
    value_.AllocateBuffer(Format::kRecordLengthSize);  // within the capacity: never moves
    start_ = value_.GetUnsafePointer(0);
    std::memmove(start_ + Format::kRecordLengthSize, start_, length_);
    Coding::EncodeFixed32(start_, length_);
  }
  ~InPlaceRecord() {
    std::memmove(start_, start_ + Format::kRecordLengthSize, length_);
    value_.Truncate(length_);
  }
  InPlaceRecord(const InPlaceRecord&) = delete;
  InPlaceRecord& operator=(const InPlaceRecord&) = delete;

  const uint8_t* data() const { return start_; }
  uint32_t size() const { return length_ + Format::kRecordLengthSize; }

 private:
  Buffer& value_;
  uint32_t length_;
  uint8_t* start_ = nullptr;
};

// Writes `value`, which fills a block alone, as its own values block
// straight from its memory. The values work buffer is empty and takes the
// codec's output.
bool WriteRecordInPlace(DB::ByteSink& sink, Buffer& value, DB::WorkBuffers& buffers,
                        uint32_t header_flags, IDatabaseCodec* codec) {
  InPlaceRecord record(value);
  return DB::WriteBlockFrom(sink, record.data(), record.size(), header_flags, codec,
                            buffers.scratch(), buffers.values());
}

// The content size of the values block that starts with `slot`: the records
// from `slot` on, as long as they stay within the flush size (the first one
// always counts). Records the writer leaves out for their size are passed over.
template <typename Key>
uint32_t BlockContentFrom(const RecordDatabase<Key>& db, uint32_t slot) {
  uint64_t size = 0;
  for (; slot != kNone; slot = db.slots[slot].next) {
    uint32_t length = db.ValueAt(slot)->Length();
    if (length > Format::kMaxBlockSize) continue;
    uint64_t framed = uint64_t{length} + Format::kRecordLengthSize;
    if (size > 0 && size + framed > Format::kValuesFlushSize) break;
    size += framed;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(size, Format::kMaxBlockSize));
}

// Appends `value` to the values block as one record.
bool AppendRecord(Buffer& block, const Buffer& value) {
  uint32_t start = block.Length();
  if (block.PushUInt32(value.Length()) != Buffer::kFailed && value.Serialize(block) &&
      block.Length() - start == Format::kRecordLengthSize + value.Length()) {
    return true;
  }
  block.Truncate(start);
  return false;
}

}  // namespace

// The manager's stream operations are private to RecordDatabase; this member
// class hands them to the shared reader and writer.
template <typename Key>
class RecordDatabase<Key>::ManagerStream : public DB::ByteSource, public DB::ByteSink {
 public:
  explicit ManagerStream(Utils::DatabaseManager& manager) : manager_(manager) {}
  bool Read(void* data, uint32_t size) override {
    return DB::ReadFreshly([&] { return manager_.Read(data, size, nullptr); });
  }
  LoadFailure ReadFailure() const override { return DB::FailureOfLastFileCall(); }
  bool Write(const void* data, uint32_t size) override {
    return manager_.Write(data, size, nullptr);
  }
  uint64_t Position() override { return manager_.GetCurrentPosition(); }
  bool Seek(uint64_t offset) override { return manager_.Seek(offset); }

 private:
  Utils::DatabaseManager& manager_;
};

template <typename Key>
RecordDatabase<Key>::RecordDatabase() = default;

template <typename Key>
RecordDatabase<Key>::~RecordDatabase() {
  Release();
}

// ---- Open ------------------------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Open(const char* path_text, uint32_t initial_capacity,
                               uint32_t max_records_arg, uint32_t growth_arg, uint32_t flags_arg,
                               uint16_t user_version_arg, uint64_t index_argument,
                               IDatabaseCodec* codec_arg, uint32_t percent_growth_arg,
                               uint32_t reserved_limit, Utils::DatabaseManager* manager_arg) {
  if (is_open()) return false;
  last_failure = LoadFailure::kNone;
  ignored_file = false;
  if (!CheckOpenParameters(initial_capacity, max_records_arg, growth_arg, flags_arg, codec_arg,
                           reserved_limit) ||
      !CopyPath(path_text)) {
    Release();
    return false;
  }
  codec = codec_arg;
  percent_growth = percent_growth_arg;
  manager = manager_arg;
  if (!CreateIndex(flags_arg, initial_capacity, max_records_arg, index_argument) ||
      !AllocateInitialSlots(initial_capacity)) {
    Release();
    return false;
  }
  max_records = max_records_arg;
  capacity = initial_capacity;
  growth = growth_arg;
  count = 0;
  flags = flags_arg;
  user_version = user_version_arg;
  if (!SetUpMutex(flags_arg)) {
    Release();
    return false;
  }
  value_size = sizeof(Buffer);
  if (Has(flags, DatabaseFlags::NoLoadOnOpen) || path[0] == '\0') return true;
  if (Load()) return true;
  if (Has(flags, DatabaseFlags::ClearOnLoadFailure)) {
    if (Clear()) return true;
    QUILL_LOG(kLogData, "database open: cannot clear after a failed load");
  }
  QUILL_LOG(kLogData, "database open: load failed");
  Release();
  return false;
}

template <typename Key>
bool RecordDatabase<Key>::CheckOpenParameters(uint32_t initial_capacity, uint32_t max_records_arg,
                                              uint32_t growth_arg, uint32_t flags_arg,
                                              IDatabaseCodec* codec_arg, uint32_t reserved_limit) {
  const char* refusal = nullptr;
  if (growth_arg == 0) {
    refusal = "database open: growth is zero";
  } else if (initial_capacity > max_records_arg) {
    refusal = "database open: initial capacity above max records";
  } else if (max_records_arg == 0) {
    refusal = "database open: max records is zero";
  } else if (reserved_limit == 0) {
    refusal = "database open: reserved limit is zero";
  } else if (Has(flags_arg, DatabaseFlags::UseCodec) && codec_arg == nullptr) {
    refusal = "database open: codec flag without a codec";
  }
  if (refusal == nullptr) return true;
  QUILL_LOG(kLogData, refusal, 0, {initial_capacity, max_records_arg, growth_arg});
  return false;
}

template <typename Key>
bool RecordDatabase<Key>::CopyPath(const char* text) {
  path[0] = '\0';
  if (text == nullptr) return true;
  uint32_t length = 0;
  while (length <= kMaxPathLength && text[length] != '\0') ++length;
  if (length > kMaxPathLength) {
    QUILL_LOG(kLogData, "database open: path too long");
    return false;
  }
  Utils::Memcpy(path, text, length);
  path[length] = '\0';
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::CreateIndex(uint32_t flags_arg, uint32_t initial_capacity,
                                      uint32_t max_records_arg, uint64_t index_argument) {
  index = DB::Base::CreateSearchIndex(flags_arg);
  if (index == nullptr) {
    QUILL_LOG(kLogData, "database open: no index of that kind", 0,
              {flags_arg & DatabaseFlags::SearchKindMask});
    if (IsIndexKind(flags_arg)) last_failure = LoadFailure::kMemory;
    return false;
  }
  if (!index->Init(initial_capacity, max_records_arg, index_argument)) {
    QUILL_LOG(kLogRefused, "database open: index init failed", 0, {initial_capacity});
    last_failure = LoadFailure::kMemory;
    return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::AllocateInitialSlots(uint32_t initial_capacity) {
  if (initial_capacity == 0) return true;
  slots.reset(new (std::nothrow) Slot[initial_capacity]);
  if (slots == nullptr) {
    QUILL_LOG(kLogRefused, "database open: cannot allocate slots", 0, {initial_capacity});
    last_failure = LoadFailure::kMemory;
    return false;
  }
  values.reset(new (std::nothrow) uint8_t[size_t{initial_capacity} * sizeof(Buffer)]);
  if (values == nullptr) {
    QUILL_LOG(kLogRefused, "database open: cannot allocate values", 0, {initial_capacity});
    last_failure = LoadFailure::kMemory;
    return false;
  }
  ChainFree(slots.get(), 0, initial_capacity, false);
  free_head = 0;
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::SetUpMutex(uint32_t flags_arg) {
  if (!Has(flags_arg, DatabaseFlags::UseMutex)) {
    if (mutex != nullptr) OS::Threading::MutexDestroy(mutex);
    mutex = nullptr;
    return true;
  }
  if (mutex == nullptr) mutex = OS::Threading::MutexCreate();
  if (mutex != nullptr) return true;
  QUILL_LOG(kLogData, "database open: cannot create the mutex");
  last_failure = LoadFailure::kMemory;
  return false;
}

// ---- Slots and growth ------------------------------------------------------

template <typename Key>
void RecordDatabase<Key>::ChainFree(Slot* array, uint32_t first, uint32_t end, bool keep_values) {
  for (uint32_t i = first; i < end; ++i) {
    array[i].next = i + 1 < end ? i + 1 : kNone;
    array[i].prev = kNone;
    if (!keep_values) array[i].value_offset = kNone;
  }
}

template <typename Key>
void RecordDatabase<Key>::AppendNewest(uint32_t slot) {
  slots[slot].next = kNone;
  if (count == 0) {
    slots[slot].prev = kNone;
    oldest = slot;
  } else {
    slots[slot].prev = newest;
    slots[newest].next = slot;
  }
  newest = slot;
}

template <typename Key>
bool RecordDatabase<Key>::AllocateSlot(bool notify_index) {
  if (count == capacity && !Grow(kNone, true)) {
    QUILL_LOG(kLogData, "database: no slot left", 0, {capacity});
    return false;
  }
  uint32_t slot = free_head;
  if (notify_index && !index->InsertNewElement(slot)) {
    QUILL_LOG(kLogData, "database: index refused a slot", 0, {slot});
    return false;
  }
  free_head = slots[slot].next;
  AppendNewest(slot);
  ++count;
  return true;
}

template <typename Key>
void RecordDatabase<Key>::Touch(uint32_t slot) {
  if (slot == newest) return;
  Slot& node = slots[slot];
  if (slot == oldest) {
    oldest = node.next;
  } else {
    slots[node.prev].next = node.next;
  }
  slots[node.next].prev = node.prev;  // node.next exists: slot is not the newest
  AppendNewest(slot);
}

template <typename Key>
uint32_t RecordDatabase<Key>::GrowthStep() const {
  if (percent_growth == 0) return growth;
  double base = capacity != 0 ? static_cast<double>(capacity) : 1.0;
  double step = Math::Floor(static_cast<double>(growth) / 100.0 * base);
  if (step < 1.0) return 1;
  if (step >= Format::kUnboundedGrowthStep) return kNone;
  return static_cast<uint32_t>(step);
}

// Copies every constructed value to the same position of `storage`. On
// failure the copies made are released and the old values stay as they were.
template <typename Key>
bool RecordDatabase<Key>::CopyValuesInto(uint8_t* storage) {
  for (uint32_t i = 0; i < capacity; ++i) {
    if (slots[i].value_offset == kNone) continue;
    uint8_t* target = storage + size_t{i} * value_size;
    if (Buffer::InitializeObject(target) &&
        CopyValue(*reinterpret_cast<Buffer*>(target),
                  *reinterpret_cast<Buffer*>(ValueStorage(i)))) {
      continue;
    }
    Buffer::UninitializeObject(target);
    for (uint32_t j = 0; j < i; ++j) {
      if (slots[j].value_offset != kNone) {
        Buffer::UninitializeObject(storage + size_t{j} * value_size);
      }
    }
    return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::Grow(uint32_t requested, bool clamp) {
  if (requested <= capacity) return true;
  uint64_t target = requested;
  if (requested == kNone) target = uint64_t{capacity} + GrowthStep();
  if (target > max_records && !clamp) {
    QUILL_LOG(kLogData, "database grow: above max records", 0, {target, max_records});
    return false;
  }
  uint32_t new_capacity = static_cast<uint32_t>(std::min<uint64_t>(target, max_records));
  if (new_capacity <= capacity) {
    QUILL_LOG(kLogData, "database grow: full", 0, {max_records});
    return false;
  }
  if (!index->Grow(new_capacity, max_records)) {
    QUILL_LOG(kLogRefused, "database grow: index grow failed", 0, {new_capacity});
    return false;
  }
  std::unique_ptr<Slot[]> new_slots(new (std::nothrow) Slot[new_capacity]);
  std::unique_ptr<uint8_t[]> new_values(
      new_slots == nullptr ? nullptr
                           : new (std::nothrow) uint8_t[size_t{new_capacity} * value_size]);
  if (new_values == nullptr) {
    QUILL_LOG(kLogRefused, "database grow: allocation failed", 0, {new_capacity});
    return false;
  }
  if (!CopyValuesInto(new_values.get())) {
    QUILL_LOG(kLogRefused, "database grow: value copy failed", 0, {new_capacity});
    return false;
  }
  for (uint32_t i = 0; i < capacity; ++i) {
    new_slots[i] = slots[i];
    if (slots[i].value_offset != kNone) Buffer::UninitializeObject(ValueStorage(i));
  }
  ChainFree(new_slots.get(), capacity, new_capacity, false);
  if (free_head == kNone) {
    free_head = capacity;
  } else {
    uint32_t last = free_head;
    while (new_slots[last].next != kNone) last = new_slots[last].next;
    new_slots[last].next = capacity;
  }
  slots = std::move(new_slots);
  values = std::move(new_values);
  capacity = new_capacity;
  return true;
}

template <typename Key>
const Buffer* RecordDatabase<Key>::ValueAt(uint32_t slot) const {
  if (slot >= capacity || slots[slot].value_offset == kNone) return nullptr;
  return reinterpret_cast<const Buffer*>(ValueStorage(slot));
}

// ---- Put, ForEach, Clear -----------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Put(const Key& key, const Buffer& value, bool overwrite,
                              EvictionChooser chooser) {
  OS::Threading::MutexLockGuard lock(mutex);
  if (!is_open()) {
    QUILL_LOG(kLogData, "database put: not open");
    return false;
  }
  if (busy != 0) {
    QUILL_LOG(kLogData, "database put: busy");
    return false;
  }
  BusyScope scope(busy);
  return PutLocked(key, value, overwrite, chooser);
}

template <typename Key>
bool RecordDatabase<Key>::PutLocked(const Key& key, const Buffer& value, bool overwrite,
                                    const EvictionChooser& chooser) {
  uint32_t slot = index->GetLocation(key, slots.get());
  if (slot != kNone) {
    if (!overwrite) {
      QUILL_LOG(kLogData, "database put: key exists", 0, {key});
      return false;
    }
    Touch(slot);
    if (CopyValue(*reinterpret_cast<Buffer*>(ValueStorage(slot)), value)) return true;
    QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
    return false;
  }
  if (count < max_records) {
    if (!AllocateSlot(true)) {
      QUILL_LOG(kLogData, "database put: no slot", 0, {key});
      return false;
    }
  } else {
    uint32_t victim = ChooseVictim(chooser);
    if (!index->OverwriteOldElement(victim, slots.get())) {
      QUILL_LOG(kLogData, "database put: index refused the replacement", 0, {key});
      return false;
    }
    Touch(victim);
  }
  return StoreValue(newest, key, value);
}

// Invariant used: every record on the recency list has a value object.
template <typename Key>
uint32_t RecordDatabase<Key>::ChooseVictim(const EvictionChooser& chooser) {
  if (!chooser) return oldest;
  uint32_t number = 1;
  for (uint32_t candidate = oldest; candidate != kNone; candidate = slots[candidate].next) {
    bool stop = false;
    if (chooser(slots[candidate].key, *ValueAt(candidate), number, count, stop)) return candidate;
    if (stop) break;
    ++number;
  }
  return oldest;
}

template <typename Key>
bool RecordDatabase<Key>::StoreValue(uint32_t slot, const Key& key, const Buffer& value) {
  slots[slot].key = key;
  void* storage = ValueStorage(slot);
  if (slots[slot].value_offset == kNone) {
    slots[slot].value_offset = slot * value_size;
    // On failure the storage still holds an (empty) value object.
    if (!Buffer::InitializeObject(storage)) {
      QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
      return false;
    }
  }
  bool copied = CopyValue(*static_cast<Buffer*>(storage), value);
  if (!copied) QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
  return copied;
}

template <typename Key>
bool RecordDatabase<Key>::ForEach(RecordVisitor visitor, void* user, bool newest_first) {
  OS::Threading::MutexLockGuard lock(mutex);
  if (!visitor || !is_open() || busy != 0) {
    QUILL_LOG(kLogData, "database for each: refused");
    return false;
  }
  BusyScope scope(busy);
  uint32_t slot = newest_first ? newest : oldest;
  for (uint32_t position = 0; position < count; ++position) {
    if (!visitor(position, slots[slot].key, *ValueAt(slot), user)) {
      QUILL_LOG(kLogData, "database for each: visitor stopped", 0, {position});
      return false;
    }
    slot = newest_first ? slots[slot].prev : slots[slot].next;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::Clear() {
  if (!is_open()) {
    QUILL_LOG(kLogData, "database clear: not open");
    return false;
  }
  OS::Threading::MutexLockGuard lock(mutex);
  if (busy != 0) {
    QUILL_LOG(kLogData, "database clear: busy");
    return false;
  }
  BusyScope scope(busy);
  if (count == 0) return true;
  if (slots == nullptr || values == nullptr || index == nullptr) return false;
  ChainFree(slots.get(), 0, capacity, true);
  free_head = 0;
  count = 0;
  oldest = kNone;
  newest = kNone;
  index->Clear();
  return true;
}

// ---- Save, Close, Release ----------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Save() {
  OS::Threading::MutexLockGuard lock(mutex);
  if (!is_open()) return false;
  if (busy != 0) {
    QUILL_LOG(kLogData, "database save: busy");
    return false;
  }
  BusyScope scope(busy);
  return SaveLocked();
}

template <typename Key>
bool RecordDatabase<Key>::SaveLocked() {
  last_saved = 0;
  last_skipped = 0;
  if (path[0] == '\0') return true;
  return manager != nullptr ? SaveToManager() : SaveToFile();
}

template <typename Key>
bool RecordDatabase<Key>::Close() {
  bool result = true;
  if (!Has(flags, DatabaseFlags::NoSaveOnClose)) {
    OS::Threading::MutexLockGuard lock(mutex);
    if (busy != 0) {
      QUILL_LOG(kLogData, "database close: busy");
      result = false;
    } else if (is_open()) {
      BusyScope scope(busy);
      result = SaveLocked();
    }
  }
  Release();
  return result;
}

template <typename Key>
void RecordDatabase<Key>::Release() {
  {
    OS::Threading::MutexLockGuard lock(mutex);
    if (busy != 0) {
      QUILL_LOG(kLogData, "database release: busy");
      return;
    }
    FreeEverything();
  }
  if (mutex != nullptr) OS::Threading::MutexDestroy(mutex);
  mutex = nullptr;
}

template <typename Key>
void RecordDatabase<Key>::FreeEverything() {
  if (slots != nullptr && values != nullptr) {
    for (uint32_t i = 0; i < capacity; ++i) {
      if (slots[i].value_offset != kNone) Buffer::UninitializeObject(ValueStorage(i));
    }
  }
  values.reset();
  if (index != nullptr) index->Uninitialize();
  index.reset();
  slots.reset();
  oldest = kNone;
  newest = kNone;
  free_head = kNone;
  max_records = 0;
  capacity = 0;
  count = 0;
  growth = 0;
  value_size = 0;
  user_version = 0;
  busy = 0;
  path[0] = '\0';
}

// ---- Loading -----------------------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Load() {
  bool loaded = manager != nullptr ? LoadFromManager() : LoadFromFile();
  if (!loaded) QUILL_LOG(kLogRefused, "database load failed", 0, {uint64_t(last_failure)});
  return loaded;
}

template <typename Key>
bool RecordDatabase<Key>::LoadFromFile() {
  if (!OS::FileSystem::FileExists(path, false)) return true;
  OS::File file;
  if (!file.OpenRead(path)) {
    QUILL_LOG(kLogData, "database load: cannot open the file", 0, {uint64_t(OS::LastFileError())});
    last_failure =
        OS::LastFileError() == OS::FileError::kNoMemory ? LoadFailure::kMemory : LoadFailure::kIo;
    return false;
  }
  DB::FileStream stream(*file.handle());
  bool loaded = ReadStream(stream);
  file.Close();
  return loaded;
}

template <typename Key>
bool RecordDatabase<Key>::LoadFromManager() {
  if (!manager->IsSingleThreaded()) {
    QUILL_LOG(kLogRefused, "database load: manager refused");
    last_failure = LoadFailure::kIo;
    return false;
  }
  ManagerGrant grant(manager->users);
  try {
    manager->SetReaderFile(Utils::String(path, false));
  } catch (const Utils::DatabaseManagerError& error) {
    QUILL_LOG(kLogRefused, "database load: manager raised", Log::Id(error.what()));
    last_failure = LoadFailure::kIo;
    return false;
  } catch (...) {
    QUILL_LOG(kLogRefused, "database load: manager raised");
    last_failure = LoadFailure::kIo;
    return false;
  }
  if (manager->reader == nullptr) return true;
  ManagerStream stream(*manager);
  return ReadStream(stream);
}

template <typename Key>
bool RecordDatabase<Key>::LoadFailed(const DB::Fault& fault) {
  QUILL_LOG(kLogData, fault.message, 0, {fault.offset});
  last_failure = fault.kind;
  return false;
}

template <typename Key>
bool RecordDatabase<Key>::ReadStream(DB::ByteSource& source) {
  DB::FileHeader header;
  DB::Fault fault;
  if (!DB::ReadHeader(source, &header, &fault)) {
    // A header that cannot be read, or of the wrong magic or CRC, is also
    // worth a level-5 entry; an unknown version or blob size only level 3.
    bool field_value =
        fault.offset == Format::kVersionOffset || fault.offset == Format::kBlobSizeOffset;
    if (!field_value) QUILL_LOG(kLogRefused, fault.message, 0, {fault.offset});
    return LoadFailed(fault);
  }
  if (header.version == Format::kOldVersion) {
    QUILL_LOG(kLogData, "database load: older format version, loading empty", 0, {header.version});
    ignored_file = true;
    return true;
  }
  bool newer = header.user_version > user_version;
  bool older = Has(flags, DatabaseFlags::ExactUserVersion) && header.user_version < user_version;
  if (newer || older) {
    QUILL_LOG(kLogData, "database load: other user version, loading empty", 0,
              {header.user_version, user_version});
    ignored_file = true;
    return true;
  }
  if (Has(header.flags, Format::kFlagCodec) && codec == nullptr) {
    fault.Set(LoadFailure::kContent, Format::kFlagsOffset, "database load: blocks need a codec");
    return LoadFailed(fault);
  }
  if (codec != nullptr && header.blob_size != 0 && !TakeHeaderBlob(source, header)) return false;
  if (header.record_count == 0) return true;
  return ReadRecords(source, header);
}

template <typename Key>
bool RecordDatabase<Key>::TakeHeaderBlob(DB::ByteSource& source, const DB::FileHeader& header) {
  uint8_t blob[Format::kMaxBlobSize];
  DB::Fault fault;
  if (!source.Seek(Format::kHeaderSize)) {
    fault.Set(LoadFailure::kIo, Format::kHeaderSize, "database load: cannot seek to the blob");
    return LoadFailed(fault);
  }
  if (!source.Read(blob, header.blob_size)) {
    fault.SetRead(source, Format::kHeaderSize, "database load: blob cut short");
    return LoadFailed(fault);
  }
  if (!DB::BlobCrcMatches(blob, header)) {
    fault.Set(LoadFailure::kContent, Format::kBlobCrcOffset, "database load: blob CRC mismatch");
    return LoadFailed(fault);
  }
  if (!codec->TakeHeaderBlob(blob, header.blob_size, header.user_version)) {
    fault.Set(LoadFailure::kContent, Format::kHeaderSize, "database load: codec refused the blob");
    return LoadFailed(fault);
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::ReadRecords(DB::ByteSource& source, const DB::FileHeader& header) {
  DB::WorkBuffers buffers;
  DB::Fault fault;
  if (!buffers.ok()) {
    fault.Set(LoadFailure::kMemory, 0, "database load: no work buffers");
    return LoadFailed(fault);
  }
  DB::RecordWalker walker(source, header, codec, buffers);
  if (!walker.Start(&fault)) return LoadFailed(fault);
  // The keys block holds an entry for every record, so the count is bounded
  // by bytes that exist before anything is sized by it.
  if (header.record_count > max_records) {
    fault.Set(LoadFailure::kContent, Format::kRecordCountOffset,
              "database load: more records than the database holds");
    return LoadFailed(fault);
  }
  // The count is within max_records, so only memory can stop the growth.
  if (!Grow(header.record_count, false)) {
    fault.Set(LoadFailure::kMemory, Format::kRecordCountOffset, "database load: cannot grow");
    return LoadFailed(fault);
  }
  for (uint32_t i = 0; i < header.record_count; ++i) {
    uint32_t key = 0;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!walker.Next(&key, &bytes, &length, &fault)) return LoadFailed(fault);
    if (!ReadRecord(key, bytes, length)) return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::ReadRecord(uint32_t key, const uint8_t* bytes, uint32_t length) {
  DB::Fault fault;
  if (index->GetLocation(key, slots.get()) != kNone) {
    fault.Set(LoadFailure::kContent, Format::kKeysOffsetOffset, "database load: duplicate key");
    return LoadFailed(fault);
  }
  if (!AllocateSlot(false)) {
    fault.Set(LoadFailure::kMemory, 0, "database load: no slot");
    return LoadFailed(fault);
  }
  uint32_t slot = newest;
  slots[slot].key = key;
  void* storage = ValueStorage(slot);
  if (slots[slot].value_offset == kNone) {
    Buffer::InitializeObject(storage);
    slots[slot].value_offset = slot * value_size;
  }
  // A value takes any bytes (the layout of Buffer::Serialize): only memory
  // can stop it, or the index's insertion, for which room was grown.
  StreamBuffer in(bytes, length);
  if (!static_cast<Buffer*>(storage)->Deserialize(in)) {
    Buffer::ReinitializeObject(storage);
    fault.Set(LoadFailure::kMemory, 0, "database load: no memory for a value");
    return LoadFailed(fault);
  }
  if (!index->InsertNewElement(slot)) {
    fault.Set(LoadFailure::kMemory, 0, "database load: index refused a slot");
    return LoadFailed(fault);
  }
  return true;
}

// ---- Saving ------------------------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::SaveToFile() {
  OS::FileReplacement replacement;
  if (!replacement.Begin(path, kTempSuffix)) {
    if (replacement.failed() == Step::kPath) {
      QUILL_LOG(kLogData, "database save: cannot build the temporary path");
      return false;
    }
    QUILL_LOG(kLogData, "database save: cannot create the temporary file", 0,
              {uint64_t(replacement.error())});
    return NoteTemporaryLeft(replacement);
  }
  DB::FileStream stream(*replacement.file());
  bool written = WriteStream(stream);
  Step failed = written ? replacement.Commit() : replacement.Abandon();
  switch (failed) {
    case Step::kNone:
      return true;
    case Step::kRename:
      QUILL_LOG(kLogData, "database save: cannot replace the file", 0,
                {uint64_t(replacement.error())});
      return NoteTemporaryLeft(replacement);
    case Step::kFolderSync:
      QUILL_LOG(kLogData, "database save: folder sync failed", 0, {uint64_t(replacement.error())});
      return false;
    default:
      QUILL_LOG(kLogData, "database save: writing the temporary file failed", 0,
                {uint64_t(written), uint64_t(replacement.synced()), uint64_t(replacement.closed()),
                 uint64_t(replacement.error())});
      return NoteTemporaryLeft(replacement);
  }
}

template <typename Key>
bool RecordDatabase<Key>::SaveToManager() {
  if (!manager->IsSingleThreaded()) {
    QUILL_LOG(kLogRefused, "database save: manager refused");
    return false;
  }
  ManagerGrant grant(manager->users);
  try {
    manager->SetWritterFile(Utils::String(path, false));
  } catch (const Utils::DatabaseManagerError& error) {
    QUILL_LOG(kLogRefused, "database save: manager raised", Log::Id(error.what()));
    return false;
  } catch (...) {
    QUILL_LOG(kLogRefused, "database save: manager raised");
    return false;
  }
  ManagerStream stream(*manager);
  if (!WriteStream(stream)) return false;
  if (!manager->Commit()) {
    QUILL_LOG(kLogData, "database save: manager commit failed");
    return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::WriteStream(DB::ByteSink& sink) {
  DB::WorkBuffers buffers;
  if (!buffers.ok()) {
    QUILL_LOG(kLogData, "database save: no work buffers");
    return false;
  }
  DB::FileHeader header;
  header.version = Format::kVersion;
  header.user_version = user_version;
  header.record_count = count;
  header.flags = Format::kFlagUIntKeys;
  if (Has(flags, DatabaseFlags::UseCodec)) header.flags |= Format::kFlagCodec;
  if (Has(flags, DatabaseFlags::NoCompression)) header.flags |= Format::kFlagNoCompression;
  header.key_size = Format::kUIntKeySize;
  // The blob is made in the scratch memory of the compression buffer.
  uint8_t* blob = buffers.scratch().AllocateBuffer(Format::kMaxBlobSize);
  if (codec != nullptr) {
    uint32_t blob_size = 0;
    if (!codec->MakeHeaderBlob(blob, Format::kMaxBlobSize, &blob_size)) {
      QUILL_LOG(kLogData, "database save: codec made no header blob");
      blob_size = 0;
    } else if (blob_size > Format::kMaxBlobSize) {
      QUILL_LOG(kLogData, "database save: header blob too large", 0, {blob_size});
      return false;
    }
    header.blob_size = blob_size;
  } else if (Has(flags, DatabaseFlags::UseCodec)) {
    QUILL_LOG(kLogData, "database save: codec flag without a codec");
    return false;
  }
  uint8_t bytes[Format::kHeaderSize];
  DB::EncodeHeader(header, bytes);
  if (!sink.Seek(0) || !sink.Write(bytes, Format::kHeaderSize)) {
    QUILL_LOG(kLogData, "database save: header write failed");
    return false;
  }
  if (header.blob_size != 0) {
    header.blob_crc = Hashes::CRC32::Compute(blob, header.blob_size);
    if (!sink.Write(blob, header.blob_size)) {
      QUILL_LOG(kLogData, "database save: blob write failed");
      return false;
    }
  }
  buffers.scratch().Reset();
  if (count > 0 && !WriteRecords(sink, buffers, header)) return false;
  header.magic = Format::kMagic;
  DB::EncodeHeader(header, bytes);
  DB::SignHeader(bytes);
  if (!sink.Seek(0) || !sink.Write(bytes, Format::kHeaderSize)) {
    QUILL_LOG(kLogData, "database save: final header write failed");
    return false;
  }
  return true;
}

// Writes the values blocks and the keys block, oldest record first. A record
// left out lowers header.record_count; when none is left no block is written.
// A value that fills a block alone and has room for its length field is
// written from its own memory; the others are appended to the values block,
// which is sized once for the records it will hold.
template <typename Key>
bool RecordDatabase<Key>::WriteRecords(DB::ByteSink& sink, DB::WorkBuffers& buffers,
                                       DB::FileHeader& header) {
  Buffer& keys = buffers.keys();
  Buffer& block = buffers.values();
  Buffer& compression = buffers.scratch();
  bool skip_bad = Has(flags, DatabaseFlags::SkipBadRecords);
  for (uint32_t slot = oldest; slot != kNone; slot = slots[slot].next) {
    Buffer& value = *reinterpret_cast<Buffer*>(ValueStorage(slot));
    uint32_t keys_length = keys.Length();
    bool writable = value.Length() <= Format::kMaxBlockSize;
    if (!writable || keys.PushUInt32(slots[slot].key) == Buffer::kFailed) {
      --header.record_count;
      ++last_skipped;
      if (!keys.Truncate(keys_length) || !skip_bad) {
        QUILL_LOG(kLogData, "database save: record cannot be written", 0, {slots[slot].key});
        return false;
      }
      continue;
    }
    uint64_t framed = uint64_t{value.Length()} + Format::kRecordLengthSize;
    if (block.Length() > 0 && block.Length() + framed > Format::kValuesFlushSize &&
        !DB::WriteBlock(sink, block, header.flags, codec, compression)) {
      return false;
    }
    if (framed <= Format::kMaxBlockSize && FillsABlockAlone(value.Length()) &&
        InPlaceRecord::Fits(value)) {
      if (!WriteRecordInPlace(sink, value, buffers, header.flags, codec)) return false;
    } else if (framed > Format::kMaxBlockSize ||
               (block.Length() == 0 && !DB::PrepareRoom(block, BlockContentFrom(*this, slot))) ||
               !AppendRecord(block, value)) {
      QUILL_LOG(kLogData, "database save: values block full", 0, {slots[slot].key});
      return false;
    }
    ++last_saved;
  }
  if (header.record_count == 0) return true;
  if (block.Length() > 0 && !DB::WriteBlock(sink, block, header.flags, codec, compression)) {
    return false;
  }
  uint64_t keys_offset = sink.Position();
  if (keys_offset > 0xFFFFFFFFu) {
    QUILL_LOG(kLogData, "database save: keys offset unknown or too large");
    return false;
  }
  header.keys_offset = static_cast<uint32_t>(keys_offset);
  return DB::WriteBlock(sink, keys, header.flags, codec, compression);
}

template class RecordDatabase<uint32_t>;

}  // namespace Tarn::Collections
