#include "db/slot_array_search.h"

#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

using ZOR::Quill::kLogRefused;

bool SortedOrder::Grow(SlotEntryArray& array, uint32_t new_capacity) {
  if (array.capacity >= new_capacity) return true;
  if (!array.Reallocate(new_capacity)) {
    QUILL_LOG(kLogRefused, "binary search: grow allocation failed", 0, {new_capacity});
    return false;
  }
  return true;
}

bool SortedOrder::Insert(SlotEntryArray& array, uint32_t location, uint32_t slot) {
  if (location < array.count) array.Shift(location + 1, location, array.count - location);
  array.entries[array.count == 0 ? 0 : location] = slot;
  ++array.count;
  return true;
}

void SortedOrder::Refile(SlotEntryArray& array, uint32_t* location, uint32_t slot,
                         const UIntSlot* slots) {
  uint32_t target = *location;
  if (target < array.count && array.entries[target] == slot) return;
  Find(array, slots[slot].key, slots, location);
  uint32_t current = *location;
  if (current < target) {
    array.Shift(current, current + 1, target - 1 - current);
    array.entries[target - 1] = slot;
  } else {
    array.Shift(target + 1, target, current - target);
    array.entries[target] = slot;
  }
}

uint32_t InsertionOrder::Find(const SlotEntryArray& array, uint32_t key, const UIntSlot* slots,
                              uint32_t* location) {
  for (uint32_t i = 0; i < array.count; ++i) {
    uint32_t entry = array.entries[i];
    if (entry != kNone && slots[entry].key == key) {
      *location = i;
      return entry;
    }
  }
  *location = 0;
  return kNone;
}

bool InsertionOrder::Grow(SlotEntryArray& array, uint32_t new_capacity) {
  if (new_capacity < array.count) {
    QUILL_LOG(kLogRefused, "linear search: grow below the entries in use", 0,
              {new_capacity, array.count});
    return false;
  }
  if (!array.Reallocate(new_capacity)) {
    QUILL_LOG(kLogRefused, "linear search: grow allocation failed", 0, {new_capacity});
    return false;
  }
  return true;
}

bool InsertionOrder::Insert(SlotEntryArray& array, uint32_t /*location*/, uint32_t slot) {
  if (array.count >= array.capacity) {
    QUILL_LOG(kLogRefused, "linear search: no room for an entry", 0, {array.capacity});
    return false;
  }
  array.entries[array.count++] = slot;
  return true;
}

template <typename Order>
uint32_t SlotArraySearch<Order>::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(kLogRefused, Order::kMessages.key_not_in_index, 0, {key});
    return kNone;
  }
  return location_;
}

template <typename Order>
bool SlotArraySearch<Order>::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                                    uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = GetLocation(key, slots);
  if (*slot_out == kNone) {
    *not_found_out = 1;
    QUILL_LOG(kLogRefused, Order::kMessages.delete_of_missing_key, 0, {key});
    return false;
  }
  array_.RemoveAt(location_);
  return true;
}

template <typename Order>
bool SlotArraySearch<Order>::Compact() {
  array_.Compact();
  location_ = array_.count;
  return true;
}

template <typename Order>
bool SlotArraySearch<Order>::MarkKeyAsDeleted(uint64_t position) {
  if (!array_.MarkDeleted(position)) {
    QUILL_LOG(kLogRefused, Order::kMessages.position_beyond_entries, 0, {position});
    return false;
  }
  return true;
}

template <typename Order>
bool SlotArraySearch<Order>::Init(uint32_t initial_capacity, uint32_t /*max_records*/,
                                  uint64_t index_argument) {
  argument = index_argument;
  location_ = 0;
  if (!array_.Reset(initial_capacity)) {
    QUILL_LOG(kLogRefused, Order::kMessages.init_allocation_failed, 0, {initial_capacity});
    return false;
  }
  return true;
}

template class SlotArraySearch<SortedOrder>;
template class SlotArraySearch<InsertionOrder>;

}  // namespace Tarn::Collections::DB::Base
