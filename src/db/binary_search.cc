/*
 * Finds keys by bisection over slot numbers held in key order, and keeps that order as entries
 * come, go and move. The keys themselves live in the caller's slots array, passed in with each
 * lookup. GetLocation leaves a position in location_, and Delete, InsertNewElement and
 * OverwriteOldElement act on it, so a lookup of the new key has to come right before an insert or
 * overwrite.
 */
#include "db/binary_search.h"

#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

BinarySearch::~BinarySearch() = default;

// Searching keys 10, 20, 30 for 25 tries position 1 (too small), then 2 (too large), and ends with
// hi at 1, so location_ becomes 2, where 25 belongs.
uint32_t BinarySearch::GetLocation(uint32_t key, const UIntSlot* slots) {
  if (array_.count == 0) {
    location_ = 0;
    return kNone;
  }
  uint32_t lo = 0;
  uint32_t hi = array_.count - 1;
  while (lo <= hi && hi < 0x80000000u) {
    uint32_t mid = lo + (hi - lo) / 2;
    // Entries marked deleted (between MarkKeyAsDeleted and Compact) name no
    // slot: compare against the nearest live entry of [lo, hi] instead.
    uint32_t probe = NearestLiveEntry(lo, mid, hi);
    if (probe == kNone) break;
    uint32_t entry = array_.entries[probe];
    uint32_t found = slots[entry].key;
    if (found == key) {
      location_ = probe;
      return entry;
    }
    if (found < key) {
      // When the probe lies below mid, the entries between them are all marked, so the search can
      // pass mid as well.
      lo = (probe > mid ? probe : mid) + 1;
    } else {
      hi = (probe < mid ? probe : mid) - 1;  // wraps to 0xFFFFFFFF below position 0
    }
  }
  location_ = hi < 0x80000000u ? hi + 1 : lo;
  return kNone;
}

uint32_t BinarySearch::NearestLiveEntry(uint32_t lo, uint32_t mid, uint32_t hi) const {
  for (uint32_t i = mid;; --i) {
    if (array_.entries[i] != kNone) return i;
    // Testing for lo before the decrement keeps i from wrapping when lo is 0.
    if (i == lo) break;
  }
  for (uint32_t i = mid + 1; i <= hi; ++i) {
    if (array_.entries[i] != kNone) return i;
  }
  return kNone;
}

uint32_t BinarySearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: key not in index");
    return kNone;
  }
  return location_;
}

bool BinarySearch::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                          uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = GetLocation(key, slots);
  if (*slot_out == kNone) {
    *not_found_out = 1;
    return false;
  }
  array_.RemoveAt(location_);
  return true;
}

bool BinarySearch::Compact() {
  array_.Compact();
  location_ = array_.count;
  return true;
}

bool BinarySearch::MarkKeyAsDeleted(uint64_t position) {
  if (!array_.MarkDeleted(position)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: position beyond entries", 0, {position});
    return false;
  }
  return true;
}

bool BinarySearch::Grow(uint32_t new_capacity, uint32_t /*max_records*/) {
  if (array_.capacity >= new_capacity) return true;
  if (!array_.Reallocate(new_capacity)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: grow allocation failed", 0, {new_capacity});
    return false;
  }
  return true;
}

void BinarySearch::Uninitialize() { array_.Release(); }

void BinarySearch::Clear() { array_.count = 0; }

bool BinarySearch::Init(uint32_t initial_capacity, uint32_t /*max_records*/,
                        uint64_t index_argument) {
  argument = index_argument;
  location_ = 0;
  if (!array_.Reset(initial_capacity)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: init allocation failed", 0,
              {initial_capacity});
    return false;
  }
  return true;
}

bool BinarySearch::InsertNewElement(uint32_t slot) {
  // REQUIRES: count < capacity (the database grows the index first).
  if (location_ < array_.count) array_.Shift(location_ + 1, location_, array_.count - location_);
  // Clear leaves location_ as it was, so an empty array takes position 0 whatever location_ says.
  array_.entries[array_.count == 0 ? 0 : location_] = slot;
  ++array_.count;
  return true;
}

bool BinarySearch::OverwriteOldElement(uint32_t slot, const UIntSlot* slots) {
  uint32_t target = location_;
  if (target < array_.count && array_.entries[target] == slot) return true;
  // The slot must still hold its old key here, since the entry's current position is looked up by
  // it.
  GetLocation(slots[slot].key, slots);
  uint32_t current = location_;
  if (current < target) {
    // Moving entry 0 to target 3 shifts entries 1 and 2 down and stores the slot at 2: taking it
    // out lowers the target by one.
    array_.Shift(current, current + 1, target - 1 - current);
    array_.entries[target - 1] = slot;
  } else {
    array_.Shift(target + 1, target, current - target);
    array_.entries[target] = slot;
  }
  return true;
}

uint32_t BinarySearch::GetMemoryUsage() {
  return array_.capacity * 4u + static_cast<uint32_t>(sizeof(BinarySearch));
}

}  // namespace Tarn::Collections::DB::Base
