// The tables behind the folds, add runs and conflict tests of long lists.
// A short list is walked element by element; a long one is looked up by the
// 64-bit hashes of its elements, so that each operation takes expected linear
// time and gives exactly what the walk gives.
//
// Every table allocates through the global allocation operators, as the
// lists' own storage does, and is sized before the list changes, so running
// out of memory throws std::bad_alloc before anything is touched. The few
// allocations a fold makes while it runs leave the list whole (see
// ListField::fold).
// Thread-safety: none; a table serves one call on one thread.
#ifndef QUILL_FIELDS_FOLD_INDEX_H_
#define QUILL_FIELDS_FOLD_INDEX_H_

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quill/fields/inline_hashes.h"

namespace ZOR::Quill::Fields::internal {

inline constexpr uint32_t kNoIndex = 0xFFFFFFFFu;

// The start of a probe for `hash` in a table of 2^bits slots: the hash's
// bits mixed by a multiply, so that values differing only in a few low
// bytes spread out.
inline size_t probe_start(uint64_t hash, uint32_t bits) {
  return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

// An open-addressed table of numbers filed by 64-bit hashes, sized once for
// at most `limit` numbers. The table keeps only the numbers, four bytes a
// slot: a lookup tells whether a number is the one it seeks with a test of
// its own (which compares the hash its caller keeps with the number), so a
// hash may file several numbers. (Slots that also keep bits of the hash,
// to spare the test, measured no faster: the table twice the size costs
// what the tests save.)
// Invariant: at most `limit` numbers; more than a third of the slots empty.
class HashSlots {
 public:
  explicit HashSlots(size_t limit) {
    const size_t wanted = std::max<size_t>(16, limit + limit / 2 + 1);
    bits_ = static_cast<uint32_t>(std::bit_width(wanted - 1));
    slots_.assign(size_t{1} << bits_, kNoIndex);
  }

  // The first number filed by `hash` for which `same(number)` holds, or
  // kNoIndex.
  template <typename Same>
  uint32_t find(uint64_t hash, const Same& same) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = probe_start(hash, bits_);; at = (at + 1) & mask) {
      const uint32_t number = slots_[at];
      if (number == kNoIndex || same(number)) return number;
    }
  }

  // Starts loading the slot where a probe for `hash` starts.
  void prefetch(uint64_t hash) const { __builtin_prefetch(&slots_[probe_start(hash, bits_)]); }

  // Files `number` by `hash`. REQUIRES: fewer than `limit` numbers filed.
  void insert(uint64_t hash, uint32_t number) {
    const size_t mask = slots_.size() - 1;
    size_t at = probe_start(hash, bits_);
    while (slots_[at] != kNoIndex) at = (at + 1) & mask;
    slots_[at] = number;
  }

 private:
  std::vector<uint32_t> slots_;  // kNoIndex: empty
  uint32_t bits_ = 0;
};

// One hash of a list of hashes, for telling hash lists apart.
template <size_t N>
uint64_t hash_of(const InlineHashes<N>& hashes) {
  uint64_t combined = hashes.count;
  for (uint64_t hash : hashes) combined = (combined ^ hash) * 0x100000001b3ull + (combined >> 29);
  return combined;
}

// The elements of `elements` that a run of add calls keeps, by their hash
// lists: an element is kept when it has a value and no kept element before
// it has the same hash list. Sets kept[i] for each one kept and gives how
// many. Throws std::bad_alloc.
template <typename E>
size_t mark_kept_by_add(const std::vector<E>& elements, std::vector<uint8_t>& kept) {
  using Hashes = InlineHashes<E::kMaxHashes>;
  std::vector<Hashes> hashes;
  hashes.reserve(elements.size());
  std::vector<uint64_t> keys;
  keys.reserve(elements.size());
  for (const E& element : elements) {
    hashes.push_back(element.inline_hashes());
    keys.push_back(hash_of(hashes.back()));
  }
  HashSlots slots(elements.size());
  kept.assign(elements.size(), 0);
  constexpr size_t kAhead = 8;  // elements whose slots load while one is looked up
  size_t count = 0;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i + kAhead < keys.size()) slots.prefetch(keys[i + kAhead]);
    if (hashes[i].empty()) continue;
    const auto same = [&](uint32_t k) { return hashes[k] == hashes[i]; };
    if (slots.find(keys[i], same) != kNoIndex) continue;
    slots.insert(keys[i], static_cast<uint32_t>(i));
    kept[i] = 1;
    ++count;
  }
  return count;
}

