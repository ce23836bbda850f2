#include "store/id_list.h"

#include <algorithm>
#include <utility>

#include "store/map_room.h"

namespace ZOR::Quill {

namespace {

// A map node with no entry, to be filled and linked in later.
IdList::PositionMap::node_type make_spare_node() {
  IdList::PositionMap one;
  one.emplace(0u, 0u);
  return one.extract(one.begin());
}

}  // namespace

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
  if (r.positions != nullptr) {
    r.slots[slot].id = 0;
    r.positions->erase(id);
    if (r.slots.size() - r.size > r.size) squeeze();
  } else {
    r.slots.erase(r.slots.begin() + slot);
  }
  if (r.size <= 1) collapse();
  return true;
}

// The room a move needs: a Rep for a second ID, a free slot at the back
// unless the ID moves within slots without a map, the position map once the
// slots pass kIndexedFrom, and a spare node and bucket room for a new ID.
void IdList::reserve_move_to_back(uint32_t id) {
  if (word_ == 0) return;
  if (is_single()) {
    if (single() == id) return;
    make_rep();
  }
  Rep& r = *rep();
  const bool present = find_slot(id) >= 0;
  if (present && r.positions == nullptr) return;
  if (r.slots.size() == r.slots.capacity())
    r.slots.reserve(std::max<size_t>(2 * r.slots.size(), 2));
  if (r.positions == nullptr) {
    if (r.slots.size() < kIndexedFrom) return;
    build_positions();
  }
  r.chains->reserve(r.slots.size());
  if (present) return;
  if (r.spare.empty()) r.spare = make_spare_node();
  make_room_for(*r.positions, 1);
}

void IdList::move_to_back(uint32_t id, const WalkKeys& keys) {
  reserve_move_to_back(id);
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
  if (r.positions == nullptr) {
    std::rotate(r.slots.begin() + slot, r.slots.begin() + slot + 1, r.slots.end());
    r.slots.back().keys = keys;
    return;
  }
  r.slots[slot].id = 0;
  r.slots.push_back(Entry{id, keys});
  const auto back = static_cast<uint32_t>(r.slots.size() - 1);
  r.positions->find(id)->second = back;
  r.chains->link(back, keys);
  if (r.slots.size() - r.size > r.size) squeeze();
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
  if (r.positions != nullptr) {
    auto it = r.positions->find(id);
    return it == r.positions->end() ? -1 : static_cast<int64_t>(it->second);
  }
  auto it = std::find_if(r.slots.begin(), r.slots.end(),
                         [id](const Entry& entry) { return entry.id == id; });
  return it == r.slots.end() ? -1 : it - r.slots.begin();
}

// REQUIRES: a single ID. Strong: on failure the list is as it was.
void IdList::make_rep() {
  auto rep = std::make_unique<Rep>();
  rep->slots.reserve(2);
  rep->slots.push_back(Entry{single(), {}});
  rep->size = 1;
  word_ = reinterpret_cast<uintptr_t>(rep.release());
}

// REQUIRES: a Rep with room made for `id` by reserve_move_to_back.
void IdList::push_slot(uint32_t id, const WalkKeys& keys) {
  Rep& r = *rep();
  r.slots.push_back(Entry{id, keys});
  ++r.size;
  if (r.positions == nullptr) return;
  const auto slot = static_cast<uint32_t>(r.slots.size() - 1);
  r.chains->link(slot, keys);
  if (r.spare.empty()) {
    r.positions->emplace(id, slot);
    return;
  }
  r.spare.key() = id;
  r.spare.mapped() = slot;
  r.positions->insert(std::move(r.spare));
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
  if (slots.size() <= kIndexedFrom) {
    r.positions.reset();
    r.chains.reset();
    return;
  }
  for (uint32_t slot = 0; slot < slots.size(); ++slot)
    r.positions->find(slots[slot].id)->second = slot;
  r.chains->relink(slots);
}

// REQUIRES: a Rep without a position map (so without holes). Strong.
void IdList::build_positions() {
  Rep& r = *rep();
  auto positions = std::make_unique<PositionMap>();
  positions->reserve(2 * (r.slots.size() + 1));
  for (uint32_t slot = 0; slot < r.slots.size(); ++slot) {
    positions->emplace(r.slots[slot].id, slot);
  }
  auto chains = std::make_unique<KeyChains>();
  chains->build(r.slots);
  r.positions = std::move(positions);
  r.chains = std::move(chains);
}

}  // namespace ZOR::Quill
