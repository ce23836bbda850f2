// The quick reading of an entity line: the common lines, JSON objects of the
// entity form (entity_json.h) written plainly, are read straight into the
// entity, without building a JSON value. Anything else (an escape sequence,
// {"hex": ...}, a number with a sign, fraction or exponent, or beyond 32 bits,
// an unknown or repeated key, a wrong shape or a syntax error) is declined, and
// the caller reads the line with parse_json_line and entity_from_json, which
// give the same entity for every line accepted here and name what is wrong
// with the others.
// Thread-safety: see EntityLineReader.
#ifndef QUILL_TOOLS_ENTITY_LINE_H_
#define QUILL_TOOLS_ENTITY_LINE_H_

#include <string>
#include <string_view>
#include <vector>

#include "quill/entities/concrete_entity.h"

namespace QuillTool {

// Reads entity lines one after another. It keeps the buffers it reads values
// into from one line to the next, so that a line allocates little beyond
// what its entity comes to hold.
// Thread-safety: one reader per thread.
class EntityLineReader {
 public:
  // What values are read into before they go to the entity (used by the
  // reader alone).
  struct Buffers {
    std::string text;  // the string value being read
    std::vector<ZOR::Quill::Fields::PrimitiveField> numbers;
    std::vector<ZOR::Quill::Fields::StringField> strings;
    std::vector<ZOR::Quill::Fields::PairField> pairs;
  };

  // Fills `entity` (a fresh ConcreteEntity, or one of a class derived from it
  // with fields of the same classes) from `line` and returns true; or returns
  // false, and the entity is then unspecified.
  bool read(std::string_view line, ZOR::Quill::Entities::ConcreteEntity& entity);

 private:
  Buffers buffers_;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_ENTITY_LINE_H_
