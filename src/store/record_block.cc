// The record block codec. Writers and the trusted readers walk the module's
// field classes by their static types; the encodings are those of
// doc/field-encodings.md, framed as doc/snapshot-format.md frames a record.
//
// Two kinds of reader: decode and field_hashes trust their block (it was made
// by encode, or by copy from bytes scan_fields found canonical), so they take
// its counts as they are; scan_fields trusts nothing and checks every read
// against the end of its input.
#include "store/record_block.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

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

// Fields 0 to `last` only: the reading stops at the first field past it.
template <size_t... N>
void read_fields_through(const uint8_t* at, ConcreteEntity& entity, uint32_t last,
                         std::index_sequence<N...>) {
  static_cast<void>(((N <= last && (read(at, entity.field<N>()), true)) && ...));
}

// ---- trusted readers: conflicts with an entity's values, in place ----
//
// A check reads the record's fields in order up to the last one it tests,
// steps over the others by their lengths, and stops at the first conflict.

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

// Steps `at` past one encoding of each class.
void skip(const uint8_t*& at, const PrimitiveField*) {
  const bool present = *at++ != 0;
  if (present) at += kNumberSize;
}

void skip(const uint8_t*& at, const StringField*) {
  const bool present = *at++ != 0;
  if (present) at += kNumberSize + load_u32(at);
}

template <typename F, size_t N>
void skip(const uint8_t*& at, const PriorityTupleField<F, N>*) {
  at += kNumberSize;
  for (size_t p = 0; p < N; ++p) skip(at, static_cast<const F*>(nullptr));
}

template <typename E>
void skip(const uint8_t*& at, const ListField<E>*) {
  const uint32_t count = load_u32(at);
  at += kNumberSize;
  for (uint32_t i = 0; i < count; ++i) skip(at, static_cast<const E*>(nullptr));
}

