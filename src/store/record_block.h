// RecordBlock: one record of a store of the module's entity class, kept as
// one heap block that holds the record exactly as the store snapshot encodes
// it (doc/snapshot-format.md):
//
//   id alias-count alias* field{6}
//
// with the fields in their own encodings (doc/field-encodings.md). A record
// then costs one allocation instead of one per field value, a lookup starts
// from one cache line, and a save copies the bytes as they are.
//
// RecordCodec turns entities into blocks and back, and reads the hashes of a
// block's fields without making an entity. Its readers trust a block: only
// encode and copy make blocks, from an entity or from bytes that scan
// accepted. scan is the one reader of untrusted bytes.
//
// Thread-safety: a block is immutable once made; the functions keep no state.
#ifndef QUILL_STORE_RECORD_BLOCK_H_
#define QUILL_STORE_RECORD_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "quill/iquill.h"

namespace ZOR::Quill {

// Invariant: bytes() holds size() bytes, a whole record as above, whose
// encoding is canonical: what encode writes for the entity it decodes to.
class RecordBlock {
 public:
  uint32_t size() const { return size_; }
  const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  // Starts loading the first four cache lines of the block at once, rather
  // than each as a decode reaches it (a prefetch past the end is harmless).
  void prefetch() const {
    constexpr size_t kLine = 64;
    const auto* at = reinterpret_cast<const char*>(this);
    for (size_t line = 0; line < 4; ++line) __builtin_prefetch(at + line * kLine);
  }

  uint32_t id() const;
  uint32_t alias_count() const;
  // REQUIRES: k < alias_count().
  uint32_t alias(uint32_t k) const;

  // The fields from kMarkedFrom on whose offsets in bytes() the block keeps,
  // so that a reader of those fields need not step over the lists before
  // them.
  static constexpr uint32_t kMarkedFrom = 4;
  static constexpr uint32_t kMarks = 2;
  static constexpr uint16_t kUnmarked = 0xFFFF;
  // The offset of field kMarkedFrom + m in bytes(), or kUnmarked when it
  // does not fit 16 bits. REQUIRES: m < kMarks.
  uint32_t mark(uint32_t m) const { return marks_[m]; }

 private:
  friend struct RecordBlockAccess;
  explicit RecordBlock(uint32_t size) : size_(size) {}
  alignas(8) uint32_t size_;  // the bytes after the block stay 8-byte aligned
  // Invariant: each mark is kUnmarked or the offset of its field. Set by
  // whoever fills the bytes, in the padding the alignment leaves anyway.
  std::array<uint16_t, kMarks> marks_{kUnmarked, kUnmarked};
};

struct RecordBlockDelete {
  void operator()(RecordBlock* block) const noexcept;
};
using RecordBlockPtr = std::unique_ptr<RecordBlock, RecordBlockDelete>;

namespace RecordCodec {

using IEntity = ::ZOR::Comm::Interfaces::IQuill::IEntity;
using HashList = ::ZOR::Comm::Interfaces::IQuill::HashList;
using Entities::ConcreteEntity;

constexpr uint32_t kFields = ConcreteEntity::kFieldCount;
// The field of the module's class that holds its triple.
constexpr uint32_t kTripleField = 4;
static_assert(std::is_same_v<ConcreteEntity::FieldClass<kTripleField>, Fields::TripleField>);
constexpr uint32_t kTriplePositions = 3;

// The positions of a record's triple, read in place: bit p of `held` set
// when position p holds a value, whose bytes value[p] then views (they live
// as long as the block).
struct TripleValues {
  uint32_t held = 0;
  std::array<std::string_view, kTriplePositions> value;
};
TripleValues triple_values(const RecordBlock& block);

// The field of the module's class that holds its list of pairs.
constexpr uint32_t kPairField = 5;
static_assert(std::is_same_v<ConcreteEntity::FieldClass<kPairField>, Fields::PairListField>);
// One pair of a record's list of pairs, read in place, as TripleValues.
struct PairValues {
  uint32_t held = 0;
  std::array<std::string_view, 2> value;
};
// Reads the pairs of a record's list of pairs in list order, in place.
class PairReader {
 public:
  explicit PairReader(const RecordBlock& block);
  // The next pair into `pair`; false past the last one.
  bool next(PairValues& pair);

