// QuillBench::FullEntity: an entity of the module's class with all six fields
// set, every value derived from one number, for the benchmarks that fill a
// store with distinct records.
// Thread-safety: none needed (pure functions).
#ifndef QUILL_BENCH_FULL_ENTITY_H_
#define QUILL_BENCH_FULL_ENTITY_H_

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "quill/entities/concrete_entity.h"

namespace QuillBench {

// `prefix`-NNNNNNN, the number zero-padded to seven digits.
inline std::string Text(const char* prefix, uint32_t n) {
  char text[32];
  std::snprintf(text, sizeof(text), "%s-%07u", prefix, n);
  return text;
}

inline void AddString(ZOR::Quill::Fields::StringListField& list, std::string text) {
  ZOR::Quill::Fields::StringField element;
  element.set_value(std::move(text));
  list.add(std::move(element));
}

// An entity with all six fields set, every value derived from `n`.
inline std::unique_ptr<ZOR::Quill::Entities::ConcreteEntity> FullEntity(uint32_t n) {
  namespace F = ZOR::Quill::Fields;
  auto entity = std::make_unique<ZOR::Quill::Entities::ConcreteEntity>();
  entity->field<0>().set_value(n);
  entity->field<1>().set_value(Text("host", n));
  for (uint32_t k : {2 * n, 2 * n + 1}) {
    F::PrimitiveField element;
    element.set_value(k);
    entity->field<2>().add(element);
  }
  AddString(entity->field<3>(), Text("user", n));
  AddString(entity->field<3>(), Text("mail", n));
  for (uint32_t p = 0; p < 3; ++p)
    entity->field<4>().elements[p].set_value(Text("path", n * 3 + p));
  F::PairField pair;
  pair.elements[0].set_value(Text("key", n));
  pair.elements[1].set_value(Text("val", n));
  entity->field<5>().add(std::move(pair));
  return entity;
}

}  // namespace QuillBench

#endif  // QUILL_BENCH_FULL_ENTITY_H_