uint64_t load_u64(const uint8_t* at) {
  uint64_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

// Whether the `size` bytes at `a` and `b` are equal. Strings up to
// kInlineCompared bytes are compared in a few word loads, without a call;
// the last word may overlap the one before it.
[[gnu::always_inline]] inline bool same_bytes(const uint8_t* a, const uint8_t* b, uint32_t size) {
  constexpr uint32_t kInlineCompared = 32;
  constexpr uint32_t kWord = sizeof(uint64_t);
  if (size > kInlineCompared) return std::memcmp(a, b, size) == 0;
  if (size >= kWord) {
    for (uint32_t i = 0; i + kWord < size; i += kWord) {
      if (load_u64(a + i) != load_u64(b + i)) return false;
    }
    return load_u64(a + size - kWord) == load_u64(b + size - kWord);
  }
  if (size >= kNumberSize) {
    return load_u32(a) == load_u32(b) &&
           load_u32(a + size - kNumberSize) == load_u32(b + size - kNumberSize);
  }
  if (size == 0) return true;
  return (a[0] == b[0]) & (a[size / 2] == b[size / 2]) & (a[size - 1] == b[size - 1]);
}

bool same_value(const PrimitiveField& mine, const ValueView& theirs) {
  return mine.value == load_u32(theirs.data);
}

[[gnu::always_inline]] inline bool same_value(const StringField& mine, const ValueView& theirs) {
  return mine.value.size() == theirs.size &&
         same_bytes(reinterpret_cast<const uint8_t*>(mine.value.data()), theirs.data, theirs.size);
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

// Whether `mine` can conflict with any value at all: a number or string
// holding a value; a tuple holding two positions or more (it conflicts only
// through a difference before an equality); a list holding such a tuple
// (lists of numbers or strings never conflict).
bool may_conflict(const PrimitiveField& mine) { return mine.present != 0; }

bool may_conflict(const StringField& mine) { return mine.present != 0; }

template <typename F, size_t N>
bool may_conflict(const PriorityTupleField<F, N>& mine) {
  size_t held = 0;
  for (const F& element : mine.elements) held += element.present != 0 ? 1 : 0;
  return held >= 2;
}

template <typename E>
bool may_conflict(const ListField<E>& mine) {
  if constexpr (E::kConflictsInLists) {
    for (const E& element : mine.elements) {
      if (may_conflict(element)) return true;
    }
  }
  return false;
}

// Bit N set for every field N of `entity` that may conflict.
template <size_t... N>
uint64_t may_conflict_mask(const ConcreteEntity& entity, std::index_sequence<N...>) {
  return ((may_conflict(entity.field<N>()) ? uint64_t{1} << N : 0) | ...);
}

// Reads the record's field at `at`: whether it conflicts with `mine`, as
// mine.conflicts_with(theirs). Leaves `at` past the field unless it gives
// true.
template <typename F>
bool field_conflicts(const uint8_t*& at, const F& mine) {
  return value_conflicts(mine, view(at, static_cast<const F*>(nullptr)));
}

// Lists of pairs long enough that comparing every pair of one with every
// pair of the other costs more than keeping one list's pairs by hash.
constexpr uint32_t kWalkedPairs = 16;
constexpr uint64_t kWalkedPairings = 1024;

// As ListField::conflicts_with for lists of pairs, with `mine`'s pairs kept
// by their second values: a record pair conflicts with them when it holds
// both positions and its second value is kept with another first value.
template <typename F>
bool pairs_conflict(const uint8_t*& at, uint32_t count,
                    const ListField<PriorityTupleField<F, 2>>& mine) {
  using Pair = PriorityTupleField<F, 2>;
  const Fields::internal::PairConflicts<Pair> kept(mine.elements);
  for (uint32_t i = 0; i < count; ++i) {
    const std::array<ValueView, 2> theirs = view(at, static_cast<const Pair*>(nullptr));
    if (!theirs[0].present || !theirs[1].present) continue;
    const uint64_t second_hash = Fields::fnv1a_64(theirs[1].data, theirs[1].size);
    if (kept.conflicts(
            second_hash, [&](const F& second) { return same_value(second, theirs[1]); },
            [&](const F& first) { return same_value(first, theirs[0]); })) {
      return true;
    }
  }
  return false;
}

// As ListField::conflicts_with: some element of each conflicts.
template <typename E>
bool field_conflicts(const uint8_t*& at, const ListField<E>& mine) {
  if constexpr (!E::kConflictsInLists) {
    skip(at, static_cast<const ListField<E>*>(nullptr));
    return false;
  } else {
    const uint32_t count = load_u32(at);
    at += kNumberSize;
    if constexpr (E::kMaxHashes == 2) {
      if (count > kWalkedPairs && uint64_t{count} * mine.elements.size() > kWalkedPairings) {
        return pairs_conflict(at, count, mine);
      }
    }
    for (uint32_t i = 0; i < count; ++i) {
      const auto theirs = view(at, static_cast<const E*>(nullptr));
      for (const E& element : mine.elements) {
        if (value_conflicts(element, theirs)) return true;
      }
    }
    return false;
  }
}

// Whether fields N.. tested by `fields` conflict, read from `at`, the
// encoding of field N. Fields that `fields` does not test are stepped over;
// none past the last one it tests is read.
template <uint32_t N>
bool conflicts_from(const uint8_t* at, const ConcreteEntity& entity, uint64_t fields) {
  if constexpr (N == RecordCodec::kFields) {
    return false;
  } else {
    if ((fields >> N) == 0) return false;
    if (((fields >> N) & 1) != 0) {
      if (field_conflicts(at, entity.field<N>())) return true;
    } else {
      skip(at, static_cast<const ConcreteEntity::FieldClass<N>*>(nullptr));
    }
    return conflicts_from<N + 1>(at, entity, fields);
  }
}

using ConflictsFrom = bool (*)(const uint8_t*, const ConcreteEntity&, uint64_t);

template <size_t... N>
constexpr std::array<ConflictsFrom, sizeof...(N)> conflicts_from_each(std::index_sequence<N...>) {
  return {&conflicts_from<N>...};
}

// The first field's encoding in `block`.
const uint8_t* fields_of(const RecordBlock& block) {
  return block.bytes() + kRecordHeaderSize + block.alias_count() * size_t{kNumberSize};
}

template <size_t... N>
void skip_fields(const uint8_t*& at, std::index_sequence<N...>) {
  (skip(at, static_cast<const ConcreteEntity::FieldClass<N>*>(nullptr)), ...);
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
  std::array<const uint8_t*, RecordCodec::kFields> starts{};  // of the fields read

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
  in.starts[N] = in.at;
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

// ---- canonical writing of bytes scan accepted ----
//
// A presence byte other than 0 reads as a value and is written 1; a tuple
// written with fewer positions than its arity holds no value in the others,
// which are written as such. Each function reads one encoding at `in` and
// writes it canonically at `out` (when not null), and gives the bytes
// written. REQUIRES: scan accepted the bytes.

uint64_t canonical(const uint8_t*& in, uint8_t* out, const PrimitiveField*) {
  const bool present = *in++ != 0;
  if (out != nullptr) *out = present ? 1 : 0;
  if (!present) return 1;
  if (out != nullptr) std::memcpy(out + 1, in, kNumberSize);
  in += kNumberSize;
  return 1 + kNumberSize;
}

uint64_t canonical(const uint8_t*& in, uint8_t* out, const StringField*) {
  const bool present = *in++ != 0;
  if (out != nullptr) *out = present ? 1 : 0;
  if (!present) return 1;
  const uint32_t length = load_u32(in);
  if (out != nullptr) std::memcpy(out + 1, in, kNumberSize + size_t{length});
  in += kNumberSize + size_t{length};
  return 1 + kNumberSize + uint64_t{length};
}

template <typename F, size_t N>
uint64_t canonical(const uint8_t*& in, uint8_t* out, const PriorityTupleField<F, N>*) {
  const uint32_t count = load_u32(in);
  in += kNumberSize;
  if (out != nullptr) store_u32(out, static_cast<uint32_t>(N));
  uint64_t size = kNumberSize;
  for (size_t p = 0; p < N; ++p) {
    uint8_t* at = out != nullptr ? out + size : nullptr;
    if (p < count) {
      size += canonical(in, at, static_cast<const F*>(nullptr));
    } else {
      if (at != nullptr) *at = 0;  // no value
      size += 1;
    }
  }
  return size;
}

template <typename E>
uint64_t canonical(const uint8_t*& in, uint8_t* out, const ListField<E>*) {
  const uint32_t count = load_u32(in);
  in += kNumberSize;
  if (out != nullptr) store_u32(out, count);
  uint64_t size = kNumberSize;
  for (uint32_t i = 0; i < count; ++i) {
    size += canonical(in, out != nullptr ? out + size : nullptr, static_cast<const E*>(nullptr));
  }
  return size;
}

template <size_t... N>
uint64_t canonical_fields(const uint8_t* in, uint8_t* out, std::index_sequence<N...>) {
  uint64_t size = 0;
  ((size += canonical(in, out != nullptr ? out + size : nullptr,
                      static_cast<const ConcreteEntity::FieldClass<N>*>(nullptr))),
   ...);
  return size;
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
  (void)((field == N && (equal = same(a.field<N>(), b.field<N>()), true)) || ...);
  return equal;
}

// ---- a field updated with itself ----

// Lists longer than this are left to the field classes: the check compares
// every pair of elements.
constexpr size_t kSelfUpdateChecked = 16;

// A number, a string or a tuple: each value, position by position,
// overwrites itself.
template <typename F>
bool updates_to_itself(const F&) {
  return true;
}

// Each element of the copy matches its own original only when no earlier
// element shares a hash with it without conflicting, and then takes away only
// elements that share a hash with it without conflicting; an element without
// a value matches the first such element, which stays as it is.
template <typename E>
bool updates_to_itself(const ListField<E>& list) {
  const std::vector<E>& elements = list.elements;
  if (elements.size() > kSelfUpdateChecked) return false;
  std::array<Fields::InlineHashes<E::kMaxHashes>, kSelfUpdateChecked> hashes;
  for (size_t i = 0; i < elements.size(); ++i) {
    hashes[i] = elements[i].inline_hashes();
    if (hashes[i].empty()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (hashes[i].intersects(hashes[j]) && !elements[j].E::conflicts_with(elements[i])) {
        return false;
      }
    }
  }
  return true;
}

template <size_t... N>
bool fields_update_to_themselves(const ConcreteEntity& entity, std::index_sequence<N...>) {
  return (updates_to_itself(entity.field<N>()) && ...);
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

  // Notes the offsets of the marked fields of a block whose bytes are filled.
  static void mark_fields(RecordBlock& block) {
    const uint8_t* at = fields_of(block);
    skip_fields(at, std::make_index_sequence<RecordBlock::kMarkedFrom>());
    mark_each(block, std::make_index_sequence<RecordBlock::kMarks>(), [&](auto number) {
      const auto offset = static_cast<uint64_t>(at - block.bytes());
      skip(at, static_cast<const ConcreteEntity::FieldClass<decltype(number)::value>*>(nullptr));
      return offset;
    });
  }

  // The same for a block whose fields begin `head_size` bytes in, at
  // `starts` from there.
  static void mark_fields(RecordBlock& block, uint32_t head_size,
                          const RecordCodec::FieldStarts& starts) {
    mark_each(block, std::make_index_sequence<RecordBlock::kMarks>(),
              [&](auto number) { return head_size + starts[decltype(number)::value]; });
  }

  // The same for a block encode filled from `entity`, from its fields' sizes.
  static void mark_fields(RecordBlock& block, const ConcreteEntity& entity) {
    uint64_t offset = kRecordHeaderSize + uint64_t{entity.aliases.size()} * kNumberSize +
                      fields_size(entity, std::make_index_sequence<RecordBlock::kMarkedFrom>());
    mark_each(block, std::make_index_sequence<RecordBlock::kMarks>(), [&](auto number) {
      const uint64_t at = offset;
      offset += encoded_size(entity.field<decltype(number)::value>());
      return at;
    });
  }

 private:
  static_assert(RecordBlock::kMarkedFrom + RecordBlock::kMarks <= RecordCodec::kFields);

  // Sets mark m to offset_of(field number kMarkedFrom + m, as an
  // integral_constant), for each m in turn.
  template <size_t... M, typename OffsetOf>
  static void mark_each(RecordBlock& block, std::index_sequence<M...>, OffsetOf offset_of) {
    auto mark = [&](size_t m, uint64_t offset) {
      block.marks_[m] =
          offset < RecordBlock::kUnmarked ? static_cast<uint16_t>(offset) : RecordBlock::kUnmarked;
    };
    (mark(M, offset_of(std::integral_constant<uint32_t, RecordBlock::kMarkedFrom + M>())), ...);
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
  RecordBlockAccess::mark_fields(*block, entity);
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

void encode_fields(const ConcreteEntity& entity, std::vector<uint8_t>& out) {
  out.resize(fields_size(entity, FieldNumbers()));
  write_fields(out.data(), entity, FieldNumbers());
}

bool holds_fields(const RecordBlock& block, const std::vector<uint8_t>& fields) {
  const uint8_t* at = fields_of(block);
  return static_cast<size_t>(block.bytes() + block.size() - at) == fields.size() &&
         std::memcmp(at, fields.data(), fields.size()) == 0;
}

bool updates_to_itself(const ConcreteEntity& entity) {
  return fields_update_to_themselves(entity, FieldNumbers());
}

RecordBlockPtr copy(const uint8_t* bytes, uint32_t size) {
  RecordBlockPtr block = RecordBlockAccess::make(size);
  if (size != 0) std::memcpy(const_cast<uint8_t*>(block->bytes()), bytes, size);
  RecordBlockAccess::mark_fields(*block);
  return block;
}

RecordBlockPtr copy(const uint8_t* bytes, uint32_t size, uint32_t head_size,
                    const FieldStarts& starts) {
  RecordBlockPtr block = RecordBlockAccess::make(size);
  if (size != 0) std::memcpy(const_cast<uint8_t*>(block->bytes()), bytes, size);
  RecordBlockAccess::mark_fields(*block, head_size, starts);
  return block;
}

RecordBlockPtr canonical_copy(const uint8_t* bytes, uint32_t head_size) {
  const uint8_t* fields = bytes + head_size;
  const uint64_t size = head_size + canonical_fields(fields, nullptr, FieldNumbers());
  RecordBlockPtr block = RecordBlockAccess::make(size);
  auto* out = const_cast<uint8_t*>(block->bytes());
  std::memcpy(out, bytes, head_size);
  canonical_fields(fields, out + head_size, FieldNumbers());
  RecordBlockAccess::mark_fields(*block);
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

void decode_fields_through(const RecordBlock& block, ConcreteEntity& out, uint32_t last_field) {
  read_fields_through(fields_of(block), out, last_field, FieldNumbers());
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
  return ConflictCheck(entity, fields)(block);
}

ConflictCheck::ConflictCheck(const ConcreteEntity& entity, uint64_t fields)
    : entity_(&entity), fields_(fields & may_conflict_mask(entity, FieldNumbers())) {
  first_ = fields_ == 0 ? kFields : static_cast<uint32_t>(std::countr_zero(fields_));
}

// Starts at the first field that may conflict, reached by its mark when it
// has one.
bool ConflictCheck::operator()(const RecordBlock& block) const {
  static constexpr std::array<ConflictsFrom, kFields> kFrom = conflicts_from_each(FieldNumbers());
  if (first_ == kFields) return false;
  if (first_ >= RecordBlock::kMarkedFrom &&
      first_ < RecordBlock::kMarkedFrom + RecordBlock::kMarks) {
    const uint32_t mark = block.mark(first_ - RecordBlock::kMarkedFrom);
    if (mark != RecordBlock::kUnmarked)
      return kFrom[first_](block.bytes() + mark, *entity_, fields_);
  }
  return conflicts_from<0>(fields_of(block), *entity_, fields_);
}

// Reached by its mark when it has one.
TripleValues triple_values(const RecordBlock& block) {
  static_assert(kTripleField >= RecordBlock::kMarkedFrom &&
                kTripleField < RecordBlock::kMarkedFrom + RecordBlock::kMarks);
  const uint32_t mark = block.mark(kTripleField - RecordBlock::kMarkedFrom);
  const uint8_t* at = block.bytes() + mark;
  if (mark == RecordBlock::kUnmarked) {
    at = fields_of(block);
    skip_fields(at, std::make_index_sequence<kTripleField>());
  }
  const auto positions = view(at, static_cast<const Fields::TripleField*>(nullptr));
  TripleValues values;
  for (uint32_t p = 0; p < kTriplePositions; ++p) {
    if (!positions[p].present) continue;
    values.held |= uint32_t{1} << p;
    values.value[p] =
        std::string_view(reinterpret_cast<const char*>(positions[p].data), positions[p].size);
  }
  return values;
}

PairReader::PairReader(const RecordBlock& block) {
  static_assert(kPairField >= RecordBlock::kMarkedFrom &&
                kPairField < RecordBlock::kMarkedFrom + RecordBlock::kMarks);
  const uint32_t mark = block.mark(kPairField - RecordBlock::kMarkedFrom);
  at_ = block.bytes() + mark;
  if (mark == RecordBlock::kUnmarked) {
    at_ = fields_of(block);
    skip_fields(at_, std::make_index_sequence<kPairField>());
  }
  left_ = load_u32(at_);
  at_ += kNumberSize;
}

bool PairReader::next(PairValues& pair) {
  if (left_ == 0) return false;
  --left_;
  const auto positions = view(at_, static_cast<const Fields::PairField*>(nullptr));
  pair.held = 0;
  for (uint32_t p = 0; p < positions.size(); ++p) {
    pair.value[p] = {};
    if (!positions[p].present) continue;
    pair.held |= uint32_t{1} << p;
    pair.value[p] =
        std::string_view(reinterpret_cast<const char*>(positions[p].data), positions[p].size);
  }
  return true;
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

size_t scan_fields(const uint8_t* bytes, size_t size, bool& canonical, FieldHashes* hashes,
                   FieldStarts* starts) {
  Scanner in{bytes, bytes + size, true, {}};
  const uint32_t read = scan_all(in, hashes, FieldNumbers());
  if (read != kFields) {
    canonical = false;
    return 0;
  }
  canonical = in.canonical;
  if (starts != nullptr) {
    for (uint32_t f = 0; f < kFields; ++f)
      (*starts)[f] = static_cast<uint64_t>(in.starts[f] - bytes);
  }
  return static_cast<size_t>(in.at - bytes);
}

}  // namespace RecordCodec

}  // namespace ZOR::Quill
