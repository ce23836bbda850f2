// Entities in the host program's JSON form: reading, writing, the describe
// view and the rule for writing bytes.
#include "entity_json.h"

#include <string>

#include <gtest/gtest.h>

#include "quill/entities/concrete_entity.h"

namespace QuillTool {
namespace {

using json = nlohmann::ordered_json;
using ZOR::Quill::Entities::ConcreteEntity;

// Reads `input` (as its text) the way the host program reads a line.
bool read_entity(const json& input, ConcreteEntity& entity, std::string& error) {
  JsonDocument document;
  if (!document.parse(input.dump())) {
    error = document.error_text();
    return false;
  }
  return entity_from_json(document.root(), entity, error);
}

json describe(const ConcreteEntity& entity) {
  std::string text;
  JsonWriter out(text);
  write_described_fields(out, entity);
  return json::parse(text);
}

// Well-formed UTF-8 without a zero byte stays a JSON string. One bad byte turns the whole value
// into a hex object, valid bytes included: "ok" followed by a cut-short e2 82 gives 6f6be282, not
// "ok" and a remainder.
TEST(BytesToJsonTest, StrictUtf8WithoutZeroIsAStringElseHex) {
  struct Case {
    std::string bytes;
    json expected;
  };
  // The rows sit on both sides of each limit: U+D7FF passes and U+D800 does not, f4 8f bf bf
  // passes and f4 90 80 80 does not. Values with a zero byte are built with an explicit length,
  // because a plain literal would end at the zero.
  const Case cases[] = {
      {"", ""},
      {"plain \"text\"", "plain \"text\""},
      {"\xc3\xa9", "\xc3\xa9"},                  // U+00E9
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF, just below the surrogates
      {"\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},  // U+10000
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      {std::string("\0", 1), {{"hex", "00"}}},
      {std::string("a\0b", 3), {{"hex", "610062"}}},
      {"\xab\xcd", {{"hex", "abcd"}}},              // lower-case digits
      {"\x80", {{"hex", "80"}}},                    // stray continuation byte
      {"\xc0\x80", {{"hex", "c080"}}},              // overlong zero
      {"\xc1\xbf", {{"hex", "c1bf"}}},              // overlong two-byte form
      {"\xe0\x9f\xbf", {{"hex", "e09fbf"}}},        // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", {{"hex", "f08fbfbf"}}},  // overlong four-byte form
      {"\xed\xa0\x80", {{"hex", "eda080"}}},        // surrogate U+D800
      {"\xed\xbf\xbf", {{"hex", "edbfbf"}}},        // surrogate U+DFFF
      {"\xf4\x90\x80\x80", {{"hex", "f4908080"}}},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", {{"hex", "f888808080"}}},
      {"ok\xe2\x82", {{"hex", "6f6be282"}}},  // cut short
      {"\xe2\x28\xa1", {{"hex", "e228a1"}}},  // bad continuation
  };
  // The message prints the expected value because it is valid UTF-8 in every row; dump() throws on
  // a string that is not, as many of the inputs are.
  for (const Case& c : cases) EXPECT_EQ(bytes_to_json(c.bytes), c.expected) << c.expected.dump();
}

json read_and_write(const json& input) {
  ConcreteEntity entity;
  std::string error;
  EXPECT_TRUE(read_entity(input, entity, error)) << error;
  return entity_to_json(entity);
}

// A field without a value is null, lists included, while aliases have no such state and are
// written as an empty array.
TEST(EntityJsonTest, AnEmptyObjectIsAnEntityWithoutValues) {
  EXPECT_EQ(read_and_write(json::object()).dump(),
            R"({"field_1":null,"field_2":null,"field_3":null,"field_4":null,)"
            R"("field_5":null,"field_6":null,"aliases":[]})");
}

// Output keys come in the order field_1..field_6, aliases, whatever order the
// input gave them in.
TEST(EntityJsonTest, OutputTextWritesTheFieldsInOrderThenAliases) {
  const char* inputs[] = {
      R"({"aliases":[9,3],"field_6":[["k","v"]],"field_5":["p",null,"q"],"field_4":["s"],)"
      R"("field_3":[2,1],"field_2":"b","field_1":4})",
      R"({"field_3":[2,1],"field_1":4,"aliases":[9,3],"field_5":["p",null,"q"],)"
      R"("field_2":"b","field_6":[["k","v"]],"field_4":["s"]})",
  };
  for (const char* input : inputs) {
    // Compared as text, so that the order of the keys counts. The parsed input keeps its own
    // order, so the order seen here comes from the writer.
    EXPECT_EQ(read_and_write(json::parse(input)).dump(),
              R"({"field_1":4,"field_2":"b","field_3":[2,1],"field_4":["s"],)"
              R"("field_5":["p",null,"q"],"field_6":[["k","v"]],"aliases":[9,3]})")
        << input;
  }
}

TEST(EntityJsonTest, ValuesGoThroughTheFieldsValueOperations) {
  // In field_6, [null, null], null and ["", ""] all lack a value and the second ["a", null] is a
  // repeat, which leaves two pairs. Aliases go through none of this: 7, 0, 7 keeps its repeat.
  // Zero is a value for field_1, not an absence.
  const json input = json::parse(R"({
    "aliases": [7, 0, 7],
    "field_1": 0,
    "field_2": {"hex": "00FF"},
    "field_3": [4294967295, null, 5, 5],
    "field_4": ["a", "", null, "a", {"hex": "62"}],
    "field_5": ["", null, "z"],
    "field_6": [["a", null], [null, null], ["a", null], ["a", "b"], null, ["", ""]]
  })");
  // Lists drop elements without a value and repeats; an empty string leaves
  // a position or a field without a value.
  const json expected = json::parse(R"({
    "field_1": 0,
    "field_2": {"hex": "00ff"},
    "field_3": [4294967295, 5],
    "field_4": ["a", "b"],
    "field_5": [null, null, "z"],
    "field_6": [["a", null], ["a", "b"]],
    "aliases": [7, 0, 7]
  })");
  EXPECT_EQ(read_and_write(input).dump(), expected.dump());
  EXPECT_EQ(read_and_write({{"field_2", ""}, {"field_5", {"", nullptr, ""}}})["field_2"], nullptr);
  // With all three positions empty, field_5 as a whole has no value: null, not [null, null, null].
  EXPECT_EQ(read_and_write({{"field_5", {"", nullptr, ""}}})["field_5"], nullptr);
}

// Fills the elements directly, since reading from JSON would drop the empty ones. The writer must
// not filter them a second time.
TEST(EntityJsonTest, OutputShowsStoredElementsAsTheyAre) {
  ConcreteEntity entity;
  // field<N>() counts from 0 and the JSON names from 1, so field<2>() is "field_3". Element 0
  // stays unset and must appear as null.
  entity.field<2>().elements.resize(2);
  entity.field<2>().elements[1].set_value(3u);
  entity.field<3>().elements.resize(1);
  entity.field<3>().elements[0].present = 1;  // a present empty string
  entity.field<5>().elements.resize(2);
  // Only the second half of the second pair is set. A pair with neither half set is written as
  // null, one with a single half as [null, "q"].
  entity.field<5>().elements[1].elements[1].set_value(std::string("q"));
  const json out = entity_to_json(entity);
  EXPECT_EQ(out["field_3"], json::parse("[null, 3]"));
  EXPECT_EQ(out["field_4"], json::parse(R"([""])"));
  EXPECT_EQ(out["field_6"], json::parse(R"([null, [null, "q"]])"));
}

TEST(EntityJsonTest, RefusesWhatIsNotAnEntity) {
  const char* cases[] = {
      R"([])",
      R"({"field_7": 1})",
      R"({"Field_1": 1})",
      R"({"field_1": -1})",
      R"({"field_1": 4294967296})",
      R"({"field_1": 1.5})",
      R"({"field_1": "1"})",
      R"({"field_1": true})",
      R"({"field_2": 5})",
      R"({"field_2": {"hex": "abc"}})",
      R"({"field_2": {"hex": "zz"}})",
      R"({"field_2": {"hex": "00", "x": 1}})",
      R"({"field_2": ["a"]})",
      R"({"field_3": 5})",
      R"({"field_3": ["a"]})",
      R"({"field_3": [[1]]})",
      R"({"field_4": [1]})",
      R"({"field_4": "a"})",
      R"({"field_5": ["a", "b"]})",
      R"({"field_5": ["a", "b", "c", "d"]})",
      R"({"field_5": [1, null, null]})",
      R"({"field_5": "abc"})",
      R"({"field_6": [["a"]]})",
      R"({"field_6": [["a", 1]]})",
      R"({"field_6": ["a"]})",
      R"({"aliases": [-1]})",
      R"({"aliases": [4294967296]})",
      R"({"aliases": 3})",
  };
  for (const char* text : cases) {
    ConcreteEntity entity;
    std::string error;
    EXPECT_FALSE(read_entity(json::parse(text), entity, error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(EntityJsonTest, AnErrorNamesTheKey) {
  ConcreteEntity entity;
  std::string error;
  ASSERT_FALSE(read_entity(json::parse(R"({"field_4": ["a", 2]})"), entity, error));
  EXPECT_NE(error.find("field_4"), std::string::npos) << error;
  EXPECT_NE(error.find("item 1"), std::string::npos) << error;
}

TEST(DescribeTest, GivesNamePresenceTextAndHashesPerField) {
  ConcreteEntity entity;
  std::string error;
  ASSERT_TRUE(read_entity(
      json::parse(
          R"({"field_2": "a", "field_4": [{"hex": "610062"}], "field_5": [null, "a", null]})"),
      entity, error))
      << error;
  const json fields = describe(entity);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0],
            json::parse(R"({"name": "field_1", "set": false, "text": "", "hashes": []})"));
  EXPECT_EQ(fields[1], json::parse(R"({"name": "field_2", "set": true, "text": "\"a\"",
                            "hashes": ["0xaf63dc4c8601ec8c"]})"));
  EXPECT_EQ(fields[3]["text"], json::parse(R"({"hex": "5b22610062225d"})"));  // ["a\0b"]
  EXPECT_EQ(fields[4]["text"], "{, \"a\", }");
  EXPECT_EQ(fields[4]["hashes"], json::parse(R"(["0xaf63dc4c8601ec8d"])"));
  EXPECT_EQ(fields[5]["name"], "field_6");
  EXPECT_EQ(fields[5]["set"], false);
}

TEST(DescribeTest, EachFieldIsWrittenAsNameSetTextHashes) {
  ConcreteEntity entity;
  std::string error;
  ASSERT_TRUE(read_entity(json::parse(R"({"field_2": "a"})"), entity, error)) << error;
  const json fields = describe(entity);
  ASSERT_EQ(fields.size(), 6u);
  EXPECT_EQ(fields[0].dump(), R"({"name":"field_1","set":false,"text":"","hashes":[]})");
  EXPECT_EQ(fields[1].dump(),
            R"({"name":"field_2","set":true,"text":"\"a\"","hashes":["0xaf63dc4c8601ec8c"]})");
}

TEST(DescribeTest, HashesAreSixteenLowerCaseDigits) {
  struct Case {
    const char* field_2;
    const char* hash;
  };
  const Case cases[] = {
      {R"({"hex": "00"})", "0xaf63bd4c8601b7df"},  // one zero byte
      {R"("k9000")", "0x00a93efcb6745273"},        // leading zero digits are written
  };
  for (const Case& c : cases) {
    ConcreteEntity entity;
    std::string error;
    ASSERT_TRUE(read_entity({{"field_2", json::parse(c.field_2)}}, entity, error)) << error;
    EXPECT_EQ(describe(entity)[1]["hashes"], json::array({c.hash})) << c.field_2;
  }
}

}  // namespace
}  // namespace QuillTool
