// Entities in and out of the host program's JSON form.
#include "entity_json.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"

namespace QuillTool {
namespace {

using json = nlohmann::ordered_json;
namespace Fields = ZOR::Quill::Fields;

// The position of a key is its field number: entity_from_json searches this table and hands the
// index to read_field, so the order must match the cases there and the checks in
// has_entity_layout.
constexpr const char* kFieldKeys[] = {"field_1", "field_2", "field_3",
                                      "field_4", "field_5", "field_6"};
constexpr size_t kFieldCount = std::size(kFieldKeys);

// Strict UTF-8 without any zero byte.
bool is_plain_text(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Tested apart from the sequence length, since utf8_sequence_length accepts a zero byte as a
    // valid sequence of length 1.
    if (bytes[i] == '\0') return false;
    const size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string to_hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xFF would be negative and the shift would give a
    // negative index, so it is made unsigned first. 0xFF gives "ff".
    const auto byte = static_cast<uint8_t>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False with `error` naming the first fault: a character that is not a hex
// digit, or an odd count of digits.
bool from_hex(const std::string& hex, std::string& bytes, std::string& error) {
  // All digits are checked before `bytes` is touched, so a failure leaves it as it was. A bad
  // digit is reported ahead of an odd count: "abg" names character 2, not the length.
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
  // The checks above make i + 1 a valid index and both digit values non-negative. "4a" gives (4 <<
  // 4) | 10 = 0x4A.
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>((hex_digit_value(hex[i]) << 4) | hex_digit_value(hex[i + 1])));
  }
  return true;
}

// Reading: each reader gives false with `error` naming what is wrong.

}  // namespace