// The value at position p of `element`: a tuple's p-th value, or the one
// value of a number or string.
template <typename E>
const auto& value_at(const E& element, uint32_t p) {
  if constexpr (requires { element.elements[p].value; }) {
    return element.elements[p].value;
  } else {
    static_cast<void>(p);
    return element.value;
  }
}

// A value of a list element as a fold keeps it for a while: a number
// itself, or a view of a string's bytes.
template <typename E>
using KeptValue = std::conditional_t<
    std::is_same_v<std::remove_cvref_t<decltype(value_at(std::declval<const E&>(), 0))>,
                   std::string>,
    std::string_view, uint32_t>;

// The positions (bit p for position p) at which `element` holds a value.
template <typename E>
uint32_t presence_of(const E& element) {
  return element.presence_mask();
}

// The fold's view of a list and the list folded into it (see
// ListField::fold). Every hash the fold can meet is known from the start:
// a matched element only takes values that the incoming elements hold.
//
// Elements are named by their index in the list as it grows; an element
// taken away is marked dead and stays in place until the fold ends. For
// each distinct hash h and each set m of positions, a bucket holds the
// elements that hold h, in position p, with a value exactly at the
// positions of m before p. The first element of the list holding h that
// does not conflict with a given element then lies in the buckets whose m
// shares no position with the given element's before p, as long as no two
// different values in the two lists share a hash (see fast()); otherwise the
// fold walks the list.
//
// A bucket's entries are (index, stamp): an entry counts while the element
// is alive and still has that stamp; an element's stamp changes whenever
// its hashes do, and its new entries are made then. Entries are kept as a
// heap on the index, so the first element of a bucket is found at its top.
template <typename E>
class FoldIndex {
 public:
  using Hashes = InlineHashes<E::kMaxHashes>;
  static constexpr size_t kPositions = E::kMaxHashes;
  static_assert(kPositions >= 1 && kPositions <= 3, "buckets are kept for up to three positions");
  static constexpr uint32_t kMasks = uint32_t{1} << (kPositions - 1);

  // Hashes `mine` and `theirs` once each. Throws std::bad_alloc.
  FoldIndex(const std::vector<E>& mine, const std::vector<E>& theirs) {
    const size_t total = mine.size() + theirs.size();
    held_.reserve(total);
    held_keys_.reserve(total);
    stamps_.reserve(total);
    wanted_.reserve(theirs.size());
    wanted_keys_.reserve(theirs.size());
    size_t hashes = 0;
    for (const E& element : mine) {
      held_.push_back(element.inline_hashes());
      hashes += held_.back().count;
    }
    for (const E& element : theirs) {
      wanted_.push_back(element.inline_hashes());
      hashes += wanted_.back().count;
    }
    numbers_ = HashSlots(hashes);
    keys_.reserve(hashes);
    owners_.reserve(hashes);
    fast_ = number_values(mine, held_, held_keys_) && number_values(theirs, wanted_, wanted_keys_);
    if (!fast_) return;
    owners_ = {};
    for (size_t i = 0; i < mine.size(); ++i) {
      stamps_.push_back(0);
      enter(static_cast<uint32_t>(i), mine[i]);
      if (held_[i].empty() && first_absent_ == kNoIndex) first_absent_ = static_cast<uint32_t>(i);
    }
  }
  FoldIndex(const FoldIndex&) = delete;
  FoldIndex& operator=(const FoldIndex&) = delete;