 private:
  const uint8_t* at_;
  uint32_t left_;
};
// The hashes of each field of one record, by field number.
using FieldHashes = std::array<HashList, kFields>;
// Where each field of a record begins, in bytes from the first field.
using FieldStarts = std::array<uint64_t, kFields>;

// The block of record `id` holding `entity`'s aliases and values. Throws
// std::bad_alloc.
RecordBlockPtr encode(uint32_t id, const ConcreteEntity& entity);

// Whether `block` holds exactly what encode(id, entity) would. Writes into
// `scratch` (reusing its storage) only when the sizes agree; throws
// std::bad_alloc.
bool encodes_as(const RecordBlock& block, uint32_t id, const ConcreteEntity& entity,
                std::vector<uint8_t>& scratch);

// Replaces `out` by the encodings of the entity's six fields, as a record
// holds them after its aliases. Reuses out's storage; throws std::bad_alloc.
void encode_fields(const ConcreteEntity& entity, std::vector<uint8_t>& out);
// Whether the record's six fields are exactly `fields`, as encode_fields
// gives them.
bool holds_fields(const RecordBlock& block, const std::vector<uint8_t>& fields);

// Whether every field of `entity`, updated with a copy of itself, stays as
// it is. Numbers, strings and tuples always do; a list does when every
// element has a value and any two elements that share a hash conflict, so
// that each element of the copy folds into its own original alone and takes
// no other element away. False for lists too long to tell cheaply.
bool updates_to_itself(const ConcreteEntity& entity);

// A block holding the `size` bytes at `bytes`. REQUIRES: scan accepted them
// as one record of exactly `size` bytes and found them canonical. Throws
// std::bad_alloc.
RecordBlockPtr copy(const uint8_t* bytes, uint32_t size);
// The same, the record's fields beginning `head_size` bytes in, where
// scan_fields found them (`starts`), so that they are not walked again.
RecordBlockPtr copy(const uint8_t* bytes, uint32_t size, uint32_t head_size,
                    const FieldStarts& starts);

// A block holding the record at `bytes` as encode would write it: its
// `head_size` bytes of ID, alias count and aliases as they are, then the
// fields that scan_fields accepted right after them, canonical or not. A
// record's elements then cost the block what they cost a record encode
// made, never more than twice their bytes, whatever their number. REQUIRES:
// scan_fields accepted the bytes after the head. Throws std::bad_alloc.
RecordBlockPtr canonical_copy(const uint8_t* bytes, uint32_t head_size);

// Replaces the aliases and every field value of `out` by the record's,
// reusing the storage `out` already has. Throws std::bad_alloc, leaving
// `out` part filled.
void decode(const RecordBlock& block, ConcreteEntity& out);
// The same for fields 0 to `last_field` only, leaving the aliases and the
// other fields of `out` as they were: enough for a conflict test up to
// that field.
void decode_fields_through(const RecordBlock& block, ConcreteEntity& out, uint32_t last_field);

// Whether some field f of `fields` (bit f for field f) of `entity`
// conflicts with the record's, as entity.fields[f]->conflicts_with(the
// record's field f) would find: read in place, without decoding the record.
bool conflicts(const ConcreteEntity& entity, const RecordBlock& block, uint64_t fields);

// Whether field `field` of `a` and of `b` hold the same values, element for
// element and in the same order, so that they give the same hashes.
// REQUIRES: field < kFields.
bool same_values(const ConcreteEntity& a, const ConcreteEntity& b, uint32_t field);

// The same check of many records against one entity, with what depends only
// on the entity and `fields` worked out once. REQUIRES: the entity outlives
// the check, and its values do not change while the check is used (make a
// new check after changing them).
class ConflictCheck {
 public:
  ConflictCheck(const ConcreteEntity& entity, uint64_t fields);
  // As conflicts(entity, block, fields).
  bool operator()(const RecordBlock& block) const;

 private:
  const ConcreteEntity* entity_;
  uint64_t fields_;  // those of `fields` that may conflict at all
  uint32_t first_;   // the lowest of them (kFields for none)
};

// Whether `entity` is exactly of the module's class, field classes included:
// then its values may be read as the module's own.
bool is_module_entity(const IEntity& entity);

// Replaces each out[f] by the hashes of field f of the record, in the order
// get_hashes() of the decoded field gives them. Reuses out's storage; throws
// std::bad_alloc.
void field_hashes(const RecordBlock& block, FieldHashes& out);

// Appends the hashes get_hashes() gives for field `field` of `entity`, in
// the same order. A field of exactly the module's class for that number is
// read without a virtual call or an allocation of its own; any other goes
// through get_hashes(). REQUIRES: field < entity.fields.size().
void append_hashes(const IEntity& entity, uint32_t field, HashList& out);

// The untrusted reader, for the snapshot loader. Reads the six field
// encodings at bytes[0, size) exactly as the field classes' deserialize
// reads them, and gives the number of bytes they take, or 0 when they do not
// read (a short read, a tuple count above its arity). `canonical` is set to
// whether encoding the fields read would give the same bytes back (false for
// a presence byte other than 0 or 1, or a tuple count below its arity).
// `hashes`, when given, receives each field's hashes as field_hashes would.
// Never reads past bytes + size; sizes nothing by a count before checking it
// against the bytes that remain. Logs nothing: a caller that refuses the
// record reads it with the field classes, whose refusals say where it broke.
// `starts`, when given, receives where each field begins, from `bytes`.
size_t scan_fields(const uint8_t* bytes, size_t size, bool& canonical, FieldHashes* hashes,
                   FieldStarts* starts = nullptr);

}  // namespace RecordCodec

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_RECORD_BLOCK_H_
