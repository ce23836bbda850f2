#include "store/id_list.h"

#include <algorithm>
#include <utility>

namespace ZOR::Quill {

// ---- IdPositions ----

size_t IdPositions::capacity_for(size_t entries) {
  constexpr size_t kMinCapacity = 8;
  // Stays a power of two so that probes can wrap with a mask. Six entries fit in 8 (24 < 24 is
  // false), while seven need 16 (24 < 28).
  size_t capacity = kMinCapacity;
  while (capacity * 3 < entries * 4) capacity *= 2;
  return capacity;
}

// REQUIRES: an active table.
size_t IdPositions::index_of(uint32_t id) const {
  const size_t mask = table_.size() - 1;
  // The loop ends only at a match or a vacant entry, so the table must never be full; the 3/4
  // limit ensures that.
  size_t i = home(id);
  while (table_[i].id != 0 && table_[i].id != id) i = (i + 1) & mask;
  return i;
}

uint32_t IdPositions::find(uint32_t id) const {
  if (table_.empty()) return kAbsent;
  const Entry& entry = table_[index_of(id)];
  return entry.id == id ? entry.slot : kAbsent;
}

// The ID must already be in the table; otherwise this would write a slot into a vacant entry
// without claiming it.
void IdPositions::set(uint32_t id, uint32_t slot) { table_[index_of(id)].slot = slot; }

void IdPositions::insert(uint32_t id, uint32_t slot) {
  table_[index_of(id)] = Entry{id, slot};
  ++used_;
}

// Backward-shift deletion: every later entry of the probe run whose home
// does not lie cyclically in (hole, entry] moves into the hole.
void IdPositions::erase(uint32_t id) {
  if (table_.empty()) return;
  size_t hole = index_of(id);
  if (table_[hole].id != id) return;
  const size_t mask = table_.size() - 1;
  for (size_t j = (hole + 1) & mask; table_[j].id != 0; j = (j + 1) & mask) {
    const size_t k = home(table_[j].id);
    // The second form covers a run that wraps. With capacity 8, hole 6 and j 1, an entry with home
    // 7 stays, but one with home 5 moves, since a probe from 5 would stop at the vacated 6.
    const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (stays) continue;
    table_[hole] = table_[j];
    hole = j;
  }
  table_[hole] = Entry{};
  --used_;
}

void IdPositions::reserve(size_t more) {
  if ((used_ + more) * 4 <= table_.size() * 3) return;
  resize(std::max(capacity_for(used_ + more), 2 * table_.size()));
}

void IdPositions::build(const std::vector<ListEntry>& slots) {
  IdPositions built;
  // The extra entry lets the insertion that prompted the build proceed without growing the table
  // again.
  built.resize(capacity_for(slots.size() + 1));
  for (uint32_t slot = 0; slot < slots.size(); ++slot) {
    if (slots[slot].id != 0) built.insert(slots[slot].id, slot);
  }
  *this = std::move(built);
}

void IdPositions::resize(size_t capacity) {
  // Allocated before the swap, so a failure leaves the present table intact.
  std::vector<Entry> old(capacity);
  old.swap(table_);
  shift_ = 32;
  // Ends at 32 minus log2(capacity), for example 29 for 8 entries.
  for (size_t c = capacity; c > 1; c >>= 1) --shift_;
  used_ = 0;
  for (const Entry& entry : old) {
    if (entry.id != 0) insert(entry.id, entry.slot);
  }
}

// ---- IdList ----

uint32_t IdList::size() const {
  if (word_ == 0) return 0;
  return is_single() ? 1 : rep()->size;
}

bool IdList::contains(uint32_t id) const {
  if (word_ == 0) return false;
  if (is_single()) return single() == id;
  return find_slot(id) >= 0;
}

void IdList::append(uint32_t id) { move_to_back(id); }

bool IdList::remove(uint32_t id) {
  if (word_ == 0) return false;
  if (is_single()) {
    if (single() != id) return false;
    word_ = 0;
    return true;
  }
  const int64_t slot = find_slot(id);
  if (slot < 0) return false;
  Rep& r = *rep();
  --r.size;
  if (r.index != nullptr) {
    r.slots[slot].id = 0;
    r.index->positions.erase(id);
    // With 20 slots and 9 live IDs, 11 holes exceed 9 and the slots are compacted. Waiting this
    // long spreads the linear cost over many removals.
    if (r.slots.size() - r.size > r.size) squeeze();
  } else {
    r.slots.erase(r.slots.begin() + slot);
  }
  if (r.size <= 1) collapse();
  return true;
}

// The room a move needs: a Rep for a second ID, a free slot at the back
// unless the ID moves within slots without a map, the position map once the
// slots pass kIndexedFrom, and room in it for a new ID.
void IdList::reserve_move_to_back(uint32_t id, const WalkKeys& keys) {
  if (word_ == 0) return;
  if (is_single()) {
    if (single() == id) return;
    make_rep();
  }
  Rep& r = *rep();
  const bool present = find_slot(id) >= 0;
  // Such a move only rotates entries within the vector, so it needs no room.
  if (present && r.index == nullptr) return;
  reserve_slot();
  if (r.index == nullptr) {
    // At exactly kIndexedFrom slots the coming push would pass the limit, so the map is built
    // beforehand.
    if (r.slots.size() < kIndexedFrom) return;
    build_positions();
  }
  r.index->chains.reserve(r.slots.size());
  r.index->chains.prefetch(keys);
  if (!present) r.index->positions.reserve(1);
}

void IdList::move_to_back(uint32_t id, const WalkKeys& keys) {
  forget_uniform();
  move_entry_to_back(id, keys);
}

void IdList::move_to_back_keeping(uint32_t id, const WalkKeys& keys) {
  move_entry_to_back(id, keys);
}

void IdList::note_uniform(uint32_t position, std::string_view value, bool holds) const {
  LongIndex& index = *rep()->index;
  index.has_uniform = false;
  index.uniform.value.assign(value.data(), value.size());
  if (holds) index.chains.chain_digests(rep()->slots);  // walks that agree compare digests
  index.uniform.position = position;
  index.uniform.holds = holds;
  index.has_uniform = true;
}

void IdList::move_entry_to_back(uint32_t id, const WalkKeys& keys) {
  if (at_back_with(id, keys)) return;
  reserve_move_to_back(id, keys);
  if (word_ == 0) {
    set_single(id);
    return;
  }
  if (is_single()) return;  // the single ID is `id`: room was made otherwise
  Rep& r = *rep();
  const int64_t slot = find_slot(id);
  if (slot < 0) {
    push_slot(id, keys);
    return;
  }
  if (r.index == nullptr) {
    std::rotate(r.slots.begin() + slot, r.slots.begin() + slot + 1, r.slots.end());
    r.slots.back().keys = keys;
    return;
  }
  r.slots[slot].id = 0;
  r.slots.push_back(Entry{id, keys});
  const auto back = static_cast<uint32_t>(r.slots.size() - 1);
  r.index->positions.set(id, back);
  r.index->chains.link(back, keys);
  if (r.slots.size() - r.size > r.size) squeeze();
}

// Requires a non-empty list. Only the last entry is checked for a repeat, so equal IDs must arrive
// consecutively.
bool IdList::append_loaded_to_some(uint32_t id, const WalkKeys& keys) {
  forget_uniform();
  if (is_single()) {
    if (single() == id) return false;
    make_rep();
  }
  Rep& r = *rep();
  if (r.slots.back().id == id) {
    r.slots.back().keys = keys;
    return false;
  }
  reserve_slot();
  r.slots.push_back(Entry{id, keys});
  ++r.size;
  // True only on the push that first passes the limit, so a growing list is reported once.
  return r.slots.size() == kIndexedFrom + 1;
}

void IdList::finish_loading() {
  if (word_ == 0 || is_single()) return;
  if (rep()->slots.size() > kIndexedFrom && rep()->index == nullptr) build_positions();
}

void IdList::copy_to(std::vector<uint32_t>& out) const {
  out.clear();
  if (word_ == 0) return;
  if (is_single()) {
    out.push_back(single());
    return;
  }
  out.reserve(rep()->size);
  for_each([&out](uint32_t id) { out.push_back(id); });
}

// REQUIRES: a Rep.
int64_t IdList::find_slot(uint32_t id) const {
  const Rep& r = *rep();
  if (r.index != nullptr) {
    const uint32_t slot = r.index->positions.find(id);
    return slot == IdPositions::kAbsent ? -1 : static_cast<int64_t>(slot);
  }
  auto it = std::find_if(r.slots.begin(), r.slots.end(),
                         [id](const Entry& entry) { return entry.id == id; });
  return it == r.slots.end() ? -1 : it - r.slots.begin();
}

// REQUIRES: a single ID. Strong: on failure the list is as it was.
void IdList::make_rep() {
  auto rep = std::make_unique<Rep>();
  rep->slots.reserve(2);
  // A single ID is stored without keys, so its entry starts with default ones.
  rep->slots.push_back(Entry{single(), {}});
  rep->size = 1;
  word_ = reinterpret_cast<uintptr_t>(rep.release());
}

// REQUIRES: a Rep.
void IdList::reserve_slot() {
  std::vector<Entry>& slots = rep()->slots;
  // Doubling keeps repeated appends cheap; reserving one more slot each time could reallocate on
  // every call.
  if (slots.size() == slots.capacity()) slots.reserve(std::max<size_t>(2 * slots.size(), 2));
}

// REQUIRES: a Rep with room made for `id` by reserve_move_to_back.
void IdList::push_slot(uint32_t id, const WalkKeys& keys) {
  Rep& r = *rep();
  r.slots.push_back(Entry{id, keys});
  ++r.size;
  if (r.index == nullptr) return;
  const auto slot = static_cast<uint32_t>(r.slots.size() - 1);
  r.index->chains.link(slot, keys);
  r.index->positions.insert(id, slot);
}

// REQUIRES: a Rep with at most one live ID. It becomes that single ID, or
// empty.
void IdList::collapse() {
  uint32_t remaining = 0;
  for (const Entry& live : rep()->slots) {
    if (live.id != 0) remaining = live.id;
  }
  release();
  if (remaining != 0) set_single(remaining);
}

// REQUIRES: a Rep with a position map.
void IdList::squeeze() {
  Rep& r = *rep();
  std::vector<Entry>& slots = r.slots;
  slots.erase(std::remove_if(slots.begin(), slots.end(), [](const Entry& e) { return e.id == 0; }),
              slots.end());
  // Short lists go back to scanning. Dropping the index also discards the uniform note kept in it.
  if (slots.size() <= kIndexedFrom) {
    r.index.reset();
    return;
  }
  // The map already holds exactly the live IDs, so only their slot numbers need rewriting.
  for (uint32_t slot = 0; slot < slots.size(); ++slot) r.index->positions.set(slots[slot].id, slot);
  r.index->chains.relink(slots);
}

// REQUIRES: a Rep without a position map (so without holes). Strong.
void IdList::build_positions() {
  Rep& r = *rep();
  auto index = std::make_unique<LongIndex>();
  index->positions.build(r.slots);
  index->chains.build(r.slots);
  // Attached only once both parts are built, so a failure leaves the list without a map but
  // usable.
  r.index = std::move(index);
}

}  // namespace ZOR::Quill
