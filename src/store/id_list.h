// IdList: the record IDs filed under one value hash of one field, in the
// order in which their records were last stored (least recent first).
//
// Most hashes name a single record, so a one-ID list keeps its ID inline and
// allocates nothing. Longer lists keep their IDs in a vector; past
// kIndexedFrom IDs a position map makes removal of a given ID O(1): the slot
// is left as a hole (0 is never an ID) and holes are squeezed out once they
// outnumber the live IDs, so removal stays O(1) amortized and order holds.
//
// Invariant: every ID occurs at most once; 0 is never stored.
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_ID_LIST_H_
#define QUILL_STORE_ID_LIST_H_

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ZOR::Quill {

class IdList {
 public:
  IdList() = default;
  IdList(IdList&&) noexcept = default;
  IdList& operator=(IdList&&) noexcept = default;
  IdList(const IdList&) = delete;
  IdList& operator=(const IdList&) = delete;

  bool empty() const { return size_ == 0; }
  uint32_t size() const { return size_; }

  bool contains(uint32_t id) const;

  // REQUIRES: id != 0 and !contains(id).
  void append(uint32_t id);

  // Removes `id` if present; gives whether it was.
  bool remove(uint32_t id);

  // Calls fn(id) for every ID in order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    if (rep_ == nullptr) {
      if (size_ == 1) fn(single_);
      return;
    }
    for (uint32_t id : rep_->slots) {
      if (id != 0) fn(id);
    }
  }

  // Replaces `out` with the IDs in order. Reuses out's storage.
  void copy_to(std::vector<uint32_t>& out) const;

 private:
  static constexpr uint32_t kIndexedFrom = 16;

  struct Rep {
    std::vector<uint32_t> slots;  // IDs in order; 0 marks a hole
    std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> positions;  // ID -> slot
  };

  int64_t find_slot(uint32_t id) const;
  void squeeze();

  uint32_t size_ = 0;    // live IDs
  uint32_t single_ = 0;  // the ID while rep_ is null and size_ == 1
  std::unique_ptr<Rep> rep_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_ID_LIST_H_
