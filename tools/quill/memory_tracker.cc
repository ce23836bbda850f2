// The host program's tracking allocator. Its bookkeeping allocates only with
// malloc, never through the global operators it serves.

#include "memory_tracker.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

namespace QuillTool {
namespace {

template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) {}
  T* allocate(size_t count) {
    void* pointer = std::malloc(count * sizeof(T));
    if (pointer == nullptr) throw std::bad_alloc();
    return static_cast<T*>(pointer);
  }
  void deallocate(T* pointer, size_t) { std::free(pointer); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const {
    return true;
  }
};

struct Block {
  uint64_t size;
  Side side;
  void* base;  // what free takes
};

// A block and the underlying malloc block it lies in. Over-aligned blocks are
// carved out of a larger malloc block (portable: no aligned_alloc needed).
struct Obtained {
  void* pointer;
  void* base;
};

Obtained obtain(size_t size, size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) {
    void* block = std::malloc(size);
    return {block, block};
  }
  if (size > SIZE_MAX - alignment) return {nullptr, nullptr};
  void* base = std::malloc(size + alignment);
  if (base == nullptr) return {nullptr, nullptr};
  const uintptr_t aligned = (reinterpret_cast<uintptr_t>(base) + alignment - 1) &
                            ~(static_cast<uintptr_t>(alignment) - 1);
  return {reinterpret_cast<void*>(aligned), base};
}

}  // namespace

class MemoryTracker::Impl {
 public:
  void* allocate(size_t size, size_t alignment, Side side) {
    const Obtained block = obtain(size, alignment);
    if (block.pointer == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.emplace(block.pointer, Block{size, side, block.base});
    if (side == Side::kModule) {
      ++report_.module_allocations;
      ++report_.module_blocks_outstanding;
      report_.module_bytes_outstanding += size;
    }
    return block.pointer;
  }

  void release(void* pointer, Side releaser) {
    if (pointer == nullptr) return;
    void* base = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = blocks_.find(pointer);
      if (it == blocks_.end()) {
        ++report_.unknown_releases;
        return;
      }
      if (releaser == Side::kModule) ++report_.module_releases;
      if (it->second.side == Side::kModule) {
        --report_.module_blocks_outstanding;
        report_.module_bytes_outstanding -= it->second.size;
      }
      base = it->second.base;
      blocks_.erase(it);
    }
    std::free(base);
  }

  void note_unzeroed_info() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++report_.unzeroed_release_info;
  }

  MemoryReport report() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<void*, Block, std::hash<void*>, std::equal_to<void*>,
                     MallocAllocator<std::pair<void* const, Block>>>
      blocks_;
  MemoryReport report_;
};

std::string MemoryReport::faults() const {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  if (module_blocks_outstanding != 0) {
    add(std::to_string(module_blocks_outstanding) + " module blocks (" +
        std::to_string(module_bytes_outstanding) + " bytes) outstanding");
  }
  if (unknown_releases != 0) {
    add(std::to_string(unknown_releases) + " releases of blocks never handed out");
  }
  if (unzeroed_release_info != 0) {
    add(std::to_string(unzeroed_release_info) + " module releases with a non-zero value");
  }
  return text;
}

MemoryTracker& MemoryTracker::instance() {
  // Constructed in static storage on first use (the guard allocates nothing).
  alignas(MemoryTracker) static unsigned char storage[sizeof(MemoryTracker)];
  static MemoryTracker* tracker = new (storage) MemoryTracker();
  return *tracker;
}

MemoryTracker::MemoryTracker() {
  void* storage = std::malloc(sizeof(Impl));
  if (storage == nullptr) std::abort();
  impl_ = new (storage) Impl();
}

void* MemoryTracker::allocate(uint64_t size) {
  if (size > SIZE_MAX) return nullptr;
  return impl_->allocate(static_cast<size_t>(size), alignof(std::max_align_t), Side::kModule);
}

void MemoryTracker::release(void* pointer, uint64_t* info) {
  if (info == nullptr || *info != 0) impl_->note_unzeroed_info();
  impl_->release(pointer, Side::kModule);
  if (info != nullptr) *info = kReleaseInfoMark;
}

void* MemoryTracker::host_allocate(size_t size, size_t alignment) {
  return impl_->allocate(size, alignment, Side::kHost);
}

void MemoryTracker::host_release(void* pointer) { impl_->release(pointer, Side::kHost); }

MemoryReport MemoryTracker::report() const { return impl_->report(); }

}  // namespace QuillTool