  // False when two different values share a hash: then the fold walks.
  bool fast() const { return fast_; }

  const Hashes& wanted(size_t k) const { return wanted_[k]; }
  const Hashes& held(size_t i) const { return held_[i]; }
  bool dead(size_t i) const { return stamps_[i] == kDead; }
  uint32_t first_absent() const { return first_absent_; }

  // Starts loading the buckets of incoming element `k`.
  void prefetch(size_t k) const {
    if (k >= wanted_.size()) return;
    for (uint32_t r = 0; r < wanted_[k].count; ++r) __builtin_prefetch(&keys_[wanted_keys_[k][r]]);
  }

  // The first live element that holds one of the hashes of incoming element
  // `k`, taken in their order, and does not conflict with it; kNoIndex for
  // none.
  uint32_t match(const E& incoming, size_t k) {
    uint32_t first = kNoIndex;
    for_each_position(presence_of(incoming), [&](uint32_t p, uint32_t rank, uint32_t before) {
      const uint32_t key = wanted_keys_[k][rank];
      for (uint32_t m = 0; m < (uint32_t{1} << p); ++m) {
        if ((m & before) == 0) first = std::min(first, top(bucket(key, m)));
      }
      return first == kNoIndex;
    });
    return first;
  }

  // Element `i` was appended as a copy of incoming element `k`.
  // REQUIRES: i is the next index.
  void appended(uint32_t i, const E& element, size_t k) {
    held_.push_back(wanted_[k]);
    held_keys_.push_back(wanted_keys_[k]);
    stamps_.push_back(0);
    if (wanted_[k].empty() && first_absent_ == kNoIndex) first_absent_ = i;
    enter(i, element);
  }

  // Element `i` took over values of incoming element `k` and now has
  // `hashes`.
  void changed(uint32_t i, const E& element, const Hashes& hashes, size_t k) {
    if (held_[i] == hashes) return;
    Keys keys{};
    for (uint32_t r = 0; r < hashes.count; ++r) {
      keys[r] = key_among(hashes.items[r], held_[i], held_keys_[i]);
      if (keys[r] == kNoIndex) keys[r] = key_among(hashes.items[r], wanted_[k], wanted_keys_[k]);
    }
    held_[i] = hashes;
    held_keys_[i] = keys;
    ++stamps_[i];
    enter(i, element);
  }

  // Marks dead every live element other than `i` that shares a hash with
  // it and does not conflict with it; gives how many.
  size_t take_sharers(uint32_t i, const E& element) {
    size_t taken = 0;
    for_each_position(presence_of(element), [&](uint32_t p, uint32_t rank, uint32_t before) {
      const uint32_t key = held_keys_[i][rank];
      for (uint32_t m = 0; m < (uint32_t{1} << p); ++m) {
        if ((m & before) != 0) continue;
        Bucket& b = bucket(key, m);
        for_each_entry(b, [&](const Entry& entry) {
          if (entry.index == i || !live(entry)) return;
          stamps_[entry.index] = kDead;
          ++taken;
        });
        clear(b);
        if (m == before && before == 0) push(b, Entry{i, stamps_[i]});
      }
      return true;
    });
    return taken;
  }

 private:
  static constexpr uint32_t kDead = 0xFFFFFFFFu;
  using Keys = std::array<uint32_t, kPositions>;  // one per hash, in hash order

  struct Entry {
    uint32_t index;
    uint32_t stamp;
  };
  // One entry in place, or (once two are live at once) a heap of its own.
  struct Bucket {
    Entry single{kNoIndex, 0};
    uint32_t heap = kNoIndex;
  };
  struct Key {
    uint64_t hash;
    Bucket buckets[kMasks];
  };
  // The value behind a hash, while the values are numbered: kept in the
  // owner itself (a number, or a string's size and bytes), so that testing
  // a value against it loads no element.
  struct Owner {
    uint32_t position;
    KeptValue<E> value;
  };

