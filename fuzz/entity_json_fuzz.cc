// Fuzz target: arbitrary bytes as a JSON line of the host program. The
// reader takes or refuses any input without reading past it, in bounded
// depth; a refusal names its fault. An entity read from a line writes back
// to JSON text that reads again to an equal entity: the same JSON form, the
// same field values and hashes, the same field encodings and aliases.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "entity_json.h"
#include "fuzz_check.h"
#include "json_reader.h"
#include "json_writer.h"
#include "quill/entities/concrete_entity.h"
#include "tarn/buffer.h"

namespace {

using Tarn::Collections::Buffer;
using ZOR::Quill::Entities::ConcreteEntity;

std::string EncodingOf(const ZOR::Comm::Interfaces::IQuill::IField& field) {
  Buffer out;
  FUZZ_CHECK(out.Create(0, 0xFFFFFFFFu, 100, true, 1));
  FUZZ_CHECK(field.serialize(out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

std::string Described(const ConcreteEntity& entity) {
  std::string text;
  QuillTool::JsonWriter out(text);
  QuillTool::write_described_fields(out, entity);
  return text;
}

std::string Written(const ConcreteEntity& entity) {
  std::string text;
  QuillTool::JsonWriter out(text);
  QuillTool::write_entity(out, entity);
  return text;
}

void CheckEqualEntities(const ConcreteEntity& a, const ConcreteEntity& b) {
  FUZZ_CHECK(a.aliases == b.aliases);
  FUZZ_CHECK(a.fields.size() == b.fields.size());
  for (size_t i = 0; i < a.fields.size(); ++i) {
    FUZZ_CHECK(a.fields[i]->is_set() == b.fields[i]->is_set());
    FUZZ_CHECK(EncodingOf(*a.fields[i]) == EncodingOf(*b.fields[i]));
  }
  FUZZ_CHECK(Described(a) == Described(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input, so that a read past it is seen.
  const std::string line(reinterpret_cast<const char*>(data), size);
  QuillTool::JsonDocument document;
  if (!document.parse(line)) {
    FUZZ_CHECK(!document.error_text().empty());
    return 0;
  }
  ConcreteEntity entity;
  std::string error;
  if (!QuillTool::entity_from_json(document.root(), entity, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const std::string written = Written(entity);
  QuillTool::JsonDocument again;
  FUZZ_CHECK(again.parse(written));
  ConcreteEntity back;
  FUZZ_CHECK(QuillTool::entity_from_json(again.root(), back, error));
  FUZZ_CHECK(Written(back) == written);
  CheckEqualEntities(entity, back);
  return 0;
}
