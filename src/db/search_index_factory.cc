// CreateSearchIndex: the index of the kind in the low five bits of the
// database flags.
#include <memory>
#include <new>

#include "db/hash_map_search.h"
#include "db/index_search.h"
#include "db/rbt_search.h"
#include "db/search_interface.h"
#include "db/slot_array_search.h"
#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

// Maps the kind bits of the flags to one concrete index and hands it over as an owned interface
// pointer. The masked value is compared whole, so exactly one kind bit must be set: 0x04 yields a
// LinearSearch, while 0 or 0x06 falls to the default, is logged and yields null. The new index
// still needs its Init before use.
std::unique_ptr<UIntSearchInterface> CreateSearchIndex(uint32_t flags) {
  std::unique_ptr<UIntSearchInterface> index;
  switch (flags & DatabaseFlags::SearchKindMask) {
    case DatabaseFlags::SearchBinary:
      index.reset(new (std::nothrow) BinarySearch());
      break;
    case DatabaseFlags::SearchIndex:
      index.reset(new (std::nothrow) IndexSearch());
      break;
    case DatabaseFlags::SearchLinear:
      index.reset(new (std::nothrow) LinearSearch());
      break;
    case DatabaseFlags::SearchRbt:
      index.reset(new (std::nothrow) RBTSearch());
      break;
    case DatabaseFlags::SearchHashMap:
      index.reset(new (std::nothrow) HashMapSearch());
      break;
    default:
      QUILL_LOG(ZOR::Quill::kLogRefused, "search index: unknown kind", 0,
                {flags & DatabaseFlags::SearchKindMask});
      return nullptr;
  }
  // With nothrow new, a failed allocation arrives here as null instead of an exception.
  if (index == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "search index: allocation failed", 0,
              {flags & DatabaseFlags::SearchKindMask});
  }
  return index;
}

}  // namespace Tarn::Collections::DB::Base