// The lead byte fixes the length and narrows the range of the second byte; later bytes need only
// be 0x80..0xBF. For E2 82 AC the lead gives length 3, 82 and AC lie in range, and the result is
// 3.
size_t utf8_sequence_length(std::string_view bytes, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  const uint8_t lead = at(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint8_t low = 0x80;  // the range of the second byte
  uint8_t high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII characters.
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
  // Must come before the reads at i + 1 and beyond. With i < bytes.size() the subtraction cannot
  // wrap.
  if (bytes.size() - i < length) return 0;
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return length;
}

bool read_u32(const json& value, uint32_t& number, std::string& error) {
  // Tested first because such a number is held as floating point, and the next check would call it
  // "must be an integer" instead of out of range.
  if (is_integer_beyond_64_bits(value)) {
    error = kU32Range;
    return false;
  }
  if (!value.is_number_integer()) {
    error = "must be an integer";
    return false;
  }
  // The branch follows how the value is stored: a negative number read as uint64_t would wrap to a
  // huge one, and an unsigned one above the int64_t range would turn negative.
  const bool in_range = value.is_number_unsigned()
                            ? value.get<uint64_t>() <= std::numeric_limits<uint32_t>::max()
                            : value.get<int64_t>() >= 0 &&
                                  value.get<int64_t>() <= std::numeric_limits<uint32_t>::max();
  if (!in_range) {
    error = kU32Range;
    return false;
  }
  number = static_cast<uint32_t>(value.get<uint64_t>());
  return true;
}

bool is_integer_beyond_64_bits(const json& value) {
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  // The bound is 2^63. 18446744073709551616 arrives as the double 2^64 and passes; 1e3 is whole
  // but small, so it fails here and read_u32 then calls it not an integer. Large exponent forms
  // such as 1e30 pass too.
  return std::floor(number) == number && std::fabs(number) >= 9223372036854775808.0;
}

json parse_json_line(const std::string& line) {
  // A stack with one set of keys per object still open, so that a key is compared only with those
  // of its own object. In {"a":{"a":1},"a":2} the inner "a" is accepted and the last one throws.
  std::vector<std::set<std::string>> open_objects;
  const json::parser_callback_t check_keys = [&open_objects](int, json::parse_event_t event,
                                                             json& parsed) {
    if (event == json::parse_event_t::object_start) open_objects.emplace_back();
    if (event == json::parse_event_t::object_end) open_objects.pop_back();
    if (event == json::parse_event_t::key &&
        !open_objects.back().insert(parsed.get<std::string>()).second) {
      throw DuplicateKey("the key \"" + parsed.get<std::string>() + "\" is given twice");
    }
    // True keeps the parsed value; false would make the parser drop it from the result.
    return true;
  };
  return json::parse(line, check_keys);
}

// Aliases do not count: an entity with aliases and no set field gives false.
bool has_any_value(const IEntity& entity) {
  for (const auto& field : entity.fields) {
    if (field->is_set()) return true;
  }
  return false;
}

namespace {

// A JSON string (its UTF-8 bytes) or {"hex": "..."}.
bool read_bytes(const json& value, std::string& bytes, std::string& error) {
  if (value.is_string()) {
    bytes = value.get<std::string>();
    return true;
  }
  // The size test refuses objects with further keys. contains must precede the lookup, because
  // operator[] on a const object requires the key to exist.
  if (value.is_object() && value.size() == 1 && value.contains("hex") && value["hex"].is_string()) {
    return from_hex(value["hex"].get<std::string>(), bytes, error);
  }
  error = "must be a string or {\"hex\": ...}";
  return false;
}

// A string or null, through StringField set_value (so "" stays without value).
bool read_string_field(const json& value, Fields::StringField& field, std::string& error) {
  // Null leaves the field untouched, so it ends without a value only when it had none before; the
  // callers here pass fresh elements, or fields of a fresh entity.
  if (value.is_null()) return true;
  std::string bytes;
  if (!read_bytes(value, bytes, error)) return false;
  field.set_value(std::move(bytes));
  return true;
}

template <size_t N>
bool read_tuple(const json& value, Fields::PriorityTupleField<Fields::StringField, N>& tuple,
                std::string& error) {
  if (!value.is_array() || value.size() != N) {
    error = "must be an array of " + std::to_string(N) + " items, each a string or null";
    return false;
  }
  // Positions are collected here and given to the tuple only once all N are read, so a bad
  // position leaves the tuple unchanged.
  typename Fields::PriorityTupleField<Fields::StringField, N>::Elements positions;
  for (size_t p = 0; p < N; ++p) {
    if (!read_string_field(value[p], positions[p], error)) {
      error = "position " + std::to_string(p) + " " + error;
      return false;
    }
  }
  tuple.set_value(std::move(positions));
  return true;
}

bool read_number_field(const json& value, Fields::PrimitiveField& field, std::string& error) {
  if (value.is_null()) return true;
  uint32_t number = 0;
  if (!read_u32(value, number, error)) return false;
  field.set_value(number);
  return true;
}

// An array of items read by `read_item` into elements E, given to set_values.
template <typename E, typename ReadItem>
bool read_list(const json& value, Fields::ListField<E>& list, ReadItem read_item,
               std::string& error) {
  if (!value.is_array()) {
    error = "must be an array";
    return false;
  }
  // One default element per item, so a null item still takes its place in the vector handed to
  // set_values.
  std::vector<E> elements(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!read_item(value[i], elements[i], error)) {
      // Each level puts its place in front of the inner message, which builds up to: "field_6"
      // item 2 position 1 must be a string or {"hex": ...}.
      error = "item " + std::to_string(i) + " " + error;
      return false;
    }
  }
  list.set_values(std::move(elements));
  return true;
}

bool read_pair(const json& value, Fields::PairField& pair, std::string& error) {
  if (value.is_null()) return true;
  return read_tuple<2>(value, pair, error);
}

// Null when the number is past the last field or the field is of another class. A class derived
// from F, such as GuardedField<F>, also matches.
template <typename F>
F* field_as(IEntity& entity, size_t number) {
  return number < entity.fields.size() ? dynamic_cast<F*>(entity.fields[number].get()) : nullptr;
}

template <typename F>
const F* field_as(const IEntity& entity, size_t number) {
  return number < entity.fields.size() ? dynamic_cast<const F*>(entity.fields[number].get())
                                       : nullptr;
}

// REQUIRES: has_entity_layout(entity), since the casts are dereferenced unchecked, and number <
// kFieldCount, since the default case stands for field 5.
bool read_field(const json& value, IEntity& entity, size_t number, std::string& error) {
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

bool read_aliases(const json& value, IEntity& entity, std::string& error) {
  if (!value.is_array()) {
    error = "must be an array of integers";
    return false;
  }
  // The list replaces earlier aliases. Order and repeated IDs are kept, and a null item is an
  // error here, unlike in the field lists.
  entity.aliases.clear();
  for (size_t i = 0; i < value.size(); ++i) {
    uint32_t id = 0;
    if (!read_u32(value[i], id, error)) {
      error = "item " + std::to_string(i) + " " + error;
      return false;
    }
    entity.aliases.push_back(id);
  }
  return true;
}

// Writing.

json string_to_json(const Fields::StringField& field) {
  return field.is_set() ? bytes_to_json(field.value) : json(nullptr);
}

// A position without a value is written as null, not left out, so the array has N items as
// read_tuple demands.
template <size_t N>
json tuple_to_json(const Fields::PriorityTupleField<Fields::StringField, N>& tuple) {
  if (!tuple.is_set()) return nullptr;
  json positions = json::array();
  for (const Fields::StringField& position : tuple.elements) {
    positions.push_back(string_to_json(position));
  }
  return positions;
}

json number_to_json(const Fields::PrimitiveField& field) {
  return field.is_set() ? json(field.value) : json(nullptr);
}

template <typename E, typename Write>
json list_to_json(const Fields::ListField<E>& list, Write write) {
  if (!list.is_set()) return nullptr;
  json items = json::array();
  for (const E& element : list.elements) items.push_back(write(element));
  return items;
}

// "0x" and 16 lower-case hex digits.
std::string hash_text(uint64_t hash) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = "0x0000000000000000";
  // Fills digits from the right and stops once the rest is zero, leaving the zeros already in
  // place. 0x1AB writes b, a, 1 at indexes 17, 16, 15; 64 bits make at most 16 digits, so "0x" is
  // never overwritten.
  for (size_t i = text.size() - 1; hash != 0; --i, hash >>= 4) text[i] = kDigits[hash & 0x0F];
  return text;
}

}  // namespace

