// Memory routing and the module's global allocation operators.

#include "module/memory_routing.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace ZOR::Module {
namespace {

// Relaxed: the allocator changes only in Init and Uninit, on the host's
// thread, before and after every other use.
std::atomic<HostAllocator*> host_allocator{nullptr};

// An aligned block keeps the address of the underlying block just below the
// address it hands out.
struct AlignedPrefix {
  // Holds exactly what routed_allocate returned. Only this address may go back to routed_release,
  // since the aligned address handed out can lie anywhere inside the block.
  void* base;
};

}  // namespace

// Blocks carry no mark of the allocator they came from, so one still live across a change would be
// released through the wrong allocator.
void set_host_allocator(HostAllocator* allocator) {
  host_allocator.store(allocator, std::memory_order_relaxed);
}

HostAllocator* get_host_allocator() { return host_allocator.load(std::memory_order_relaxed); }

void* routed_allocate(size_t size) {
  // malloc(0) may return null, which allocate_or_throw would take for exhaustion, while operator
  // new must give a non-null pointer even for zero bytes.
  if (size == 0) size = 1;
  HostAllocator* allocator = get_host_allocator();
  if (allocator == nullptr) return std::malloc(size);
  return allocator->allocate(static_cast<uint64_t>(size));
}

void routed_release(void* pointer) {
  if (pointer == nullptr) return;
  HostAllocator* allocator = get_host_allocator();
  if (allocator == nullptr) {
    std::free(pointer);
    return;
  }
  uint64_t info = 0;  // zero before every call; the host's value is never read
  allocator->release(pointer, &info);
}

void* routed_allocate_aligned(size_t size, size_t alignment) {
  // A smaller alignment could leave the prefix misaligned for a pointer. With 8-byte pointers, a
  // request for alignment 1 is treated as 8.
  if (alignment < alignof(AlignedPrefix)) alignment = alignof(AlignedPrefix);
  // Worst case: the prefix plus the most bytes that rounding up can skip. With 8-byte pointers and
  // alignment 64 this is 63 + 8 = 71.
  const size_t overhead = alignment - 1 + sizeof(AlignedPrefix);
  // Without this test the sum below could wrap to a small number and yield a block shorter than
  // the caller asked for.
  if (size > SIZE_MAX - overhead) return nullptr;
  void* base = routed_allocate(size + overhead);
  if (base == nullptr) return nullptr;
  const uintptr_t first = reinterpret_cast<uintptr_t>(base) + sizeof(AlignedPrefix);
  // Rounds up to the next multiple; the mask works only for a power of two. For base 0x1010 and
  // alignment 64 with 8-byte pointers, first is 0x1018 and aligned is 0x1040, so the prefix sits
  // at 0x1038.
  const uintptr_t aligned = (first + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
  // Rounding starts past room for one prefix, so this write never falls below base.
  reinterpret_cast<AlignedPrefix*>(aligned)[-1].base = base;
  return reinterpret_cast<void*>(aligned);
}

void routed_release_aligned(void* pointer) {
  if (pointer == nullptr) return;
  routed_release(static_cast<AlignedPrefix*>(pointer)[-1].base);
}

}  // namespace ZOR::Module

// ---- Global allocation operators ----
// The throwing forms throw std::bad_alloc when the storage cannot be obtained;
// nothing calls a new-handler. The nothrow forms return null instead.

namespace {

void* allocate_or_throw(size_t size) {
  void* pointer = ZOR::Module::routed_allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

// A size refused because the overhead would overflow also arrives here as null, and so becomes
// std::bad_alloc too.
void* allocate_aligned_or_throw(size_t size, std::align_val_t alignment) {
  void* pointer = ZOR::Module::routed_allocate_aligned(size, static_cast<size_t>(alignment));
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

using ZOR::Module::routed_allocate;
using ZOR::Module::routed_allocate_aligned;
using ZOR::Module::routed_release;
using ZOR::Module::routed_release_aligned;

void* operator new(size_t size) { return allocate_or_throw(size); }
void* operator new[](size_t size) { return allocate_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return routed_allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return routed_allocate(size); }

// Every aligned form stores a prefix, even when a plain block would already be aligned, because
// the aligned deletes read it unconditionally.
void* operator new(size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return allocate_aligned_or_throw(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return routed_allocate_aligned(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return routed_allocate_aligned(size, static_cast<size_t>(alignment));
}

void operator delete(void* pointer) noexcept { routed_release(pointer); }
void operator delete[](void* pointer) noexcept { routed_release(pointer); }
// The size is dropped: neither free nor the host's release takes one.
void operator delete(void* pointer, size_t) noexcept { routed_release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { routed_release(pointer); }
// The nothrow deletes run when a constructor throws inside a nothrow new expression.
void operator delete(void* pointer, const std::nothrow_t&) noexcept { routed_release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { routed_release(pointer); }

// Aligned blocks must take this path, as routed_release would pass on an address that the
// allocator never returned.
void operator delete(void* pointer, std::align_val_t) noexcept { routed_release_aligned(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept {
  routed_release_aligned(pointer);
}
void operator delete(void* pointer, size_t, std::align_val_t) noexcept {
  routed_release_aligned(pointer);
}
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept {
  routed_release_aligned(pointer);
}
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  routed_release_aligned(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  routed_release_aligned(pointer);
}
