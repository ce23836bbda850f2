// ListField<E>: any number of element fields of class E, in the order they
// were first added. The list behaves as a self-merging set of values: two
// elements that share a hash and do not conflict are the same value, so
// update and fill fold matching elements together and append only what is
// new. No operation reorders the elements.
//
// Encoding (little-endian, no padding):
//   element count C, 4 bytes (the low 32 bits of the element count)
//   C element encodings of E, in list order
//
// E is PrimitiveField, StringField or a PriorityTupleField; besides IField it
// provides kMaxHashes, kMinEncodedSize, kConflictsInLists, inline_hashes(),
// merged_hashes(), hash_count() and append_hashes().
// Thread-safety: none; a field is used by one thread at a time.
#ifndef QUILL_FIELDS_LIST_FIELD_H_
#define QUILL_FIELDS_LIST_FIELD_H_

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quill/fields/base_field.h"
#include "quill/fields/fold_index.h"
#include "quill/fields/inline_hashes.h"

namespace ZOR::Quill::Fields {

namespace internal {

// The hashes of a list's elements, index for index, for the length of one
// fold. Up to kInline entries live in the object itself; a larger fold takes
// one heap block for the call.
// Invariant: size() <= the capacity given at construction.
template <typename Hashes>
class HashCache {
 public:
  static constexpr size_t kInline = 16;

  explicit HashCache(size_t capacity) {
    if (capacity > kInline) {
      heap_ = std::make_unique<Hashes[]>(capacity);
      data_ = heap_.get();
    }
  }
  HashCache(const HashCache&) = delete;
  HashCache& operator=(const HashCache&) = delete;

  Hashes& operator[](size_t i) { return data_[i]; }
  const Hashes& operator[](size_t i) const { return data_[i]; }
  void push_back(const Hashes& hashes) { data_[size_++] = hashes; }
  void truncate(size_t size) { size_ = size; }
  size_t size() const { return size_; }

 private:
  std::array<Hashes, kInline> inline_{};
  std::unique_ptr<Hashes[]> heap_;
  Hashes* data_ = inline_.data();
  size_t size_ = 0;
};

}  // namespace internal

template <typename E>
class ListField : public IField {
 public:
  using Hashes = InlineHashes<E::kMaxHashes>;

  // Insertion order; each element holds its own value and presence.
  std::vector<E> elements;

  void assign(const IField& other) override {
    const auto& source = static_cast<const ListField&>(other);
    if (this != &source) elements = source.elements;
  }

  void update(const IField& other) override { fold(static_cast<const ListField&>(other), true); }

  void fill(const IField& other) override { fold(static_cast<const ListField&>(other), false); }

  // Lists of numbers and of strings never conflict. Lists of tuples conflict
  // when some element of one conflicts with some element of the other.
  bool conflicts_with(const IField& other) const override {
    if constexpr (!E::kConflictsInLists) {
      static_cast<void>(other);
      return false;
    } else {
      const auto& peer = static_cast<const ListField&>(other);
      if constexpr (E::kMaxHashes == 2) {
        if (uint64_t{elements.size()} * peer.elements.size() > kWalkedPairings) {
          const internal::PairConflicts<E> mine(elements);
          for (const E& theirs : peer.elements) {
            if (mine.conflicts(theirs)) return true;
          }
          return false;
        }
      }
      for (const E& mine : elements) {
        for (const E& theirs : peer.elements) {
          if (mine.E::conflicts_with(theirs)) return true;
        }
      }
      return false;
    }
  }

  // True with at least one element, whether or not the elements have values.
  bool is_set() const override { return !elements.empty(); }

  // Every element's hashes, concatenated in list order; repeats stay.
  HashList get_hashes() const override {
    size_t count = 0;
    for (const E& element : elements) count += element.hash_count();
    HashList hashes;
    hashes.reserve(count);
    for (const E& element : elements) element.append_hashes(hashes);
    return hashes;
  }

