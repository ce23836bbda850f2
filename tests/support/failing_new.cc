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

void* Allocate(size_t size) {
  long limit = fail_at.load(std::memory_order_relaxed);
  if (limit > 0) {
    long count = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == limit || (fail_after.load(std::memory_order_relaxed) && count > limit)) {
      fired.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
  return std::malloc(size != 0 ? size : 1);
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
  fail_at.store(nth);
}

bool Disarm() {
  fail_at.store(0);
  return fired.load();
}

}  // namespace QuillTest::FailingNew

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
