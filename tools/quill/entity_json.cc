// Entities in and out of the host program's JSON form.
#include "entity_json.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"

namespace QuillTool {
namespace {

namespace Fields = ZOR::Quill::Fields;

// The index in this table is the field number: it selects both the slot in entity.fields and the
// case in read_field. write_entity spells the same keys out by hand, so a change of name or order
// has to be made in both places.
constexpr const char* kFieldKeys[] = {"field_1", "field_2", "field_3",
                                      "field_4", "field_5", "field_6"};
constexpr size_t kFieldCount = std::size(kFieldKeys);

// Strict UTF-8 without any zero byte.
bool is_plain_text(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // A zero byte is valid one-byte UTF-8, so utf8_sequence_length would accept it. It has to be
    // turned away here.
    if (bytes[i] == '\0') return false;
    const size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The value 0..15 of a digit in either case, or -1, which from_hex uses as its test for a bad
// character.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False with `error` naming the first fault: a character that is not a hex
// digit, or an odd count of digits.
bool from_hex(std::string_view hex, std::string& bytes, std::string& error) {
  // All characters are checked before the count, so "abz" reports character 2 and not the odd
  // length. Nothing is written to `bytes` until both checks have passed.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex_digit_value(hex[i]) < 0) {
      error = "\"hex\" character " + std::to_string(i) + " is not a hex digit";
      return false;
    }
  }
  if (hex.size() % 2 != 0) {
    error = "\"hex\" must hold an even number of hex digits";
    return false;
  }
  bytes.clear();
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    // Both digits are known to be good by now, so no -1 can reach the shift. "4a" gives 4 << 4 |
    // 10, the byte 0x4A.
    bytes.push_back(
        static_cast<char>((hex_digit_value(hex[i]) << 4) | hex_digit_value(hex[i + 1])));
  }
  return true;
}

// Reading: each reader gives false with `error` naming what is wrong.

}  // namespace

