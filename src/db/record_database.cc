// RecordDatabase: the operations in memory: open, the slots and their growth,
// put, walk, clear, save, close and release. Reading and writing the file
// (and through Tarn::Utils::DatabaseManager) is in record_database_file.cc.
#include "db/record_database.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "db/db_file.h"
#include "db/db_format.h"
#include "db/value_array.h"
#include "quill/log.h"
#include "tarn/utils.h"

namespace Tarn::Collections {

namespace {

using ZOR::Quill::kLogData;
using ZOR::Quill::kLogRefused;
namespace Format = DB::Format;

using DB::Has;

// Whether the low bits of `flags` name exactly one index kind.
bool IsIndexKind(uint32_t flags) {
  uint32_t kind = flags & DatabaseFlags::SearchKindMask;
  // Clearing the lowest set bit leaves zero exactly when one bit was set: 0b0100 & 0b0011 is 0,
  // while 0b0110 & 0b0101 is 0b0100, two kinds at once.
  return kind != 0 && (kind & (kind - 1)) == 0;
}

// Sets the busy byte for a scope.
class BusyScope {
 public:
  // Scopes do not nest: the destructor writes 0 instead of restoring the earlier value, so a
  // caller must find the byte zero before it makes one.
  explicit BusyScope(uint8_t& busy) : busy_(busy) { busy_ = 1; }
  ~BusyScope() { busy_ = 0; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  uint8_t& busy_;
};

// Copies `source` into `target` (its bytes and limits). A value that fills a
// block alone gets room for a record length field beyond its bytes, so that
// a save can frame it in place (InPlaceRecord) instead of copying it.
bool CopyValue(Buffer& target, const Buffer& source) {
  // The sum is 64 bits wide so that a length near the 32-bit limit cannot wrap. For a value of
  // 100000 bytes that fills a block alone, framed is 100004, and a target with room for just
  // 100000 is created anew. Where the source's size limit leaves no room for the extra bytes, the
  // value is copied without them.
  uint64_t framed = uint64_t{source.Length()} + Format::kRecordLengthSize;
  if (DB::FillsABlockAlone(source.Length()) && framed <= source.MaxSize() &&
      target.Capacity() < framed &&
      !target.Create(static_cast<uint32_t>(framed), source.MaxSize(), Format::kValueGrowth,
                     Format::kGrowByPercent, Format::kGrowAtLeastHalf)) {
    return false;
  }
  return target.CopyFrom(source);
}

// Whether `value`'s memory can become a record's as it is: it owns that
// memory, and a value that fills a block alone keeps the room for its record
// length field beyond its bytes (see CopyValue).
bool CanTakeMemory(const Buffer& value) {
  // A block-filling value of 100000 bytes in a capacity of 100002 has 2 spare bytes where 4 are
  // needed, so SetValue copies it.
  return !DB::FillsABlockAlone(value.Length()) ||
         value.Capacity() - value.Length() >= Format::kRecordLengthSize;
}

// Makes `target` hold `source`'s bytes: by taking `donor`'s memory when
// `donor` (which is `source` then) is given and its memory can be taken,
// otherwise by a copy. On false `source` is unchanged.
bool SetValue(Buffer& target, const Buffer& source, Buffer* donor) {
  // A refused take is not an error: control falls through to the copy, whose result is then the
  // answer.
  if (donor != nullptr && CanTakeMemory(*donor) && target.TakeMemoryOf(*donor)) return true;
  return CopyValue(target, source);
}

}  // namespace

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
  // Tested before anything is written, so an Open on an open database leaves its records and its
  // last load result as they were.
  if (is_open()) return false;
  last_failure_ = LoadFailure::kNone;
  ignored_file_ = false;
  if (!CheckOpenParameters(initial_capacity, max_records_arg, growth_arg, flags_arg, codec_arg,
                           reserved_limit) ||
      !CopyPath(path_text)) {
    Release();
    return false;
  }
  codec_ = codec_arg;
  percent_growth_ = percent_growth_arg;
  manager_ = manager_arg;
  if (!CreateIndex(flags_arg, initial_capacity, max_records_arg, index_argument) ||
      !AllocateInitialSlots(initial_capacity)) {
    Release();
    return false;
  }
  // From here the fields describe an open database. value_size_ comes after every step that can
  // fail without loading, because a non-zero value is what is_open() reports; it must still
  // precede Load and Clear, since Clear refuses a closed database and ConstructValue multiplies by
  // it.
  max_records_ = max_records_arg;
  capacity_ = initial_capacity;
  growth_ = growth_arg;
  count_ = 0;
  flags_ = flags_arg;
  user_version_ = user_version_arg;
  if (!SetUpMutex(flags_arg)) {
    Release();
    return false;
  }
  value_size_ = sizeof(Buffer);
  if (Has(flags_, DatabaseFlags::NoLoadOnOpen) || path_[0] == '\0') return true;
  if (Load()) return true;
  if (Has(flags_, DatabaseFlags::ClearOnLoadFailure)) {
    // The load may have stopped with some records already taken in; Clear drops them.
    // last_failure_ keeps its value, so the caller can still learn why the database is empty.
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
  // A fixed growth step of zero would make Grow report a full database below its record bound.
  // Further down, a bound of zero is refused because replacing a record needs an oldest one to
  // exist.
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
  path_[0] = '\0';
  if (text == nullptr) return true;
  // The scan reads at most kMaxPathLength + 1 characters, so an overlong text is not followed to
  // its end. A text of 190 characters stops at its terminator and is accepted; one of 191 leaves
  // length at 191 and is refused. A null text gives the empty path, with which nothing is loaded
  // or saved.
  uint32_t length = 0;
  while (length <= kMaxPathLength && text[length] != '\0') ++length;
  if (length > kMaxPathLength) {
    QUILL_LOG(kLogData, "database open: path too long");
    return false;
  }
  Utils::Memcpy(path_, text, length);
  path_[length] = '\0';
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::CreateIndex(uint32_t flags_arg, uint32_t initial_capacity,
                                      uint32_t max_records_arg, uint64_t index_argument) {
  index_ = DB::Base::CreateSearchIndex(flags_arg);
  if (index_ == nullptr) {
    QUILL_LOG(kLogData, "database open: no index of that kind", 0,
              {flags_arg & DatabaseFlags::SearchKindMask});
    // A null index has two causes. If the flags name exactly one kind, the failure is counted as
    // memory running out; otherwise the flags themselves were wrong and last_failure_ stays kNone.
    if (IsIndexKind(flags_arg)) last_failure_ = LoadFailure::kMemory;
    return false;
  }
  if (!index_->Init(initial_capacity, max_records_arg, index_argument)) {
    QUILL_LOG(kLogRefused, "database open: index init failed", 0, {initial_capacity});
    last_failure_ = LoadFailure::kMemory;
    return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::AllocateInitialSlots(uint32_t initial_capacity) {
  // With no initial capacity free_head_ stays kNone and no arrays exist; the first new key makes
  // AllocateSlot call Grow, which creates them.
  if (initial_capacity == 0) return true;
  slots_.reset(new (std::nothrow) Slot[initial_capacity]);
  if (slots_ == nullptr) {
    QUILL_LOG(kLogRefused, "database open: cannot allocate slots", 0, {initial_capacity});
    last_failure_ = LoadFailure::kMemory;
    return false;
  }
  if (!values_.Allocate(initial_capacity)) {
    QUILL_LOG(kLogRefused, "database open: cannot allocate values", 0, {initial_capacity});
    last_failure_ = LoadFailure::kMemory;
    return false;
  }
  ChainFree(slots_.get(), 0, initial_capacity, false);
  free_head_ = 0;
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::SetUpMutex(uint32_t flags_arg) {
  if (!Has(flags_arg, DatabaseFlags::UseMutex)) {
    if (mutex_ != nullptr) OS::Threading::MutexDestroy(mutex_);
    mutex_ = nullptr;
    return true;
  }
  if (mutex_ == nullptr) mutex_ = OS::Threading::MutexCreate();
  if (mutex_ != nullptr) return true;
  QUILL_LOG(kLogData, "database open: cannot create the mutex");
  last_failure_ = LoadFailure::kMemory;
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

// Expects a slot that is on neither list. Emptiness is judged by count_, so AllocateSlot must
// raise count_ after this call: raised before it, the first record would be linked behind a
// newest_ of kNone.
template <typename Key>
void RecordDatabase<Key>::AppendNewest(uint32_t slot) {
  slots_[slot].next = kNone;
  if (count_ == 0) {
    slots_[slot].prev = kNone;
    oldest_ = slot;
  } else {
    slots_[slot].prev = newest_;
    slots_[newest_].next = slot;
  }
  newest_ = slot;
}

// Moves the head of the free list to the newest end of the recency list, growing first when all
// slots are in use. With notify_index the index must have just looked up the new record's key,
// since the tree index attaches the slot at the place where that search ended.
template <typename Key>
bool RecordDatabase<Key>::AllocateSlot(bool notify_index) {
  if (count_ == capacity_ && !Grow(kNone, true)) {
    QUILL_LOG(kLogData, "database: no slot left", 0, {capacity_});
    return false;
  }
  uint32_t slot = free_head_;
  // The index is asked before the slot leaves the free list, so a refusal leaves both lists and
  // count_ unchanged.
  if (notify_index && !index_->InsertNewElement(slot)) {
    QUILL_LOG(kLogData, "database: index refused a slot", 0, {slot});
    return false;
  }
  free_head_ = slots_[slot].next;
  AppendNewest(slot);
  ++count_;
  return true;
}

// Unlinks a record and appends it as the newest. In the list 3, 5, 7, touching 5 joins 3 to 7 and
// then hangs 5 behind 7, giving 3, 7, 5. Touching 3 makes 5 the oldest, and 5 inherits the kNone
// in 3's prev.
template <typename Key>
void RecordDatabase<Key>::Touch(uint32_t slot) {
  if (slot == newest_) return;
  Slot& node = slots_[slot];
  if (slot == oldest_) {
    oldest_ = node.next;
  } else {
    slots_[node.prev].next = node.next;
  }
  slots_[node.next].prev = node.prev;  // node.next exists: slot is not the newest
  AppendNewest(slot);
}

// Gives growth_ as a count of slots, or as a percentage of the capacity when percent_growth_ is
// non-zero. A growth_ of 25 at capacity 10 gives 2.5, rounded down to 2; at capacity 3 it gives
// 0.75, raised to 1 so that growth advances. A zero capacity is taken as 1.
template <typename Key>
uint32_t RecordDatabase<Key>::GrowthStep() const {
  if (percent_growth_ == 0) return growth_;
  double base = capacity_ != 0 ? static_cast<double>(capacity_) : 1.0;
  double step = Math::Floor(static_cast<double>(growth_) / 100.0 * base);
  if (step < 1.0) return 1;
  // Such a step is returned as kNone without the cast, because converting a double that does not
  // fit uint32_t is undefined.
  if (step >= Format::kUnboundedGrowthStep) return kNone;
  return static_cast<uint32_t>(step);
}

// Enlarges index, slots and values together, to `requested` or, for kNone, by one growth step.
// `clamp` decides what happens above the bound: at capacity 100 with a step of 50 and a bound of
// 120, it gives 120 with clamp and fails without. Slot numbers do not change, so the index entries
// and list links stay valid.
template <typename Key>
bool RecordDatabase<Key>::Grow(uint32_t requested, bool clamp) {
  if (requested <= capacity_) return true;
  uint64_t target = requested;
  // Added in 64 bits, so that a large step cannot wrap to a small target and be mistaken for a
  // full database.
  if (requested == kNone) target = uint64_t{capacity_} + GrowthStep();
  if (target > max_records_ && !clamp) {
    QUILL_LOG(kLogData, "database grow: above max records", 0, {target, max_records_});
    return false;
  }
  uint32_t new_capacity = static_cast<uint32_t>(std::min<uint64_t>(target, max_records_));
  if (new_capacity <= capacity_) {
    QUILL_LOG(kLogData, "database grow: full", 0, {max_records_});
    return false;
  }
  if (!index_->Grow(new_capacity, max_records_)) {
    QUILL_LOG(kLogRefused, "database grow: index grow failed", 0, {new_capacity});
    return false;
  }
  // New arrays are filled beside the old ones and swapped in after the last step that can fail, so
  // a failure leaves the records and capacity_ as they were.
  std::unique_ptr<Slot[]> new_slots(new (std::nothrow) Slot[new_capacity]);
  DB::ValueArray new_values;
  if (new_slots == nullptr || !new_values.Allocate(new_capacity)) {
    QUILL_LOG(kLogRefused, "database grow: allocation failed", 0, {new_capacity});
    return false;
  }
  // On failure the copies made are released and the old values stay as they were.
  if (!new_values.CopyFrom(values_, CopyValue)) {
    QUILL_LOG(kLogRefused, "database grow: value copy failed", 0, {new_capacity});
    return false;
  }
  for (uint32_t i = 0; i < capacity_; ++i) new_slots[i] = slots_[i];
  ChainFree(new_slots.get(), capacity_, new_capacity, false);
  if (free_head_ == kNone) {
    free_head_ = capacity_;
  } else {
    // Some slots are still free, so the new ones are hung behind the last of them. On a call from
    // AllocateSlot the free list is empty and the branch above applies.
    uint32_t last = free_head_;
    while (new_slots[last].next != kNone) last = new_slots[last].next;
    new_slots[last].next = capacity_;
  }
  slots_ = std::move(new_slots);
  values_ = std::move(new_values);
  capacity_ = new_capacity;
  return true;
}

// On failure the slot still holds an (empty) value object, kept as any other.
template <typename Key>
bool RecordDatabase<Key>::ConstructValue(uint32_t slot) {
  // The offset also marks the slot as having a value object: StoreValue and ValueAt compare it
  // with kNone, while the object itself is reached by slot number.
  slots_[slot].value_offset = slot * value_size_;
  return values_.Construct(slot);
}

template <typename Key>
const Buffer* RecordDatabase<Key>::ValueAt(uint32_t slot) const {
  // The range test also covers kNone and a closed database, whose capacity is 0, before slots_ is
  // read.
  if (slot >= capacity_ || slots_[slot].value_offset == kNone) return nullptr;
  return &values_[slot];
}

// ---- Put, ForEach, Clear -----------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Put(const Key& key, const Buffer& value, bool overwrite,
                              EvictionChooser chooser) {
  return PutChecked(key, value, nullptr, overwrite, chooser);
}

template <typename Key>
bool RecordDatabase<Key>::PutTaking(const Key& key, Buffer& value, bool overwrite,
                                    EvictionChooser chooser) {
  return PutChecked(key, value, &value, overwrite, chooser);
}

template <typename Key>
bool RecordDatabase<Key>::PutChecked(const Key& key, const Buffer& value, Buffer* donor,
                                     bool overwrite, const EvictionChooser& chooser) {
  OS::Threading::MutexLockGuard lock(mutex_);
  if (!is_open()) {
    QUILL_LOG(kLogData, "database put: not open");
    return false;
  }
  if (busy_ != 0) {
    QUILL_LOG(kLogData, "database put: busy");
    return false;
  }
  // Declared after the lock, so it is destroyed first: the busy byte is cleared while the mutex is
  // still held.
  BusyScope scope(busy_);
  return PutLocked(key, value, donor, overwrite, chooser);
}

template <typename Key>
bool RecordDatabase<Key>::PutLocked(const Key& key, const Buffer& value, Buffer* donor,
                                    bool overwrite, const EvictionChooser& chooser) {
  // A miss is also used: the index remembers the searched key and where the search ended, and
  // InsertNewElement or OverwriteOldElement continues from there. Another lookup in between would
  // file the slot in the wrong place.
  uint32_t slot = index_->GetLocation(key, slots_.get());
  if (slot != kNone) {
    if (!overwrite) {
      QUILL_LOG(kLogData, "database put: key exists", 0, {key});
      return false;
    }
    // The record moves to the newest end before its value is replaced. Its key is unchanged, so
    // the index needs no update.
    Touch(slot);
    if (SetValue(values_[slot], value, donor)) return true;
    QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
    return false;
  }
  if (count_ < max_records_) {
    if (!AllocateSlot(true)) {
      QUILL_LOG(kLogData, "database put: no slot", 0, {key});
      return false;
    }
  } else {
    uint32_t victim = ChooseVictim(chooser);
    // This must precede StoreValue: the tree index removes the victim by the key still in its
    // slot, then files the slot under the key searched above. Were the new key written first, the
    // removal would search for the wrong key.
    if (!index_->OverwriteOldElement(victim, slots_.get())) {
      QUILL_LOG(kLogData, "database put: index refused the replacement", 0, {key});
      return false;
    }
    Touch(victim);
  }
  // Both branches leave the chosen slot at the newest end, which is why newest_ names it here.
  return StoreValue(newest_, key, value, donor);
}

// Invariant used: every record on the recency list has a value object.
template <typename Key>
uint32_t RecordDatabase<Key>::ChooseVictim(const EvictionChooser& chooser) {
  if (!chooser) return oldest_;
  // Candidates are offered from the oldest on, numbered from 1. A true result wins even if stop
  // was set in the same call, as stop is read afterwards. If no candidate is picked, the oldest
  // record goes.
  uint32_t number = 1;
  for (uint32_t candidate = oldest_; candidate != kNone; candidate = slots_[candidate].next) {
    bool stop = false;
    if (chooser(slots_[candidate].key, *ValueAt(candidate), number, count_, stop)) return candidate;
    if (stop) break;
    ++number;
  }
  return oldest_;
}

template <typename Key>
bool RecordDatabase<Key>::StoreValue(uint32_t slot, const Key& key, const Buffer& value,
                                     Buffer* donor) {
  slots_[slot].key = key;
  // A slot reused after an eviction or Clear keeps its value object, so construction is needed
  // just the first time the slot holds a record.
  if (slots_[slot].value_offset == kNone && !ConstructValue(slot)) {
    QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
    return false;
  }
  bool copied = SetValue(values_[slot], value, donor);
  if (!copied) QUILL_LOG(kLogData, "database put: value copy failed", 0, {key});
  return copied;
}

template <typename Key>
bool RecordDatabase<Key>::ForEach(RecordVisitor visitor, void* user, bool newest_first) {
  OS::Threading::MutexLockGuard lock(mutex_);
  if (!visitor || !is_open() || busy_ != 0) {
    QUILL_LOG(kLogData, "database for each: refused");
    return false;
  }
  BusyScope scope(busy_);
  uint32_t slot = newest_first ? newest_ : oldest_;
  // The busy byte makes a Put or Clear from the visitor fail, so count_ and the links hold still
  // during the walk. An empty database returns true without reading slots_, although slot is then
  // kNone.
  for (uint32_t position = 0; position < count_; ++position) {
    if (!visitor(position, slots_[slot].key, *ValueAt(slot), user)) {
      QUILL_LOG(kLogData, "database for each: visitor stopped", 0, {position});
      return false;
    }
    slot = newest_first ? slots_[slot].prev : slots_[slot].next;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::Clear() {
  if (!is_open()) {
    QUILL_LOG(kLogData, "database clear: not open");
    return false;
  }
  OS::Threading::MutexLockGuard lock(mutex_);
  if (busy_ != 0) {
    QUILL_LOG(kLogData, "database clear: busy");
    return false;
  }
  BusyScope scope(busy_);
  if (count_ == 0) return true;
  if (slots_ == nullptr || !values_.allocated() || index_ == nullptr) return false;
  // All slots up to capacity_ are chained afresh, including those already free, so the old free
  // list needs no merging. The value objects remain, and later puts reuse them.
  ChainFree(slots_.get(), 0, capacity_, true);
  free_head_ = 0;
  count_ = 0;
  oldest_ = kNone;
  newest_ = kNone;
  index_->Clear();
  return true;
}

// ---- Save, Close, Release ----------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::Save() {
  OS::Threading::MutexLockGuard lock(mutex_);
  if (!is_open()) return false;
  if (busy_ != 0) {
    QUILL_LOG(kLogData, "database save: busy");
    return false;
  }
  BusyScope scope(busy_);
  return SaveLocked();
}

// Runs with the mutex held and the busy byte set by Save or Close. The counters are zeroed before
// the path test, so a save with no path reports no records written or skipped.
template <typename Key>
bool RecordDatabase<Key>::SaveLocked() {
  last_saved_ = 0;
  last_skipped_ = 0;
  if (path_[0] == '\0') return true;
  return manager_ != nullptr ? SaveToManager() : SaveToFile();
}

template <typename Key>
bool RecordDatabase<Key>::Close() {
  bool result = true;
  // The lock and the busy scope must end with this block: Release takes the mutex again and
  // refuses while the busy byte is set. A failed save does not stop the release, so its unsaved
  // records are gone. When called from a visitor, both steps refuse and the database stays open.
  if (!Has(flags_, DatabaseFlags::NoSaveOnClose)) {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (busy_ != 0) {
      QUILL_LOG(kLogData, "database close: busy");
      result = false;
    } else if (is_open()) {
      BusyScope scope(busy_);
      result = SaveLocked();
    }
  }
  Release();
  return result;
}

template <typename Key>
void RecordDatabase<Key>::Release() {
  {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (busy_ != 0) {
      QUILL_LOG(kLogData, "database release: busy");
      return;
    }
    FreeEverything();
  }
  if (mutex_ != nullptr) OS::Threading::MutexDestroy(mutex_);
  mutex_ = nullptr;
}

template <typename Key>
void RecordDatabase<Key>::FreeEverything() {
  // The index is told to let go of its own storage before it is destroyed. Zeroing value_size_
  // closes the database. The last failure, the ignored-file mark and the save counters are left
  // alone, so they can be read after a failed Open or a Close.
  values_.Clear();
  if (index_ != nullptr) index_->Uninitialize();
  index_.reset();
  slots_.reset();
  oldest_ = kNone;
  newest_ = kNone;
  free_head_ = kNone;
  max_records_ = 0;
  capacity_ = 0;
  count_ = 0;
  growth_ = 0;
  value_size_ = 0;
  user_version_ = 0;
  busy_ = 0;
  path_[0] = '\0';
}

// Instantiates the members defined up to this point for uint32_t keys, matching the extern
// template in the header; members defined in another source file need an instantiation there.
template class RecordDatabase<uint32_t>;

}  // namespace Tarn::Collections
