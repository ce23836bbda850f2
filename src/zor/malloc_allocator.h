// Internal to zor: every byte zor allocates comes from malloc and goes back to
// free inside zor, so no allocation operator of a host or module (interposed
// or not) ever sees zor's memory.
// Thread-safety: stateless.
#ifndef ZOR_MALLOC_ALLOCATOR_H_
#define ZOR_MALLOC_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace zor {

// Base of zor's own polymorphic objects: `new` and `delete` of a derived
// class use malloc and free. A failed `new` gives null (nothing is thrown).
struct MallocAllocated {
  static void* operator new(size_t size) noexcept { return std::malloc(size); }
  static void operator delete(void* pointer) noexcept { std::free(pointer); }
};

// Standard-library allocator over malloc; throws std::bad_alloc, which zor
// catches before returning to its caller.
template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* pointer = std::malloc(count * sizeof(T));
    if (pointer == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pointer);
  }
  void deallocate(T* pointer, size_t) noexcept { std::free(pointer); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const noexcept {
    return true;
  }
};

using ZString = std::basic_string<char, std::char_traits<char>, MallocAllocator<char>>;
using ZBytes = std::vector<uint8_t, MallocAllocator<uint8_t>>;

}  // namespace zor

#endif  // ZOR_MALLOC_ALLOCATOR_H_
