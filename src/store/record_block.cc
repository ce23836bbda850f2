// The record block codec. Writers and the trusted readers walk the module's
// field classes by their static types; the encodings are those of
// doc/field-encodings.md, framed as doc/snapshot-format.md frames a record.
//
// Two kinds of reader: decode and field_hashes trust their block (it was made
// by encode, or by copy from bytes scan_fields found canonical), so they take
// its counts as they are; scan_fields trusts nothing and checks every read
// against the end of its input.
#include "store/record_block.h"

#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "quill/fields/field_types.h"
#include "tarn/coding.h"

namespace ZOR::Quill {

namespace {

using Entities::ConcreteEntity;
using Fields::ListField;
using Fields::PrimitiveField;
using Fields::PriorityTupleField;
using Fields::StringField;
using HashList = RecordCodec::HashList;

constexpr uint32_t kNumberSize = 4;
// id and alias-count.
constexpr uint32_t kRecordHeaderSize = 2 * kNumberSize;

uint32_t load_u32(const uint8_t* at) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t value;
    std::memcpy(&value, at, kNumberSize);
    return value;
  } else {
    return Tarn::Coding::DecodeFixed32(at);
  }
}

uint8_t* store_u32(uint8_t* at, uint32_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &value, kNumberSize);
  } else {
    Tarn::Coding::EncodeFixed32(at, value);
  }
  return at + kNumberSize;
}

// ---- sizes, as serialize writes them ----

uint64_t encoded_size(const PrimitiveField& field) { return field.present ? 1 + kNumberSize : 1; }

uint64_t encoded_size(const StringField& field) {
  // serialize writes the low 32 bits of the length, and that many bytes.
  return field.present ? 1 + kNumberSize + static_cast<uint32_t>(field.value.size()) : 1;
}

template <typename F, size_t N>
uint64_t encoded_size(const PriorityTupleField<F, N>& field) {
  uint64_t size = kNumberSize;
  for (const F& element : field.elements) size += encoded_size(element);
  return size;
}

template <typename E>
uint64_t encoded_size(const ListField<E>& field) {
  const auto count = static_cast<uint32_t>(field.elements.size());
  uint64_t size = kNumberSize;
  for (uint32_t i = 0; i < count; ++i) size += encoded_size(field.elements[i]);
  return size;
}

template <size_t... N>
uint64_t fields_size(const ConcreteEntity& entity, std::index_sequence<N...>) {
  return (encoded_size(entity.field<N>()) + ...);
}

// ---- writers; REQUIRES: room for encoded_size(field) bytes at `at` ----

uint8_t* write(uint8_t* at, const PrimitiveField& field) {
  *at++ = field.present ? 1 : 0;
  return field.present ? store_u32(at, field.value) : at;
}

uint8_t* write(uint8_t* at, const StringField& field) {
  *at++ = field.present ? 1 : 0;
  if (!field.present) return at;
  const auto length = static_cast<uint32_t>(field.value.size());
  at = store_u32(at, length);
  if (length != 0) std::memcpy(at, field.value.data(), length);
  return at + length;
}

template <typename F, size_t N>
uint8_t* write(uint8_t* at, const PriorityTupleField<F, N>& field) {
  at = store_u32(at, static_cast<uint32_t>(N));
  for (const F& element : field.elements) at = write(at, element);
  return at;
}

template <typename E>
uint8_t* write(uint8_t* at, const ListField<E>& field) {
  const auto count = static_cast<uint32_t>(field.elements.size());
  at = store_u32(at, count);
  for (uint32_t i = 0; i < count; ++i) at = write(at, field.elements[i]);
  return at;
}

template <size_t... N>
uint8_t* write_fields(uint8_t* at, const ConcreteEntity& entity, std::index_sequence<N...>) {
  ((at = write(at, entity.field<N>())), ...);
  return at;
}

// ---- trusted readers: decode ----

void read(const uint8_t*& at, PrimitiveField& field) {
  field.present = *at++;
  field.value = field.present ? load_u32(at) : 0;
  at += field.present ? kNumberSize : 0;
}

void read(const uint8_t*& at, StringField& field) {
  field.present = *at++;
  if (!field.present) {
    field.value.clear();
    return;
  }
  const uint32_t length = load_u32(at);
  at += kNumberSize;
  field.value.assign(reinterpret_cast<const char*>(at), length);
  at += length;
}

