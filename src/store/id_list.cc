#include "store/id_list.h"

#include <algorithm>

namespace ZOR::Quill {

bool IdList::contains(uint32_t id) const {
  if (rep_ == nullptr) return size_ == 1 && single_ == id;
  return find_slot(id) >= 0;
}

void IdList::append(uint32_t id) {
  if (rep_ == nullptr) {
    if (size_ == 0) {
      single_ = id;
      size_ = 1;
      return;
    }
    rep_ = std::make_unique<Rep>();
    rep_->slots = {single_};
    single_ = 0;
  }
  rep_->slots.push_back(id);
  ++size_;
  const uint32_t slot = static_cast<uint32_t>(rep_->slots.size() - 1);
  if (rep_->positions != nullptr) {
    (*rep_->positions)[id] = slot;
  } else if (rep_->slots.size() > kIndexedFrom) {
    squeeze();  // builds the position map
  }
}

bool IdList::remove(uint32_t id) {
  if (rep_ == nullptr) {
    if (size_ != 1 || single_ != id) return false;
    size_ = 0;
    single_ = 0;
    return true;
  }
  const int64_t slot = find_slot(id);
  if (slot < 0) return false;
  --size_;
  if (rep_->positions != nullptr) {
    rep_->slots[slot] = 0;
    rep_->positions->erase(id);
    if (rep_->slots.size() - size_ > size_) squeeze();
  } else {
    rep_->slots.erase(rep_->slots.begin() + slot);
  }
  if (size_ <= 1) {
    single_ = 0;
    for_each([this](uint32_t remaining) { single_ = remaining; });
    rep_.reset();
  }
  return true;
}

void IdList::copy_to(std::vector<uint32_t>& out) const {
  out.clear();
  if (rep_ == nullptr) {
    if (size_ == 1) out.push_back(single_);
    return;
  }
  if (rep_->positions == nullptr) {
    out.assign(rep_->slots.begin(), rep_->slots.end());
    return;
  }
  out.reserve(size_);
  for (uint32_t id : rep_->slots) {
    if (id != 0) out.push_back(id);
  }
}

int64_t IdList::find_slot(uint32_t id) const {
  if (rep_->positions != nullptr) {
    auto it = rep_->positions->find(id);
    return it == rep_->positions->end() ? -1 : static_cast<int64_t>(it->second);
  }
  auto it = std::find(rep_->slots.begin(), rep_->slots.end(), id);
  return it == rep_->slots.end() ? -1 : it - rep_->slots.begin();
}

void IdList::squeeze() {
  std::vector<uint32_t>& slots = rep_->slots;
  slots.erase(std::remove(slots.begin(), slots.end(), 0u), slots.end());
  if (slots.size() <= kIndexedFrom) {
    rep_->positions.reset();
    return;
  }
  if (rep_->positions == nullptr) {
    rep_->positions = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
  }
  rep_->positions->clear();
  rep_->positions->reserve(slots.size());
  for (uint32_t slot = 0; slot < slots.size(); ++slot) (*rep_->positions)[slots[slot]] = slot;
}

}  // namespace ZOR::Quill
