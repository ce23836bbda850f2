// InlineHashes: the hashes of one element field, held without allocation. The
// list fold and the conflict tests compare element hashes many times per
// call; computing them into fixed storage keeps those paths allocation-free.
// Thread-safety: a plain value.
#ifndef QUILL_FIELDS_INLINE_HASHES_H_
#define QUILL_FIELDS_INLINE_HASHES_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace ZOR::Quill::Fields {

// Invariant: count <= N; items[0, count) are the hashes in field order.
template <size_t N>
struct InlineHashes {
  std::array<uint64_t, N> items{};
  uint32_t count = 0;

  void push(uint64_t hash) { items[count++] = hash; }
  bool empty() const { return count == 0; }
  const uint64_t* begin() const { return items.data(); }
  const uint64_t* end() const { return items.data() + count; }

  bool contains(uint64_t hash) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i] == hash) return true;
    }
    return false;
  }

  // True when some hash of this list is also in `other`.
  bool intersects(const InlineHashes& other) const {
    for (uint32_t i = 0; i < count; ++i) {
      if (other.contains(items[i])) return true;
    }
    return false;
  }

  // Same length, same hashes in the same order.
  bool operator==(const InlineHashes& other) const {
    if (count != other.count) return false;
    for (uint32_t i = 0; i < count; ++i) {
      if (items[i] != other.items[i]) return false;
    }
    return true;
  }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_INLINE_HASHES_H_
