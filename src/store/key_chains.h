// KeyChains: the slots of a long ID list partitioned by each component of
// their entries' keys: the two walk keys and the two tuple digests. For every
// component c and every value v, the slots whose entry has component c equal
// to v are linked in slot order (a chain), so that a walk whose own
// component c is w, where a difference in c proves a conflict, reads only
// the chains of w and of 0: every other slot holds a value that differs
// from w. Each chain knows how many slots it links, so that a walk can take
// the component whose two chains are the shortest (cheapest).
//
// The tuple digests are chained only from chain_digests on, which the list
// calls once it proves a value its records share (only then can a walk
// compare digests); until then no walk reads their chains.
//
// A slot stays on its chains when its entry becomes a hole; a walk passes
// over holes, and relink drops them once the list squeezes them out.
//
// Allocation: build and reserve may allocate (strong: on failure the chains
// are as they were); link and relink never allocate, provided reserve made
// room for the slot linked and relink gets no more slots than were linked.
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_KEY_CHAINS_H_
#define QUILL_STORE_KEY_CHAINS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/walk_keys.h"

namespace ZOR::Quill {

// One slot of an ID list: its ID (0: a hole) and its record's keys.
struct ListEntry {
  uint32_t id;
  WalkKeys keys;
};
static_assert(sizeof(ListEntry) == 16, "four entries of an ID list share a cache line");

// The components of a WalkKeys that key chains partition by: the walk keys,
// then the tuple digests, each digest by one of kDigestBuckets buckets
// (0 for none), so that a list of tens of thousands of records with their
// own digests keeps a small table of chains; a walk then reads the few
// slots of its bucket whose digests differ from its own, and passes over
// them by their digests.
inline constexpr uint32_t kChainFields = kWalkKeyFields + kTupleDigests;
inline constexpr uint32_t kDigestBuckets = 4096;
inline uint32_t chain_component(const WalkKeys& keys, uint32_t c) {
  if (c < kWalkKeyFields) return keys.key[c];
  const uint16_t digest = keys.tuple[c - kWalkKeyFields];
  return digest == 0 ? 0 : 2 * ((digest >> 1) % kDigestBuckets) + 1;
}

class KeyChains {
 public:
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;
  // cheapest() when no chain is cheaper than reading every slot.
  static constexpr uint32_t kEverySlot = 0xFFFFFFFFu;

  // Chains every live slot of `slots`, with room to link one more.
  void build(const std::vector<ListEntry>& slots);
  // Makes room to link slot `slots` (the next one) without allocating.
  void reserve(size_t slots);
  // Chains the tuple digests too, of every live slot of `slots` (the slots
  // linked so far) and of every slot linked from now on. Strong.
  void chain_digests(const std::vector<ListEntry>& slots);
  // Appends `slot` to the chain of each of its keys (of its walk keys only,
  // while no digest is chained). REQUIRES: slot is past every slot linked so
  // far, and room was made for it.
  void link(uint32_t slot, const WalkKeys& keys);
  // Chains the live slots of `slots` afresh, after holes were squeezed out.
  void relink(const std::vector<ListEntry>& slots);
  // Starts loading the heads of the chains of `keys`.
  void prefetch(const WalkKeys& keys) const;

  // The component whose chains a walk against `keys` reads fewest slots on,
  // among those whose difference proves a conflict: a walk key set in
  // `keys`, or with `agreed` tuple positions (see WalkKeys::proves_conflict)
  // the first digest set in `keys`, if below `agreed`. kEverySlot when none
  // reads fewer than `slots`, the list's slots.
  uint32_t cheapest(const WalkKeys& keys, uint32_t agreed, size_t slots) const;

  // Calls visit(slot) in ascending slot order, from slot `from` on, for
  // every slot on the chain of `key` or of 0 for component c, until visit
  // returns true; gives whether it did. REQUIRES: key != 0.
  template <typename Visit>
  bool for_each_slot(uint32_t c, uint32_t key, uint32_t from, Visit&& visit) const {
    const Head* head = find(fields_[c], key);
    uint32_t a = head == nullptr ? kEnd : head->first;
    uint32_t z = fields_[c].zero.first;
    while (a < from) a = next_[a][c];
    while (z < from) z = next_[z][c];
    while (a != kEnd || z != kEnd) {
      uint32_t slot;
      if (z == kEnd || (a != kEnd && a < z)) {
        slot = a;
        a = next_[a][c];
      } else {
        slot = z;
        z = next_[z][c];
      }
      if (visit(slot)) return true;
    }
    return false;
  }

 private:
  struct Head {
    uint32_t key = 0;  // 0: a vacant table slot
    uint32_t first = kEnd;
    uint32_t last = kEnd;
    uint32_t count = 0;  // slots linked, holes included
  };
  // The chains of one component. Invariant: the table's size is a power of
  // two (or 0) and at least twice `used`, the keys claimed in it.
  struct Field {
    std::vector<Head> table;
    uint32_t used = 0;
    Head zero;  // the chain of key 0
  };

  static size_t home(uint32_t key, size_t size) {
    return static_cast<size_t>((key * 0x9E3779B1u) & (size - 1));
  }
  static const Head* find(const Field& field, uint32_t key);
  // The head of `key`, claimed when absent. REQUIRES: room for one more key.
  static Head& claim(Field& field, uint32_t key);
  // A table of `size` slots holding the keys of `field`.
  static std::vector<Head> rehashed(const Field& field, size_t size);
  void clear();
  // The slots a walk on the chains of `key` for component c reads.
  uint32_t chained(uint32_t c, uint32_t key) const;
  static std::array<uint32_t, kChainFields> unlinked() {
    std::array<uint32_t, kChainFields> none;
    none.fill(kEnd);
    return none;
  }
  // Appends `slot` to its chains. REQUIRES: next_ has an entry for it.
  void chain(uint32_t slot, const WalkKeys& keys);
  // Sizes the tables of an empty KeyChains for the keys of `slots`, with
  // room for one more, and next_ for `capacity` slots at least, then chains
  // the live slots. Strong.
  void chain_afresh(const std::vector<ListEntry>& slots, size_t capacity);
  // Chains the live slots of `slots` into empty chains, without growing
  // next_ past its capacity when that holds slots.size() entries.
  void chain_all(const std::vector<ListEntry>& slots);

  // The components chained: the walk keys, and the digests from
  // chain_digests on.
  uint32_t components() const { return digests_ ? kChainFields : kWalkKeyFields; }

  bool digests_ = false;
  std::array<Field, kChainFields> fields_;
  std::vector<std::array<uint32_t, kChainFields>> next_;  // by slot, per component
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_KEY_CHAINS_H_
