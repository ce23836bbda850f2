// IdList: the record IDs filed under one value hash of one field, in the
// order in which their records were last stored (least recent first). Beside
// each ID of a list of two or more a Rep keeps the WalkKeys of its record as
// last moved to the back (zero keys for the ID a single became a Rep with),
// so that for_each_candidate passes over records the keys prove conflicting.
//
// The list is one tagged word: 0 when empty; (id << 1) | 1 for a single ID,
// which is what almost every hash holds, so that such a list allocates
// nothing; else a pointer to a Rep. A Rep keeps the IDs in a vector; past
// kIndexedFrom IDs a position map (IdPositions, one flat table) makes removal
// of a given ID O(1): the slot is left as a hole (0 is never an ID) and holes
// are squeezed out once they outnumber the live IDs, so removal stays O(1)
// amortized and order holds.
//
// A list can make room ahead for moving one ID to its back
// (reserve_move_to_back): it turns a single ID into a Rep, reserves a slot and,
// past kIndexedFrom IDs, builds the position map and makes room in it for one
// more ID. The move itself then does not allocate; remove never allocates.
//
// A long list may also carry a proof that its IDs agree in one tuple
// position (UniformValue): that the record of every ID holds one value at one
// position of the store's tuple field. The store notes it (note_uniform) after
// reading every record on the list; the list drops it whenever an ID is added
// or moved to the back, except by move_to_back_keeping, whose caller has
// checked that the record it files holds that value there. Removals keep it,
// and it goes with the long index. A walker that holds the same value there
// then agrees with every ID in that position (agreement), which lets
// for_each_candidate pass over IDs by their tuple digests too.
//
// A loader fills a list in bulk instead: append_loaded adds IDs at the back
// without a position map, and finish_loading then builds the map and the
// key chains once. In between only more append_loaded calls, the readers,
// finish_loading and destruction may touch the list.
//
// Invariant (outside a bulk fill): every ID occurs at most once; 0 is never
// stored; a Rep holds at least one ID (exactly one only when room was made
// for a move that did not follow); a Rep with more than kIndexedFrom slots
// has a position map, and has key chains exactly when it has a position map.
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_ID_LIST_H_
#define QUILL_STORE_ID_LIST_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/key_chains.h"
#include "store/walk_keys.h"

namespace ZOR::Quill {

// IdPositions: the slot of every ID of a long list, in one flat table (power
// of two capacity, linear probing, backward-shift deletion), 8 bytes an entry
// at most 3/4 full, so that a list of n IDs costs no node per ID.
//
// Allocation: reserve and build may allocate (strong: on failure the map is
// as it was); insert, set and erase never do. insert REQUIRES room, made by
// reserve.
// Invariant: the table is empty or its size is a power of two holding
// `used_` entries at most 3/4 full; 0 is never a key.
class IdPositions {
 public:
  static constexpr uint32_t kAbsent = 0xFFFFFFFFu;

  // The slot of `id`, or kAbsent.
  uint32_t find(uint32_t id) const;
  // REQUIRES: `id` is present.
  void set(uint32_t id, uint32_t slot);
  // REQUIRES: `id` is absent, and reserve made room for one more entry.
  void insert(uint32_t id, uint32_t slot);
  // Removes `id` if present.
  void erase(uint32_t id);
  // Makes room for `more` entries beyond those held, doubling at least, so
  // that repeated calls stay amortized O(1). Never shrinks. Strong.
  void reserve(size_t more);
  // The map of the live slots of `slots` (ID 0: a hole), with room for one
  // more. Strong.
  void build(const std::vector<ListEntry>& slots);

 private:
  struct Entry {
    uint32_t id = 0;  // 0: vacant
    uint32_t slot = 0;
  };
  static size_t capacity_for(size_t entries);
  size_t home(uint32_t id) const {
    return static_cast<size_t>(uint64_t{id * 0x9E3779B1u} >> shift_);
  }
  size_t index_of(uint32_t id) const;  // the entry of `id`, or the vacant one it would take
  // A table of `capacity` entries holding this map's. Strong.
  void resize(size_t capacity);

  std::vector<Entry> table_;
  uint32_t used_ = 0;
  uint32_t shift_ = 32;  // home() keeps the top log2(capacity) bits
};

// That the record of every ID of a list holds `value` at `position` of the
// store's tuple field (`holds`), or that reading them found this not to be so
// (!holds), so that the reading is not repeated for nothing.
struct UniformValue {
  uint32_t position = 0;
  bool holds = false;
  std::string value;
};

class IdList {
 public:
  IdList() = default;
  ~IdList() { release(); }
  IdList(IdList&& other) noexcept : word_(other.word_) { other.word_ = 0; }
  IdList& operator=(IdList&& other) noexcept {
    if (this != &other) {
      release();
      word_ = other.word_;
      other.word_ = 0;
    }
    return *this;
  }
  IdList(const IdList&) = delete;
  IdList& operator=(const IdList&) = delete;

