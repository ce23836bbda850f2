// HashMapSearch: the search index that maps the 64-bit hash of a key to its
// slot in a HashMap. The hash is FNV-1a over the key's four bytes, least
// significant first, each byte sign-extended to 64 bits before it is
// combined. That hash is not one-to-one on keys (0x7EFE and 0x8000 share
// one): every hit is checked against the key of the slot found, and a key
// whose hash is filed for another key is refused (GetLocation misses,
// InsertNewElement and OverwriteOldElement fail) instead of taking over the
// other key's record.
//
// A position of this index (GetLocationOfIndex, MarkKeyAsDeleted) is the
// entry's place in the map, bucket * 8 + entry; it is valid until the next
// insert.
//
// Thread-safety: the map always has a mutex, taken by Delete, Clear,
// Uninitialize and the destructor; everything else runs under the owning
// database's serialisation.
#ifndef QUILL_DB_HASH_MAP_SEARCH_H_
#define QUILL_DB_HASH_MAP_SEARCH_H_

#include <cstdint>

#include "containers/hash_map.h"
#include "db/search_interface.h"

namespace Tarn::Collections::DB::Base {

class HashMapSearch : public UIntSearchInterface {
 public:
  using Map = HashMap<uint64_t, uint32_t>;

  HashMapSearch() = default;
  ~HashMapSearch() override = default;
  HashMapSearch(const HashMapSearch&) = delete;
  HashMapSearch& operator=(const HashMapSearch&) = delete;

  // The key hash: sign-extended FNV-1a 64 over the key's little-endian bytes.
  static uint64_t HashKey(uint32_t key);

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
  const Map& map_view() const { return map_; }

 private:
  Map map_;
  uint64_t last_hash_ = 0;   // hash of the key of the last GetLocation
  bool hash_taken_ = false;  // the last GetLocation found its hash filed for another key
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_HASH_MAP_SEARCH_H_