template <typename F, size_t N>
void read(const uint8_t*& at, PriorityTupleField<F, N>& field) {
  at += kNumberSize;  // a canonical tuple holds all N positions
  for (F& element : field.elements) read(at, element);
}

template <typename E>
void read(const uint8_t*& at, ListField<E>& field) {
  const uint32_t count = load_u32(at);
  at += kNumberSize;
  // Elements kept from before keep their storage and are overwritten.
  field.elements.resize(count);
  for (E& element : field.elements) read(at, element);
}

template <size_t... N>
void read_fields(const uint8_t* at, ConcreteEntity& entity, std::index_sequence<N...>) {
  (read(at, entity.field<N>()), ...);
}

// ---- trusted readers: conflicts with an entity's values, in place ----

// A number or string as encoded: whether it is present, and its bytes.
struct ValueView {
  bool present = false;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};

ValueView view(const uint8_t*& at, const PrimitiveField*) {
  ValueView value;
  value.present = *at++ != 0;
  if (!value.present) return value;
  value.data = at;
  value.size = kNumberSize;
  at += kNumberSize;
  return value;
}

ValueView view(const uint8_t*& at, const StringField*) {
  ValueView value;
  value.present = *at++ != 0;
  if (!value.present) return value;
  value.size = load_u32(at);
  value.data = at + kNumberSize;
  at += kNumberSize + value.size;
  return value;
}

template <typename F, size_t N>
std::array<ValueView, N> view(const uint8_t*& at, const PriorityTupleField<F, N>*) {
  std::array<ValueView, N> positions;
  at += kNumberSize;  // a canonical tuple holds all N positions
  for (ValueView& position : positions) position = view(at, static_cast<const F*>(nullptr));
  return positions;
}

bool same_value(const PrimitiveField& mine, const ValueView& theirs) {
  return mine.value == load_u32(theirs.data);
}

bool same_value(const StringField& mine, const ValueView& theirs) {
  return mine.value.size() == theirs.size &&
         (theirs.size == 0 || std::memcmp(mine.value.data(), theirs.data, theirs.size) == 0);
}

// As BaseField::conflicts_with.
template <typename F>
bool value_conflicts(const F& mine, const ValueView& theirs) {
  return mine.present && theirs.present && !same_value(mine, theirs);
}

// As PriorityTupleField::conflicts_with.
template <typename F, size_t N>
bool value_conflicts(const PriorityTupleField<F, N>& mine, const std::array<ValueView, N>& theirs) {
  bool earlier_difference = false;
  for (size_t p = 0; p < N; ++p) {
    if (!mine.elements[p].present || !theirs[p].present) continue;
    if (same_value(mine.elements[p], theirs[p])) return earlier_difference;
    earlier_difference = true;
  }
  return false;
}

// Reads one field's encoding past `at`; true when `tested` and the record's
// value conflicts with `mine`, as mine.conflicts_with(theirs).
template <typename F>
bool field_conflicts(const uint8_t*& at, const F& mine, bool tested) {
  const auto theirs = view(at, static_cast<const F*>(nullptr));
  return tested && value_conflicts(mine, theirs);
}

// As ListField::conflicts_with: some element of each conflicts.
template <typename E>
bool field_conflicts(const uint8_t*& at, const ListField<E>& mine, bool tested) {
  const uint32_t count = load_u32(at);
  at += kNumberSize;
  bool conflict = false;
  for (uint32_t i = 0; i < count; ++i) {
    const auto theirs = view(at, static_cast<const E*>(nullptr));
    if constexpr (E::kConflictsInLists) {
      if (!tested || conflict) continue;
      for (const E& element : mine.elements) {
        if (value_conflicts(element, theirs)) conflict = true;
      }
    }
  }
  return conflict;
}

template <size_t... N>
bool fields_conflict(const uint8_t* at, const ConcreteEntity& entity, uint64_t fields,
                     std::index_sequence<N...>) {
  return (field_conflicts(at, entity.field<N>(), ((fields >> N) & 1) != 0) || ...);
}

