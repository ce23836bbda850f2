// The host program's JSON line reader and writer: what the reader takes and
// refuses (with the column of the first fault), its bounds (depth, a zero
// byte, work and storage linear in the line), and the writer's text.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json_reader.h"
#include "json_writer.h"

namespace QuillTool {
namespace {

// The line written back with the writer, from what the reader made of it.
void write_value(JsonWriter& out, const JsonValue& value) {
  switch (value.kind()) {
    case JsonKind::kNull:
      return out.null();
    case JsonKind::kFalse:
    case JsonKind::kTrue:
      return out.boolean(value.kind() == JsonKind::kTrue);
    case JsonKind::kString:
      return out.string(value.string());
    case JsonKind::kNumber:
      if (value.number_form() == NumberForm::kDouble) return out.raw("D");
      if (value.number_form() == NumberForm::kNegative) {
        return out.raw("-" + std::to_string(value.magnitude()));
      }
      return out.number(value.magnitude());
    case JsonKind::kArray: {
      out.begin_array();
      JsonValue item = value.first();
      for (uint32_t i = 0; i < value.size(); ++i, item = item.next()) write_value(out, item);
      return out.end_array();
    }
    case JsonKind::kObject: {
      out.begin_object();
      JsonValue key = value.first();
      for (uint32_t i = 0; i < value.size(); ++i, key = key.next().next()) {
        out.key(key.string());
        write_value(out, key.next());
      }
      return out.end_object();
    }
  }
}

std::string read_back(const std::string& line) {
  JsonDocument document;
  if (!document.parse(line)) return "refused: " + document.error_text();
  std::string text;
  JsonWriter out(text);
  write_value(out, document.root());
  return text;
}

TEST(JsonReaderTest, ReadsJsonIntoValuesTheWriterWritesBack) {
  struct Case {
    std::string line;
    std::string written;  // doubles as D, negative integers with "-" before their magnitude
  };
  const std::vector<Case> cases = {
      {R"( {"a" : [1, -2, 0, -0, null, true, false], "b": {}} )",
       R"({"a":[1,-2,0,-0,null,true,false],"b":{}})"},
      {"18446744073709551615", "18446744073709551615"},  // the largest of 64 bits
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "D"},  // beyond 64 bits
      {"-9223372036854775809", "D"},
      {"[1.0, 1e2, 1E-400, 0.5e+3]", "[D,D,D,D]"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0000\u001f\u00e9\u20ac\ud83d\ude00")",
       "\"\\u0000\\u001f\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\"caf\xc3\xa9 \x7f\"", "\"caf\xc3\xa9 \x7f\""},
      {"[[[[{\"hex\":\"00\"}]]]]", "[[[[{\"hex\":\"00\"}]]]]"},  // five levels
      {"\"text\"\r", "\"text\""},                                // a carriage return is white space
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.line), c.written) << c.line;
}

TEST(JsonReaderTest, RefusesNamingTheFirstFaultAndItsColumn) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "not valid JSON at column 1: a value expected, the line ends"},
      {"this", "not valid JSON at column 1: a value expected"},
      {"[1,]", "not valid JSON at column 4: a value expected"},
      {"[1 2]", "not valid JSON at column 4: \",\" or \"]\" expected after an item"},
      {"{\"a\" 1}", "not valid JSON at column 6: \":\" expected after a key"},
      {"{1:2}", "not valid JSON at column 2: a key (a string) expected"},
      {"01", "not valid JSON at column 2: text after the value"},
      {"-", "not valid JSON at column 2: a digit expected"},
      {"1.", "not valid JSON at column 3: a digit expected"},
      {"[1e400]", "not valid JSON at column 2: the number is too large"},
      {"\"abc", "not valid JSON at column 5: the string is not closed"},
      {"\"a\tb\"",
       "not valid JSON at column 3: a control character in a string (write it escaped)"},
      {"\"\\x\"", "not valid JSON at column 2: an unknown escape sequence"},
      {"\"\\u12g4\"", "not valid JSON at column 6: four hex digits expected after \\u"},
      {"\"\\udc00\"", "not valid JSON at column 2: a lone low surrogate"},
      {"\"\\ud800x\"", "not valid JSON at column 8: a high surrogate without its low one"},
      {"\"a\xc3\"", "not valid JSON at column 3: invalid UTF-8 in a string"},
      {"\"\xed\xa0\x80\"", "not valid JSON at column 2: invalid UTF-8 in a string"},  // a surrogate
      {"[[[[[[1]]]]]]",
       "not valid JSON at column 6: arrays and objects nested deeper than 5 levels"},
      // A line is the whole line: nothing hides behind a zero byte.
      {std::string("{\"field_1\":1}\0{\"x\"", 18),
       "not valid JSON at column 14: a zero byte (a line ends only at its line feed)"},
      {std::string("[\0]", 3),
       "not valid JSON at column 2: a zero byte (a line ends only at its line feed)"},
      {std::string("\"a\0b\"", 5),
       "not valid JSON at column 3: a zero byte (a line ends only at its line feed)"},
      // A key given twice comes first when it comes before the fault, the
      // earliest repeat when there are several.
      {R"({"a":1,"b":{"c":1,"c":2},"a":2})", "the key \"c\" is given twice"},
      {R"({"a":1,"a":2,"b":{"c":1,"c":2}})", "the key \"a\" is given twice"},
      {R"({"a":1,"a" x)", "the key \"a\" is given twice"},
      {R"({"a":1,"a":[1 2]})", "the key \"a\" is given twice"},
      {R"({"a":[1 2],"a":1})", "not valid JSON at column 9: \",\" or \"]\" expected after an item"},
      {R"([{"b":1,"a":1,"b":2,"a":2}])", "the key \"b\" is given twice"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_back(c.line), "refused: " + c.error) << c.line;
}

