#include "db/rbt_search.h"

#include <algorithm>

#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

// A new index carries a thread-safe tree, as one used before Create would;
// Init creates it again without mutexes.
RBTSearch::RBTSearch() { tree_.Create(0, 100000, 16, true, 0); }

int RBTSearch::CompareWithSlot(uint32_t key, const Tree::Node& node, void* slots) {
  uint32_t other = static_cast<const UIntSlot*>(slots)[node.key].key;
  return key < other ? -1 : (other < key ? 1 : 0);
}

uint32_t RBTSearch::GetLocation(uint32_t key, const UIntSlot* slots) {
  found_ = kNone;
  if (tree_.Count() == 0) {
    location_ = kNone;
    return kNone;
  }
  search_key_ = key;
  uint32_t node = tree_.Root();
  while (node != kNone) {
    location_ = node;
    const Tree::Node& n = tree_.NodeAt(node);
    uint32_t other = slots[n.key].key;
    if (key == other) {
      found_ = node;
      return n.key;
    }
    direction_ = key < other ? Tree::kLeft : Tree::kRight;
    node = key < other ? n.left : n.right;
  }
  return kNone;
}

uint32_t RBTSearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: key not in index", 0, {key});
    return kNone;
  }
  return found_;
}

bool RBTSearch::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                       uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = GetLocation(key, slots);
  if (*slot_out == kNone) {
    *not_found_out = 1;
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: delete of a missing key", 0, {key});
    return false;
  }
  if (!tree_.Erase(key, &CompareWithSlot, const_cast<UIntSlot*>(slots))) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: erase failed", 0, {key});
    return false;
  }
  found_ = kNone;
  location_ = kNone;
  return true;
}

bool RBTSearch::Compact() { return true; }

bool RBTSearch::MarkKeyAsDeleted(uint64_t position) {
  if (!tree_.Created() || position >= tree_.NodeSlots()) {
    QUILL_LOG(ZOR::Quill::kLogData, "rbt search: node out of range", 0, {position});
    return false;
  }
  if (!tree_.EraseIterator(static_cast<uint32_t>(position))) return false;
  found_ = kNone;
  location_ = kNone;
  return true;
}

bool RBTSearch::Grow(uint32_t /*new_capacity*/, uint32_t /*max_records*/) { return true; }

void RBTSearch::Uninitialize() {
  tree_.Release();
  argument = 0;
  location_ = kNone;
  found_ = kNone;
}

void RBTSearch::Clear() {
  tree_.Clear();
  argument = 0;
  location_ = kNone;
  found_ = kNone;
}

// The node array grows by a fifth of the room left, but by no more than its
// capacity at creation (at least kMinGrowthStep nodes): a database opened with
// a huge record bound must not allocate for millions of nodes it may never
// hold. A capped step grows the array by half its size once that is more, so
// a large tree still grows geometrically and never more than doubles.
// REQUIRES: initial_capacity <= max_records.
bool RBTSearch::CreateTree(uint32_t initial_capacity, uint32_t max_records) {
  const uint32_t room_step = (max_records - initial_capacity) / 5 + 1;
  const uint32_t step_cap = std::max(initial_capacity, kMinGrowthStep);
  if (room_step <= step_cap)
    return tree_.Create(initial_capacity, max_records, room_step, false, 0);
  return tree_.Create(initial_capacity, max_records, step_cap, false, 1);
}

bool RBTSearch::Init(uint32_t initial_capacity, uint32_t max_records, uint64_t index_argument) {
  if (initial_capacity > max_records || !CreateTree(initial_capacity, max_records)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: tree create failed", 0,
              {initial_capacity, max_records});
    return false;
  }
  argument = index_argument;
  location_ = kNone;
  found_ = kNone;
  return true;
}

bool RBTSearch::InsertNewElement(uint32_t slot) {
  if (!tree_.InsertAtLocation(slot, insert_value_, location_, direction_)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: insert failed", 0, {slot});
    return false;
  }
  return true;
}

bool RBTSearch::OverwriteOldElement(uint32_t slot, const UIntSlot* slots) {
  if (slot == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: no slot to re-file");
    return false;
  }
  uint32_t wanted = search_key_;
  if (!tree_.Erase(slots[slot].key, &CompareWithSlot, const_cast<UIntSlot*>(slots))) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "rbt search: re-filed slot not in tree", 0, {slot});
    return false;
  }
  // The erase may have rebalanced the tree: find the new key's place again.
  GetLocation(wanted, slots);
  return InsertNewElement(slot);
}

uint32_t RBTSearch::GetMemoryUsage() {
  return tree_.NodeCapacity() * static_cast<uint32_t>(sizeof(Tree::Node)) +
         static_cast<uint32_t>(sizeof(RBTSearch));
}

}  // namespace Tarn::Collections::DB::Base