template <size_t... N>
bool has_module_fields(const RecordCodec::IEntity& entity, std::index_sequence<N...>) {
  auto is = [&](uint32_t n, const std::type_info& type) {
    const Fields::IField& field = *entity.fields[n];
    return typeid(field) == type;
  };
  return (is(N, typeid(ConcreteEntity::FieldClass<N>)) && ...);
}

// ---- trusted readers: hashes in place ----

void hash(const uint8_t*& at, const PrimitiveField*, HashList& out, uint64_t salt) {
  const uint8_t present = *at++;
  if (!present) return;
  out.push_back(Fields::fnv1a_64(at, kNumberSize) + salt);
  at += kNumberSize;
}

void hash(const uint8_t*& at, const StringField*, HashList& out, uint64_t salt) {
  const uint8_t present = *at++;
  if (!present) return;
  const uint32_t length = load_u32(at);
  at += kNumberSize;
  out.push_back(Fields::fnv1a_64(at, length) + salt);
  at += length;
}

template <typename F, size_t N>
void hash(const uint8_t*& at, const PriorityTupleField<F, N>*, HashList& out, uint64_t) {
  at += kNumberSize;
  for (size_t p = 0; p < N; ++p) hash(at, static_cast<const F*>(nullptr), out, p);
}

template <typename E>
void hash(const uint8_t*& at, const ListField<E>*, HashList& out, uint64_t) {
  const uint32_t count = load_u32(at);
  at += kNumberSize;
  for (uint32_t i = 0; i < count; ++i) hash(at, static_cast<const E*>(nullptr), out, 0);
}

template <size_t... N>
void hash_fields(const uint8_t* at, RecordCodec::FieldHashes& out, std::index_sequence<N...>) {
  ((out[N].clear(),
    hash(at, static_cast<const ConcreteEntity::FieldClass<N>*>(nullptr), out[N], 0)),
   ...);
}

// ---- the untrusted reader ----

// A cursor over untrusted bytes. Every take checks the bytes that remain.
struct Scanner {
  const uint8_t* at;
  const uint8_t* end;
  bool canonical = true;

  size_t remaining() const { return static_cast<size_t>(end - at); }

  bool take_u32(uint32_t& value) {
    if (remaining() < kNumberSize) return false;
    value = load_u32(at);
    at += kNumberSize;
    return true;
  }

  // Any non-zero byte reads as present; only 0 and 1 are written.
  bool take_presence(bool& present) {
    if (at == end) return false;
    const uint8_t presence = *at++;
    canonical &= presence <= 1;
    present = presence != 0;
    return true;
  }
};

// The fewest bytes an element of each class takes when deserialize accepts
// it: a presence byte, or a tuple's count with no position.
template <typename E>
constexpr uint32_t kMinScanned = 1;
template <typename F, size_t N>
constexpr uint32_t kMinScanned<PriorityTupleField<F, N>> = kNumberSize;

bool scan(Scanner& in, const PrimitiveField*, HashList* out, uint64_t salt) {
  bool present = false;
  if (!in.take_presence(present)) return false;
  if (!present) return true;
  if (in.remaining() < kNumberSize) return false;
  if (out != nullptr) out->push_back(Fields::fnv1a_64(in.at, kNumberSize) + salt);
  in.at += kNumberSize;
  return true;
}

bool scan(Scanner& in, const StringField*, HashList* out, uint64_t salt) {
  bool present = false;
  uint32_t length = 0;
  if (!in.take_presence(present)) return false;
  if (!present) return true;
  if (!in.take_u32(length) || in.remaining() < length) return false;
  if (out != nullptr) out->push_back(Fields::fnv1a_64(in.at, length) + salt);
  in.at += length;
  return true;
}

template <typename F, size_t N>
bool scan(Scanner& in, const PriorityTupleField<F, N>*, HashList* out, uint64_t) {
  uint32_t count = 0;
  if (!in.take_u32(count) || count > N) return false;
  in.canonical &= count == N;
  for (uint32_t p = 0; p < count; ++p) {
    if (!scan(in, static_cast<const F*>(nullptr), out, p)) return false;
  }
  return true;
}

template <typename E>
bool scan(Scanner& in, const ListField<E>*, HashList* out, uint64_t) {
  uint32_t count = 0;
  if (!in.take_u32(count)) return false;
  // More elements than the bytes can hold fail as reading them would.
  if (count > in.remaining() / kMinScanned<E>) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!scan(in, static_cast<const E*>(nullptr), out, 0)) return false;
  }
  return true;
}