  void swap(IdList& other) noexcept { std::swap(word_, other.word_); }

  bool empty() const { return word_ == 0; }
  uint32_t size() const;

  bool contains(uint32_t id) const;
  // Whether the list is `id` alone, which moving `id` to the back leaves as
  // it is.
  bool holds_only(uint32_t id) const { return is_single() && single() == id; }
  // The list's one ID, or 0 when it holds none or several.
  uint32_t lone_id() const { return is_single() ? single() : 0; }

  // REQUIRES: id != 0 and !contains(id).
  void append(uint32_t id);

  // Removes `id` if present; gives whether it was. Never allocates.
  bool remove(uint32_t id);

  // Moves `id` to the back, appending it when absent, and keeps `keys` as
  // its record's. Drops the list's UniformValue. REQUIRES: id != 0.
  void move_to_back(uint32_t id, const WalkKeys& keys = {});
  // The same, keeping the list's UniformValue. REQUIRES: id != 0, and the
  // list has no UniformValue or matches_uniform holds for the record of `id`.
  void move_to_back_keeping(uint32_t id, const WalkKeys& keys);
  // Makes room so that the next move_to_back(id, keys) does not allocate,
  // provided the list does not change in between, and starts loading the
  // chain heads that move will write.
  void reserve_move_to_back(uint32_t id, const WalkKeys& keys = {});

  // Bulk filling, for a loader. Appends `id` with `keys` at the back without
  // a position map; an `id` already at the back stays there with `keys` (a
  // single keeps none). Once finish_loading has run, the list is as
  // move_to_back(id, keys) would have left it. Gives whether the list has
  // just grown past kIndexedFrom IDs, so that it needs finish_loading.
  // REQUIRES: id != 0, and `id` is not on the list other than at the back.
  // Strong.
  bool append_loaded(uint32_t id, const WalkKeys& keys) {
    if (word_ != 0) return append_loaded_to_some(id, keys);
    set_single(id);  // the first ID, as almost every list has only
    return false;
  }
  // Builds the position map and the key chains of a long list filled by
  // append_loaded. Strong: on failure the list is still bulk filled.
  void finish_loading();

  // Whether the list is long enough to carry a UniformValue.
  bool is_long() const { return word_ != 0 && !is_single() && rep()->index != nullptr; }
  // The list's UniformValue, or null.
  const UniformValue* uniform() const {
    if (!is_long() || !rep()->index->has_uniform) return nullptr;
    return &rep()->index->uniform;
  }
  // Notes what reading every record on the list found. The note is not part
  // of the list's content (which IDs, in which order, with which keys), only
  // a fact about their records, and so may be noted on a list the caller can
  // only read. With `holds`, the list's key chains chain its tuple digests
  // from now on (KeyChains::chain_digests). REQUIRES: is_long(), and with
  // `holds`, the record of every ID holds `value` at `position`. Throws
  // std::bad_alloc, noting nothing.
  void note_uniform(uint32_t position, std::string_view value, bool holds) const;
  // Drops the list's UniformValue: an ID's record may have changed without
  // the list knowing.
  void forget_uniform() const {
    if (is_long()) rep()->index->has_uniform = false;
  }
  // Whether a tuple that holds held_at(p) at each position p (a pointer to
  // the value, or null for none) holds the UniformValue's value at its
  // position. False without a UniformValue.
  template <typename HeldAt>
  bool matches_uniform(HeldAt&& held_at) const {
    const UniformValue* u = uniform();
    if (u == nullptr) return false;
    const std::string* held = held_at(u->position);
    return held != nullptr && *held == u->value;
  }
  // The position at which a walker whose tuple holds held_at(p) (as for
  // matches_uniform) agrees with the record of every ID, for
  // for_each_candidate; kNoAgreement when the list proves none.
  template <typename HeldAt>
  uint32_t agreement(HeldAt&& held_at) const {
    if (!matches_uniform(held_at) || !uniform()->holds) return kNoAgreement;
    return uniform()->position;
  }