  // "[" + the element texts joined by ", " + "]".
  std::string to_string() const override {
    std::string text = "[";
    for (size_t i = 0; i < elements.size(); ++i) {
      if (i > 0) text.append(", ");
      text.append(elements[i].E::to_string());
    }
    text.push_back(']');
    return text;
  }

  bool serialize(Tarn::Collections::Buffer& out) const override {
    const auto count = static_cast<uint32_t>(elements.size());
    if (out.PushUInt32(count) == Tarn::Collections::Buffer::kFailed) {
      QUILL_LOG(kLogRefused, "list count could not be written");
      return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
      if (!elements[i].E::serialize(out)) {
        QUILL_LOG(kLogRefused, "list element could not be written", 0, {i});
        return false;
      }
    }
    return true;
  }

  // Appends C elements as they are read (no add rules: elements without a
  // value and repeats stay). On failure the elements read completely stay and
  // the one being read is dropped; the caller discards the whole entity.
  bool deserialize(Tarn::Collections::StreamBuffer& in) override {
    uint32_t count = 0;
    if (!in.ReadUInt32(count)) {
      QUILL_LOG(kLogRefused, "list count missing from input");
      return false;
    }
    // Room up front only for elements the remaining bytes can hold, and for
    // no more than kReserveLimit of them: an element object is larger than
    // its encoding, so a bogus count must not size the allocation. Beyond
    // that the list grows with the elements actually read.
    const uint64_t fit = in.Remaining() / E::kMinEncodedSize;
    const uint64_t room = std::min<uint64_t>({count, fit, kReserveLimit});
    elements.reserve(elements.size() + static_cast<size_t>(room));
    for (uint32_t i = 0; i < count; ++i) {
      E element;
      if (!element.E::deserialize(in)) {
        QUILL_LOG(kLogRefused, "list element missing from input", 0, {i, count});
        return false;
      }
      elements.push_back(std::move(element));
    }
    return true;
  }

  // Appends `element` unless it has no value or an element with the same
  // hash list (same hashes in the same order) is already there.
  virtual void add(E&& element) {
    if (should_add(element)) elements.push_back(std::move(element));
  }

  virtual void add(const E& element) {
    if (should_add(element)) elements.push_back(element);
  }

  // Replaces the elements with those of `values` passed through add, so that
  // elements without a value and repeats are left out.
  virtual void set_values(std::vector<E>&& values) {
    std::vector<E> incoming = std::move(values);
    if (incoming.size() > kWalkedAdds) {
      elements = kept_by_add(incoming, [](E& element) -> E&& { return std::move(element); });
      return;
    }
    elements.clear();
    for (E& element : incoming) add(std::move(element));
  }

  virtual void set_values(const std::vector<E>& values) {
    if (&values == &elements) {
      set_values(std::vector<E>(values));
      return;
    }
    if (values.size() > kWalkedAdds) {
      elements = kept_by_add(values, [](const E& element) -> const E& { return element; });
      return;
    }
    elements.clear();
    for (const E& element : values) add(element);
  }

  virtual std::vector<E> get_values() const { return elements; }

 private:
  static constexpr size_t kNoMatch = static_cast<size_t>(-1);
  static constexpr uint64_t kReserveLimit = 256;
  // Past these sizes the folds, add runs and conflict tests look elements
  // up by their hashes instead of walking the list: more than kWalkedAdds
  // elements coming in, and more than kWalkedPairings pairs of elements
  // that a walk would compare.
  static constexpr uint64_t kWalkedAdds = 16;
  static constexpr uint64_t kWalkedPairings = 1024;
  // Incoming elements whose buckets load while one is folded.
  static constexpr size_t kFoldAhead = 4;
  using HeldHashes = internal::HashCache<Hashes>;
  // Elements that hold at most one number or string, and conflict exactly
  // when both hold one and the values differ.
  static constexpr bool kSingleValued = E::kMaxHashes == 1 && !E::kConflictsInLists;

