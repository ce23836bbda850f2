// SlotEntryArray: the owned array of slot numbers behind the array-backed
// indexes (LinearSearch, BinarySearch). An entry kNone marks an entry deleted
// until Compact. The owning index keeps its order and does its logging.
// Thread-safety: none; the owning index serialises calls.
#ifndef QUILL_DB_SLOT_ENTRY_ARRAY_H_
#define QUILL_DB_SLOT_ENTRY_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <new>

#include "db/search_interface.h"
#include "tarn/utils.h"

namespace Tarn::Collections::DB::Base {

// Invariant: count <= capacity; entries is null exactly when capacity is 0.
struct SlotEntryArray {
  SlotEntryArray() = default;
  ~SlotEntryArray() { delete[] entries; }
  SlotEntryArray(const SlotEntryArray&) = delete;
  SlotEntryArray& operator=(const SlotEntryArray&) = delete;

  // Drops every entry and the storage, then allocates `new_capacity` entries
  // when nonzero. False when that allocation failed (left with capacity 0).
  bool Reset(uint32_t new_capacity) {
    Release();
    if (new_capacity == 0) return true;
    entries = Allocate(new_capacity);
    if (entries == nullptr) return false;
    capacity = new_capacity;
    return true;
  }

  // Moves the entries in use to a new array of `new_capacity` entries.
  // REQUIRES: count <= new_capacity. False, unchanged, when allocation failed.
  bool Reallocate(uint32_t new_capacity) {
    uint32_t* grown = Allocate(new_capacity);
    if (grown == nullptr) return false;
    if (count != 0) Tarn::Utils::Memcpy(grown, entries, size_t{count} * sizeof(uint32_t));
    delete[] entries;
    entries = grown;
    capacity = new_capacity;
    return true;
  }

  // Drops every entry and the storage.
  void Release() {
    delete[] entries;
    entries = nullptr;
    capacity = 0;
    count = 0;
  }

  // Removes the entries marked deleted, keeping the order of the others.
  void Compact() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (entries[i] != kNone) entries[kept++] = entries[i];
    }
    count = kept;
  }

  // Marks the entry at `position` deleted; false when position >= count.
  bool MarkDeleted(uint64_t position) {
    if (position >= count) return false;
    entries[position] = kNone;
    return true;
  }

  // Closes the gap at `position`. REQUIRES: position < count.
  void RemoveAt(uint32_t position) {
    Shift(position, position + 1, count - position - 1);
    --count;
  }

  // Shifts n entries from `from` to `to` (the ranges may overlap).
  void Shift(uint32_t to, uint32_t from, uint32_t n) {
    if (n != 0) Tarn::Utils::Memmove(entries + to, entries + from, size_t{n} * sizeof(uint32_t));
  }

  uint32_t* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;

 private:
  // `n` fresh entries, or null when allocation failed.
  static uint32_t* Allocate(uint32_t n) { return new (std::nothrow) uint32_t[n]; }
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_SLOT_ENTRY_ARRAY_H_
