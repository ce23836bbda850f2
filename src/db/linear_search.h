// LinearSearch: the search index that keeps slot numbers in insertion order
// and finds a key by scanning from the front. An entry kNone marks an entry
// deleted until Compact.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_LINEAR_SEARCH_H_
#define QUILL_DB_LINEAR_SEARCH_H_

#include <cstdint>

#include "db/search_interface.h"
#include "db/slot_entry_array.h"

namespace Tarn::Collections::DB::Base {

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
  const uint32_t* entries_data() const { return array_.entries; }
  uint32_t entry_count() const { return array_.count; }
  uint32_t last_location() const { return location_; }
  uint32_t entry_capacity() const { return array_.capacity; }

 private:
  // Invariant: array_.entries[0..array_.count) in insertion order.
  SlotEntryArray array_;
  uint32_t location_ = 0;  // position found by the last GetLocation; 0 on a miss
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_LINEAR_SEARCH_H_