bool entity_from_json(const json& value, IEntity& entity, std::string& error) {
  if (!value.is_object()) {
    error = "an entity must be a JSON object";
    return false;
  }
  // Must precede the loop: read_field relies on it.
  if (!has_entity_layout(entity)) {
    error = "the entity does not have the six fields of entity type 0";
    return false;
  }
  // Keys are applied in the order given, so when one fails the earlier ones are already in the
  // entity.
  for (const auto& item : value.items()) {
    const std::string& key = item.key();
    std::string fault;
    bool ok = true;
    if (key == "aliases") {
      ok = item.value().is_null() || read_aliases(item.value(), entity, fault);
    } else {
      size_t number = 0;
      while (number < kFieldCount && key != kFieldKeys[number]) ++number;
      if (number == kFieldCount) {
        error = "unknown key \"" + key + "\"";
        return false;
      }
      ok = item.value().is_null() || read_field(item.value(), entity, number, fault);
    }
    if (!ok) {
      error = "\"" + key + "\" " + fault;
      return false;
    }
  }
  return true;
}

json entity_to_json(const IEntity& entity) {
  json out = json::object();
  // Another layout gives an empty object; without this test the casts below could yield null
  // pointers.
  if (!has_entity_layout(entity)) return out;
  out["field_1"] = number_to_json(*field_as<Fields::PrimitiveField>(entity, 0));
  out["field_2"] = string_to_json(*field_as<Fields::StringField>(entity, 1));
  out["field_3"] = list_to_json(*field_as<Fields::UIntListField>(entity, 2), number_to_json);
  out["field_4"] = list_to_json(*field_as<Fields::StringListField>(entity, 3), string_to_json);
  out["field_5"] = tuple_to_json(*field_as<Fields::TripleField>(entity, 4));
  out["field_6"] = list_to_json(*field_as<Fields::PairListField>(entity, 5), tuple_to_json<2>);
  // Written even when there are none, as [], while a field without a value becomes null.
  out["aliases"] = entity.aliases;
  return out;
}

// Uses only the virtual operations of the fields, so it needs no particular layout or number of
// fields.
json describe_entity(const IEntity& entity) {
  json fields = json::array();
  for (size_t i = 0; i < entity.fields.size(); ++i) {
    const auto& field = *entity.fields[i];
    json hashes = json::array();
    for (uint64_t hash : field.get_hashes()) hashes.push_back(hash_text(hash));
    fields.push_back({{"name", entity.get_field_name(static_cast<uint32_t>(i))},
                      {"set", field.is_set()},
                      {"text", bytes_to_json(field.to_string())},
                      {"hashes", std::move(hashes)}});
  }
  return fields;
}

json bytes_to_json(const std::string& bytes) {
  if (is_plain_text(bytes)) return bytes;
  // The outer braces hold one key and value pair, which makes an object; single braces would make
  // an array of two strings. The byte 0xFF gives {"hex": "ff"}, which read_bytes turns back into
  // the same byte.
  return {{"hex", to_hex(bytes)}};
}

}  // namespace QuillTool
