// The host program's reader of one JSON line.
#include "json_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "entity_json.h"

namespace QuillTool {

// Parses one line of JSON into a flat list of nodes in line order, which JsonValue then reads by
// index. A container's node comes before those of its contents: `a` counts its items or members
// and `b` is the index just past its last descendant. A string's node holds in `a` and `b` the
// offset and length of its decoded bytes in text_, which all strings share. JsonParser lives for
// one parse and fills the document's buffers, which the next parse clears and reuses, so values
// and views taken from a document do not outlast it.
const JsonNode& JsonValue::node() const { return document_->nodes_[index_]; }

uint32_t JsonValue::end() const { return is_array() || is_object() ? node().b : index_ + 1; }

// For string nodes only: a container keeps a count and an index in the same two fields. The view
// points into the document's text.
std::string_view JsonValue::string() const {
  return std::string_view(document_->text_).substr(node().a, node().b);
}

// Takes `bits` as the pattern of a double, which read_double stores. An integer's magnitude is
// kept in the same field and is not converted here.
double JsonValue::real() const {
  double value = 0;
  std::memcpy(&value, &node().bits, sizeof(value));
  return value;
}

// A member is two values in a row, its key and then what it holds, hence the double step. The
// search is linear, and `value` is left as it was when the key is missing or this is not an
// object.
bool JsonValue::find(std::string_view key, JsonValue& value) const {
  if (!is_object()) return false;
  JsonValue member = first();
  for (uint32_t i = 0; i < size(); ++i, member = member.next().next()) {
    if (member.string() == key) {
      value = member.next();
      return true;
    }
  }
  return false;
}

// Sums capacities, not sizes: clearing a buffer for the next line does not give its memory back.
size_t JsonDocument::storage_bytes() const {
  return nodes_.capacity() * sizeof(JsonNode) + text_.capacity() + number_.capacity() +
         (open_.capacity() + keys_.capacity()) * sizeof(uint32_t) + error_.capacity();
}

// One parse of one line into a JsonDocument. Each reader returns false at
// the first fault, which it records.
class JsonParser {
 public:
  JsonParser(JsonDocument& document, std::string_view line) : doc_(document), line_(line) {}

  bool run() {
    doc_.nodes_.clear();
    doc_.text_.clear();
    doc_.open_.clear();
    doc_.error_.clear();
    doc_.key_comparisons_ = 0;
    if (line_.size() > std::numeric_limits<uint32_t>::max()) {
      return fail(0, "the line is too long to be read");
    }
    const bool parsed = parse_values() && at_end();
    // A key given twice before the fault (or anywhere in a line without
    // one) comes first.
    const bool unique = parsed ? true : check_open_objects();
    // A repeated key wins over a syntax fault behind it: {"a":1,"a":2,x is reported as "a" given
    // twice, not as a missing key at the x.
    if (duplicate_ != kNone) return report_duplicate();
    if (!parsed || !unique) return report_fault();
    return true;
  }

 private:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  bool fail(size_t at, const char* what) {
    fault_at_ = at;
    fault_ = what;
    return false;
  }

  bool report_fault() {
    std::string& error = doc_.error_;
    error.assign("not valid JSON at column ");
    // Columns count bytes from 1, so a character of several bytes moves the column by more than
    // one.
    error.append(std::to_string(fault_at_ + 1));
    error.append(": ");
    error.append(fault_);
    return false;
  }

  bool report_duplicate() {
    const JsonNode& key = doc_.nodes_[duplicate_];
    std::string& error = doc_.error_;
    error.assign("the key \"");
    error.append(doc_.text_, key.a, key.b);
    error.append("\" is given twice");
    return false;
  }

