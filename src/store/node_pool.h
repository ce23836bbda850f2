// NodePool and PoolAllocator: the nodes of the store's node containers
// (id_map, records, age_list) come from slabs the store owns, rather than one
// heap block each, so that filing, evicting and destroying records does not
// pay the heap per node.
//
// A pool serves blocks of one size class each (multiples of kGranule up to
// kMaxBlock); a freed block goes on its class's free list and is reused. Any
// other request (a bucket array, n > 1) goes to operator new. Slabs grow
// geometrically up to kMaxSlabBlocks blocks, so a small store wastes little.
// The pool's memory is released when the last allocator that refers to it is
// destroyed, so a container may outlive the store's own reference.
//
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_NODE_POOL_H_
#define QUILL_STORE_NODE_POOL_H_

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZOR::Quill {

class NodePool {
 public:
  static constexpr size_t kGranule = 8;
  static constexpr size_t kMaxBlock = 8 * kGranule;
  static constexpr size_t kFirstSlabBlocks = 16;
  static constexpr size_t kMaxSlabBlocks = 1024;

  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;

  static bool serves(size_t size, size_t alignment) {
    return size <= kMaxBlock && alignment <= kGranule;
  }

  // REQUIRES: serves(size, alignment).
  void* allocate(size_t size) {
    SizeClass& c = classes_[class_of(size)];
    if (c.free != nullptr) {
      FreeBlock* block = c.free;
      c.free = block->next;
      return block;
    }
    if (c.next == c.end) add_slab(c, (class_of(size) + 1) * kGranule);
    void* block = c.next;
    c.next += (class_of(size) + 1) * kGranule;
    return block;
  }

  // REQUIRES: `block` came from allocate(size).
  void release(void* block, size_t size) {
    SizeClass& c = classes_[class_of(size)];
    c.free = ::new (block) FreeBlock{c.free};
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct alignas(kGranule) Granule {
    std::byte bytes[kGranule];
  };
  struct SizeClass {
    FreeBlock* free = nullptr;
    std::byte* next = nullptr;  // the unused rest of the newest slab
    std::byte* end = nullptr;
    size_t slab_blocks = kFirstSlabBlocks;
  };
  static constexpr size_t kClasses = kMaxBlock / kGranule;
  static_assert(sizeof(FreeBlock) <= kGranule, "a free block holds its link");

  static size_t class_of(size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

  void add_slab(SizeClass& c, size_t block_size) {
    const size_t granules = c.slab_blocks * block_size / kGranule;
    slabs_.push_back(std::make_unique_for_overwrite<Granule[]>(granules));
    c.next = slabs_.back()[0].bytes;
    c.end = c.next + granules * kGranule;
    if (c.slab_blocks < kMaxSlabBlocks) c.slab_blocks *= 2;
  }

  std::array<SizeClass, kClasses> classes_{};
  std::vector<std::unique_ptr<Granule[]>> slabs_;
};

template <typename T>
class PoolAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  explicit PoolAllocator(std::shared_ptr<NodePool> pool) : pool_(std::move(pool)) {}
  // Copied, never moved: a container moved from keeps a usable pool.
  PoolAllocator(const PoolAllocator&) noexcept = default;
  PoolAllocator& operator=(const PoolAllocator&) noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& other) noexcept : pool_(other.pool()) {}

  T* allocate(size_t n) {
    if (n == 1 && NodePool::serves(sizeof(T), alignof(T))) {
      return static_cast<T*>(pool_->allocate(sizeof(T)));
    }
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* block, size_t n) noexcept {
    if (n == 1 && NodePool::serves(sizeof(T), alignof(T))) {
      pool_->release(block, sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(block, n);
  }

  const std::shared_ptr<NodePool>& pool() const { return pool_; }

  template <typename U>
  bool operator==(const PoolAllocator<U>& other) const {
    return pool_ == other.pool();
  }

 private:
  std::shared_ptr<NodePool> pool_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_NODE_POOL_H_
