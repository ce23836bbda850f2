// Reference codec through the field classes (temporary).
#include "store/record_block.h"

#include <cstring>
#include <new>

#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace ZOR::Quill {

struct RecordBlockAccess {
  static RecordBlockPtr make(const uint8_t* bytes, uint32_t size) {
    void* memory = ::operator new(sizeof(RecordBlock) + size);
    auto* block = new (memory) RecordBlock(size);
    std::memcpy(block + 1, bytes, size);
    return RecordBlockPtr(block);
  }
};

void RecordBlockDelete::operator()(RecordBlock* block) const noexcept {
  block->~RecordBlock();
  ::operator delete(block);
}

uint32_t RecordBlock::id() const { return Tarn::Coding::DecodeFixed32(bytes()); }
uint32_t RecordBlock::alias_count() const { return Tarn::Coding::DecodeFixed32(bytes() + 4); }
uint32_t RecordBlock::alias(uint32_t k) const {
  return Tarn::Coding::DecodeFixed32(bytes() + 8 + 4 * k);
}

namespace RecordCodec {

using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;

RecordBlockPtr encode(uint32_t id, const ConcreteEntity& entity) {
  Buffer out;
  out.PushUInt32(id);
  out.PushUInt32(static_cast<uint32_t>(entity.aliases.size()));
  for (uint32_t alias : entity.aliases) out.PushUInt32(alias);
  for (const auto& field : entity.fields) field->serialize(out);
  return RecordBlockAccess::make(out.Data(), out.Length());
}

RecordBlockPtr copy(const uint8_t* bytes, uint32_t size) {
  return RecordBlockAccess::make(bytes, size);
}

void decode(const RecordBlock& block, ConcreteEntity& out) {
  ConcreteEntity fresh;
  StreamBuffer in(block.bytes(), block.size());
  uint32_t number = 0;
  in.ReadUInt32(number);
  in.ReadUInt32(number);
  fresh.aliases.resize(number);
  for (uint32_t& alias : fresh.aliases) in.ReadUInt32(alias);
  for (auto& field : fresh.fields) field->deserialize(in);
  out.aliases = fresh.aliases;
  for (size_t i = 0; i < out.fields.size(); ++i) out.fields[i]->assign(*fresh.fields[i]);
}

void field_hashes(const RecordBlock& block, FieldHashes& out) {
  ConcreteEntity entity;
  decode(block, entity);
  for (uint32_t f = 0; f < kFields; ++f) out[f] = entity.fields[f]->get_hashes();
}

void append_hashes(const IEntity& entity, uint32_t field, HashList& out) {
  const HashList hashes = entity.fields[field]->get_hashes();
  out.insert(out.end(), hashes.begin(), hashes.end());
}

size_t scan_fields(const uint8_t* bytes, size_t size, bool& canonical, FieldHashes* hashes) {
  ConcreteEntity entity;
  StreamBuffer in(bytes, size);
  for (auto& field : entity.fields) {
    if (!field->deserialize(in)) return 0;
  }
  const size_t length = in.Position();
  Buffer again;
  for (const auto& field : entity.fields) field->serialize(again);
  canonical = again.Length() == length && std::memcmp(again.Data(), bytes, length) == 0;
  if (hashes != nullptr) {
    for (uint32_t f = 0; f < kFields; ++f) (*hashes)[f] = entity.fields[f]->get_hashes();
  }
  return length;
}

}  // namespace RecordCodec
}  // namespace ZOR::Quill