  bool live(const Entry& entry) const { return stamps_[entry.index] == entry.stamp; }
  Bucket& bucket(uint32_t key, uint32_t m) { return keys_[key].buckets[m]; }

  static bool later(const Entry& a, const Entry& b) { return a.index > b.index; }

  static uint32_t key_among(uint64_t hash, const Hashes& hashes, const Keys& keys) {
    for (uint32_t r = 0; r < hashes.count; ++r) {
      if (hashes.items[r] == hash) return keys[r];
    }
    return kNoIndex;
  }

  // Gives every distinct hash of `elements` a key, and `keys` each
  // element's keys; false when a hash stands for two different values
  // (different positions, or different bytes).
  bool number_values(const std::vector<E>& elements, const std::vector<Hashes>& hashes,
                     std::vector<Keys>& keys) {
    constexpr size_t kAhead = 8;  // elements whose slots load while one is numbered
    for (size_t k = 0; k < elements.size(); ++k) {
      if (k + kAhead < elements.size()) {
        for (uint64_t hash : hashes[k + kAhead]) numbers_.prefetch(hash);
      }
      Keys& element_keys = keys.emplace_back();
      bool distinct = true;
      for_each_position(presence_of(elements[k]), [&](uint32_t p, uint32_t rank, uint32_t) {
        const uint64_t hash = hashes[k].items[rank];
        const uint32_t key =
            numbers_.find(hash, [&](uint32_t number) { return keys_[number].hash == hash; });
        if (key == kNoIndex) {
          element_keys[rank] = static_cast<uint32_t>(keys_.size());
          numbers_.insert(hash, element_keys[rank]);
          keys_.push_back(Key{hash, {}});
          owners_.push_back(Owner{p, value_at(elements[k], p)});
        } else {
          element_keys[rank] = key;
          const Owner& owner = owners_[key];
          distinct = owner.position == p && owner.value == KeptValue<E>(value_at(elements[k], p));
        }
        return distinct;
      });
      if (!distinct) return false;
    }
    return true;
  }

  // Calls visit(p, rank, before) for each position p at which `presence`
  // holds a value, in order, with `rank` the index of its hash among the
  // element's and `before` the positions before p that hold a value, until
  // visit gives false.
  template <typename Visit>
  static void for_each_position(uint32_t presence, const Visit& visit) {
    uint32_t rank = 0;
    for (uint32_t p = 0; p < kPositions; ++p) {
      if (((presence >> p) & 1) == 0) continue;
      if (!visit(p, rank++, presence & ((uint32_t{1} << p) - 1))) return;
    }
  }

  // Makes the entries of element `i` for its present positions.
  void enter(uint32_t i, const E& element) {
    for_each_position(presence_of(element), [&](uint32_t, uint32_t rank, uint32_t before) {
      push(bucket(held_keys_[i][rank], before), Entry{i, stamps_[i]});
      return true;
    });
  }

  void push(Bucket& b, const Entry& entry) {
    if (b.heap == kNoIndex) {
      if (b.single.index == kNoIndex || !live(b.single)) {
        b.single = entry;
        return;
      }
      b.heap = static_cast<uint32_t>(heaps_.size());
      heaps_.emplace_back();
      heaps_.back().reserve(2);
      heaps_.back().push_back(b.single);
      b.single = Entry{kNoIndex, 0};
    }
    std::vector<Entry>& heap = heaps_[b.heap];
    heap.push_back(entry);
    std::push_heap(heap.begin(), heap.end(), later);
  }

