// ZOR::Quill::TypeRegistry: the entity stores of the module, one per entity
// type number, each held by value. Owned by the IdentityService; destroying
// the registry destroys its stores. Nothing depends on the iteration order.
// Thread-safety: changes only while the module is not running (start); read
// by any thread while it runs.
#ifndef QUILL_STORE_TYPE_REGISTRY_H_
#define QUILL_STORE_TYPE_REGISTRY_H_

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>

#include "quill/fields/fnv1a.h"
#include "store/entity_store.h"

namespace ZOR::Quill {

class TypeRegistry {
 public:
  TypeRegistry() : stores_(kInitialBuckets) { stores_.max_load_factor(1.0f); }
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // Null when the type has no store.
  EntityStore* find(uint32_t type) {
    auto it = stores_.find(type);
    return it == stores_.end() ? nullptr : &it->second;
  }
  const EntityStore* find(uint32_t type) const {
    auto it = stores_.find(type);
    return it == stores_.end() ? nullptr : &it->second;
  }

  // Looks up the entry of `type` (creating it with a new store when absent)
  // and moves `store` into it, destroying the store it held.
  void put(uint32_t type, EntityStore&& store) {
    auto entry = stores_.try_emplace(type, false).first;
    entry->second = std::move(store);
  }

  // Number of entity types that have a store.
  size_t size() const { return stores_.size(); }

  // Calls f(type, store) for every store, in the map's iteration order.
  template <typename F>
  void for_each(F&& f) {
    for (auto& [type, store] : stores_) f(type, store);
  }

 private:
  static constexpr size_t kInitialBuckets = 8;

  // 64-bit FNV-1a over the key's four bytes, least significant first.
  struct TypeHash {
    size_t operator()(uint32_t type) const {
      return static_cast<size_t>(Fields::fnv1a_64_u32(type));
    }
  };

  std::unordered_map<uint32_t, EntityStore, TypeHash> stores_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_TYPE_REGISTRY_H_