template <uint32_t N>
bool scan_field(Scanner& in, RecordCodec::FieldHashes* hashes) {
  HashList* out = nullptr;
  if (hashes != nullptr) {
    out = &(*hashes)[N];
    out->clear();
  }
  return scan(in, static_cast<const ConcreteEntity::FieldClass<N>*>(nullptr), out, 0);
}

// The number of the first field that does not read, or kFields.
template <size_t... N>
uint32_t scan_all(Scanner& in, RecordCodec::FieldHashes* hashes, std::index_sequence<N...>) {
  uint32_t read = 0;
  const bool whole = ((scan_field<N>(in, hashes) ? (++read, true) : false) && ...);
  static_cast<void>(whole);  // `read` tells how far the fields read
  return read;
}

// ---- hashes of a caller's field ----

// The hashes get_hashes gives, appended to `out`, for a field whose class is
// known statically: a list's are its elements', in list order.
template <typename F>
void append_static_hashes(const F& field, HashList& out) {
  field.append_hashes(out);
}

template <typename E>
void append_static_hashes(const ListField<E>& field, HashList& out) {
  for (const E& element : field.elements) element.append_hashes(out);
}

// Whether `field` is exactly the module's class for field number N; if so,
// its hashes are appended to `out`.
template <uint32_t N>
bool append_if_module_class(const Fields::IField& field, HashList& out) {
  using Class = ConcreteEntity::FieldClass<N>;
  if (typeid(field) != typeid(Class)) return false;
  append_static_hashes(static_cast<const Class&>(field), out);
  return true;
}

template <size_t... N>
bool append_module_hashes(const Fields::IField& field, uint32_t number, HashList& out,
                          std::index_sequence<N...>) {
  bool done = false;
  ((number == N && (done = append_if_module_class<N>(field, out))), ...);
  return done;
}

using FieldNumbers = std::make_index_sequence<RecordCodec::kFields>;

// ---- value equality, as the hashes see it ----

template <typename T>
bool same(const Fields::BaseField<T>& a, const Fields::BaseField<T>& b) {
  return a.present == b.present && (!a.present || a.value == b.value);
}

template <typename F, size_t N>
bool same(const PriorityTupleField<F, N>& a, const PriorityTupleField<F, N>& b) {
  for (size_t p = 0; p < N; ++p) {
    if (!same(a.elements[p], b.elements[p])) return false;
  }
  return true;
}

template <typename E>
bool same(const ListField<E>& a, const ListField<E>& b) {
  if (a.elements.size() != b.elements.size()) return false;
  for (size_t k = 0; k < a.elements.size(); ++k) {
    if (!same(a.elements[k], b.elements[k])) return false;
  }
  return true;
}

template <size_t... N>
bool same_field_values(const ConcreteEntity& a, const ConcreteEntity& b, uint32_t field,
                       std::index_sequence<N...>) {
  bool equal = false;
  ((field == N && (equal = same(a.field<N>(), b.field<N>()), true)) || ...);
  return equal;
}

}  // namespace

// The one place that makes and frees blocks.
struct RecordBlockAccess {
  // An uninitialised block of `size` bytes. Throws std::bad_alloc.
  static RecordBlockPtr make(uint64_t size) {
    if (size > std::numeric_limits<uint32_t>::max() - sizeof(RecordBlock)) throw std::bad_alloc();
    void* memory = ::operator new(sizeof(RecordBlock) + static_cast<size_t>(size));
    return RecordBlockPtr(new (memory) RecordBlock(static_cast<uint32_t>(size)));
  }
};

namespace {

uint64_t record_size(const ConcreteEntity& entity) {
  return kRecordHeaderSize + uint64_t{entity.aliases.size()} * kNumberSize +
         fields_size(entity, FieldNumbers());
}

// Writes record `id` of `entity` at `at`. REQUIRES: record_size(entity)
// bytes of room.
void write_record(uint8_t* at, uint32_t id, const ConcreteEntity& entity) {
  const auto alias_count = static_cast<uint32_t>(entity.aliases.size());
  at = store_u32(at, id);
  at = store_u32(at, alias_count);
  if constexpr (std::endian::native == std::endian::little) {
    if (alias_count != 0) std::memcpy(at, entity.aliases.data(), alias_count * size_t{kNumberSize});
    at += alias_count * size_t{kNumberSize};
  } else {
    for (uint32_t k = 0; k < alias_count; ++k) at = store_u32(at, entity.aliases[k]);
  }
  write_fields(at, entity, FieldNumbers());
}

}  // namespace

