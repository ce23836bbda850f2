// ConcreteEntity: the module's entity type 0, version 1, with six fields:
//
//   0 "field_1"  PrimitiveField   (unsigned 32-bit number)
//   1 "field_2"  StringField
//   2 "field_3"  UIntListField    (ListField<PrimitiveField>)
//   3 "field_4"  StringListField  (ListField<StringField>)
//   4 "field_5"  TripleField      (PriorityTupleField<StringField, 3>)
//   5 "field_6"  PairListField    (ListField<PriorityTupleField<StringField, 2>>)
//
// Callers and the module compile this same class; the field classes and
// their order are part of the interface between them.
// Thread-safety: none; an entity is used by one thread at a time. The shared
// field sets are built once (prepare_shared_sets) and only read afterwards.
#ifndef QUILL_ENTITIES_CONCRETE_ENTITY_H_
#define QUILL_ENTITIES_CONCRETE_ENTITY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "quill/fields/field_types.h"
#include "quill/iquill.h"

namespace ZOR::Quill::Entities {

class ConcreteEntity : public ::ZOR::Comm::Interfaces::IQuill::IEntity {
 public:
  using FieldSet = ::ZOR::Comm::Interfaces::IQuill::FieldSet;
  // The class of each field, by field number.
  using FieldClasses =
      std::tuple<Fields::PrimitiveField, Fields::StringField, Fields::UIntListField,
                 Fields::StringListField, Fields::TripleField, Fields::PairListField>;
  template <uint32_t N>
  using FieldClass = std::tuple_element_t<N, FieldClasses>;

  static constexpr uint32_t kType = 0;
  static constexpr uint32_t kVersion = 1;
  static constexpr uint32_t kMaxIds = 0xFFFF;
  static constexpr uint32_t kFieldCount = std::tuple_size_v<FieldClasses>;

  // No alias, six fields without a value.
  ConcreteEntity() {
    fields.reserve(kFieldCount);
    fields.push_back(std::make_unique<Fields::PrimitiveField>());
    fields.push_back(std::make_unique<Fields::StringField>());
    fields.push_back(std::make_unique<Fields::UIntListField>());
    fields.push_back(std::make_unique<Fields::StringListField>());
    fields.push_back(std::make_unique<Fields::TripleField>());
    fields.push_back(std::make_unique<Fields::PairListField>());
  }

  uint32_t get_type() const override { return kType; }
  uint32_t get_version() const override { return kVersion; }
  uint32_t get_max_ids() const override { return kMaxIds; }
  const FieldSet& get_compared_fields() const override { return shared_sets().compared; }
  const FieldSet& get_indexed_fields() const override { return shared_sets().indexed; }
  const FieldSet& get_kept_fields() const override { return shared_sets().kept; }

  // "field_1" to "field_6" for 0 to 5; empty for any other number.
  std::string get_field_name(uint32_t field_number) const override {
    if (field_number >= kFieldCount) return std::string();
    return std::string("field_") + static_cast<char>('1' + field_number);
  }

  // Field `N` as its own class. REQUIRES: fields holds what the constructor
  // made (the store and callers only ever replace values, never fields).
  template <uint32_t N>
  FieldClass<N>& field() {
    return static_cast<FieldClass<N>&>(*fields[N]);
  }
  template <uint32_t N>
  const FieldClass<N>& field() const {
    return static_cast<const FieldClass<N>&>(*fields[N]);
  }

  // The three constant sets, one object each per binary, shared by every
  // ConcreteEntity.
  struct SharedSets {
    FieldSet compared{0, 1, 2, 3, 4, 5};
    FieldSet indexed{0, 1, 2, 3, 4, 5};
    FieldSet kept{0};
  };
  static const SharedSets& shared_sets() {
    static const SharedSets sets;
    return sets;
  }
  // Builds the shared sets now, when they are not built yet; false when
  // there is no storage for them (a later call tries again). A binary calls
  // this before its first entity is used: the module in Init, before the
  // host's allocator is installed, and a host at its start. Nothing builds
  // them while the binary loads, where running out of storage could not be
  // reported.
  static bool prepare_shared_sets() noexcept {
    try {
      static_cast<void>(shared_sets());
      return true;
    } catch (...) {
      return false;
    }
  }
};

}  // namespace ZOR::Quill::Entities

#endif  // QUILL_ENTITIES_CONCRETE_ENTITY_H_
