// PriorityTupleField<F, N>: N strings in positions of their own; position 0
// has the highest priority. Two tuples that agree in some position describe
// the same thing unless a position of higher priority holds different values
// on both sides.
//
// Encoding (little-endian, no padding):
//   element count C, 4 bytes (the writer always writes N)
//   C element encodings of F, in position order
// Thread-safety: none; a field is used by one thread at a time.
#ifndef QUILL_FIELDS_PRIORITY_TUPLE_FIELD_H_
#define QUILL_FIELDS_PRIORITY_TUPLE_FIELD_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "quill/fields/base_field.h"
#include "quill/fields/inline_hashes.h"
#include "quill/fields/string_field.h"

namespace ZOR::Quill::Fields {

template <typename F, size_t N>
class PriorityTupleField : public IField {
  static_assert(N > 0 && N <= 0xFFFFFFFFu, "a tuple has 1 to 2^32 - 1 positions");

 public:
  using Elements = std::array<F, N>;

  // What ListField needs of an element class.
  static constexpr size_t kMaxHashes = N;
  static constexpr uint32_t kMinEncodedSize = 4 + N * F::kMinEncodedSize;
  static constexpr bool kConflictsInLists = true;

  // Index = position; 0 = highest priority.
  Elements elements;

  void assign(const IField& other) override {
    const auto& source = static_cast<const PriorityTupleField&>(other);
    for (size_t p = 0; p < N; ++p) elements[p].F::assign(source.elements[p]);
  }

  // Positions of `other` with a value overwrite; the others stay.
  void update(const IField& other) override {
    const auto& source = static_cast<const PriorityTupleField&>(other);
    for (size_t p = 0; p < N; ++p) elements[p].F::update(source.elements[p]);
  }

  // Only positions without a value are filled.
  void fill(const IField& other) override {
    const auto& source = static_cast<const PriorityTupleField&>(other);
    for (size_t p = 0; p < N; ++p) elements[p].F::fill(source.elements[p]);
  }

  // The priority rule: find the first position where both sides hold equal
  // values; the tuples conflict when some earlier position holds different
  // values on both sides. Without such a position they never conflict.
  bool conflicts_with(const IField& other) const override {
    const auto& peer = static_cast<const PriorityTupleField&>(other);
    bool earlier_difference = false;
    for (size_t p = 0; p < N; ++p) {
      const F& mine = elements[p];
      const F& theirs = peer.elements[p];
      if (!mine.present || !theirs.present) continue;
      if (mine.value == theirs.value) return earlier_difference;
      earlier_difference = true;
    }
    return false;
  }

  bool is_set() const override {
    for (const F& element : elements) {
      if (element.present) return true;
    }
    return false;
  }

  // For each position p with a value, in order: the element's hash plus p.
  HashList get_hashes() const override {
    HashList hashes;
    hashes.reserve(hash_count());
    append_hashes(hashes);
    return hashes;
  }

  // "{" + the N element texts joined by ", " + "}"; every position is written.
  std::string to_string() const override {
    std::string text = "{";
    for (size_t p = 0; p < N; ++p) {
      if (p > 0) text.append(", ");
      text.append(elements[p].F::to_string());
    }
    text.push_back('}');
    return text;
  }

  bool serialize(Tarn::Collections::Buffer& out) const override {
    if (out.PushUInt32(static_cast<uint32_t>(N)) == Tarn::Collections::Buffer::kFailed) {
      QUILL_LOG(kLogRefused, "tuple count could not be written");
      return false;
    }
    for (const F& element : elements) {
      if (!element.F::serialize(out)) {
        QUILL_LOG(kLogRefused, "tuple element could not be written");
        return false;
      }
    }
    return true;
  }

  // Reads C elements into positions 0 to C - 1; later positions keep what
  // they held. A count above N is corrupt input and fails the read with no
  // position changed. On an element's failure, positions read before it keep
  // their new values; the caller discards the whole entity.
  bool deserialize(Tarn::Collections::StreamBuffer& in) override {
    uint32_t count = 0;
    if (!in.ReadUInt32(count)) {
      QUILL_LOG(kLogRefused, "tuple count missing from input");
      return false;
    }
    if (count > N) {
      QUILL_LOG(kLogRefused, "tuple count above its positions", 0, {count, N});
      return false;
    }
    for (uint32_t p = 0; p < count; ++p) {
      F element;
      if (!element.F::deserialize(in)) {
        QUILL_LOG(kLogRefused, "tuple element missing from input", 0, {p});
        return false;
      }
      elements[p] = std::move(element);
    }
    return true;
  }

  // Every position takes the argument's string and presence as they are; an
  // empty string is not ignored here.
  virtual void set_value(Elements&& new_elements) {
    for (size_t p = 0; p < N; ++p) elements[p] = std::move(new_elements[p]);
  }

  virtual void set_value(const Elements& new_elements) {
    for (size_t p = 0; p < N; ++p) elements[p] = new_elements[p];
  }

  virtual Elements get_value() const { return elements; }

  InlineHashes<kMaxHashes> inline_hashes() const {
    InlineHashes<kMaxHashes> hashes;
    for (size_t p = 0; p < N; ++p) {
      if (elements[p].present) hashes.push(elements[p].value_hash() + p);
    }
    return hashes;
  }

  // The hashes `mine` will have once it takes over `theirs` by update
  // (`theirs_win`) or by fill, position by position, worked out from the
  // hashes of both as they are before.
  static InlineHashes<kMaxHashes> merged_hashes(const PriorityTupleField& mine,
                                                const InlineHashes<kMaxHashes>& mine_hashes,
                                                const PriorityTupleField& theirs,
                                                const InlineHashes<kMaxHashes>& their_hashes,
                                                bool theirs_win) {
    InlineHashes<kMaxHashes> merged;
    uint32_t next_mine = 0;  // index into mine_hashes of position p's hash
    uint32_t next_theirs = 0;
    for (size_t p = 0; p < N; ++p) {
      const bool mine_present = mine.elements[p].present != 0;
      const bool theirs_present = theirs.elements[p].present != 0;
      if (theirs_present && (theirs_win || !mine_present)) {
        merged.push(their_hashes.items[next_theirs]);
      } else if (mine_present) {
        merged.push(mine_hashes.items[next_mine]);
      }
      next_mine += mine_present ? 1 : 0;
      next_theirs += theirs_present ? 1 : 0;
    }
    return merged;
  }

  // Bit p set for each position p that holds a value.
  uint32_t presence_mask() const {
    static_assert(N <= 32, "one bit per position");
    uint32_t mask = 0;
    for (size_t p = 0; p < N; ++p) mask |= elements[p].present ? uint32_t{1} << p : 0;
    return mask;
  }

  size_t hash_count() const {
    size_t count = 0;
    for (const F& element : elements) count += element.present ? 1 : 0;
    return count;
  }

  void append_hashes(HashList& hashes) const {
    for (size_t p = 0; p < N; ++p) {
      if (elements[p].present) hashes.push_back(elements[p].value_hash() + p);
    }
  }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_PRIORITY_TUPLE_FIELD_H_
