// The host program's global allocation operators: every form goes to the
// tracking allocator, the same object the module receives from Init, so that
// blocks crossing the module boundary are released by the allocator that
// handed them out. Linked into the host program only.
//
// Until main begins (end_static_initialisation), storage comes from a
// reserve in static storage instead: what the static initialisers of the
// program and its libraries ask for (the command-line library's constant
// validators) can then never run out, which would end the process before
// main could report it. Blocks of the reserve are never given back.

#include "host_operators.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "memory_tracker.h"

namespace {

constexpr size_t kDefaultAlignment = alignof(std::max_align_t);

// The reserve of static initialisation: several times what the program's
// static initialisers take (about 2 KiB). Should it ever fall short, the
// rest goes to the tracking allocator, and the static initialisation test
// (every allocation before main failing) notices.
constexpr size_t kStaticReserveBytes = 16 * 1024;
alignas(std::max_align_t) unsigned char static_reserve[kStaticReserveBytes];
std::atomic<size_t> static_reserve_used{0};
std::atomic<bool> static_initialisation{true};

// Storage from the reserve while static initialisation runs; null after it,
// or when the reserve cannot hold `size` bytes.
void* from_static_reserve(size_t size, size_t alignment) noexcept {
  if (!static_initialisation.load(std::memory_order_relaxed)) return nullptr;
  if (alignment > alignof(std::max_align_t) || size > kStaticReserveBytes) return nullptr;
  const size_t rounded = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
  size_t used = static_reserve_used.load(std::memory_order_relaxed);
  do {
    if (kStaticReserveBytes - used < rounded) return nullptr;
  } while (!static_reserve_used.compare_exchange_weak(used, used + rounded));
  return static_reserve + used;
}

bool in_static_reserve(const void* pointer) noexcept {
  const auto address = reinterpret_cast<uintptr_t>(pointer);
  const auto start = reinterpret_cast<uintptr_t>(static_reserve);
  return address >= start && address < start + kStaticReserveBytes;
}

// As the standard operators do: while there is no storage, call the new
// handler; with none installed, throw. Only the host's own code gets here;
// the module's allocator callback never throws.
void* host_new(size_t size, size_t alignment) {
  if (void* reserved = from_static_reserve(size, alignment)) return reserved;
  for (;;) {
    void* pointer = QuillTool::MemoryTracker::instance().host_allocate(size, alignment);
    if (pointer != nullptr) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

// The same without throwing on the way: with no storage at all there is
// none for an exception either.
void* host_new_nothrow(size_t size, size_t alignment) noexcept {
  if (void* reserved = from_static_reserve(size, alignment)) return reserved;
  for (;;) {
    void* pointer = QuillTool::MemoryTracker::instance().host_allocate(size, alignment);
    if (pointer != nullptr) return pointer;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) return nullptr;
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

void host_delete(void* pointer) noexcept {
  if (in_static_reserve(pointer)) return;
  QuillTool::MemoryTracker::instance().host_release(pointer);
}

size_t to_size(std::align_val_t alignment) { return static_cast<size_t>(alignment); }

}  // namespace

namespace QuillTool {

void end_static_initialisation() noexcept {
  static_initialisation.store(false, std::memory_order_relaxed);
}

}  // namespace QuillTool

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
