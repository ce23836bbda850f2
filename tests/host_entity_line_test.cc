// The quick reading of entity lines against the JSON path: every line it
// reads gives the entity JsonDocument and entity_from_json give, and every
// line it declines is left to them. An entity cleared and read again, by a
// reader that read lines before, is the entity read fresh.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "entity_json.h"
#include "entity_line.h"
#include "host_entity.h"

namespace {

using QuillTool::HostEntity;
using ZOR::Quill::Entities::ConcreteEntity;

// The entity the JSON path reads from `line`, as its JSON text; false when
// that path refuses the line.
bool read_by_json(const std::string& line, std::string& text) {
  QuillTool::JsonDocument document;
  if (!document.parse(line)) return false;
  ConcreteEntity entity;
  std::string error;
  if (!QuillTool::entity_from_json(document.root(), entity, error)) return false;
  text = QuillTool::entity_to_json(entity).dump();
  return true;
}

// Empty when the quick reading of `line` by `reader` into `entity` (cleared
// first) agrees with the JSON path; else what differs. `read` tells whether the
// quick reading took the line.
std::string disagreement(const std::string& line, QuillTool::EntityLineReader& reader,
                         HostEntity& entity, bool& read) {
  entity.clear();
  read = reader.read(line, entity);
  if (!read) return std::string();
  std::string expected;
  if (!read_by_json(line, expected)) return "read a line the JSON path refuses";
  const std::string got = QuillTool::entity_to_json(entity).dump();
  if (got != expected) return "read " + got + ", the JSON path " + expected;
  return std::string();
}

TEST(EntityLineTest, ReadsPlainLinesAsTheJsonPathAndDeclinesTheRest) {
  struct Case {
    const char* line;
    bool read;
  };
  const Case cases[] = {
      {R"({})", true},
      {" { }\r", true},
      {R"({"field_1":0,"field_2":"device-0"})", true},
      {R"({ "field_1" : 4294967295 , "field_2" : "a b" })", true},
      {R"({"field_1":null,"field_2":null,"field_3":null,"aliases":null})", true},
      {R"({"field_2":""})", true},
      {R"({"field_2":"d\u00e9j\u00e0"})", false},
      {"{\"field_2\":\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80\"}", true},
      {R"({"field_3":[1,null,3,1],"field_4":["a",null,"","a"]})", true},
      {R"({"field_3":[],"field_4":[]})", true},
      {R"({"field_5":["fleet","model",null]})", true},
      {R"({"field_6":[["ip","10.0.0.1"],null,[null,"x"],["ip","10.0.0.1"]]})", true},
      {R"({"aliases":[3,1,2],"field_1":7})", true},
      {R"({"aliases":[]})", true},
      // Left to the JSON path: it reads some and refuses others.
      {R"({"field_1":01})", false},
      {R"({"field_1":-0})", false},
      {R"({"field_1":1.0})", false},
      {R"({"field_1":1e3})", false},
      {R"({"field_1":4294967296})", false},
      {R"({"field_1":true})", false},
      {R"({"field_1":nul})", false},
      {R"({"field_1":nullx})", false},
      {R"({"field_2":"a\"b"})", false},
      {R"({"field_2":{"hex":"00ff"}})", false},
      {"{\"field_2\":\"a\tb\"}", false},
      {"{\"field_2\":\"\xFF\"}", false},
      {"{\"field_2\":\"\xC0\x80\"}", false},
      {"{\"field_2\":\"\xED\xA0\x80\"}", false},
      {"{\"field_2\":\"ab\xE2\x82\"}", false},
      {R"({"field_2":"x","field_2":"y"})", false},
      {R"({"field_9":1})", false},
      {R"({"Field_1":1})", false},
      {R"({"field_3":[1,]})", false},
      {R"({"field_3":[,1]})", false},
      {R"({"field_5":["a","b"]})", false},
      {R"({"field_5":["a","b","c","d"]})", false},
      {R"({"field_6":[["ip"]]})", false},
      {R"({"field_6":["ip","x"]})", false},
      {R"({"aliases":[null]})", false},
      {R"({"aliases":[-1]})", false},
      {R"({"field_1":7} x)", false},
      {R"({"field_1":7}})", false},
      {R"({"field_1":7)", false},
      {R"({"field_1":7,})", false},
      {R"([{"field_1":7}])", false},
      {"\xEF\xBB\xBF{\"field_1\":8}", false},
  };
  QuillTool::EntityLineReader reader;  // read again for every case
  HostEntity entity;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    bool read = false;
    EXPECT_EQ(disagreement(c.line, reader, entity, read), "");
    EXPECT_EQ(read, c.read);
  }
}

// Seeded lines of the entity form, some of them mutated a byte or two: the
// quick reading never disagrees with the JSON path. ENTITY_LINE_CASES sets
// the count.
TEST(EntityLineTest, SeededAndMutatedLinesAgreeWithTheJsonPath) {
  const char* configured = std::getenv("ENTITY_LINE_CASES");
  const int cases = configured != nullptr ? std::atoi(configured) : 20000;
  std::mt19937_64 random(20261225);
  auto pick = [&random](uint64_t n) { return random() % n; };
  // Numbers for the number fields and strings for the others; now and then
  // a value of the other kind.
  const std::string kNumbers[] = {"null", "0", "7", "4294967295"};
  const std::string kStrings[] = {"null", "\"\"", "\"a\"", "\"h-1\"", "\"\xC3\xA9\""};
  auto value = [&](bool number) {
    if (pick(20) == 0) number = !number;
    return number ? kNumbers[pick(std::size(kNumbers))] : kStrings[pick(std::size(kStrings))];
  };
  auto array = [&](size_t count, const std::string& item) {
    std::string text = "[";
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + item;
    return text + "]";
  };
  const std::string kMutations = "{}[],:\"\\ 0-.e\x80n";
  QuillTool::EntityLineReader reader;  // read again for every case
  HostEntity entity;
  int read_count = 0;
  int failures = 0;
  for (int n = 0; n < cases; ++n) {
    std::string line = "{";
    const char* keys[] = {"field_1", "field_2", "field_3", "field_4",
                          "field_5", "field_6", "aliases"};
    for (const char* key : keys) {
      if (pick(2) == 0) continue;
      const std::string name = key;
      const bool numbers = name == "field_1" || name == "field_3" || name == "aliases";
      std::string item = value(numbers);
      if (name == "field_3" || name == "field_4" || name == "aliases") {
        item = array(pick(4), value(numbers));
      } else if (name == "field_5") {
        item = array(3, value(false));
      } else if (name == "field_6") {
        item = array(pick(3), pick(4) == 0 ? "null" : array(2, value(false)));
      }
      line += (line.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + item;
    }
    line += "}";
    for (uint64_t m = pick(3); m > 0 && m < 3; --m) {
      const size_t at = pick(line.size());
      const char byte = kMutations[pick(kMutations.size())];
      switch (pick(3)) {
        case 0:
          line.insert(at, 1, byte);
          break;
        case 1:
          line.erase(at, 1);
          break;
        default:
          line[at] = byte;
      }
    }
    bool read = false;
    const std::string fault = disagreement(line, reader, entity, read);
    read_count += read ? 1 : 0;
    if (!fault.empty()) {
      ++failures;
      ADD_FAILURE() << line << ": " << fault;
    }
  }
  std::cout << "entity line sweep: " << cases << " cases, " << failures << " failures ("
            << read_count << " read quickly)\n";
  EXPECT_GT(read_count, cases / 4);  // the sweep reaches the quick reading
}

}  // namespace