  // The lowest live index in `b`, or kNoIndex; drops dead entries on top.
  uint32_t top(Bucket& b) {
    if (b.heap == kNoIndex) {
      return b.single.index != kNoIndex && live(b.single) ? b.single.index : kNoIndex;
    }
    std::vector<Entry>& heap = heaps_[b.heap];
    while (!heap.empty() && !live(heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), later);
      heap.pop_back();
    }
    return heap.empty() ? kNoIndex : heap.front().index;
  }

  template <typename Visit>
  void for_each_entry(const Bucket& b, const Visit& visit) {
    if (b.heap == kNoIndex) {
      if (b.single.index != kNoIndex) visit(b.single);
      return;
    }
    for (const Entry& entry : heaps_[b.heap]) visit(entry);
  }

  void clear(Bucket& b) {
    b.single = Entry{kNoIndex, 0};
    if (b.heap != kNoIndex) heaps_[b.heap].clear();
  }

  bool fast_ = false;
  std::vector<Hashes> held_;       // by element index, as the list grows
  std::vector<Keys> held_keys_;    // the same, as keys
  std::vector<uint32_t> stamps_;   // by element index; kDead once taken away
  std::vector<Hashes> wanted_;     // by index in the incoming list
  std::vector<Keys> wanted_keys_;  // the same, as keys
  HashSlots numbers_{0};           // hash -> key
  std::vector<Key> keys_;
  std::vector<Owner> owners_;  // by key, while numbering
  std::vector<std::vector<Entry>> heaps_;
  uint32_t first_absent_ = kNoIndex;
};

// Whether some pair of one list conflicts with some pair of the other, for
// two-position tuples: two pairs conflict exactly when both hold both
// positions, with equal second values and different first values. The
// pairs of one list that hold both positions are kept by their second
// value, each with its first pair and whether a later one has another first
// value; a pair of the other list then conflicts with one of them when its
// second value is kept with another first value.
template <typename E>
class PairConflicts {
 public:
  static_assert(E::kMaxHashes == 2 && E::kConflictsInLists);

  explicit PairConflicts(const std::vector<E>& elements)
      : elements_(elements), slots_(elements.size()) {
    seconds_.reserve(elements.size());
    for (uint32_t i = 0; i < elements.size(); ++i) {
      const E& pair = elements[i];
      if (!pair.elements[0].present || !pair.elements[1].present) continue;
      const uint64_t hash = pair.elements[1].value_hash();
      const auto same_second = [&](uint32_t k) {
        return seconds_[k].hash == hash &&
               elements_[seconds_[k].first].elements[1].value == pair.elements[1].value;
      };
      const uint32_t k = slots_.find(hash, same_second);
      if (k == kNoIndex) {
        slots_.insert(hash, static_cast<uint32_t>(seconds_.size()));
        seconds_.push_back(Second{hash, i, false});
      } else if (!seconds_[k].several &&
                 elements_[seconds_[k].first].elements[0].value != pair.elements[0].value) {
        seconds_[k].several = true;
      }
    }
  }

  // Whether a pair holding both positions conflicts with some kept pair:
  // its second value hashes to `second_hash`, `same_second(f)` tells
  // whether a second-position field f holds its second value and
  // `same_first(f)` whether a first-position field f holds its first.
  template <typename SameSecond, typename SameFirst>
  bool conflicts(uint64_t second_hash, const SameSecond& same_second,
                 const SameFirst& same_first) const {
    const uint32_t k = slots_.find(second_hash, [&](uint32_t s) {
      return seconds_[s].hash == second_hash &&
             same_second(elements_[seconds_[s].first].elements[1]);
    });
    if (k == kNoIndex) return false;
    return seconds_[k].several || !same_first(elements_[seconds_[k].first].elements[0]);
  }

  bool conflicts(const E& pair) const {
    if (!pair.elements[0].present || !pair.elements[1].present) return false;
    const auto& first = pair.elements[0].value;
    const auto& second = pair.elements[1].value;
    return conflicts(
        pair.elements[1].value_hash(), [&](const auto& f) { return f.value == second; },
        [&](const auto& f) { return f.value == first; });
  }

 private:
  struct Second {
    uint64_t hash;   // of the second value
    uint32_t first;  // the first pair kept with this second value
    bool several;    // whether a later one has another first value
  };
  const std::vector<E>& elements_;
  HashSlots slots_;
  std::vector<Second> seconds_;
};

}  // namespace ZOR::Quill::Fields::internal

#endif  // QUILL_FIELDS_FOLD_INDEX_H_
