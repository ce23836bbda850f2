// The quick reading of plainly written entity lines.
#include "entity_line.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "entity_json.h"

namespace QuillTool {
namespace {

using ZOR::Quill::Entities::ConcreteEntity;
using Buffers = EntityLineReader::Buffers;
namespace Fields = ZOR::Quill::Fields;

constexpr std::string_view kKeys[] = {"field_1", "field_2", "field_3", "field_4",
                                      "field_5", "field_6", "aliases"};

// A cursor over one line. Each reader consumes what it reads and returns
// true, or returns false for anything it declines (the cursor is then
// unspecified). Whitespace is JSON's: space, tab, line feed, carriage return.
class LineCursor {
 public:
  explicit LineCursor(std::string_view line) : line_(line) {}

  bool at_end() {
    skip_space();
    return at_ == line_.size();
  }

  // Consumes `c` (after whitespace) when it comes next.
  bool take(char c) {
    skip_space();
    if (at_ == line_.size() || line_[at_] != c) return false;
    ++at_;
    return true;
  }

  bool take_null() {
    skip_space();
    if (line_.substr(at_, 4) != "null") return false;
    at_ += 4;
    return true;
  }

  // Digits without a leading zero, at most 4294967295.
  bool read_u32(uint32_t& number) {
    skip_space();
    const size_t start = at_;
    uint64_t value = 0;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') {
      value = value * 10 + static_cast<uint64_t>(line_[at_] - '0');
      if (value > UINT32_MAX) return false;
      ++at_;
    }
    const size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && line_[start] == '0')) return false;
    number = static_cast<uint32_t>(value);
    return true;
  }

  // A string of strict UTF-8 without escapes or control characters.
  bool read_string(std::string_view& text) {
    if (!take('"')) return false;
    const size_t start = at_;
    while (at_ < line_.size()) {
      const auto byte = static_cast<unsigned char>(line_[at_]);
      if (byte == '"') {
        text = line_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (byte < 0x20 || byte == '\\') return false;
      const size_t length = utf8_sequence_length(line_, at_);
      if (length == 0) return false;
      at_ += length;
    }
    return false;
  }

 private:
  void skip_space() {
    while (at_ < line_.size() &&
           (line_[at_] == ' ' || line_[at_] == '\t' || line_[at_] == '\n' || line_[at_] == '\r')) {
      ++at_;
    }
  }

  std::string_view line_;
  size_t at_ = 0;
};

// The readers of values. Each string value is read into `text` first, and
// each list's items into `items`, which keep their storage between lines.

bool read_string_field(LineCursor& cursor, std::string& text, Fields::StringField& field) {
  if (cursor.take_null()) return true;
  std::string_view bytes;
  if (!cursor.read_string(bytes)) return false;
  text.assign(bytes);
  field.set_value(text);
  return true;
}

bool read_number_field(LineCursor& cursor, Fields::PrimitiveField& field) {
  if (cursor.take_null()) return true;
  uint32_t number = 0;
  if (!cursor.read_u32(number)) return false;
  field.set_value(number);
  return true;
}

template <size_t N>
bool read_tuple(LineCursor& cursor, std::string& text,
                Fields::PriorityTupleField<Fields::StringField, N>& tuple) {
  typename Fields::PriorityTupleField<Fields::StringField, N>::Elements positions;
  if (!cursor.take('[')) return false;
  for (size_t p = 0; p < N; ++p) {
    if (p != 0 && !cursor.take(',')) return false;
    if (!read_string_field(cursor, text, positions[p])) return false;
  }
  if (!cursor.take(']')) return false;
  tuple.set_value(std::move(positions));
  return true;
}

// "[" items "]", each read by `read_item` into a fresh element of `items`
// (emptied first).
template <typename Item, typename ReadItem>
bool read_array(LineCursor& cursor, std::vector<Item>& items, ReadItem read_item) {
  items.clear();
  if (!cursor.take('[')) return false;
  if (cursor.take(']')) return true;
  do {
    items.emplace_back();
    if (!read_item(cursor, items.back())) return false;
  } while (cursor.take(','));
  return cursor.take(']');
}

template <typename E, typename ReadItem>
bool read_list(LineCursor& cursor, std::vector<E>& items, Fields::ListField<E>& list,
               ReadItem read_item) {
  if (!read_array(cursor, items, read_item)) return false;
  list.set_values(items);
  return true;
}

// The value of key `key` of kKeys, into its field or the aliases.
bool read_value(LineCursor& cursor, Buffers& buffers, ConcreteEntity& entity, size_t key) {
  if (cursor.take_null()) return true;
  std::string& text = buffers.text;
  auto string_item = [&text](LineCursor& at, Fields::StringField& item) {
    return read_string_field(at, text, item);
  };
  auto pair_item = [&text](LineCursor& at, Fields::PairField& pair) {
    return at.take_null() || read_tuple<2>(at, text, pair);
  };
  switch (key) {
    case 0:
      return read_number_field(cursor, entity.field<0>());
    case 1:
      return read_string_field(cursor, text, entity.field<1>());
    case 2:
      return read_list(cursor, buffers.numbers, entity.field<2>(), read_number_field);
    case 3:
      return read_list(cursor, buffers.strings, entity.field<3>(), string_item);
    case 4:
      return read_tuple<3>(cursor, text, entity.field<4>());
    case 5:
      return read_list(cursor, buffers.pairs, entity.field<5>(), pair_item);
    default:
      return read_array(cursor, entity.aliases,
                        [](LineCursor& at, uint32_t& id) { return at.read_u32(id); });
  }
}

// The number of a key of kKeys not in `seen`, which it is added to; false
// for any other key.
bool read_key(LineCursor& cursor, uint32_t& seen, size_t& key) {
  std::string_view text;
  if (!cursor.read_string(text)) return false;
  key = 0;
  while (key < std::size(kKeys) && text != kKeys[key]) ++key;
  if (key == std::size(kKeys) || (seen & (1u << key)) != 0) return false;
  seen |= 1u << key;
  return cursor.take(':');
}

}  // namespace

bool EntityLineReader::read(std::string_view line, ConcreteEntity& entity) {
  LineCursor cursor(line);
  if (!cursor.take('{')) return false;
  if (!cursor.take('}')) {
    uint32_t seen = 0;
    do {
      size_t key = 0;
      if (!read_key(cursor, seen, key) || !read_value(cursor, buffers_, entity, key)) return false;
    } while (cursor.take(','));
    if (!cursor.take('}')) return false;
  }
  return cursor.at_end();
}

}  // namespace QuillTool
