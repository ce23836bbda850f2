// IndexSearch: the search index that is a table addressed by key: entry k
// holds the slot of key k, or kNone. Keys must be below the table size, the
// database's max_records. It never reads the slot array except to unfile a
// re-filed slot.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_INDEX_SEARCH_H_
#define QUILL_DB_INDEX_SEARCH_H_

#include <cstdint>

#include "db/search_interface.h"

namespace Tarn::Collections::DB::Base {

class IndexSearch : public UIntSearchInterface {
 public:
  IndexSearch() = default;
  ~IndexSearch() override;
  IndexSearch(const IndexSearch&) = delete;
  IndexSearch& operator=(const IndexSearch&) = delete;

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
  uint32_t size() const { return table_size_; }
  uint32_t last_location() const { return location_; }
  bool allocated() const { return entries_ != nullptr; }

 private:
  bool AllocateTable();

  // Invariant: entries_ is null or holds table_size_ entries.
  uint32_t* entries_ = nullptr;
  uint32_t table_size_ = 0;
  uint32_t location_ = 0;  // key of the last GetLocation, kNone when out of range
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_INDEX_SEARCH_H_
