// QuillTool::JsonDocument: the host program's reader of one JSON line (a
// request of `quill run`, an entity line of `quill resolve`). It reads in
// time and memory linear in the line, into storage it keeps from one line to
// the next: a flat list of values (each container followed by its items, an
// object's members as key then value) and the decoded bytes of the strings.
//
// It takes standard JSON (RFC 8259) and refuses, naming the column (counted
// from 1, in bytes):
//   - a syntax error, invalid UTF-8, a control character or a lone surrogate
//     in a string, a number too large for a double;
//   - arrays and objects nested deeper than kMaxJsonDepth, which is what the
//     requests need ({"entity":{"field_6":[["a",{"hex":"00"}]]}});
//   - a zero byte anywhere outside the escape \u0000: a line is the whole
//     line;
//   - a key given twice in one object (the message names the key).
// Of several faults the first in the line is named.
//
// Thread-safety: one document per thread; a JsonValue reads its document,
// which must outlive it and not parse again meanwhile.
#ifndef QUILL_TOOLS_JSON_READER_H_
#define QUILL_TOOLS_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuillTool {

// Arrays and objects nested in one another: a request, its entity, field_6,
// a pair, and {"hex": ...}.
inline constexpr size_t kMaxJsonDepth = 5;

enum class JsonKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// How a number was written: an integer that fits 64 bits (unsigned, or
// negative with its magnitude), else the nearest double.
enum class NumberForm : uint8_t { kUnsigned, kNegative, kDouble };

// One value of a document: 24 bytes, whatever its kind.
struct JsonNode {
  JsonKind kind = JsonKind::kNull;
  NumberForm form = NumberForm::kUnsigned;
  uint32_t a = 0;     // container: its items or members; string: where its bytes begin
  uint32_t b = 0;     // container: the index just past everything in it; string: its length
  uint64_t bits = 0;  // number: the magnitude (kUnsigned, kNegative) or the double's bits
};

class JsonDocument;

// One value of a parsed document.
class JsonValue {
 public:
  JsonValue(const JsonDocument& document, uint32_t index) : document_(&document), index_(index) {}

  JsonKind kind() const { return node().kind; }
  bool is_null() const { return kind() == JsonKind::kNull; }
  bool is_string() const { return kind() == JsonKind::kString; }
  bool is_array() const { return kind() == JsonKind::kArray; }
  bool is_object() const { return kind() == JsonKind::kObject; }
  bool is_number() const { return kind() == JsonKind::kNumber; }
  bool is_bool() const { return kind() == JsonKind::kTrue || kind() == JsonKind::kFalse; }
  const JsonNode& node() const;

  // REQUIRES: is_string(). The decoded bytes.
  std::string_view string() const;
  // Items of an array, members of an object.
  uint32_t size() const { return is_array() || is_object() ? node().a : 0; }

  // The first item of an array, or the first member's key of an object;
  // next() steps over a whole value. REQUIRES: size() != 0 / a next one.
  JsonValue first() const { return JsonValue(*document_, index_ + 1); }
  JsonValue next() const { return JsonValue(*document_, end()); }

  // REQUIRES: is_number().
  NumberForm number_form() const { return node().form; }
  uint64_t magnitude() const { return node().bits; }
  double real() const;

  // The value of the member `key` of an object; false when it has none.
  bool find(std::string_view key, JsonValue& value) const;

 private:
  uint32_t end() const;
  const JsonDocument* document_;
  uint32_t index_;
};

class JsonDocument {
 public:
  // Parses `line`; false with the fault (error_text()) when it is refused.
  // Throws std::bad_alloc when there is no storage for what it reads.
  bool parse(std::string_view line);

  // After a refusal: "not valid JSON at column 9: ..." or "the key \"a\" is
  // given twice".
  const std::string& error_text() const { return error_; }

  // REQUIRES: the last parse succeeded.
  JsonValue root() const { return JsonValue(*this, 0); }

  // The key comparisons the last parse made to find keys given twice: at
  // most about n log2 n for n keys (the tests bound it).
  uint64_t key_comparisons() const { return key_comparisons_; }
  // The storage the document holds, in bytes.
  size_t storage_bytes() const;

 private:
  friend class JsonValue;
  friend class JsonParser;
  std::vector<JsonNode> nodes_;
  std::string text_;            // the strings' decoded bytes
  std::string number_;          // a number's token, for strtod
  std::vector<uint32_t> open_;  // the containers open at the cursor
  std::vector<uint32_t> keys_;  // an object's key nodes, sorted to find repeats
  std::string error_;
  uint64_t key_comparisons_ = 0;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_JSON_READER_H_
