// LargeTableAllocator: the allocator of the store's largest flat tables,
// whose slots are probed at random. The storage comes from the module's
// allocator as any other; the whole 2 MiB-aligned ranges inside a table
// large enough to hold one are then advised to the system as wanted on huge
// pages, so that a probe costs a cache miss rather than a cache miss and a
// page-table walk. Advice only: where the system has no such pages, or
// declines, the table works as it would without.
//
// Thread-safety: stateless.
#ifndef QUILL_STORE_LARGE_TABLE_H_
#define QUILL_STORE_LARGE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ZOR::Quill {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// The whole huge pages inside [address, address + bytes): their first
// address and their length in bytes (0 when there are none).
struct HugePageSpan {
  uintptr_t begin = 0;
  size_t length = 0;
};
HugePageSpan huge_page_span(uintptr_t address, size_t bytes);

// Advises the system to back the whole huge pages inside the given storage
// with huge pages, where it can.
void advise_huge_pages(void* storage, size_t bytes);

template <typename T>
struct LargeTableAllocator {
  using value_type = T;

  LargeTableAllocator() = default;
  template <typename U>
  LargeTableAllocator(const LargeTableAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    T* storage = std::allocator<T>().allocate(n);
    advise_huge_pages(storage, n * sizeof(T));
    return storage;
  }
  void deallocate(T* storage, size_t n) noexcept { std::allocator<T>().deallocate(storage, n); }

  template <typename U>
  bool operator==(const LargeTableAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_LARGE_TABLE_H_
