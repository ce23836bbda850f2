#include "store/hash_index.h"

#include <utility>

namespace ZOR::Quill {

size_t HashIndex::find_slot(uint64_t hash) const {
  if (slots_.empty()) return kNotFound;
  const size_t slot = probe_end(home(hash), hash);
  return slots_[slot].ids.empty() ? kNotFound : slot;
}

const IdList* HashIndex::find(uint64_t hash) const {
  const size_t slot = find_slot(hash);
  return slot == kNotFound ? nullptr : &slots_[slot].ids;
}

// The first slot from `from` on that is vacant or holds `hash`.
// REQUIRES: a table.
size_t HashIndex::probe_end(size_t from, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  size_t i = from;
  while (!slots_[i].ids.empty() && slots_[i].hash != hash) i = (i + 1) & mask;
  return i;
}

// One probe run serves both the search and the claim: the run ends at the
// slot of `hash` or at the vacant slot it would take.
size_t HashIndex::claim_slot(uint64_t hash) {
  if (!slots_.empty()) {
    const size_t i = probe_end(home(hash), hash);
    if (!slots_[i].ids.empty()) return i;
    // Grow past 3/4 full: misses (most probes, for new values) stay short.
    if ((size_ + 1) * 4 <= slots_.size() * 3) {
      slots_[i].hash = hash;
      ++size_;
      return i;
    }
  }
  rehash(slots_.empty() ? kMinCapacity : slots_.size() * 2);
  const size_t i = probe_end(home(hash), hash);
  slots_[i].hash = hash;
  ++size_;
  return i;
}

size_t HashIndex::capacity_for(size_t entries) {
  size_t capacity = kMinCapacity;
  while (capacity * 3 < entries * 4) capacity *= 2;
  return capacity;
}

void HashIndex::reserve(size_t entries) {
  const size_t capacity = capacity_for(entries);
  if (capacity > slots_.size()) rehash(capacity);
}

// REQUIRES: capacity is a power of two that holds every entry.
void HashIndex::rehash(size_t capacity) {
  Slots old(capacity);
  old.swap(slots_);
  shift_ = 64;
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  const size_t mask = capacity - 1;
  for (Slot& slot : old) {
    if (slot.ids.empty()) continue;
    size_t i = home(slot.hash);
    while (!slots_[i].ids.empty()) i = (i + 1) & mask;
    slots_[i].hash = slot.hash;
    slots_[i].ids = std::move(slot.ids);
  }
}

// A slot claimed for a new entry has an empty list, to which the move adds
// the ID without allocating, so a failure leaves no empty entry behind.
void HashIndex::move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys) {
  slots_[claim_slot(hash)].ids.move_to_back(id, keys);
}

void HashIndex::move_to_back_keeping(uint64_t hash, uint32_t id, const WalkKeys& keys) {
  slots_[claim_slot(hash)].ids.move_to_back_keeping(id, keys);
}

void HashIndex::append_loaded(uint64_t hash, uint32_t id, const WalkKeys& keys) {
  const size_t slot = claim_slot(hash);
  if (slots_[slot].ids.append_loaded(id, keys)) grown_long_.push_back(slot);
}

void HashIndex::finish_loading() {
  for (size_t slot : grown_long_) slots_[slot].ids.finish_loading();
  grown_long_ = {};
}

void HashIndex::reserve_move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys) {
  const size_t slot = find_slot(hash);
  if (slot != kNotFound) slots_[slot].ids.reserve_move_to_back(id, keys);
}

bool HashIndex::prepare_move_to_back(uint64_t hash, uint32_t id, const WalkKeys& keys) {
  const size_t slot = find_slot(hash);
  if (slot == kNotFound) return true;
  IdList& ids = slots_[slot].ids;
  if (ids.holds_only(id)) return false;
  ids.reserve_move_to_back(id, keys);
  return true;
}

void HashIndex::remove(uint64_t hash, uint32_t id) {
  const size_t slot = find_slot(hash);
  if (slot == kNotFound) return;
  if (slots_[slot].ids.remove(id) && slots_[slot].ids.empty()) erase_slot(slot);
}

// Backward-shift deletion: every later entry of the probe run whose home
// is no further from it than the hole (cyclically, going back) moves into
// the hole. The hole holds an empty list throughout, so a move is a swap
// with it; every step swaps (an entry that stays swaps with itself), its
// slots chosen by arithmetic, so that which entries move costs no branch.
void HashIndex::erase_slot(size_t hole) {
  const size_t mask = slots_.size() - 1;
  for (size_t j = (hole + 1) & mask; !slots_[j].ids.empty(); j = (j + 1) & mask) {
    const size_t from_home = (j - home(slots_[j].hash)) & mask;
    const size_t from_hole = (j - hole) & mask;
    const size_t stays = 0 - static_cast<size_t>(from_home < from_hole);  // all ones or zero
    const size_t into = hole ^ ((hole ^ j) & stays);                      // stays ? j : hole
    std::swap(slots_[into].hash, slots_[j].hash);
    slots_[into].ids.swap(slots_[j].ids);
    hole = j ^ ((j ^ hole) & stays);  // stays ? hole : j
  }
  --size_;
}

}  // namespace ZOR::Quill
