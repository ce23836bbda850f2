// IdQueue: the store's released IDs, appended at the back and handed out from
// the front. Unlike a deque it can make room ahead (reserve), so that later
// push_back calls do not allocate, and pops can be taken back (rewind) without
// allocating: popping only moves the front past an ID that stays in the
// storage until the next mark().
//
// Invariant: head_ <= ids_.size(); the queue is ids_[head_..].
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_ID_QUEUE_H_
#define QUILL_STORE_ID_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZOR::Quill {

class IdQueue {
 public:
  using const_iterator = std::vector<uint32_t>::const_iterator;

  bool empty() const { return head_ == ids_.size(); }
  size_t size() const { return ids_.size() - head_; }
  const_iterator begin() const { return ids_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return ids_.end(); }

  // REQUIRES: !empty().
  uint32_t front() const { return ids_[head_]; }
  void pop_front() { ++head_; }

  // Makes room for `more` IDs beyond those held, so that that many push_back
  // calls do not allocate.
  void reserve(size_t more);
  void push_back(uint32_t id) { ids_.push_back(id); }

  // Drops the popped IDs from the storage once they make up half of it (so
  // the storage stays within twice the queue plus the pops since the last
  // mark), and gives the front as it is now. Never allocates.
  size_t mark();
  // Takes back every pop since mark() gave `mark`.
  // REQUIRES: no mark() since then.
  void rewind(size_t mark) { head_ = mark; }

  bool operator==(const IdQueue& other) const;

 private:
  std::vector<uint32_t> ids_;
  size_t head_ = 0;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_ID_QUEUE_H_
