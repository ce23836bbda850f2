#include "store/id_list.h"

#include <algorithm>

namespace ZOR::Quill {

uint32_t IdList::size() const {
  if (word_ == 0) return 0;
  return is_single() ? 1 : rep()->size;
}

bool IdList::contains(uint32_t id) const {
  if (word_ == 0) return false;
  if (is_single()) return single() == id;
  return find_slot(id) >= 0;
}

void IdList::append(uint32_t id) {
  if (word_ == 0) {
    set_single(id);
    return;
  }
  if (is_single()) {
    auto rep = std::make_unique<Rep>();
    rep->slots = {single()};
    rep->size = 1;
    word_ = reinterpret_cast<uintptr_t>(rep.release());
  }
  Rep& r = *rep();
  r.slots.push_back(id);
  ++r.size;
  const auto slot = static_cast<uint32_t>(r.slots.size() - 1);
  if (r.positions != nullptr) {
    (*r.positions)[id] = slot;
  } else if (r.slots.size() > kIndexedFrom) {
    squeeze();  // builds the position map
  }
}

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
    r.slots[slot] = 0;
    r.positions->erase(id);
    if (r.slots.size() - r.size > r.size) squeeze();
  } else {
    r.slots.erase(r.slots.begin() + slot);
  }
  if (r.size == 1) {
    uint32_t remaining = 0;
    for (uint32_t live : r.slots) {
      if (live != 0) remaining = live;
    }
    release();
    set_single(remaining);
  }
  return true;
}

void IdList::copy_to(std::vector<uint32_t>& out) const {
  out.clear();
  if (word_ == 0) return;
  if (is_single()) {
    out.push_back(single());
    return;
  }
  const Rep& r = *rep();
  if (r.positions == nullptr) {
    out.assign(r.slots.begin(), r.slots.end());
    return;
  }
  out.reserve(r.size);
  for (uint32_t id : r.slots) {
    if (id != 0) out.push_back(id);
  }
}

// REQUIRES: a Rep.
int64_t IdList::find_slot(uint32_t id) const {
  const Rep& r = *rep();
  if (r.positions != nullptr) {
    auto it = r.positions->find(id);
    return it == r.positions->end() ? -1 : static_cast<int64_t>(it->second);
  }
  auto it = std::find(r.slots.begin(), r.slots.end(), id);
  return it == r.slots.end() ? -1 : it - r.slots.begin();
}

// REQUIRES: a Rep.
void IdList::squeeze() {
  Rep& r = *rep();
  std::vector<uint32_t>& slots = r.slots;
  slots.erase(std::remove(slots.begin(), slots.end(), 0u), slots.end());
  if (slots.size() <= kIndexedFrom) {
    r.positions.reset();
    return;
  }
  if (r.positions == nullptr) {
    r.positions = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
  }
  r.positions->clear();
  r.positions->reserve(slots.size());
  for (uint32_t slot = 0; slot < slots.size(); ++slot) (*r.positions)[slots[slot]] = slot;
}

}  // namespace ZOR::Quill
