// Memory routing of the module: every allocation and release goes to the
// host's allocator while one is set, else to malloc and free. The allocator is
// read afresh at each call. This file's .cc also defines every form of the
// global allocation operators in terms of these functions; it is linked only
// into the module library (and into the test that exercises the operators).
// Thread-safety: routed_allocate/routed_release may be called from any thread.
// The allocator is changed only by Init and Uninit.
#ifndef QUILL_MODULE_MEMORY_ROUTING_H_
#define QUILL_MODULE_MEMORY_ROUTING_H_

#include <cstddef>

#include "quill/host.h"

namespace ZOR::Module {

// Records the allocator later calls use; null selects malloc and free.
void set_host_allocator(HostAllocator* allocator);
HostAllocator* get_host_allocator();

// At least `size` bytes (a zero size counts as one), aligned for any
// fundamental type as the allocator provides; null when out of storage.
void* routed_allocate(size_t size);
// REQUIRES: `pointer` is null or came from routed_allocate under the allocator
// that is set now.
void routed_release(void* pointer);

// At least `size` bytes at a multiple of `alignment` (a power of two); null
// when out of storage. Released only by routed_release_aligned.
void* routed_allocate_aligned(size_t size, size_t alignment);
void routed_release_aligned(void* pointer);

}  // namespace ZOR::Module

#endif  // QUILL_MODULE_MEMORY_ROUTING_H_
