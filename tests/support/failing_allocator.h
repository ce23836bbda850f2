// FailingAllocator: a host allocator for allocation-failure sweeps. It hands
// out malloc blocks and fails, once armed, the Nth allocation from then on:
// that one only, or that one and every later one. It remembers every block it
// hands out until the block comes back, so a test can see that the module
// returned all of them. Its bookkeeping lives in storage obtained up front
// with calloc, since every allocation of the program reaches it while it is
// installed.
//
// Blocks the test itself needs while the allocator is installed are obtained
// inside a HostSide scope: they never fail and are not remembered.
// Thread-safety: every operation may be called from any thread.
#ifndef QUILL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
#define QUILL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quill/host.h"

namespace QuillTest {

class FailingAllocator final : public ZOR::Module::HostAllocator {
 public:
  enum class Mode { kOnce, kFromThenOn };

  // Room for `capacity` blocks alive at once (a power of two); more aborts.
  explicit FailingAllocator(size_t capacity = size_t{1} << 21);
  ~FailingAllocator();
  FailingAllocator(const FailingAllocator&) = delete;
  FailingAllocator& operator=(const FailingAllocator&) = delete;

  void* allocate(uint64_t size) override;
  void release(void* pointer, uint64_t* info) override;

  // From now on, allocation `n` (1 for the next one) fails, and in
  // kFromThenOn every one after it too. Resets failures().
  void arm(uint64_t n, Mode mode);
  void disarm();
  // Allocations failed since the last arm.
  uint64_t failures() const;
  // Blocks handed out outside HostSide scopes and not yet released.
  size_t live() const;

  // Allocations made while one is alive are the test's own.
  class HostSide {
   public:
    explicit HostSide(FailingAllocator& allocator);
    ~HostSide();
    HostSide(const HostSide&) = delete;
    HostSide& operator=(const HostSide&) = delete;

   private:
    FailingAllocator& allocator_;
  };

 private:
  static constexpr uintptr_t kVacant = 0;
  bool should_fail();
  size_t home(uintptr_t block) const;
  void remember(uintptr_t block);
  // Whether `block` was remembered; forgets it.
  bool forget(uintptr_t block);

  mutable std::mutex mutex_;
  uintptr_t* blocks_;  // open addressing, linear probing; kVacant: free slot
  size_t capacity_;
  size_t live_ = 0;
  int host_side_ = 0;
  bool armed_ = false;
  Mode mode_ = Mode::kOnce;
  uint64_t countdown_ = 0;  // allocations until the failing one
  uint64_t failures_ = 0;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_FAILING_ALLOCATOR_H_