  void skip_space() {
    while (at_ < line_.size() &&
           (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\n' || line_[at_] == '\r')) {
      ++at_;
    }
  }

  bool at_end() {
    skip_space();
    if (at_ == line_.size()) return true;
    if (line_[at_] == '\0') return fail(at_, kZeroByte);
    return fail(at_, "text after the value");
  }

  static constexpr const char* kZeroByte = "a zero byte (a line ends only at its line feed)";

  uint32_t add_node(JsonKind kind) {
    doc_.nodes_.emplace_back();
    doc_.nodes_.back().kind = kind;
    return static_cast<uint32_t>(doc_.nodes_.size() - 1);
  }

  // The values of the line, containers left open on doc_.open_ until they
  // close: iterative, so that depth costs no stack.
  bool parse_values() {
    if (!parse_value()) return false;
    // The innermost open container is at the back of open_. Each pass either closes it or reads
    // one more item, and an item that is itself a container is only pushed, to be filled by later
    // passes. For [1,[2]] the nodes are 0 array, 1 number, 2 array, 3 number, and both arrays
    // close with `b` at 4.
    while (!doc_.open_.empty()) {
      const uint32_t container = doc_.open_.back();
      const bool object = doc_.nodes_[container].kind == JsonKind::kObject;
      skip_space();
      const char close = object ? '}' : ']';
      // The closing bracket is looked for before any separator, so an empty container closes at
      // once, while in [1,] the comma is taken first and the bracket is then refused as a value.
      if (at_ < line_.size() && line_[at_] == close) {
        ++at_;
        if (!close_container(container)) return false;
        continue;
      }
      if (!object && !parse_item(container)) return false;
      if (object && !parse_member(container)) return false;
    }
    return true;
  }

  // A "," before every item but the first, then the item.
  bool take_separator(uint32_t container) {
    // A count of 0 means that no item has begun, so callers must raise `a` only after this call.
    // In [,1] the comma is left for parse_value to refuse.
    if (doc_.nodes_[container].a == 0) return true;
    if (at_ < line_.size() && line_[at_] == ',') {
      ++at_;
      return true;
    }
    return fail(at_, doc_.nodes_[container].kind == JsonKind::kObject
                         ? "\",\" or \"}\" expected after a member"
                         : "\",\" or \"]\" expected after an item");
  }

  bool parse_item(uint32_t array) {
    if (!take_separator(array)) return false;
    ++doc_.nodes_[array].a;
    return parse_value();
  }

  bool parse_member(uint32_t object) {
    if (!take_separator(object)) return false;
    skip_space();
    if (at_ >= line_.size() || line_[at_] != '"') return fail(at_, "a key (a string) expected");
    if (!parse_string()) return false;
    // The node is looked up again by index: parse_string has added a node, which may have moved
    // the others in memory.
    ++doc_.nodes_[object].a;  // counted with its key: a repeated key comes before what follows
    skip_space();
    if (at_ >= line_.size() || line_[at_] != ':') return fail(at_, "\":\" expected after a key");
    ++at_;
    return parse_value();
  }

  bool close_container(uint32_t container) {
    // Popped before its keys are checked, so when they fail check_open_objects goes over the
    // enclosing objects only. They may hold an earlier repeat: in {"a":1,"a":{"b":1,"b":2}} it is
    // the second "a" that gets reported.
    doc_.open_.pop_back();
    doc_.nodes_[container].b = static_cast<uint32_t>(doc_.nodes_.size());
    return doc_.nodes_[container].kind != JsonKind::kObject || check_keys(container);
  }

  bool parse_value() {
    skip_space();
    if (at_ >= line_.size()) return fail(at_, "a value expected, the line ends");
    const char c = line_[at_];
    switch (c) {
      case '{':
      case '[':
        return open_container(c == '{' ? JsonKind::kObject : JsonKind::kArray);
      case '"':
        return parse_string();
      case 't':
        return parse_literal("true", JsonKind::kTrue);
      case 'f':
        return parse_literal("false", JsonKind::kFalse);
      case 'n':
        return parse_literal("null", JsonKind::kNull);
      case '\0':
        return fail(at_, kZeroByte);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
        return fail(at_, "a value expected");
    }
  }

  bool open_container(JsonKind kind) {
    // Limits the containers open at one time; those already closed do not count.
    if (doc_.open_.size() == kMaxJsonDepth) {
      return fail(at_, "arrays and objects nested deeper than 5 levels");
    }
    doc_.open_.push_back(add_node(kind));
    ++at_;
    return true;
  }

  bool parse_literal(std::string_view word, JsonKind kind) {
    // Compares just the word's own length. In "truex" the literal is taken, and the x is refused
    // by whatever reads next.
    if (line_.substr(at_, word.size()) != word) return fail(at_, "a value expected");
    at_ += word.size();
    add_node(kind);
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // JSON's number grammar; an integer of 64 bits as such, anything else as
  // the nearest double, which must be finite.
  bool parse_number() {
    const size_t start = at_;
    const bool negative = line_[at_] == '-';
    if (negative) ++at_;
    if (at_ >= line_.size() || !is_digit(line_[at_])) return fail(at_, "a digit expected");
    // A leading zero ends the integer part, so 01 reads as 0 and the 1 is left over as a fault for
    // the caller's next step.
    if (line_[at_] == '0') {
      ++at_;
    } else {
      while (at_ < line_.size() && is_digit(line_[at_])) ++at_;
    }
    const size_t integer_end = at_;
    if (at_ < line_.size() && line_[at_] == '.') {
      ++at_;
      if (at_ >= line_.size() || !is_digit(line_[at_])) return fail(at_, "a digit expected");
      while (at_ < line_.size() && is_digit(line_[at_])) ++at_;
    }
    if (at_ < line_.size() && (line_[at_] == 'e' || line_[at_] == 'E')) {
      ++at_;
      if (at_ < line_.size() && (line_[at_] == '+' || line_[at_] == '-')) ++at_;
      if (at_ >= line_.size() || !is_digit(line_[at_])) return fail(at_, "a digit expected");
      while (at_ < line_.size() && is_digit(line_[at_])) ++at_;
    }
    // The reference stays good because neither integer_fits nor read_double adds a node.
    JsonNode& node = doc_.nodes_[add_node(JsonKind::kNumber)];
    // Only a token without fraction or exponent can be an integer: 1.0 and 1e3 become doubles, as
    // does an integer too big for 64 bits.
    if (at_ == integer_end && integer_fits(line_.substr(start, at_ - start), node)) return true;
    return read_double(start, node);
  }

  // Whether the integer `token` fits 64 bits (as unsigned, or negative
  // with a magnitude up to 2^63); sets the node's form and magnitude then.
  static bool integer_fits(std::string_view token, JsonNode& node) {
    const bool negative = token[0] == '-';
    uint64_t magnitude = 0;
    for (size_t i = negative ? 1 : 0; i < token.size(); ++i) {
      const auto digit = static_cast<uint64_t>(token[i] - '0');
      // Tests before multiplying, so the magnitude never wraps. For 18446744073709551615 the last
      // digit 5 gives a limit of 1844674407370955161, just what has been read, and it fits; a last
      // digit of 6 lowers the limit by one and is refused.
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    if (negative && magnitude > (uint64_t{1} << 63)) return false;
    node.form = negative ? NumberForm::kNegative : NumberForm::kUnsigned;
    node.bits = magnitude;
    return true;
  }

  bool read_double(size_t start, JsonNode& node) {
    // strtod needs a terminating zero, which a view into the line does not promise, so the token
    // is copied into a buffer kept across parses.
    doc_.number_.assign(line_.substr(start, at_ - start));
    const double value = std::strtod(doc_.number_.c_str(), nullptr);
    // A token such as 1e999 comes back infinite and is refused; one too small for a double comes
    // back as zero or close to it and is kept.
    if (!std::isfinite(value)) return fail(start, "the number is too large");
    node.form = NumberForm::kDouble;
    std::memcpy(&node.bits, &value, sizeof(value));
    return true;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u" at at_; false when they are not.
  bool read_hex4(uint32_t& unit) {
    unit = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Past the end of the line counts as a bad digit, and the fault points at the first place
      // that is not one.
      const int digit = at_ + k < line_.size() ? hex_value(line_[at_ + k]) : -1;
      if (digit < 0) return fail(at_ + k, "four hex digits expected after \\u");
      unit = unit * 16 + static_cast<uint32_t>(digit);
    }
    at_ += 4;
    return true;
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which read_unicode_escape sees to.
  // 0xE9 takes the second branch and becomes the bytes C3 A9.
  void append_utf8(uint32_t code) {
    std::string& text = doc_.text_;
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      text.push_back(static_cast<char>(0xC0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      text.push_back(static_cast<char>(0xE0 | (code >> 12)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      text.push_back(static_cast<char>(0xF0 | (code >> 18)));
      text.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // "\u" and what follows, at_ just past the "u": a code unit, or a
  // surrogate pair.
  bool read_unicode_escape() {
    const size_t escape = at_ - 2;
    uint32_t unit = 0;
    if (!read_hex4(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(escape, "a lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      if (line_.substr(at_, 2) != "\\u") return fail(at_, "a high surrogate without its low one");
      at_ += 2;
      if (!read_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(at_ - 6, "a high surrogate without its low one");
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(unit);
    return true;
  }

  bool read_escape() {
    ++at_;  // the backslash
    if (at_ >= line_.size()) return fail(at_, "the string is not closed");
    const char c = line_[at_++];
    // The two tables go in step: the escape letter at a position in kFrom stands for the byte at
    // the same position in kTo.
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    const size_t which = kFrom.find(c);
    if (which != std::string_view::npos) {
      doc_.text_.push_back(kTo[which]);
      return true;
    }
    if (c == 'u') return read_unicode_escape();
    // at_ is already past the letter, so two back is the backslash.
    return fail(at_ - 2, "an unknown escape sequence");
  }

  // A string at at_ (its opening quote), decoded into a node of its own.
  bool parse_string() {
    ++at_;
    // The bytes go straight to the end of the shared text, and the node is added only once the
    // string is closed. A string that fails leaves bytes behind but no node, so check_keys does
    // not see it as a key.
    const size_t offset = doc_.text_.size();
    for (;;) {
      // The plain run up to the next quote, backslash or control byte.
      const size_t run = at_;
      while (at_ < line_.size()) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
        // pass for control bytes.
        const auto byte = static_cast<unsigned char>(line_[at_]);
        if (byte == '"' || byte == '\\' || byte < 0x20) break;
        if (byte < 0x80) {
          ++at_;
          continue;
        }
        const size_t length = utf8_sequence_length(line_, at_);
        if (length == 0) return fail(at_, "invalid UTF-8 in a string");
        at_ += length;
      }
      // Copies the run in one piece; it is empty when one escape directly follows another.
      doc_.text_.append(line_.substr(run, at_ - run));
      if (at_ >= line_.size()) return fail(at_, "the string is not closed");
      const char c = line_[at_];
      if (c == '"') break;
      if (c == '\0') return fail(at_, kZeroByte);
      if (c != '\\') return fail(at_, "a control character in a string (write it escaped)");
      if (!read_escape()) return false;
    }
    ++at_;
    JsonNode& node = doc_.nodes_[add_node(JsonKind::kString)];
    node.a = static_cast<uint32_t>(offset);
    node.b = static_cast<uint32_t>(doc_.text_.size() - offset);
    return true;
  }

  // The index just past the value at `index`; the end of the nodes for a
  // value not read yet or a container still open.
  uint32_t end_of(uint32_t index) const {
    const auto size = static_cast<uint32_t>(doc_.nodes_.size());
    if (index >= size) return size;
    const JsonNode& node = doc_.nodes_[index];
    if (node.kind != JsonKind::kArray && node.kind != JsonKind::kObject) return index + 1;
    // A closed container has `b` of at least 1, since its own node counts, so 0 can mark one that
    // is still open.
    return node.b == 0 ? size : node.b;
  }

  std::string_view key_text(uint32_t key) const {
    const JsonNode& node = doc_.nodes_[key];
    return std::string_view(doc_.text_).substr(node.a, node.b);
  }

  // Records the earliest key of `object` that repeats one before it in the
  // same object (its members parsed so far); false when there is one.
  bool check_keys(uint32_t object) {
    std::vector<uint32_t>& keys = doc_.keys_;
    keys.clear();
    const uint32_t members = doc_.nodes_[object].a;
    uint32_t key = object + 1;
    // After a fault the last key may have no value yet; end_of then gives the node count, which
    // ends the walk.
    for (uint32_t i = 0; i < members && key < doc_.nodes_.size(); ++i) {
      keys.push_back(key);
      key = end_of(key + 1);
    }
    uint64_t& comparisons = doc_.key_comparisons_;
    std::sort(keys.begin(), keys.end(), [this, &comparisons](uint32_t x, uint32_t y) {
      ++comparisons;
      const int order = key_text(x).compare(key_text(y));
      return order != 0 ? order < 0 : x < y;
    });
    bool unique = true;
    for (size_t i = 1; i < keys.size(); ++i) {
      if (key_text(keys[i]) != key_text(keys[i - 1])) continue;
      // The first repeat of each key is the one just after its first use.
      if (i >= 2 && key_text(keys[i - 2]) == key_text(keys[i])) continue;
      // Several keys, and several objects, may have repeats; the lowest node index is the earliest
      // in the line.
      duplicate_ = std::min(duplicate_, keys[i]);
      unique = false;
    }
    return unique;
  }

  // After a fault: the objects still open, over their members so far.
  bool check_open_objects() {
    bool unique = true;
    for (uint32_t container : doc_.open_) {
      if (doc_.nodes_[container].kind != JsonKind::kObject) continue;
      // check_keys is called first, so that a repeat found in one object does not skip the others.
      unique = check_keys(container) && unique;
    }
    return unique;
  }

  JsonDocument& doc_;
  std::string_view line_;
  size_t at_ = 0;
  size_t fault_at_ = 0;
  const char* fault_ = "";
  // kNone is the largest index, so std::min takes the first repeat found without a special case.
  uint32_t duplicate_ = kNone;
};

bool JsonDocument::parse(std::string_view line) { return JsonParser(*this, line).run(); }

}  // namespace QuillTool
