// The host program's global allocation operators: every form goes to the
// tracking allocator, the same object the module receives from Init, so that
// blocks crossing the module boundary are released by the allocator that
// handed them out. Linked into the host program only.

#include <cstddef>
#include <new>

#include "memory_tracker.h"

namespace {

constexpr size_t kDefaultAlignment = alignof(std::max_align_t);

// As the standard operators do: while there is no storage, call the new
// handler; with none installed, throw. Only the host's own code gets here;
// the module's allocator callback never throws.
void* host_new(size_t size, size_t alignment) {
  for (;;) {
    void* pointer = QuillTool::MemoryTracker::instance().host_allocate(size, alignment);
    if (pointer != nullptr) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* host_new_nothrow(size_t size, size_t alignment) noexcept {
  try {
    return host_new(size, alignment);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void host_delete(void* pointer) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}

size_t to_size(std::align_val_t alignment) { return static_cast<size_t>(alignment); }

}  // namespace

void* operator new(size_t size) { return host_new(size, kDefaultAlignment); }
void* operator new[](size_t size) { return host_new(size, kDefaultAlignment); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return host_new_nothrow(size, kDefaultAlignment);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return host_new_nothrow(size, kDefaultAlignment);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return host_new(size, to_size(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return host_new(size, to_size(alignment));
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return host_new_nothrow(size, to_size(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return host_new_nothrow(size, to_size(alignment));
}

void operator delete(void* pointer) noexcept { host_delete(pointer); }
void operator delete[](void* pointer) noexcept { host_delete(pointer); }
void operator delete(void* pointer, size_t) noexcept { host_delete(pointer); }
void operator delete[](void* pointer, size_t) noexcept { host_delete(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { host_delete(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { host_delete(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { host_delete(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { host_delete(pointer); }
void operator delete(void* pointer, size_t, std::align_val_t) noexcept { host_delete(pointer); }
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept { host_delete(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  host_delete(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  host_delete(pointer);
}