size_t utf8_sequence_length(std::string_view bytes, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;  // the range of the second byte
  uint8_t high = 0xBF;
  // Leads 0x80..0xBF are continuation bytes, and 0xC0 and 0xC1 could only begin overlong forms of
  // ASCII. They match no branch and give 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads of at(i + 1) and beyond, which have no bounds check. Since i is
  // below the size, the subtraction cannot wrap.
  if (bytes.size() - i < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  // Just the second byte has a lead-dependent range; later ones take the full 0x80..0xBF. E2 82 AC
  // passes with length 3, while E0 82 AC has already failed because 82 is below A0.
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

bool read_u32(const JsonValue& value, uint32_t& number, const char*& error) {
  if (!value.is_number()) {
    error = "must be an integer";
    return false;
  }
  if (value.number_form() == NumberForm::kDouble) {
    // An integer written beyond 64 bits is read as a double: out of range
    // too. Any other double is no integer.
    const double real = value.real();
    // The limit is 2 to the power 63. A double of 1e30 is whole and beyond it, so the range
    // message is given; 1.5 and 2.0 both get "must be an integer".
    error = std::floor(real) == real && std::fabs(real) >= 9223372036854775808.0
                ? kU32Range
                : "must be an integer";
    return false;
  }
  // A number whose form is not kUnsigned passes with magnitude 0 alone, so the cast below cannot
  // drop a sign or high bits.
  const bool in_range = value.number_form() == NumberForm::kUnsigned
                            ? value.magnitude() <= std::numeric_limits<uint32_t>::max()
                            : value.magnitude() == 0;
  if (!in_range) {
    error = kU32Range;
    return false;
  }
  number = static_cast<uint32_t>(value.magnitude());
  return true;
}

// Aliases are not looked at: an entity that has aliases but no set field gives false.
bool has_any_value(const IEntity& entity) {
  for (const auto& field : entity.fields) {
    if (field->is_set()) return true;
  }
  return false;
}

namespace {

// A JSON string (its UTF-8 bytes) or {"hex": "..."}.
bool read_bytes(const JsonValue& value, std::string& bytes, std::string& error) {
  if (value.is_string()) {
    bytes.assign(value.string());
    return true;
  }
  JsonValue hex = value;
  // The size test makes "hex" the sole key, so {"hex": "00", "x": 1} is refused with the general
  // message. `hex` starts as a copy of `value` and is tested as a string only after find has
  // succeeded.
  if (value.is_object() && value.size() == 1 && value.find("hex", hex) && hex.is_string()) {
    return from_hex(hex.string(), bytes, error);
  }
  error = "must be a string or {\"hex\": ...}";
  return false;
}

// A string or null, through StringField set_value (so "" stays without value).
bool read_string_field(const JsonValue& value, Fields::StringField& field, std::string& error) {
  // Null leaves the field untouched instead of clearing it, which is why the entity passed in has
  // to be fresh.
  if (value.is_null()) return true;
  std::string bytes;
  if (!read_bytes(value, bytes, error)) return false;
  field.set_value(std::move(bytes));
  return true;
}

// Positions are gathered in a local and handed over together, so a fault in a later position
// leaves `tuple` as it was. Null is refused here because it is no array; callers that allow it
// test for it first.
template <size_t N>
bool read_tuple(const JsonValue& value, Fields::PriorityTupleField<Fields::StringField, N>& tuple,
                std::string& error) {
  if (!value.is_array() || value.size() != N) {
    error = "must be an array of " + std::to_string(N) + " items, each a string or null";
    return false;
  }
  typename Fields::PriorityTupleField<Fields::StringField, N>::Elements positions;
  JsonValue item = value.first();
  for (size_t p = 0; p < N; ++p, item = item.next()) {
    if (!read_string_field(item, positions[p], error)) {
      // Each level puts its own place in front of the inner message. A bad second half of the
      // fourth pair ends up as "item 3 position 1 must be a string or ...".
      error = "position " + std::to_string(p) + " " + error;
      return false;
    }
  }
  tuple.set_value(std::move(positions));
  return true;
}

bool read_number_field(const JsonValue& value, Fields::PrimitiveField& field, std::string& error) {
  if (value.is_null()) return true;
  uint32_t number = 0;
  const char* fault = "";
  if (!read_u32(value, number, fault)) {
    error = fault;
    return false;
  }
  field.set_value(number);
  return true;
}

// An array of items read by `read_item` into elements E, given to set_values.
template <typename E, typename ReadItem>
bool read_list(const JsonValue& value, Fields::ListField<E>& list, ReadItem read_item,
               std::string& error) {
  if (!value.is_array()) {
    error = "must be an array";
    return false;
  }
  // Sized up front with default elements, so a null item keeps its place: [1, null, 3] hands three
  // elements to set_values, the middle one without a value.
  std::vector<E> elements(value.size());
  JsonValue item = value.first();
  for (size_t i = 0; i < elements.size(); ++i, item = item.next()) {
    if (!read_item(item, elements[i], error)) {
      error = "item " + std::to_string(i) + " " + error;
      return false;
    }
  }
  list.set_values(std::move(elements));
  return true;
}

// Adds null as a pair without value, which read_tuple alone would refuse.
bool read_pair(const JsonValue& value, Fields::PairField& pair, std::string& error) {
  if (value.is_null()) return true;
  return read_tuple<2>(value, pair, error);
}

// Gives nullptr for a number out of range or a field of another type. read_field and write_entity
// dereference the result unchecked, so has_entity_layout must have returned true first.
template <typename F>
F* field_as(IEntity& entity, size_t number) {
  return number < entity.fields.size() ? dynamic_cast<F*>(entity.fields[number].get()) : nullptr;
}

template <typename F>
const F* field_as(const IEntity& entity, size_t number) {
  return number < entity.fields.size() ? dynamic_cast<const F*>(entity.fields[number].get())
                                       : nullptr;
}

// `number` must be below kFieldCount, since the default case takes whatever is left as field 5.
// Null for the whole field is handled by entity_from_json before this call.
bool read_field(const JsonValue& value, IEntity& entity, size_t number, std::string& error) {
  switch (number) {
    case 0:
      return read_number_field(value, *field_as<Fields::PrimitiveField>(entity, 0), error);
    case 1:
      return read_string_field(value, *field_as<Fields::StringField>(entity, 1), error);
    case 2:
      return read_list(value, *field_as<Fields::UIntListField>(entity, 2), read_number_field,
                       error);
    case 3:
      return read_list(value, *field_as<Fields::StringListField>(entity, 3), read_string_field,
                       error);
    case 4:
      return read_tuple<3>(value, *field_as<Fields::TripleField>(entity, 4), error);
    default:
      return read_list(value, *field_as<Fields::PairListField>(entity, 5), read_pair, error);
  }
}

bool has_entity_layout(const IEntity& entity) {
  return entity.fields.size() == kFieldCount && field_as<Fields::PrimitiveField>(entity, 0) &&
         field_as<Fields::StringField>(entity, 1) && field_as<Fields::UIntListField>(entity, 2) &&
         field_as<Fields::StringListField>(entity, 3) && field_as<Fields::TripleField>(entity, 4) &&
         field_as<Fields::PairListField>(entity, 5);
}

bool read_aliases(const JsonValue& value, IEntity& entity, std::string& error) {
  if (!value.is_array()) {
    error = "must be an array of integers";
    return false;
  }
  // The list read replaces the aliases the entity held. Unlike an item of field_3, a null item is
  // a fault here, because read_u32 is called directly.
  entity.aliases.clear();
  JsonValue item = value.first();
  for (size_t i = 0; i < value.size(); ++i, item = item.next()) {
    uint32_t id = 0;
    const char* fault = "";
    if (!read_u32(item, id, fault)) {
      error = "item " + std::to_string(i) + " " + fault;
      return false;
    }
    entity.aliases.push_back(id);
  }
  return true;
}

// Writing.

void write_string_field(JsonWriter& out, const Fields::StringField& field) {
  if (field.is_set()) {
    write_bytes(out, field.value);
  } else {
    out.null();
  }
}

template <size_t N>
void write_tuple(JsonWriter& out, const Fields::PriorityTupleField<Fields::StringField, N>& tuple) {
  // A tuple without value is a single null; one with a value writes all N positions, null for
  // those not set, which is the array length read_tuple demands.
  if (!tuple.is_set()) return out.null();
  out.begin_array();
  for (const Fields::StringField& position : tuple.elements) write_string_field(out, position);
  out.end_array();
}

void write_number_field(JsonWriter& out, const Fields::PrimitiveField& field) {
  if (field.is_set()) {
    out.number(field.value);
  } else {
    out.null();
  }
}

template <typename E, typename Write>
void write_list(JsonWriter& out, const Fields::ListField<E>& list, Write write) {
  if (!list.is_set()) return out.null();
  out.begin_array();
  for (const E& element : list.elements) write(out, element);
  out.end_array();
}

// "0x" and 16 lower-case hex digits.
void write_hash(JsonWriter& out, uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char text[] = "\"0x0000000000000000\"";
  // The array holds 21 characters with its terminator, so sizeof - 3 is index 18, the last digit
  // before the closing quote. Hash 0x2f puts 'f' at 18 and '2' at 17, and the rest stay '0'.
  // Sixteen digits at most end at index 3, just after "0x".
  for (size_t i = sizeof(text) - 3; hash != 0; --i, hash >>= 4) text[i] = kDigits[hash & 0x0F];
  out.raw(std::string_view(text, sizeof(text) - 1));
}

}  // namespace

bool entity_from_json(const JsonValue& value, IEntity& entity, std::string& error) {
  if (!value.is_object()) {
    error = "an entity must be a JSON object";
    return false;
  }
  // Checked before any key is read, because read_field relies on the field count and types.
  if (!has_entity_layout(entity)) {
    error = "the entity does not have the six fields of entity type 0";
    return false;
  }
  JsonValue key = value.first();
  // Keys and values are siblings in one chain: next() of a key is its value, and next() of that is
  // the following key. Hence two steps per round, with size() counting the pairs.
  for (uint32_t m = 0; m < value.size(); ++m, key = key.next().next()) {
    const std::string_view name = key.string();
    const JsonValue item = key.next();
    std::string fault;
    bool ok = true;
    if (name == "aliases") {
      ok = item.is_null() || read_aliases(item, entity, fault);
    } else {
      size_t number = 0;
      while (number < kFieldCount && name != kFieldKeys[number]) ++number;
      // An unknown key fails the whole entity, even when its value is null.
      if (number == kFieldCount) {
        error.assign("unknown key \"").append(name).append("\"");
        return false;
      }
      ok = item.is_null() || read_field(item, entity, number, fault);
    }
    if (!ok) {
      // Completes the message with the key, for instance "field_3" item 2 must lie in
      // 0..4294967295.
      error.assign("\"").append(name).append("\" ").append(fault);
      return false;
    }
  }
  return true;
}

void write_entity(JsonWriter& out, const IEntity& entity) {
  out.begin_object();
  // An entity of another layout is written as an empty object, with no error to the caller.
  if (has_entity_layout(entity)) {
    out.key("field_1");
    write_number_field(out, *field_as<Fields::PrimitiveField>(entity, 0));
    out.key("field_2");
    write_string_field(out, *field_as<Fields::StringField>(entity, 1));
    out.key("field_3");
    write_list(out, *field_as<Fields::UIntListField>(entity, 2), write_number_field);
    out.key("field_4");
    write_list(out, *field_as<Fields::StringListField>(entity, 3), write_string_field);
    out.key("field_5");
    write_tuple(out, *field_as<Fields::TripleField>(entity, 4));
    out.key("field_6");
    write_list(out, *field_as<Fields::PairListField>(entity, 5), write_tuple<2>);
    out.key("aliases");
    out.begin_array();
    for (uint32_t alias : entity.aliases) out.number(alias);
    out.end_array();
  }
  out.end_object();
}

// Goes through the fields' common interface alone, so it needs no layout check and works for any
// number of fields.
void write_described_fields(JsonWriter& out, const IEntity& entity) {
  out.begin_array();
  for (size_t i = 0; i < entity.fields.size(); ++i) {
    const auto& field = *entity.fields[i];
    out.begin_object();
    out.key("name");
    out.string(entity.get_field_name(static_cast<uint32_t>(i)));
    out.key("set");
    out.boolean(field.is_set());
    out.key("text");
    write_bytes(out, field.to_string());
    out.key("hashes");
    out.begin_array();
    for (uint64_t hash : field.get_hashes()) write_hash(out, hash);
    out.end_array();
    out.end_object();
  }
  out.end_array();
}

void write_bytes(JsonWriter& out, std::string_view bytes) {
  // read_bytes accepts both forms, so the bytes written here can be read back unchanged.
  if (is_plain_text(bytes)) return out.string(bytes);
  out.begin_object();
  out.key("hex");
  out.hex_string(bytes);
  out.end_object();
}

// Parses the text write_entity produces, so the two forms cannot drift apart. ordered_json keeps
// the keys in the order written. parse throws on malformed text, so the writer's output has to be
// valid JSON.
nlohmann::ordered_json entity_to_json(const IEntity& entity) {
  std::string text;
  JsonWriter out(text);
  write_entity(out, entity);
  return nlohmann::ordered_json::parse(text);
}

nlohmann::ordered_json bytes_to_json(const std::string& bytes) {
  std::string text;
  JsonWriter out(text);
  write_bytes(out, bytes);
  return nlohmann::ordered_json::parse(text);
}

}  // namespace QuillTool
