// Fuzz target: arbitrary bytes as one field's encoding. The first byte picks
// the field kind (by its number in the module's entity class), the rest is
// the encoding. A field that decodes writes an encoding that decodes, in a
// fresh field of its kind, to a field with the same presence, hashes and text
// that encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "quill/entities/concrete_entity.h"
#include "tarn/buffer.h"

namespace {

using IField = ZOR::Comm::Interfaces::IQuill::IField;
using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;
using ZOR::Quill::Entities::ConcreteEntity;

std::string Encode(const IField& field) {
  Buffer out;
  FUZZ_CHECK(out.Create(0, 0xFFFFFFFFu, 100, true, 1));
  FUZZ_CHECK(field.serialize(out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

void CheckSameField(const IField& a, const IField& b) {
  FUZZ_CHECK(a.is_set() == b.is_set());
  FUZZ_CHECK(a.to_string() == b.to_string());
  const auto a_hashes = a.get_hashes();
  const auto b_hashes = b.get_hashes();
  FUZZ_CHECK(a_hashes == b_hashes);
  FUZZ_CHECK(a.is_set() || a_hashes.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t number = data[0] % ConcreteEntity::kFieldCount;
  ConcreteEntity entity;
  IField& field = *entity.fields[number];
  StreamBuffer in(data + 1, size - 1);
  if (!field.deserialize(in)) return 0;
  FUZZ_CHECK(in.Position() <= size - 1);

  const std::string encoded = Encode(field);
  ConcreteEntity fresh;
  IField& again = *fresh.fields[number];
  StreamBuffer reread(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  FUZZ_CHECK(again.deserialize(reread));
  FUZZ_CHECK(reread.Remaining() == 0);
  CheckSameField(field, again);
  FUZZ_CHECK(Encode(again) == encoded);
  return 0;
}
