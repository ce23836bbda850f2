// FieldHashes::append gives, for every field of the module's own entity
// class, the hashes get_hashes gives, in the same order and with repeats,
// after whatever the list already holds, whether the entity is read as the
// module's class or through the field interface.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "store/field_hashes.h"

namespace QuillTest {
namespace {

using ZOR::Quill::Entities::ConcreteEntity;
namespace F = ZOR::Quill::Fields;
using HashList = ZOR::Quill::FieldHashes::HashList;

void AddText(F::StringListField& list, const std::string& text) {
  F::StringField element;
  element.set_value(text);
  list.add(std::move(element));
}

void AddNumber(ConcreteEntity& e, uint32_t n) {
  F::PrimitiveField element;
  element.set_value(n);
  e.field<2>().add(element);
}

// Every field set; lists of several elements, an element without a value,
// tuples with some positions empty.
void FillAll(ConcreteEntity& e) {
  e.field<0>().set_value(7);
  e.field<1>().set_value("host-7");
  AddNumber(e, 14);
  AddNumber(e, 15);
  e.field<2>().add(F::PrimitiveField());
  AddText(e.field<3>(), "user-7");
  AddText(e.field<3>(), "mail-7");
  e.field<4>().elements[0].set_value("path-a");
  e.field<4>().elements[2].set_value("path-c");
  F::PairField pair;
  pair.elements[0].set_value("key");
  e.field<5>().add(std::move(pair));
  F::PairField full;
  full.elements[0].set_value("k2");
  full.elements[1].set_value("v2");
  e.field<5>().add(std::move(full));
}

void FillSome(ConcreteEntity& e) {
  e.field<1>().set_value("");
  AddNumber(e, 0);
  e.field<4>().elements[1].set_value("middle");
}

struct Case {
  const char* name;
  std::function<void(ConcreteEntity&)> fill;
};

TEST(FieldHashesTest, AppendsWhatGetHashesGives) {
  const Case cases[] = {
      {"empty", [](ConcreteEntity&) {}},
      {"all fields", FillAll},
      {"some fields", FillSome},
  };
  const HashList before = {0x1234, 0x5678};
  for (const Case& c : cases) {
    ConcreteEntity entity;
    c.fill(entity);
    for (uint32_t field = 0; field < ConcreteEntity::kFieldCount; ++field) {
      HashList expected = before;
      const HashList own = entity.fields[field]->get_hashes();
      expected.insert(expected.end(), own.begin(), own.end());
      for (bool concrete : {true, false}) {
        HashList out = before;
        ZOR::Quill::FieldHashes::append(entity, field, concrete, out);
        EXPECT_EQ(out, expected) << c.name << ", field " << field << ", concrete " << concrete;
      }
    }
  }
}

}  // namespace
}  // namespace QuillTest