// Objects of many keys, and deep or endless nesting, cost work and storage
// linear in the line: the keys are compared at most 4 n log2 n times for n keys,
// and a line nested beyond the cap is refused where the cap is passed.
TEST(JsonReaderTest, WorkAndStorageAreLinearInTheLine) {
  struct Case {
    const char* name;
    std::string line;
    bool refused;
  };
  std::string keys = "{";
  const size_t key_count = 1000000;
  for (size_t i = 0; i < key_count; ++i) keys += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  keys += "}";
  const std::vector<Case> cases = {
      {"a million keys", keys, false},
      {"ten million [", std::string(10000000, '['), true},
      {"a megabyte of {\"a\":",
       [] {
         std::string line;
         while (line.size() < (1u << 20)) line += "{\"a\":";
         return line;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonDocument document;
    EXPECT_EQ(document.parse(c.line), !c.refused) << document.error_text();
    EXPECT_LE(document.storage_bytes(), 32 * c.line.size());
  }
  JsonDocument document;
  ASSERT_TRUE(document.parse(keys));
  EXPECT_EQ(document.root().size(), key_count);
  // A sort's worth (a quadratic search would make some 5e11).
  const double bound = 4 * static_cast<double>(key_count) * std::log2(key_count);
  EXPECT_LE(static_cast<double>(document.key_comparisons()), bound);
  // Refused at the sixth level, before reading the rest of the line.
  JsonDocument deep;
  ASSERT_FALSE(deep.parse(std::string(10000000, '[')));
  EXPECT_LE(deep.storage_bytes(), 4096u);
}

TEST(JsonReaderTest, KeepsItsStorageFromOneLineToTheNext) {
  JsonDocument document;
  ASSERT_TRUE(document.parse(R"({"field_2":"a long enough string value","field_3":[1,2,3]})"));
  const size_t held = document.storage_bytes();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(document.parse(R"({"field_2":"short","field_3":[4]})"));
    EXPECT_EQ(document.storage_bytes(), held);
  }
  EXPECT_EQ(document.root().first().next().string(), "short");
}

TEST(JsonWriterTest, EscapesAsTheAnswersAlwaysHave) {
  struct Case {
    std::string bytes;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b\xc3",
       "\"a\xef\xbf\xbd"
       "b\xef\xbf\xbd\""},  // not UTF-8: U+FFFD
  };
  for (const Case& c : cases) {
    std::string text;
    append_json_string(text, c.bytes);
    EXPECT_EQ(text, c.written);
  }
  std::string text;
  JsonWriter out(text);
  out.begin_object();
  out.key("a");
  out.begin_array();
  out.number(0);
  out.number(18446744073709551615ull);
  out.null();
  out.begin_object();
  out.end_object();
  out.hex_string(std::string("\x00\xab", 2));
  out.end_array();
  out.key("b");
  out.boolean(false);
  out.end_object();
  EXPECT_EQ(text, R"({"a":[0,18446744073709551615,null,{},"00ab"],"b":false})");
}

}  // namespace
}  // namespace QuillTool
