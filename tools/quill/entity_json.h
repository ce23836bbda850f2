// Entities in the host program's JSON form, and the describe view of their
// fields. An entity is a JSON object with the optional keys "aliases" and
// "field_1" to "field_6"; an absent key or null means no value. Byte strings
// are JSON strings when they are strict UTF-8 without a zero byte, else
// {"hex": "<lower-case hex digits>"}. Output objects keep their keys in the
// order written (nlohmann::ordered_json), so the text shows them in that order.
// Thread-safety: pure functions over the entity they are given.
#ifndef QUILL_TOOLS_ENTITY_JSON_H_
#define QUILL_TOOLS_ENTITY_JSON_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quill/iquill.h"

namespace QuillTool {

using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

// The message of a number outside 0..4294967295.
inline constexpr const char* kU32Range = "must lie in 0..4294967295";

// A JSON line that gives one key twice in an object.
class DuplicateKey : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `line` parsed; throws json::parse_error, or DuplicateKey naming the key.
nlohmann::ordered_json parse_json_line(const std::string& line);

// A JSON integer (no fraction) too large for 64 bits, which the parser reads
// as a floating-point number.
bool is_integer_beyond_64_bits(const nlohmann::ordered_json& value);

// An integer 0..4294967295; false with `error` ("must be an integer", or
// kU32Range).
bool read_u32(const nlohmann::ordered_json& value, uint32_t& number, std::string& error);

// The length of the strict UTF-8 sequence starting at `bytes[i]`, or 0 when
// none starts there (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short). REQUIRES: i < bytes.size().
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// Whether any field of `entity` holds a value.
bool has_any_value(const IEntity& entity);

// Fills `entity` (a fresh ConcreteEntity) from a JSON entity; false with
// `error` set (entity then unspecified). Lists are filled through their
// set_values, triple and pair positions through StringField set_value.
bool entity_from_json(const nlohmann::ordered_json& value, IEntity& entity, std::string& error);

// Keys field_1..field_6 then aliases, in that order; null for a field without
// a value.
nlohmann::ordered_json entity_to_json(const IEntity& entity);

// The "fields" array of a describe response: per field
// {"name", "set", "text", "hashes"} in that key order, hashes as "0x" and 16 lower-case hex digits.
nlohmann::ordered_json describe_entity(const IEntity& entity);

// A JSON string when `bytes` is strict UTF-8 without a zero byte, else
// {"hex": ...} with lower-case digits.
nlohmann::ordered_json bytes_to_json(const std::string& bytes);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_ENTITY_JSON_H_
