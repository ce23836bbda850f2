// Entities in the host program's JSON form, and the describe view of their
// fields. An entity is a JSON object with the optional keys "aliases" and
// "field_1" to "field_6"; an absent key or null means no value. Byte strings
// are JSON strings when they are strict UTF-8 without a zero byte, else
// {"hex": "<lower-case hex digits>"}. Entities are read from a parsed line
// (json_reader.h) and written with a JsonWriter (json_writer.h), keys in the
// order the protocol gives.
// Thread-safety: pure functions over the entity they are given.
#ifndef QUILL_TOOLS_ENTITY_JSON_H_
#define QUILL_TOOLS_ENTITY_JSON_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json_reader.h"
#include "json_writer.h"
#include "quill/iquill.h"

namespace QuillTool {

using IEntity = ZOR::Comm::Interfaces::IQuill::IEntity;

// The message of a number outside 0..4294967295.
inline constexpr const char* kU32Range = "must lie in 0..4294967295";

// An integer 0..4294967295; false with `error` ("must be an integer", or
// kU32Range).
bool read_u32(const JsonValue& value, uint32_t& number, const char*& error);

// The length of the strict UTF-8 sequence starting at `bytes[i]`, or 0 when
// none starts there (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, cut short). REQUIRES: i < bytes.size().
size_t utf8_sequence_length(std::string_view bytes, size_t i);

// Whether any field of `entity` holds a value.
bool has_any_value(const IEntity& entity);

// Fills `entity` (a fresh ConcreteEntity) from a JSON entity; false with
// `error` set (entity then unspecified). Lists are filled through their
// set_values, triple and pair positions through StringField set_value.
bool entity_from_json(const JsonValue& value, IEntity& entity, std::string& error);

// Keys field_1..field_6 then aliases, in that order; null for a field without
// a value.
void write_entity(JsonWriter& out, const IEntity& entity);

// The "fields" array of a describe response: per field
// {"name", "set", "text", "hashes"} in that key order, hashes as "0x" and 16 lower-case hex digits.
void write_described_fields(JsonWriter& out, const IEntity& entity);

// A JSON string when `bytes` is strict UTF-8 without a zero byte, else
// {"hex": ...} with lower-case digits.
void write_bytes(JsonWriter& out, std::string_view bytes);

// The same as values of the JSON library, for the database commands.
nlohmann::ordered_json entity_to_json(const IEntity& entity);
nlohmann::ordered_json bytes_to_json(const std::string& bytes);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_ENTITY_JSON_H_
