/*
 * Serves allocations with malloc while keeping a table of live block addresses, and can make
 * chosen allocations return null. An allocation first checks for an open HostSide scope, then asks
 * the countdown whether to fail, and only then enters its block in the table; a release takes the
 * entry out again. One mutex guards the table, the countdown and the scope count, and the private
 * helpers rely on their caller holding it.
 */
#include "support/failing_allocator.h"

#include <cstdio>
#include <cstdlib>

namespace QuillTest {

FailingAllocator::FailingAllocator(size_t capacity)
    : blocks_(static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)))),
      capacity_(capacity) {
  // The power of two lets `& (capacity_ - 1)` wrap a table index.
  if (blocks_ == nullptr || (capacity & (capacity - 1)) != 0) std::abort();
}

FailingAllocator::~FailingAllocator() { std::free(blocks_); }

void* FailingAllocator::allocate(uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An open scope covers allocations from every thread, and they don't advance the countdown.
  if (host_side_ > 0) return std::malloc(static_cast<size_t>(size));
  if (should_fail()) {
    ++failures_;
    return nullptr;
  }
  void* block = std::malloc(static_cast<size_t>(size));
  if (block != nullptr) remember(reinterpret_cast<uintptr_t>(block));
  return block;
}

// A block it did not hand out came from malloc while no allocator was set,
// or inside a HostSide scope: free takes it either way.
void FailingAllocator::release(void* pointer, uint64_t* /*info*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  forget(reinterpret_cast<uintptr_t>(pointer));
  std::free(pointer);
}

void FailingAllocator::arm(uint64_t n, Mode mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = true;
  mode_ = mode;
  countdown_ = n;
  failures_ = 0;
}

void FailingAllocator::disarm() {
  std::lock_guard<std::mutex> lock(mutex_);
  armed_ = false;
}

uint64_t FailingAllocator::failures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failures_;
}

size_t FailingAllocator::live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return live_;
}

// With n = 3 the countdown goes 3, 2, 1: two calls pass and the third fails, leaving 0. From 0,
// kOnce passes everything and kFromThenOn fails everything.
bool FailingAllocator::should_fail() {
  if (!armed_) return false;
  if (countdown_ > 1) {
    --countdown_;
    return false;
  }
  if (countdown_ == 1) {
    countdown_ = 0;
    return true;
  }
  return mode_ == Mode::kFromThenOn;
}

size_t FailingAllocator::home(uintptr_t block) const {
  return static_cast<size_t>((block >> 4) * 0x9E3779B97F4A7C15ull) & (capacity_ - 1);
}

void FailingAllocator::remember(uintptr_t block) {
  // Staying at most half full guarantees a vacant slot, which ends every probe. A capacity of 8
  // takes 4 blocks; the fifth aborts.
  if (2 * (live_ + 1) > capacity_) {
    std::fputs("FailingAllocator: too many live blocks\n", stderr);
    std::abort();
  }
  size_t i = home(block);
  while (blocks_[i] != kVacant) i = (i + 1) & (capacity_ - 1);
  blocks_[i] = block;
  ++live_;
}

// Backward-shift deletion keeps every probe run unbroken.
bool FailingAllocator::forget(uintptr_t block) {
  const size_t mask = capacity_ - 1;
  size_t i = home(block);
  while (blocks_[i] != block) {
    if (blocks_[i] == kVacant) return false;
    i = (i + 1) & mask;
  }
  size_t hole = i;
  for (size_t j = (hole + 1) & mask; blocks_[j] != kVacant; j = (j + 1) & mask) {
    const size_t k = home(blocks_[j]);
    // An entry stays if its home k lies cyclically after the hole and up to j. With 8 slots, hole
    // 6 and j 1, home 7 stays, but home 6 moves into the hole, or a probe from 6 would stop there
    // too early.
    const bool stays = hole <= j ? (hole < k && k <= j) : (hole < k || k <= j);
    if (stays) continue;
    blocks_[hole] = blocks_[j];
    hole = j;
  }
  blocks_[hole] = kVacant;
  --live_;
  return true;
}

FailingAllocator::HostSide::HostSide(FailingAllocator& allocator) : allocator_(allocator) {
  std::lock_guard<std::mutex> lock(allocator_.mutex_);
  // A count rather than a flag, so nested scopes work.
  ++allocator_.host_side_;
}

FailingAllocator::HostSide::~HostSide() {
  std::lock_guard<std::mutex> lock(allocator_.mutex_);
  --allocator_.host_side_;
}

}  // namespace QuillTest
