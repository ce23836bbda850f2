/*
 * Finds, adds and removes slot numbers in a flat array, comparing keys read from the slots array
 * the caller passes, so no key is kept here. GetLocation is the core: besides returning the slot
 * it leaves the matching position in location_, which GetLocationOfIndex and Delete read right
 * after calling it. InsertNewElement does not enlarge the array, so its room must come from Init
 * or Grow beforehand.
 */
#include "db/linear_search.h"

#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

LinearSearch::~LinearSearch() = default;

uint32_t LinearSearch::GetLocation(uint32_t key, const UIntSlot* slots) {
  for (uint32_t i = 0; i < array_.count; ++i) {
    uint32_t entry = array_.entries[i];
    // The kNone test must come first: a deleted entry used as a subscript would read outside
    // slots.
    if (entry != kNone && slots[entry].key == key) {
      location_ = i;
      return entry;
    }
  }
  // A miss leaves 0, which is also the position of the first entry, so the returned slot, not
  // location_, tells a hit from a miss.
  location_ = 0;
  return kNone;
}

uint32_t LinearSearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: key not in index", 0, {key});
    return kNone;
  }
  return location_;
}

bool LinearSearch::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                          uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = GetLocation(key, slots);
  if (*slot_out == kNone) {
    *not_found_out = 1;
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: delete of a missing key", 0, {key});
    return false;
  }
  array_.RemoveAt(location_);
  return true;
}

bool LinearSearch::Compact() {
  array_.Compact();
  location_ = array_.count;
  return true;
}

bool LinearSearch::MarkKeyAsDeleted(uint64_t position) {
  if (!array_.MarkDeleted(position)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: position beyond entries", 0, {position});
    return false;
  }
  return true;
}

bool LinearSearch::Grow(uint32_t new_capacity, uint32_t /*max_records*/) {
  // With 5 entries in use, a new capacity of 4 is refused and 5 is accepted.
  if (new_capacity < array_.count) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: grow below the entries in use", 0,
              {new_capacity, array_.count});
    return false;
  }
  if (!array_.Reallocate(new_capacity)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: grow allocation failed", 0, {new_capacity});
    return false;
  }
  return true;
}

void LinearSearch::Uninitialize() { array_.Release(); }

void LinearSearch::Clear() { array_.count = 0; }

bool LinearSearch::Init(uint32_t initial_capacity, uint32_t /*max_records*/,
                        uint64_t index_argument) {
  argument = index_argument;
  location_ = 0;
  if (!array_.Reset(initial_capacity)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: init allocation failed", 0,
              {initial_capacity});
    return false;
  }
  return true;
}

bool LinearSearch::InsertNewElement(uint32_t slot) {
  if (array_.count >= array_.capacity) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "linear search: no room for an entry", 0, {array_.capacity});
    return false;
  }
  // No duplicate check is made: a slot added twice would be found at its earlier position.
  array_.entries[array_.count++] = slot;
  return true;
}

bool LinearSearch::OverwriteOldElement(uint32_t /*slot*/, const UIntSlot* /*slots*/) {
  // Lookups read keys through the slots: the re-filed slot is found under
  // its new key as soon as the database writes it.
  return true;
}

uint32_t LinearSearch::GetMemoryUsage() {
  return array_.capacity * 4u + static_cast<uint32_t>(sizeof(LinearSearch));
}

}  // namespace Tarn::Collections::DB::Base
