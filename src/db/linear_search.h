// LinearSearch: the search index that keeps slot numbers in insertion order
// and finds a key by scanning from the front. An entry kNone marks an entry
// deleted until Compact.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_LINEAR_SEARCH_H_
#define QUILL_DB_LINEAR_SEARCH_H_

#include <cstdint>

#include "db/search_interface.h"

namespace Tarn::Collections::DB::Base {

// SlotEntryArray: the owned array of slot numbers behind the array-backed
// indexes (LinearSearch, BinarySearch). An entry kNone marks an entry deleted
// until Compact. The owning index keeps its order and does its logging.
// Invariant: count <= capacity; entries is null exactly when capacity is 0.
struct SlotEntryArray {
  SlotEntryArray() = default;
  ~SlotEntryArray() { delete[] entries; }
  SlotEntryArray(const SlotEntryArray&) = delete;
  SlotEntryArray& operator=(const SlotEntryArray&) = delete;

  // Drops every entry and the storage, then allocates `new_capacity` entries
  // when nonzero. False when that allocation failed (left with capacity 0).
  bool Reset(uint32_t new_capacity);
  // Moves the entries in use to a new array of `new_capacity` entries.
  // REQUIRES: count <= new_capacity. False, unchanged, when allocation failed.
  bool Reallocate(uint32_t new_capacity);
  // Drops every entry and the storage.
  void Release();
  // Removes the entries marked deleted, keeping the order of the others.
  void Compact();
  // Marks the entry at `position` deleted; false when position >= count.
  bool MarkDeleted(uint64_t position);
  // Closes the gap at `position`. REQUIRES: position < count.
  void RemoveAt(uint32_t position);
  // Shifts n entries from `from` to `to` (the ranges may overlap).
  void Shift(uint32_t to, uint32_t from, uint32_t n);

  uint32_t* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

class LinearSearch : public UIntSearchInterface {
 public:
  LinearSearch() = default;
  ~LinearSearch() override;
  LinearSearch(const LinearSearch&) = delete;
  LinearSearch& operator=(const LinearSearch&) = delete;

  uint32_t GetLocation(uint32_t key, const UIntSlot* slots) override;
  uint32_t GetLocationOfIndex(uint32_t key, const UIntSlot* slots) override;
  bool Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
              uint8_t* not_found_out) override;
  bool Compact() override;
  bool MarkKeyAsDeleted(uint64_t position) override;
  bool Grow(uint32_t new_capacity, uint32_t max_records) override;
  void Uninitialize() override;
  void Clear() override;
  bool Init(uint32_t initial_capacity, uint32_t max_records, uint64_t argument) override;
  bool InsertNewElement(uint32_t slot) override;
  bool OverwriteOldElement(uint32_t slot, const UIntSlot* slots) override;
  uint32_t GetMemoryUsage() override;

  // Inspection, for tests and diagnostics.
  const uint32_t* entries_data() const { return array.entries; }
  uint32_t entry_count() const { return array.count; }
  uint32_t last_location() const { return location; }
  uint32_t entry_capacity() const { return array.capacity; }

 private:
  // Invariant: array.entries[0..array.count) in insertion order.
  SlotEntryArray array;
  uint32_t location = 0;  // position found by the last GetLocation; 0 on a miss
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_LINEAR_SEARCH_H_
