// ConcreteEntity: its six fields, type description, shared field sets and the
// order in which an entity destroys its fields.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill/entities/concrete_entity.h"

namespace ZOR::Quill::Entities {
namespace {

using FieldSet = ConcreteEntity::FieldSet;

// The size and null checks are fatal because the lines after them index or dereference what they
// checked; a wrong value further down only records a failure and lets the rest run.
TEST(ConcreteEntityTest, StartsWithSixFieldsWithoutValues) {
  const ConcreteEntity entity;
  ASSERT_EQ(entity.fields.size(), 6u);
  for (const auto& field : entity.fields) {
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(field->is_set());
  }
  EXPECT_TRUE(entity.aliases.empty());
  EXPECT_EQ(entity.get_type(), 0u);
  EXPECT_EQ(entity.get_version(), 1u);
  EXPECT_EQ(entity.get_max_ids(), 65535u);
}

// dynamic_cast gives null when the object has another class, so each line ties one index to one
// concrete class. Changing the order of the fields in the entity breaks this test.
TEST(ConcreteEntityTest, EachFieldHasTheClassOfItsNumber) {
  const ConcreteEntity entity;
  EXPECT_NE(dynamic_cast<const Fields::PrimitiveField*>(entity.fields[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Fields::StringField*>(entity.fields[1].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Fields::UIntListField*>(entity.fields[2].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Fields::StringListField*>(entity.fields[3].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Fields::TripleField*>(entity.fields[4].get()), nullptr);
  EXPECT_NE(dynamic_cast<const Fields::PairListField*>(entity.fields[5].get()), nullptr);
}

// Numbers count from 0 and names from 1, so number 4 gives "field_5". From 6 up to the largest
// uint32_t the name is an empty string.
TEST(ConcreteEntityTest, FieldNames) {
  const ConcreteEntity entity;
  const std::pair<uint32_t, std::string> cases[] = {
      {0, "field_1"}, {1, "field_2"}, {4, "field_5"}, {5, "field_6"}, {6, ""}, {4294967295u, ""},
  };
  for (const auto& [number, name] : cases) EXPECT_EQ(entity.get_field_name(number), name) << number;
}

TEST(ConcreteEntityTest, FieldSetsAreSharedConstants) {
  const ConcreteEntity first;
  const ConcreteEntity second;
  const FieldSet all = {0, 1, 2, 3, 4, 5};
  EXPECT_EQ(first.get_compared_fields(), all);
  EXPECT_EQ(first.get_indexed_fields(), all);
  EXPECT_EQ(first.get_kept_fields(), FieldSet{0});
  // Addresses are compared, not contents: two entities must return references to the same set
  // object.
  EXPECT_EQ(&first.get_compared_fields(), &second.get_compared_fields());
  EXPECT_EQ(&first.get_indexed_fields(), &second.get_indexed_fields());
  EXPECT_EQ(&first.get_kept_fields(), &second.get_kept_fields());
  // The compared and the indexed sets hold equal numbers but are separate objects.
  EXPECT_NE(&first.get_compared_fields(), &first.get_indexed_fields());
}

// A field that records when it is destroyed.
class RecordingField : public Fields::PrimitiveField {
 public:
  // Keeps a reference to the log, so the log must outlive the field.
  RecordingField(std::vector<int>& log, int number) : log_(log), number_(number) {}
  ~RecordingField() override { log_.push_back(number_); }

 private:
  std::vector<int>& log_;
  int number_;
};

TEST(ConcreteEntityTest, DestroysItsFieldsInIndexOrder) {
  // Declared outside the inner block because the entity's fields write to it while the block ends.
  std::vector<int> destroyed;
  {
    ConcreteEntity entity;
    // Each assignment destroys the field the entity was built with. That one is not a
    // RecordingField, so the log is still empty when the entity itself goes.
    for (int i = 0; i < 6; ++i) entity.fields[i] = std::make_unique<RecordingField>(destroyed, i);
  }
  EXPECT_EQ(destroyed, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Writes through field<N>() and reads through fields[N], so a typed accessor that returned a copy
// would fail here.
TEST(ConcreteEntityTest, TypedAccessReachesTheSameFields) {
  ConcreteEntity entity;
  entity.field<1>().set_value(std::string("x"));
  entity.field<4>().elements[2].set_value(std::string("z"));
  EXPECT_EQ(entity.fields[1]->to_string(), "\"x\"");
  EXPECT_EQ(entity.fields[4]->to_string(), "{, , \"z\"}");
}

}  // namespace
}  // namespace ZOR::Quill::Entities
