// HashIndex: the record IDs of one field, by 64-bit value hash. A flat,
// open-addressing table (linear probing, backward-shift deletion), so that a
// probe touches one slot line rather than a chain of nodes.
//
// Invariant: every entry's IdList is non-empty; a slot with an empty list is
// vacant. Entries are only made and unmade by move_to_back, append_loaded
// and remove, which keep to this.
//
// remove never allocates. move_to_back does not allocate once reserve has
// made room for its entry (when new) and reserve_move_to_back for its list;
// on failure to allocate it leaves the index as it was.
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_HASH_INDEX_H_
#define QUILL_STORE_HASH_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/id_list.h"
#include "store/large_table.h"

namespace ZOR::Quill {

class HashIndex {
 public:
  HashIndex() = default;
  HashIndex(HashIndex&&) noexcept = default;
  HashIndex& operator=(HashIndex&&) noexcept = default;
  HashIndex(const HashIndex&) = delete;
  HashIndex& operator=(const HashIndex&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The IDs filed under `hash`, or null when it has none.
  const IdList* find(uint64_t hash) const;

  // Hints the processor to load the home slot of `hash`, so that probes of
  // several hashes overlap their cache misses.
  void prefetch(uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }
  // The same, and the cache line after, where the probe run of a removal
  // (its backward shift) most often goes on.
  void prefetch_run(uint64_t hash) const {
    if (slots_.empty()) return;
    const size_t slot = home(hash);
    constexpr size_t kSlotsPerLine = 64 / sizeof(Slot);
    __builtin_prefetch(&slots_[slot]);
    __builtin_prefetch(&slots_[(slot + kSlotsPerLine) & (slots_.size() - 1)]);
  }

  // Makes room for `entries` entries in all, so that filing that many does
  // not grow the table. Never shrinks it.
  void reserve(size_t entries);

  // Moves `id` to the back of the list of `hash`, creating the entry when
  // absent, with `keys` as its record's. REQUIRES: id != 0.
  void move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys = {});
  // The same by IdList::move_to_back_keeping, under its REQUIRES.
  void move_to_back_keeping(uint64_t hash, uint32_t id, const WalkKeys& keys);
  // Makes room in the list of `hash`, if it has one, so that
  // move_to_back(hash, id, keys) does not allocate while that list is
  // unchanged, and starts loading what that move will write.
  void reserve_move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys = {});
  // The same, giving whether that move changes the index: false when the
  // list of `hash` is `id` alone.
  bool prepare_move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys);

  // Bulk filing, for a loader: files `id` at the back of the list of `hash`
  // as move_to_back would, except that a list grown long gets its position
  // map only from finish_loading. REQUIRES: reserve made room for every
  // entry filed so; each list gets its IDs in the order it is to keep them,
  // a repeated ID only right after itself; nothing but append_loaded
  // changes the index before finish_loading. On failure to allocate, the
  // index may only be destroyed.
  void append_loaded(uint64_t hash, uint32_t id, const WalkKeys& keys);
  // append_loaded(entry.hash, entry.id, entry.keys) for each entry of
  // [first, last) in turn, with the slots of an entry a few ahead already on
  // their way into the cache, and a new entry's slot claimed in line.
  template <typename Entry>
  void append_all_loaded(const Entry* first, const Entry* last) {
    constexpr ptrdiff_t kAhead = 8;
    for (const Entry* entry = first; entry != last; ++entry) {
      if (last - entry > kAhead) prefetch_run(entry[kAhead].hash);
      if (!append_new_loaded(entry->hash, entry->id)) {
        append_loaded(entry->hash, entry->id, entry->keys);
      }
    }
  }
  // Completes a bulk filing: the lists grown long get their position maps
  // and key chains. On failure to allocate the index may only be destroyed.
  void finish_loading();

  // Removes `id` from the list of `hash` if it is there; an emptied list's
  // entry is removed.
  void remove(uint64_t hash, uint32_t id);

  // Calls fn(hash, ids) for every entry, in slot order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Slot& slot : slots_) {
      if (!slot.ids.empty()) fn(slot.hash, slot.ids);
    }
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    IdList ids;  // empty: vacant
  };
  static constexpr size_t kNotFound = static_cast<size_t>(-1);
  static constexpr size_t kMinCapacity = 8;

  // Fibonacci hashing spreads value hashes whose low bits agree.
  size_t home(uint64_t hash) const {
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  size_t find_slot(uint64_t hash) const;
  // Files `id` as a new single-ID entry of `hash`, as append_loaded would,
  // when `hash` has no entry and the table has room for one without
  // growing; false (changing nothing) otherwise.
  bool append_new_loaded(uint64_t hash, uint32_t id) {
    if (slots_.empty() || (size_ + 1) * 4 > slots_.size() * 3) return false;
    const size_t mask = slots_.size() - 1;
    size_t i = home(hash);
    while (!slots_[i].ids.empty()) {
      if (slots_[i].hash == hash) return false;
      i = (i + 1) & mask;
    }
    slots_[i].hash = hash;
    slots_[i].ids.append_loaded(id, WalkKeys{});
    ++size_;
    return true;
  }
  // The first slot from `from` on that is vacant or holds `hash`.
  size_t probe_end(size_t from, uint64_t hash) const;
  // The slot of `hash`, claiming a vacant one (and growing) when absent.
  size_t claim_slot(uint64_t hash);
  // The smallest capacity that holds `entries` entries at most 3/4 full.
  static size_t capacity_for(size_t entries);
  void rehash(size_t capacity);
  void erase_slot(size_t slot);

  using Slots = std::vector<Slot, LargeTableAllocator<Slot>>;

  Slots slots_;                     // capacity is a power of two, or 0
  std::vector<size_t> grown_long_;  // slots whose lists append_loaded made long
  size_t size_ = 0;
  uint32_t shift_ = 64;  // home() keeps the top log2(capacity) bits
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_HASH_INDEX_H_