  // The elements of `values` a run of add calls keeps, in order, each
  // passed through `take` (a copy or a move); `values` is left as it is
  // until the kept ones are known and room for them is made.
  template <typename Values, typename Take>
  static std::vector<E> kept_by_add(Values& values, const Take& take) {
    std::vector<uint8_t> kept;
    const size_t count = internal::mark_kept_by_add(values, kept);
    std::vector<E> result;
    result.reserve(count);
    for (size_t i = 0; i < values.size(); ++i) {
      if (kept[i] != 0) result.push_back(take(values[i]));
    }
    return result;
  }

  bool should_add(const E& element) const {
    const Hashes hashes = element.inline_hashes();
    if (hashes.empty()) return false;
    for (const E& existing : elements) {
      if (existing.inline_hashes() == hashes) return false;
    }
    return true;
  }

  // Folds every element of `other` into this list, in order; `use_update`
  // picks the element operation applied to a match (update, else fill). An
  // element without a value matches the first element of this list that has
  // none, which it leaves as it is; only when there is none is it appended.
  // So folding a list into an equal one changes nothing, however many such
  // elements they hold.
  void fold(const ListField& other, bool use_update) {
    if (&other == this) {
      const ListField snapshot = other;
      fold(snapshot, use_update);
      return;
    }
    if (folds_by_hash(other) && fold_by_hash(other, use_update)) return;
    fold_by_walk(other, use_update);
  }

  // Whether walking the list for each incoming element would cost more
  // than looking its hashes up.
  bool folds_by_hash(const ListField& other) const {
    if constexpr (E::kMaxHashes > 3) {
      static_cast<void>(other);
      return false;
    } else {
      const uint64_t incoming = other.elements.size();
      return incoming > kWalkedAdds && (elements.size() + incoming) * incoming > kWalkedPairings;
    }
  }

  // The fold with every element of both lists hashed once per call and
  // walked by the list's hashes; each element's match and the elements it
  // takes away are those the walk finds. Taken elements stay in place,
  // marked, until the end (or until an allocation fails, so that the list
  // is whole when std::bad_alloc leaves). False, with nothing changed, when
  // two different values of the lists share a hash: the walk then folds.
  bool fold_by_hash(const ListField& other, bool use_update) {
    internal::FoldIndex<E> index(elements, other.elements);
    if (!index.fast()) return false;
    size_t taken = 0;
    try {
      for (size_t k = 0; k < other.elements.size(); ++k) {
        index.prefetch(k + kFoldAhead);
        const E& incoming = other.elements[k];
        const Hashes& wanted = index.wanted(k);
        const uint32_t match = wanted.empty() ? index.first_absent() : index.match(incoming, k);
        if (match == internal::kNoIndex) {
          elements.push_back(incoming);
          index.appended(static_cast<uint32_t>(elements.size() - 1), elements.back(), k);
          continue;
        }
        if (wanted.empty()) continue;  // nothing to take over, nothing shared
        E& target = elements[match];
        const Hashes merged =
            E::merged_hashes(target, index.held(match), incoming, wanted, use_update);
        if (use_update) {
          target.E::update(incoming);
        } else {
          target.E::fill(incoming);
        }
        assert(merged == target.inline_hashes());
        index.changed(match, target, merged, k);
        taken += index.take_sharers(match, target);
      }
    } catch (...) {
      drop_taken(index);
      throw;
    }
    if (taken != 0) drop_taken(index);
    return true;
  }

  // Removes, keeping order, the elements the index marks as taken.
  void drop_taken(const internal::FoldIndex<E>& index) {
    size_t write = 0;
    for (size_t read = 0; read < elements.size(); ++read) {
      if (index.dead(read)) continue;
      if (write != read) elements[write] = std::move(elements[read]);
      ++write;
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(write), elements.end());
  }

