// The module's memory routing. This test links the module's routing source,
// so every form of the global allocation operators in this program is the
// module's: while an allocator is set, each form must reach it; while none is
// set, malloc and free serve.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "module/memory_routing.h"

namespace {

using ZOR::Module::HostAllocator;
using ZOR::Module::set_host_allocator;

// Hands out malloc blocks (so a stray free stays harmless) and records calls
// in fixed storage: it must not allocate itself, as every allocation of this
// program reaches it while it is installed.
class RecordingAllocator final : public HostAllocator {
 public:
  static constexpr int kCapacity = 16;

  // Counts the call before the failure switch is checked, so refused requests show up in
  // allocations as well. The size is the one the routing asks for, which may exceed the caller's.
  void* allocate(uint64_t size) override {
    ++allocations;
    last_size = size;
    if (fail) return nullptr;
    void* block = std::malloc(static_cast<size_t>(size));
    if (block_count < kCapacity) blocks[block_count++] = block;
    return block;
  }
  // On entry info must point to a zero; null or any other value is counted in unzeroed_info. The
  // pointer goes to free whichever instance handed it out, so a block of one recorder may be
  // released through another.
  void release(void* pointer, uint64_t* info) override {
    ++releases;
    if (info == nullptr || *info != 0) ++unzeroed_info;
    if (info != nullptr) *info = 0x5A5A5A5A5A5A5A5Aull;  // a host may write there
    if (released_count < kCapacity) released[released_count++] = pointer;
    std::free(pointer);
  }
  // Whether `pointer` lies inside a block this allocator handed out.
  bool owns(const void* pointer) const {
    // Tests for containment, not equality, since an aligned form may return a pointer past the
    // start of its block. Each block is measured with last_size, so the answer holds for one block
    // or for blocks of equal size.
    for (int i = 0; i < block_count; ++i) {
      auto begin = static_cast<const char*>(blocks[i]);
      if (pointer >= begin && pointer < begin + last_size) return true;
    }
    return false;
  }

  bool fail = false;
  int allocations = 0;
  int releases = 0;
  int unzeroed_info = 0;
  uint64_t last_size = 0;
  void* blocks[kCapacity] = {};
  int block_count = 0;
  void* released[kCapacity] = {};
  int released_count = 0;
};

// Installs an allocator for the scope only: the test framework's own
// allocations outside it go to malloc.
class Installed {
 public:
  explicit Installed(HostAllocator* allocator) { set_host_allocator(allocator); }
  // Resets to null and not to the allocator set before, so two of these must not be nested.
  ~Installed() { set_host_allocator(nullptr); }
};

struct Form {
  const char* name;
  size_t alignment;  // 0: fundamental alignment
  std::function<void*()> make;
  std::function<void(void*)> drop;
};

constexpr size_t kSize = 40;
// More than malloc promises by itself, so the aligned forms need work by the routing to meet it.
constexpr std::align_val_t kBig{256};

// Twelve pairings of an allocation operator with a release operator, six per alignment kind. The
// operators are called by name because a new or delete expression leaves the choice of overload,
// such as sized or unsized delete, to the compiler. The std::function objects and the vector may
// allocate, so the list has to be built while no allocator is installed.
std::vector<Form> forms() {
  return {
      {"new/delete", 0, [] { return ::operator new(kSize); },
       [](void* p) { ::operator delete(p); }},
      {"new/sized delete", 0, [] { return ::operator new(kSize); },
       [](void* p) { ::operator delete(p, kSize); }},
      {"new[]/delete[]", 0, [] { return ::operator new[](kSize); },
       [](void* p) { ::operator delete[](p); }},
      {"new[]/sized delete[]", 0, [] { return ::operator new[](kSize); },
       [](void* p) { ::operator delete[](p, kSize); }},
      {"nothrow new/nothrow delete", 0, [] { return ::operator new(kSize, std::nothrow); },
       [](void* p) { ::operator delete(p, std::nothrow); }},
      {"nothrow new[]/nothrow delete[]", 0, [] { return ::operator new[](kSize, std::nothrow); },
       [](void* p) { ::operator delete[](p, std::nothrow); }},
      {"aligned new/delete", 256, [] { return ::operator new(kSize, kBig); },
       [](void* p) { ::operator delete(p, kBig); }},
      {"aligned new/sized delete", 256, [] { return ::operator new(kSize, kBig); },
       [](void* p) { ::operator delete(p, kSize, kBig); }},
      {"aligned new[]/delete[]", 256, [] { return ::operator new[](kSize, kBig); },
       [](void* p) { ::operator delete[](p, kBig); }},
      {"aligned new[]/sized delete[]", 256, [] { return ::operator new[](kSize, kBig); },
       [](void* p) { ::operator delete[](p, kSize, kBig); }},
      {"aligned nothrow new/delete", 256, [] { return ::operator new(kSize, kBig, std::nothrow); },
       [](void* p) { ::operator delete(p, kBig, std::nothrow); }},
      {"aligned nothrow new[]/delete[]", 256,
       [] { return ::operator new[](kSize, kBig, std::nothrow); },
       [](void* p) { ::operator delete[](p, kBig, std::nothrow); }},
  };
}

TEST(ModuleRoutingTest, EveryFormReachesTheHostAllocatorWhileSet) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    RecordingAllocator allocator;
    void* pointer = nullptr;
    bool owned = false;
    {
      Installed installed(&allocator);
      pointer = form.make();
      // Results are stored and checked after the scope ends, because an assertion that allocates
      // its message in here would reach the recorder and spoil the counts.
      owned = allocator.owns(pointer);
      // Fills all 40 bytes before the release: bookkeeping that the routing kept inside the
      // caller's range would be overwritten, and the release checks below could then fail.
      if (pointer != nullptr) std::memset(pointer, 0xAB, kSize);
      form.drop(pointer);
    }
    ASSERT_NE(pointer, nullptr);
    EXPECT_TRUE(owned);
    EXPECT_EQ(allocator.allocations, 1);
    EXPECT_EQ(allocator.releases, 1);
    EXPECT_GE(allocator.last_size, kSize);
    ASSERT_EQ(allocator.released_count, 1);
    EXPECT_EQ(allocator.released[0], allocator.blocks[0]) << "released another block";
    EXPECT_EQ(allocator.unzeroed_info, 0);
    if (form.alignment != 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % form.alignment, 0u);
    }
  }
}

