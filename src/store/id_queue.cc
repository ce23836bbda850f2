/*
 * Makes room in the released-ID queue and compacts it, at a cost the earlier pops pay for.
 */
#include "store/id_queue.h"

#include <algorithm>

namespace ZOR::Quill {

void IdQueue::reserve(size_t more) {
  if (ids_.capacity() - ids_.size() >= more) return;
  ids_.reserve(std::max(ids_.size() + more, 2 * ids_.capacity()));
}

size_t IdQueue::mark() {
  // The IDs moved down never outnumber the popped ones: with 3 of 6 popped, 3 move.
  if (head_ != 0 && head_ * 2 >= ids_.size()) {
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return head_;
}

bool IdQueue::operator==(const IdQueue& other) const {
  return std::equal(begin(), end(), other.begin(), other.end());
}

}  // namespace ZOR::Quill