void RecordBlockDelete::operator()(RecordBlock* block) const noexcept {
  static_assert(std::is_trivially_destructible_v<RecordBlock>);
  static_assert(sizeof(RecordBlock) % 8 == 0, "the bytes after a block start 8-byte aligned");
  ::operator delete(block);
}

uint32_t RecordBlock::id() const { return load_u32(bytes()); }

uint32_t RecordBlock::alias_count() const { return load_u32(bytes() + kNumberSize); }

uint32_t RecordBlock::alias(uint32_t k) const {
  return load_u32(bytes() + kRecordHeaderSize + uint64_t{k} * kNumberSize);
}

namespace RecordCodec {

RecordBlockPtr encode(uint32_t id, const ConcreteEntity& entity) {
  RecordBlockPtr block = RecordBlockAccess::make(record_size(entity));
  write_record(const_cast<uint8_t*>(block->bytes()), id, entity);
  return block;
}

bool encodes_as(const RecordBlock& block, uint32_t id, const ConcreteEntity& entity,
                std::vector<uint8_t>& scratch) {
  const uint64_t size = record_size(entity);
  if (size != block.size()) return false;
  scratch.resize(size);
  write_record(scratch.data(), id, entity);
  return std::memcmp(scratch.data(), block.bytes(), size) == 0;
}

RecordBlockPtr copy(const uint8_t* bytes, uint32_t size) {
  RecordBlockPtr block = RecordBlockAccess::make(size);
  if (size != 0) std::memcpy(const_cast<uint8_t*>(block->bytes()), bytes, size);
  return block;
}

void decode(const RecordBlock& block, ConcreteEntity& out) {
  const uint32_t alias_count = block.alias_count();
  const uint8_t* at = block.bytes() + kRecordHeaderSize;
  out.aliases.resize(alias_count);
  if constexpr (std::endian::native == std::endian::little) {
    if (alias_count != 0) std::memcpy(out.aliases.data(), at, alias_count * size_t{kNumberSize});
  } else {
    for (uint32_t k = 0; k < alias_count; ++k) out.aliases[k] = load_u32(at + k * kNumberSize);
  }
  read_fields(at + alias_count * size_t{kNumberSize}, out, FieldNumbers());
}

bool same_values(const ConcreteEntity& a, const ConcreteEntity& b, uint32_t field) {
  return same_field_values(a, b, field, FieldNumbers());
}

bool is_module_entity(const IEntity& entity) {
  const std::type_info& type = typeid(entity);
  return type == typeid(ConcreteEntity) && entity.fields.size() == kFields &&
         has_module_fields(entity, FieldNumbers());
}

bool conflicts(const ConcreteEntity& entity, const RecordBlock& block, uint64_t fields) {
  if (fields == 0) return false;
  const uint8_t* at = block.bytes() + kRecordHeaderSize + block.alias_count() * size_t{kNumberSize};
  return fields_conflict(at, entity, fields, FieldNumbers());
}

void field_hashes(const RecordBlock& block, FieldHashes& out) {
  const uint8_t* at = block.bytes() + kRecordHeaderSize + block.alias_count() * size_t{kNumberSize};
  hash_fields(at, out, FieldNumbers());
}

void append_hashes(const IEntity& entity, uint32_t field, HashList& out) {
  const Fields::IField& value = *entity.fields[field];
  if (append_module_hashes(value, field, out, FieldNumbers())) return;
  const HashList hashes = value.get_hashes();
  out.insert(out.end(), hashes.begin(), hashes.end());
}

size_t scan_fields(const uint8_t* bytes, size_t size, bool& canonical, FieldHashes* hashes) {
  Scanner in{bytes, bytes + size};
  const uint32_t read = scan_all(in, hashes, FieldNumbers());
  if (read != kFields) {
    canonical = false;
    return 0;
  }
  canonical = in.canonical;
  return static_cast<size_t>(in.at - bytes);
}

}  // namespace RecordCodec

}  // namespace ZOR::Quill