TEST(ModuleRoutingTest, WithoutAllocatorEveryFormUsesMalloc) {
  RecordingAllocator bystander;
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    void* pointer = form.make();
    ASSERT_NE(pointer, nullptr);
    std::memset(pointer, 0xCD, kSize);
    if (form.alignment != 0) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % form.alignment, 0u);
    }
    form.drop(pointer);
  }
  EXPECT_EQ(bystander.allocations, 0);
}

TEST(ModuleRoutingTest, AllocatorIsReadAtEveryCall) {
  RecordingAllocator first;
  RecordingAllocator second;
  void* from_first = nullptr;
  void* from_malloc = nullptr;
  set_host_allocator(&first);
  from_first = ::operator new(kSize);
  set_host_allocator(nullptr);
  from_malloc = ::operator new(kSize);
  // A block does not remember its allocator: from_first was handed out by first but goes back
  // through second, which ends with no allocation and one release. The recorder first keeps one
  // allocation and no release.
  set_host_allocator(&second);
  ::operator delete(from_first);  // released through the allocator set now
  // Cleared before the next release, so the malloc block goes back to free, and before the
  // assertions, whose own allocations must not be counted.
  set_host_allocator(nullptr);
  ::operator delete(from_malloc);
  EXPECT_EQ(first.allocations, 1);
  EXPECT_EQ(first.releases, 0);
  EXPECT_EQ(second.allocations, 0);
  ASSERT_EQ(second.released_count, 1);
  EXPECT_EQ(second.released[0], from_first);
}

TEST(ModuleRoutingTest, ReleaseValueIsZeroBeforeEveryCall) {
  RecordingAllocator allocator;
  {
    Installed installed(&allocator);
    void* blocks[4];
    // Four releases in a row, because the recorder writes a non-zero value into info: one release
    // alone would not show a value left over from the call before.
    for (int i = 0; i < 4; ++i) blocks[i] = ::operator new(8 + i);
    for (void* block : blocks) ::operator delete(block);
  }
  EXPECT_EQ(allocator.releases, 4);
  EXPECT_EQ(allocator.unzeroed_info, 0);
}

TEST(ModuleRoutingTest, NullFromAllocatorThrowsBadAllocOrReturnsNull) {
  RecordingAllocator allocator;
  allocator.fail = true;
  int thrown = 0;
  int nulls = 0;
  {
    Installed installed(&allocator);
    try {
      (void)::operator new(kSize);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
    try {
      (void)::operator new[](kSize);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
    try {
      (void)::operator new(kSize, kBig);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
    try {
      (void)::operator new[](kSize, kBig);
    } catch (const std::bad_alloc&) {
      ++thrown;
    }
    nulls += ::operator new(kSize, std::nothrow) == nullptr;
    nulls += ::operator new[](kSize, std::nothrow) == nullptr;
    nulls += ::operator new(kSize, kBig, std::nothrow) == nullptr;
    nulls += ::operator new[](kSize, kBig, std::nothrow) == nullptr;
  }
  EXPECT_EQ(thrown, 4);
  EXPECT_EQ(nulls, 4);
  // The total of 8 is one request for each of the eight forms, so a refusal is not followed by a
  // second try.
  EXPECT_EQ(allocator.allocations, 8);
}

TEST(ModuleRoutingTest, ZeroSizeGivesDistinctBlocks) {
  RecordingAllocator allocator;
  void* a = nullptr;
  void* b = nullptr;
  {
    Installed installed(&allocator);
    a = ::operator new(0);
    // Taken while a is still held, since only two live blocks have to differ in address.
    b = ::operator new(0);
    ::operator delete(a);
    ::operator delete(b);
  }
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_GE(allocator.last_size, 1u);
}

TEST(ModuleRoutingTest, HugeAlignedRequestFailsWithoutWrapping) {
  RecordingAllocator allocator;
  void* pointer = reinterpret_cast<void*>(1);
  // Adding 256 bytes for the alignment to SIZE_MAX - 8 would wrap to 247, a small request the host
  // could satisfy. The form has to return null before asking the host.
  volatile size_t huge = SIZE_MAX - 8;  // kept from the compiler's own size check
  {
    Installed installed(&allocator);
    pointer = ::operator new(huge, kBig, std::nothrow);
  }
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(allocator.allocations, 0) << "the size wrapped around";
}

}  // namespace