  // Calls fn(id) for every ID in order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (is_single()) {
      fn(single());
    } else if (word_ != 0) {
      for (const Entry& entry : rep()->slots) {
        if (entry.id != 0) fn(entry.id);
      }
    }
  }

  // Calls fn(id, keys) for every ID in order, with the keys kept beside it
  // (zero keys for a single ID).
  template <typename Fn>
  void for_each_entry(Fn&& fn) const {
    if (is_single()) {
      fn(single(), WalkKeys{});
    } else if (word_ != 0) {
      for (const Entry& entry : rep()->slots) {
        if (entry.id != 0) fn(entry.id, entry.keys);
      }
    }
  }

  // Calls visit(id) in order for every ID whose kept keys do not prove a
  // conflict with `against`, until visit returns true; gives whether it did.
  // `against` is read afresh for every ID, so visit may change it.
  // With `agreed` (from agreement), the tuple digests too may prove a
  // conflict. A list with key chains reads only the chains of the component
  // of `against` that reads fewest slots (KeyChains::cheapest), chosen as
  // the walk starts and again, from the next slot on, whenever visit has
  // changed `against`.
  template <typename Visit>
  bool for_each_candidate(const WalkKeys& against, Visit&& visit,
                          uint32_t agreed = kNoAgreement) const {
    if (is_single()) return visit(single());
    if (word_ == 0) return false;
    const Rep& r = *rep();
    if (r.index == nullptr) {
      for (const Entry& entry : r.slots) {
        if (entry.id != 0 && !entry.keys.proves_conflict(against, agreed) && visit(entry.id)) {
          return true;
        }
      }
      return false;
    }
    const KeyChains& chains = r.index->chains;
    for (uint32_t from = 0;;) {
      const WalkKeys chosen = against;
      bool changed = false;
      bool visited = false;
      auto step = [&](uint32_t slot) {
        const Entry& entry = r.slots[slot];
        if (entry.id == 0 || entry.keys.proves_conflict(against, agreed)) return false;
        if (visit(entry.id)) return visited = true;
        if (against == chosen) return false;
        from = slot + 1;
        return changed = true;
      };
      const uint32_t c = chains.cheapest(chosen, agreed, r.slots.size());
      if (c == KeyChains::kEverySlot) {
        for (uint32_t slot = from; slot < r.slots.size(); ++slot) {
          if (step(slot)) break;
        }
      } else {
        chains.for_each_slot(c, chain_component(chosen, c), from, step);
      }
      if (!changed) return visited;
    }
  }

  // Replaces `out` with the IDs in order. Reuses out's storage.
  void copy_to(std::vector<uint32_t>& out) const;

 private:
  static constexpr uint32_t kIndexedFrom = 16;

  using Entry = ListEntry;
  // The position map and the key chains of a long list, in one block, with
  // the list's UniformValue when has_uniform.
  struct LongIndex {
    IdPositions positions;  // ID -> slot
    KeyChains chains;
    bool has_uniform = false;
    UniformValue uniform;  // its storage stays when dropped
  };
  struct Rep {
    uint32_t size = 0;                 // live IDs
    std::vector<Entry> slots;          // IDs in order
    std::unique_ptr<LongIndex> index;  // past kIndexedFrom slots
  };
  static_assert(alignof(Rep) >= 2, "the low bit of a Rep pointer tags single IDs");

  bool is_single() const { return (word_ & 1) != 0; }
  uint32_t single() const { return static_cast<uint32_t>(word_ >> 1); }
  Rep* rep() const { return reinterpret_cast<Rep*>(word_); }
  void set_single(uint32_t id) { word_ = (static_cast<uintptr_t>(id) << 1) | 1; }
  void release() {
    if (word_ != 0 && !is_single()) delete rep();
    word_ = 0;
  }

  int64_t find_slot(uint32_t id) const;
  // Whether `id` is already the last of a Rep's slots, with `keys`: moving
  // it to the back again changes nothing.
  bool at_back_with(uint32_t id, const WalkKeys& keys) const {
    if (word_ == 0 || is_single()) return false;
    const std::vector<Entry>& slots = rep()->slots;
    return !slots.empty() && slots.back().id == id && slots.back().keys == keys;
  }
  // move_to_back, leaving the UniformValue as it is.
  void move_entry_to_back(uint32_t id, const WalkKeys& keys);
  // append_loaded to a list that holds an ID.
  bool append_loaded_to_some(uint32_t id, const WalkKeys& keys);
  // Turns a single ID into a Rep that holds it.
  void make_rep();
  // Appends `id` to a Rep's slots and notes its position.
  void push_slot(uint32_t id, const WalkKeys& keys);
  void collapse();
  // Squeezes out the holes; the position map and the chains follow without
  // allocating.
  void squeeze();
  // Builds the position map and the key chains. Strong.
  void build_positions();
  // Grows the slots so that one more fits, doubling. Strong.
  void reserve_slot();

  uintptr_t word_ = 0;
};

static_assert(sizeof(uintptr_t) >= 8, "a tagged word holds a 32-bit ID beside its tag");
static_assert(sizeof(IdList) == sizeof(void*), "an IdList is one word");

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_ID_LIST_H_
