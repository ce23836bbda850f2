#include "db/binary_search.h"

#include <new>

#include "quill/log.h"
#include "tarn/utils.h"

namespace Tarn::Collections::DB::Base {

namespace {

uint32_t* AllocateEntries(uint32_t n) { return new (std::nothrow) uint32_t[n]; }

void MoveEntries(uint32_t* entries, uint32_t to, uint32_t from, uint32_t n) {
  if (n != 0) Tarn::Utils::Memmove(entries + to, entries + from, size_t{n} * sizeof(uint32_t));
}

}  // namespace

BinarySearch::~BinarySearch() { delete[] entries; }

uint32_t BinarySearch::GetLocation(uint32_t key, const UIntSlot* slots) {
  if (count == 0) {
    location = 0;
    return kNone;
  }
  uint32_t lo = 0;
  uint32_t hi = count - 1;
  while (lo <= hi && hi < 0x80000000u) {
    uint32_t mid = lo + (hi - lo) / 2;
    // Entries marked deleted (between MarkKeyAsDeleted and Compact) name no
    // slot: compare against the nearest live entry of [lo, hi] instead.
    uint32_t probe = NearestLiveEntry(lo, mid, hi);
    if (probe == kNone) break;
    uint32_t entry = entries[probe];
    uint32_t found = slots[entry].key;
    if (found == key) {
      location = probe;
      return entry;
    }
    if (found < key) {
      lo = (probe > mid ? probe : mid) + 1;
    } else {
      hi = (probe < mid ? probe : mid) - 1;  // wraps to 0xFFFFFFFF below position 0
    }
  }
  location = hi < 0x80000000u ? hi + 1 : lo;
  return kNone;
}

uint32_t BinarySearch::NearestLiveEntry(uint32_t lo, uint32_t mid, uint32_t hi) const {
  for (uint32_t i = mid;; --i) {
    if (entries[i] != kNone) return i;
    if (i == lo) break;
  }
  for (uint32_t i = mid + 1; i <= hi; ++i) {
    if (entries[i] != kNone) return i;
  }
  return kNone;
}

uint32_t BinarySearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: key not in index");
    return kNone;
  }
  return location;
}

bool BinarySearch::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                          uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = GetLocation(key, slots);
  if (*slot_out == kNone) {
    *not_found_out = 1;
    return false;
  }
  MoveEntries(entries, location, location + 1, count - location - 1);
  --count;
  return true;
}

bool BinarySearch::Compact() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (entries[i] != kNone) entries[kept++] = entries[i];
  }
  count = kept;
  location = kept;
  return true;
}

bool BinarySearch::MarkKeyAsDeleted(uint64_t position) {
  if (position >= count) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: position beyond entries", 0, {position});
    return false;
  }
  entries[position] = kNone;
  return true;
}

bool BinarySearch::Grow(uint32_t new_capacity, uint32_t /*max_records*/) {
  if (capacity >= new_capacity) return true;
  uint32_t* grown = AllocateEntries(new_capacity);
  if (grown == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: grow allocation failed", 0, {new_capacity});
    return false;
  }
  if (count != 0) Tarn::Utils::Memcpy(grown, entries, size_t{count} * sizeof(uint32_t));
  delete[] entries;
  entries = grown;
  capacity = new_capacity;
  return true;
}

void BinarySearch::Uninitialize() {
  delete[] entries;
  entries = nullptr;
  capacity = 0;
  count = 0;
}

void BinarySearch::Clear() { count = 0; }

bool BinarySearch::Init(uint32_t initial_capacity, uint32_t /*max_records*/,
                        uint64_t index_argument) {
  argument = index_argument;
  delete[] entries;
  entries = nullptr;
  count = 0;
  location = 0;
  capacity = 0;
  if (initial_capacity == 0) return true;
  entries = AllocateEntries(initial_capacity);
  if (entries == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "binary search: init allocation failed", 0,
              {initial_capacity});
    return false;
  }
  capacity = initial_capacity;
  return true;
}

bool BinarySearch::InsertNewElement(uint32_t slot) {
  // REQUIRES: count < capacity (the database grows the index first).
  if (count != 0 && location < count) {
    MoveEntries(entries, location + 1, location, count - location);
  }
  entries[count == 0 ? 0 : location] = slot;
  ++count;
  return true;
}

bool BinarySearch::OverwriteOldElement(uint32_t slot, const UIntSlot* slots) {
  uint32_t target = location;
  if (target < count && entries[target] == slot) return true;
  GetLocation(slots[slot].key, slots);
  uint32_t current = location;
  if (current < target) {
    MoveEntries(entries, current, current + 1, target - 1 - current);
    entries[target - 1] = slot;
  } else {
    MoveEntries(entries, target + 1, target, current - target);
    entries[target] = slot;
  }
  return true;
}

uint32_t BinarySearch::GetMemoryUsage() {
  return capacity * 4u + static_cast<uint32_t>(sizeof(BinarySearch));
}

}  // namespace Tarn::Collections::DB::Base
