// BinarySearch: the search index that keeps slot numbers in an array sorted
// by the keys of their slots (compared as unsigned 32-bit numbers) and finds a
// key by bisection. An entry kNone marks an entry deleted until Compact.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_BINARY_SEARCH_H_
#define QUILL_DB_BINARY_SEARCH_H_

#include <cstdint>

#include "db/search_interface.h"
#include "db/slot_entry_array.h"

namespace Tarn::Collections::DB::Base {

class BinarySearch : public UIntSearchInterface {
 public:
  BinarySearch() = default;
  ~BinarySearch() override;
  BinarySearch(const BinarySearch&) = delete;
  BinarySearch& operator=(const BinarySearch&) = delete;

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
  const uint32_t* entries_data() const { return array_.entries; }
  uint32_t entry_count() const { return array_.count; }
  uint32_t last_location() const { return location_; }
  uint32_t entry_capacity() const { return array_.capacity; }

 private:
  // The position nearest to `mid` within [lo, hi] whose entry is not marked
  // deleted, looking down first; kNone when every entry there is marked.
  uint32_t NearestLiveEntry(uint32_t lo, uint32_t mid, uint32_t hi) const;

  // Invariant: the live entries of array_.entries[0..array_.count) are ordered
  // by slots[entry].key ascending (an entry marked deleted holds kNone until
  // Compact).
  SlotEntryArray array_;
  uint32_t location_ = 0;  // position found, or insertion point, of the last GetLocation
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_BINARY_SEARCH_H_