  // The fold as written, for short lists: each element of both lists is
  // hashed once per call, and a matched element's new hashes are worked out
  // from the hashes already known. Elements of one number or string are
  // compared by value instead, which finds the same matches unhashed.
  void fold_by_walk(const ListField& other, bool use_update) {
    if constexpr (kSingleValued) {
      fold_by_value(other, use_update);
      return;
    }
    // Only appends grow the list, so this is the most room the cache needs.
    HeldHashes held(elements.size() + other.elements.size());
    for (const E& element : elements) held.push_back(element.inline_hashes());
    for (const E& incoming : other.elements) {
      const Hashes wanted = incoming.inline_hashes();
      if (wanted.empty() && holds_absent(held)) continue;
      const size_t match = find_match(incoming, wanted, held);
      if (match == kNoMatch) {
        elements.push_back(incoming);
        held.push_back(wanted);
        continue;
      }
      E& target = elements[match];
      const Hashes merged = E::merged_hashes(target, held[match], incoming, wanted, use_update);
      if (use_update) {
        target.E::update(incoming);
      } else {
        target.E::fill(incoming);
      }
      held[match] = merged;
      assert(held[match] == target.inline_hashes());
      remove_absorbed(match, held);
    }
  }

  // An element that holds a value matches the first element that holds the
  // same value (sharing its one hash, and not conflicting with it); the
  // match keeps its value under update and fill alike, and takes away the
  // later elements that hold it too. One without a value matches an element
  // without one, as in fold_by_walk.
  void fold_by_value(const ListField& other, bool use_update) {
    static_cast<void>(use_update);
    for (const E& incoming : other.elements) {
      auto same = [&](const E& element) {
        return incoming.present ? element.present && element.value == incoming.value
                                : !element.present;
      };
      const auto match = std::find_if(elements.begin(), elements.end(), same);
      if (match == elements.end()) {
        elements.push_back(incoming);
      } else if (incoming.present) {
        elements.erase(std::remove_if(match + 1, elements.end(), same), elements.end());
      }
    }
  }

  static bool holds_absent(const HeldHashes& held) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (held[i].empty()) return true;
    }
    return false;
  }

  // The match of `incoming`: over its hashes `wanted` in order, the first
  // element that holds the hash and does not conflict with it. Equivalently,
  // the element whose earliest hash of `wanted` comes first, ties going to
  // the earlier element.
  size_t find_match(const E& incoming, const Hashes& wanted, const HeldHashes& held) const {
    size_t match = kNoMatch;
    uint32_t match_rank = wanted.count;  // index into wanted of the match's hash
    for (size_t i = 0; i < elements.size() && match_rank > 0; ++i) {
      uint32_t rank = 0;
      while (rank < match_rank && !held[i].contains(wanted.items[rank])) ++rank;
      if (rank == match_rank) continue;
      if (elements[i].E::conflicts_with(incoming)) continue;
      match = i;
      match_rank = rank;
    }
    return match;
  }

  // Removes, keeping order, every element other than elements[kept] that
  // shares a hash with it and does not conflict with it. Removed values are
  // dropped, not folded in. `held` is compacted alongside.
  void remove_absorbed(size_t kept, HeldHashes& held) {
    const Hashes kept_hashes = held[kept];
    size_t kept_at = kept;  // where elements[kept] currently is
    size_t write = 0;
    for (size_t read = 0; read < elements.size(); ++read) {
      if (read != kept) {
        if (kept_hashes.intersects(held[read]) &&
            !elements[read].E::conflicts_with(elements[kept_at])) {
          continue;
        }
      } else {
        kept_at = write;
      }
      if (write != read) {
        elements[write] = std::move(elements[read]);
        held[write] = held[read];
      }
      ++write;
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(write), elements.end());
    held.truncate(write);
  }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_LIST_FIELD_H_
