// Fuzz target: arbitrary text as a JSON entity of the host program. An entity
// read from JSON writes back to JSON text that reads again to an equal
// entity: the same JSON form, the same field values and hashes, the same
// field encodings and aliases.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "entity_json.h"
#include "fuzz_check.h"
#include "quill/entities/concrete_entity.h"
#include "tarn/buffer.h"

namespace {

using json = nlohmann::ordered_json;
using Tarn::Collections::Buffer;
using ZOR::Quill::Entities::ConcreteEntity;

std::string EncodingOf(const ZOR::Comm::Interfaces::IQuill::IField& field) {
  Buffer out;
  FUZZ_CHECK(out.Create(0, 0xFFFFFFFFu, 100, true, 1));
  FUZZ_CHECK(field.serialize(out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

void CheckEqualEntities(const ConcreteEntity& a, const ConcreteEntity& b) {
  FUZZ_CHECK(a.aliases == b.aliases);
  FUZZ_CHECK(a.fields.size() == b.fields.size());
  for (size_t i = 0; i < a.fields.size(); ++i) {
    FUZZ_CHECK(a.fields[i]->is_set() == b.fields[i]->is_set());
    FUZZ_CHECK(EncodingOf(*a.fields[i]) == EncodingOf(*b.fields[i]));
  }
  FUZZ_CHECK(QuillTool::describe_entity(a) == QuillTool::describe_entity(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  ConcreteEntity entity;
  std::string error;
  if (!QuillTool::entity_from_json(input, entity, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  const json written = QuillTool::entity_to_json(entity);
  const json reread = json::parse(written.dump(), nullptr, false);
  FUZZ_CHECK(!reread.is_discarded());
  ConcreteEntity back;
  FUZZ_CHECK(QuillTool::entity_from_json(reread, back, error));
  FUZZ_CHECK(QuillTool::entity_to_json(back) == written);
  CheckEqualEntities(entity, back);
  return 0;
}
