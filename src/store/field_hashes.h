// The hashes of one field of an entity, appended to a caller's list, so that
// a list reused across calls keeps its storage. The module's own class is
// read without a virtual call or a list of its own; any other class through
// get_hashes. Either way the hashes and their order are those get_hashes
// gives.
#ifndef QUILL_STORE_FIELD_HASHES_H_
#define QUILL_STORE_FIELD_HASHES_H_

#include <cstdint>
#include <type_traits>
#include <utility>

#include "quill/entities/concrete_entity.h"
#include "quill/iquill.h"

namespace ZOR::Quill::FieldHashes {

using IEntity = ::ZOR::Comm::Interfaces::IQuill::IEntity;
using HashList = ::ZOR::Comm::Interfaces::IQuill::HashList;
using Entities::ConcreteEntity;

template <typename F>
struct IsListField : std::false_type {};
template <typename E>
struct IsListField<Fields::ListField<E>> : std::true_type {};

template <typename F>
void append_hashes_of(const F& field, HashList& out) {
  if constexpr (IsListField<F>::value) {
    for (const auto& element : field.elements) element.append_hashes(out);
  } else {
    field.append_hashes(out);
  }
}

template <size_t... N>
void append_concrete_hashes(const ConcreteEntity& entity, uint32_t field, HashList& out,
                            std::index_sequence<N...>) {
  ((field == N ? append_hashes_of(entity.field<N>(), out) : void()), ...);
}

// Appends the hashes of field `field` of `entity` to `out`.
// REQUIRES: `concrete` only when `entity` is a ConcreteEntity; field below
// the entity's field count.
inline void append(const IEntity& entity, uint32_t field, bool concrete, HashList& out) {
  if (concrete) {
    append_concrete_hashes(static_cast<const ConcreteEntity&>(entity), field, out,
                           std::make_index_sequence<ConcreteEntity::kFieldCount>());
    return;
  }
  const HashList hashes = entity.fields[field]->get_hashes();
  out.insert(out.end(), hashes.begin(), hashes.end());
}

}  // namespace ZOR::Quill::FieldHashes

#endif  // QUILL_STORE_FIELD_HASHES_H_
