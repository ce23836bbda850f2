/*
 * Replaces the program's global operator new and delete, routing the forms defined at the end
 * through Allocate and Release, which wrap malloc and free around a size header. Allocate first
 * checks the counters set by Arm and may refuse; otherwise it adds the size to the live total and
 * raises the peak. A refusal becomes std::bad_alloc in the throwing forms and null in the nothrow
 * ones. Arm and Disarm bracket the calls under test, while StartPeak sets the base that PeakBytes
 * subtracts.
 */
#include "support/failing_new.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> fail_at{0};
std::atomic<long> seen{0};
std::atomic<bool> fail_after{false};
std::atomic<bool> fired{false};
// Bytes handed out and not yet released; the most of them since StartPeak,
// and how many were live then.
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};
std::atomic<long long> peak_base{0};

// Each block starts with its size, kHeader bytes ahead of what the caller
// gets.
constexpr size_t kHeader = alignof(std::max_align_t);

// A failed exchange reloads peak, so the loop stops once another thread has recorded at least as
// much. With 100 live and a peak of 120, adding 50 raises the peak to 150; adding 10 leaves it.
void count_in(size_t size) {
  const auto added = static_cast<long long>(size);
  const long long now = live_bytes.fetch_add(added, std::memory_order_relaxed) + added;
  long long peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* Allocate(size_t size) {
  long limit = fail_at.load(std::memory_order_relaxed);
  if (limit > 0) {
    long count = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == limit || (fail_after.load(std::memory_order_relaxed) && count > limit)) {
      fired.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  count_in(size);
  // Skipping a whole max_align_t alignment, not just sizeof(size_t), keeps the caller's address as
  // aligned as malloc's.
  return static_cast<char*>(block) + kHeader;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live_bytes.fetch_sub(static_cast<long long>(*static_cast<size_t*>(block)),
                       std::memory_order_relaxed);
  std::free(block);
}

void* AllocateOrThrow(size_t size) {
  void* pointer = Allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

namespace QuillTest::FailingNew {

void Arm(long nth, bool from_nth_on) {
  fired.store(false);
  seen.store(0);
  fail_after.store(from_nth_on);
  // Stored last because a nonzero value switches counting on in Allocate.
  fail_at.store(nth);
}

bool Disarm() {
  fail_at.store(0);
  return fired.load();
}

void StartPeak() {
  const long long now = live_bytes.load();
  peak_base.store(now);
  peak_bytes.store(now);
}

long long PeakBytes() { return peak_bytes.load() - peak_base.load(); }

}  // namespace QuillTest::FailingNew

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
