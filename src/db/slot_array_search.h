// SlotArraySearch<Order>: the search indexes that keep slot numbers in one
// owned array (SlotEntryArray). The Order decides where an entry goes and how
// a key is found; everything else is shared:
//   BinarySearch  entries sorted by the keys of their slots (compared as
//                 unsigned 32-bit numbers), a key found by bisection;
//   LinearSearch  entries in insertion order, a key found by scanning from
//                 the front.
// An entry kNone marks an entry deleted until Compact. A position of these
// indexes is an entry's place in the array.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_SLOT_ARRAY_SEARCH_H_
#define QUILL_DB_SLOT_ARRAY_SEARCH_H_

#include <cstdint>

#include "db/search_interface.h"
#include "db/slot_entry_array.h"

namespace Tarn::Collections::DB::Base {

// The log messages of one kind, each naming it.
struct SlotArrayMessages {
  const char* key_not_in_index;
  const char* delete_of_missing_key;
  const char* position_beyond_entries;
  const char* init_allocation_failed;
};

// Sorted by the keys of the slots. Invariant: the live entries of the array
// are ordered by slots[entry].key ascending.
struct SortedOrder {
  static constexpr SlotArrayMessages kMessages = {
      "binary search: key not in index", "binary search: delete of a missing key",
      "binary search: position beyond entries", "binary search: init allocation failed"};

  // The slot holding `key`, or kNone; `*location` is where it was found, or
  // the position where it would be inserted.
  static uint32_t Find(const SlotEntryArray& array, uint32_t key, const UIntSlot* slots,
                       uint32_t* location);
  static bool Grow(SlotEntryArray& array, uint32_t new_capacity);
  // REQUIRES: count < capacity (the database grows the index first).
  static bool Insert(SlotEntryArray& array, uint32_t location, uint32_t slot);
  // Moves `slot`, filed at `*location` under its old key, to the place of its
  // new key slots[slot].key.
  static void Refile(SlotEntryArray& array, uint32_t* location, uint32_t slot,
                     const UIntSlot* slots);

 private:
  // The position nearest to `mid` within [lo, hi] whose entry is not marked
  // deleted, looking down first; kNone when every entry there is marked.
  static uint32_t NearestLiveEntry(const SlotEntryArray& array, uint32_t lo, uint32_t mid,
                                   uint32_t hi);
};

// In insertion order. Invariant: the entries of the array are in the order
// they were inserted.
struct InsertionOrder {
  static constexpr SlotArrayMessages kMessages = {
      "linear search: key not in index", "linear search: delete of a missing key",
      "linear search: position beyond entries", "linear search: init allocation failed"};

  // The slot holding `key`, or kNone; `*location` is where it was found, 0
  // on a miss.
  static uint32_t Find(const SlotEntryArray& array, uint32_t key, const UIntSlot* slots,
                       uint32_t* location);
  // Reallocates to exactly `new_capacity` entries; refuses fewer than count.
  static bool Grow(SlotEntryArray& array, uint32_t new_capacity);
  static bool Insert(SlotEntryArray& array, uint32_t location, uint32_t slot);
  // Nothing moves: lookups read keys through the slots, so the re-filed slot
  // is found under its new key as soon as the database writes it.
  static void Refile(SlotEntryArray& /*array*/, uint32_t* /*location*/, uint32_t /*slot*/,
                     const UIntSlot* /*slots*/) {}
};

// The bisection is inline: the binary index's GetLocation is this search. (The
// linear scan stays out of line: inlined, it measured slower.)
inline uint32_t SortedOrder::Find(const SlotEntryArray& array, uint32_t key, const UIntSlot* slots,
                                  uint32_t* location) {
  if (array.count == 0) {
    *location = 0;
    return kNone;
  }
  uint32_t lo = 0;
  uint32_t hi = array.count - 1;
  while (lo <= hi && hi < 0x80000000u) {
    uint32_t mid = lo + (hi - lo) / 2;
    // Entries marked deleted (between MarkKeyAsDeleted and Compact) name no
    // slot: compare against the nearest live entry of [lo, hi] instead.
    uint32_t probe = NearestLiveEntry(array, lo, mid, hi);
    if (probe == kNone) break;
    uint32_t entry = array.entries[probe];
    uint32_t found = slots[entry].key;
    if (found == key) {
      *location = probe;
      return entry;
    }
    if (found < key) {
      lo = (probe > mid ? probe : mid) + 1;
    } else {
      hi = (probe < mid ? probe : mid) - 1;  // wraps to 0xFFFFFFFF below position 0
    }
  }
  *location = hi < 0x80000000u ? hi + 1 : lo;
  return kNone;
}

inline uint32_t SortedOrder::NearestLiveEntry(const SlotEntryArray& array, uint32_t lo,
                                              uint32_t mid, uint32_t hi) {
  for (uint32_t i = mid;; --i) {
    if (array.entries[i] != kNone) return i;
    if (i == lo) break;
  }
  for (uint32_t i = mid + 1; i <= hi; ++i) {
    if (array.entries[i] != kNone) return i;
  }
  return kNone;
}

template <typename Order>
class SlotArraySearch final : public UIntSearchInterface {
 public:
  SlotArraySearch() = default;
  ~SlotArraySearch() override = default;
  SlotArraySearch(const SlotArraySearch&) = delete;
  SlotArraySearch& operator=(const SlotArraySearch&) = delete;

  uint32_t GetLocation(uint32_t key, const UIntSlot* slots) override {
    return Order::Find(array_, key, slots, &location_);
  }
  uint32_t GetLocationOfIndex(uint32_t key, const UIntSlot* slots) override;
  bool Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
              uint8_t* not_found_out) override;
  bool Compact() override;
  bool MarkKeyAsDeleted(uint64_t position) override;
  bool Grow(uint32_t new_capacity, uint32_t /*max_records*/) override {
    return Order::Grow(array_, new_capacity);
  }
  void Uninitialize() override { array_.Release(); }
  void Clear() override { array_.count = 0; }
  bool Init(uint32_t initial_capacity, uint32_t max_records, uint64_t argument) override;
  bool InsertNewElement(uint32_t slot) override { return Order::Insert(array_, location_, slot); }
  bool OverwriteOldElement(uint32_t slot, const UIntSlot* slots) override {
    Order::Refile(array_, &location_, slot, slots);
    return true;
  }
  uint32_t GetMemoryUsage() override {
    return array_.capacity * 4u + static_cast<uint32_t>(sizeof(SlotArraySearch));
  }

  // Inspection, for tests and diagnostics.
  const uint32_t* entries_data() const { return array_.entries; }
  uint32_t entry_count() const { return array_.count; }
  uint32_t last_location() const { return location_; }
  uint32_t entry_capacity() const { return array_.capacity; }

 private:
  // Invariant: array_.entries[0..array_.count) in the Order's order.
  SlotEntryArray array_;
  uint32_t location_ = 0;  // where the last GetLocation found its key, or the Order puts it
};

extern template class SlotArraySearch<SortedOrder>;
extern template class SlotArraySearch<InsertionOrder>;

using BinarySearch = SlotArraySearch<SortedOrder>;
using LinearSearch = SlotArraySearch<InsertionOrder>;

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_SLOT_ARRAY_SEARCH_H_
