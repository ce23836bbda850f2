// The host program's tracking allocator: what --check-memory reports, storage
// or null on every failure, and foreign pointers told apart without touching
// them. This program links the host's global operators, as the host does.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "memory_tracker.h"

namespace {

using QuillTool::MemoryReport;
using QuillTool::MemoryTracker;
using QuillTool::StorageSource;

// Differences between two reports of the process-wide tracker.
MemoryReport since(const MemoryReport& before, const MemoryReport& after) {
  MemoryReport delta;
  delta.module_allocations = after.module_allocations - before.module_allocations;
  delta.module_releases = after.module_releases - before.module_releases;
  delta.module_blocks_outstanding =
      after.module_blocks_outstanding - before.module_blocks_outstanding;
  delta.module_bytes_outstanding = after.module_bytes_outstanding - before.module_bytes_outstanding;
  delta.unknown_releases = after.unknown_releases - before.unknown_releases;
  delta.unzeroed_release_info = after.unzeroed_release_info - before.unzeroed_release_info;
  delta.damaged_headers = after.damaged_headers - before.damaged_headers;
  return delta;
}

TEST(MemoryTrackerTest, BlocksMayCrossSidesAndModuleBlocksAreCounted) {
  MemoryTracker& tracker = MemoryTracker::instance();
  const MemoryReport before = tracker.report();
  void* from_module = tracker.allocate(100);
  void* from_host = tracker.host_allocate(50, alignof(std::max_align_t));
  ASSERT_NE(from_module, nullptr);
  ASSERT_NE(from_host, nullptr);
  const MemoryReport held = since(before, tracker.report());
  EXPECT_EQ(held.module_blocks_outstanding, 1u);
  EXPECT_EQ(held.module_bytes_outstanding, 100u);

  uint64_t info = 0;
  tracker.release(from_host, &info);  // the module releases a host block
  EXPECT_EQ(info, MemoryTracker::kReleaseInfoMark);
  tracker.host_release(from_module);  // the host releases a module block
  const MemoryReport done = since(before, tracker.report());
  EXPECT_EQ(done.module_allocations, 1u);
  EXPECT_EQ(done.module_releases, 1u);
  EXPECT_EQ(done.module_blocks_outstanding, 0u);
  EXPECT_EQ(done.unknown_releases, 0u);
  EXPECT_EQ(done.unzeroed_release_info, 0u);
}

TEST(MemoryTrackerTest, FaultsAreCountedAndNamed) {
  MemoryTracker& tracker = MemoryTracker::instance();
  const MemoryReport before = tracker.report();
  int never_handed_out = 0;
  tracker.host_release(&never_handed_out);
  uint64_t info = 0;
  tracker.release(&never_handed_out, &info);
  void* block = tracker.allocate(8);
  info = 1;  // not zeroed before the call
  tracker.release(block, &info);
  void* left_over = tracker.allocate(24);

  const MemoryReport delta = since(before, tracker.report());
  EXPECT_EQ(delta.unknown_releases, 2u);
  EXPECT_EQ(delta.unzeroed_release_info, 1u);
  EXPECT_EQ(delta.module_blocks_outstanding, 1u);
  const std::string faults = delta.faults();
  EXPECT_NE(faults.find("1 module blocks (24 bytes) outstanding"), std::string::npos) << faults;
  EXPECT_NE(faults.find("2 releases of blocks never handed out"), std::string::npos) << faults;
  EXPECT_NE(faults.find("1 module releases with a non-zero value"), std::string::npos) << faults;
  info = 0;
  tracker.release(left_over, &info);
  EXPECT_TRUE(MemoryReport{}.faults().empty());
}

TEST(MemoryTrackerTest, HostBlocksHonourLargeAlignments) {
  MemoryTracker& tracker = MemoryTracker::instance();
  for (size_t alignment : {size_t{64}, size_t{4096}}) {
    void* block = tracker.host_allocate(10, alignment);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    tracker.host_release(block);
  }
}

// Storage from malloc that can fail the Nth obtain, or every obtain from the
// Nth on. It knows every block it handed out and not got back, and frees them
// when destroyed.
class TestSource final : public StorageSource {
 public:
  enum class Failure { kNone, kOnce, kFromThenOn };

  ~TestSource() {
    for (void* block : blocks_) std::free(block);
  }

  void fail(Failure mode, uint64_t at) {
    mode_ = mode;
    fail_at_ = at;
  }

  void* obtain(size_t size) noexcept override {
    const uint64_t call = ++calls_;
    if ((mode_ == Failure::kOnce && call == fail_at_) ||
        (mode_ == Failure::kFromThenOn && call >= fail_at_)) {
      return nullptr;
    }
    void* block = std::malloc(size);
    if (block == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    blocks_.insert(block);
    return block;
  }

  void give_back(void* block) noexcept override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (blocks_.erase(block) != 1) ++foreign_give_backs_;
    }
    std::free(block);
  }

  uint64_t calls() const { return calls_.load(); }
  size_t blocks_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_.size();
  }
  uint64_t foreign_give_backs() const { return foreign_give_backs_; }

 private:
  Failure mode_ = Failure::kNone;
  uint64_t fail_at_ = 0;
  std::atomic<uint64_t> calls_{0};
  std::mutex mutex_;
  std::set<void*> blocks_;
  uint64_t foreign_give_backs_ = 0;
};

// One allocation of the failure sweep: which side, how much, aligned how.
struct Request {
  bool module;
  size_t size;
  size_t alignment;
};

// Both sides, a zero size, a large alignment, and a block large enough to lie
// in another part of the address space (so that new tables are needed).
constexpr Request kRequests[] = {
    {true, 100, 16},     {false, 50, 16}, {false, 10, 4096}, {true, 0, 16},
    {true, 3 << 20, 16}, {false, 24, 64}, {true, 8, 16},
};

// Makes each request of kRequests once; a failure anywhere must give null
// for that request alone and keep or give back everything else.
// Returns the faults found (empty when none).
std::string run_requests_failing(TestSource::Failure mode, uint64_t fail_at) {
  TestSource source;
  std::string faults;
  auto expect = [&faults](bool holds, const char* what) {
    if (!holds) faults += std::string(what) + "; ";
  };
  {
    MemoryTracker tracker(source);
    source.fail(mode, fail_at);
    std::vector<void*> blocks;
    uint64_t module_blocks = 0;
    size_t nulls = 0;
    for (const Request& request : kRequests) {
      void* block = request.module ? tracker.allocate(request.size)
                                   : tracker.host_allocate(request.size, request.alignment);
      blocks.push_back(block);
      if (block == nullptr) {
        ++nulls;
        continue;
      }
      expect(reinterpret_cast<uintptr_t>(block) % request.alignment == 0, "misaligned block");
      std::memset(block, 0xA5, request.size);
      if (request.module) ++module_blocks;
    }
    const bool failed = mode != TestSource::Failure::kNone && fail_at <= source.calls();
    expect(failed == (nulls != 0), "a null without a failure, or a failure without a null");
    if (mode == TestSource::Failure::kOnce) expect(nulls <= 1, "one failure gave several nulls");
    const MemoryReport held = tracker.report();
    expect(held.module_allocations == module_blocks, "failed module allocations were counted");
    expect(held.module_blocks_outstanding == module_blocks, "module blocks miscounted");
    for (size_t i = 0; i < blocks.size(); ++i) {
      uint64_t info = 0;
      if (i % 2 == 0) {
        tracker.release(blocks[i], &info);  // crossing sides on every other block
      } else {
        tracker.host_release(blocks[i]);
      }
    }
    const MemoryReport done = tracker.report();
    expect(done.module_blocks_outstanding == 0 && done.module_bytes_outstanding == 0,
           "module blocks left after every release");
    expect(done.unknown_releases == 0 && done.damaged_headers == 0, "a block was not recognised");
  }
  expect(source.blocks_out() == 0, "storage kept after the tracker was destroyed");
  expect(source.foreign_give_backs() == 0, "gave back storage it never obtained");
  return faults;
}

TEST(MemoryTrackerTest, EveryFailedAllocationGivesNullAndKeepsNothing) {
  const std::string clean = run_requests_failing(TestSource::Failure::kNone, 0);
  ASSERT_EQ(clean, "");
  uint64_t obtains = 0;
  {
    TestSource source;
    MemoryTracker tracker(source);
    for (const Request& request : kRequests) {
      void* block = tracker.host_allocate(request.size, request.alignment);
      tracker.host_release(block);
    }
    obtains = source.calls();
  }
  ASSERT_GT(obtains, std::size(kRequests));  // the tables are obtained too
  int cases = 0;
  int failures = 0;
  for (auto mode : {TestSource::Failure::kOnce, TestSource::Failure::kFromThenOn}) {
    for (uint64_t fail_at = 1; fail_at <= obtains + 1; ++fail_at) {
      ++cases;
      const std::string faults = run_requests_failing(mode, fail_at);
      if (faults.empty()) continue;
      ++failures;
      ADD_FAILURE() << "obtain " << fail_at << " failing: " << faults;
    }
  }
  std::printf("tracker alloc sweep: %d cases, %d failures\n", cases, failures);
}

TEST(MemoryTrackerTest, RequestsBeyondReachGiveNullWithoutObtaining) {
  struct Case {
    const char* what;
    bool module;
    uint64_t size;
    size_t alignment;
  };
  const Case cases[] = {
      {"module, largest size", true, UINT64_MAX, 16},
      {"module, near the largest size", true, UINT64_MAX - 15, 16},
      {"host, largest size", false, SIZE_MAX, 16},
      {"host, size that overflows with its header", false, SIZE_MAX - 8, 16},
      {"host, size that overflows with its alignment", false, SIZE_MAX - 4096, 4096},
      {"host, alignment not a power of two", false, 16, 48},
      {"host, alignment beyond reach", false, 16, size_t{1} << (sizeof(size_t) * 8 - 1)},
  };
  TestSource source;
  MemoryTracker tracker(source);
  for (const Case& c : cases) {
    void* block = c.module ? tracker.allocate(c.size)
                           : tracker.host_allocate(static_cast<size_t>(c.size), c.alignment);
    EXPECT_EQ(block, nullptr) << c.what;
  }
  EXPECT_EQ(source.calls(), 0u);
  EXPECT_EQ(tracker.report().module_allocations, 0u);
}

// A page whose preceding page may not be read: a pointer to its start is
// foreign, and a tracker that read the bytes before it would crash.
class GuardedPage {
 public:
  GuardedPage() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<char*>(
        VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    if (base_ != nullptr) VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : static_cast<char*>(map);
    if (base_ != nullptr) mprotect(base_, page_, PROT_NONE);
#endif
  }
  ~GuardedPage() {
    if (base_ == nullptr) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  void* page() const { return base_ == nullptr ? nullptr : base_ + page_; }

 private:
  char* base_ = nullptr;
  size_t page_ = 0;
};

int g_static_object = 0;

// Each foreign pointer is released once by each side. Each release is
// counted, and nothing is read, written or freed: the tracker's own blocks
// stay intact and the sanitizers see no access around the pointers.
TEST(MemoryTrackerTest, ForeignReleasesAreCountedWithoutTouchingThePointer) {
  TestSource source;
  MemoryTracker tracker(source);
  void* live = tracker.allocate(64);
  void* released = tracker.host_allocate(32, 16);
  ASSERT_NE(live, nullptr);
  ASSERT_NE(released, nullptr);
  std::memset(live, 0x5A, 64);
  tracker.host_release(released);
  int on_stack = 0;
  void* from_malloc = std::malloc(48);
  GuardedPage guarded;
  ASSERT_NE(guarded.page(), nullptr);
  struct Case {
    const char* what;
    void* pointer;
  };
  const Case cases[] = {
      {"a stack object", &on_stack},
      {"a static object", &g_static_object},
      {"a block from malloc", from_malloc},
      {"inside a live block, on a granule", static_cast<char*>(live) + 16},
      {"inside a live block, off a granule", static_cast<char*>(live) + 1},
      {"a block already released", released},
      {"the first byte after an unreadable page", guarded.page()},
  };
  const MemoryReport before = tracker.report();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t unknown = tracker.report().unknown_releases;
    uint64_t info = 0;
    tracker.release(c.pointer, &info);
    tracker.host_release(c.pointer);
    EXPECT_EQ(tracker.report().unknown_releases, unknown + 2);
  }
  const MemoryReport after = since(before, tracker.report());
  EXPECT_EQ(after.module_releases, 0u);
  EXPECT_EQ(after.module_blocks_outstanding, 0u);
  EXPECT_EQ(tracker.report().module_blocks_outstanding, 1u);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(static_cast<unsigned char*>(live)[i], 0x5A) << i;
  std::free(from_malloc);
  uint64_t info = 0;
  tracker.release(live, &info);
  const MemoryReport done = tracker.report();
  EXPECT_EQ(done.module_blocks_outstanding, 0u);
  EXPECT_EQ(done.damaged_headers, 0u);
  EXPECT_EQ(source.foreign_give_backs(), 0u);
}

// A write just before a block destroys its header: the release is counted as
// a fault of its own and the underlying block is left alone.
TEST(MemoryTrackerTest, ReleaseOfABlockWithAnOverwrittenHeaderIsAFault) {
  TestSource source;
  MemoryTracker tracker(source);
  void* block = tracker.allocate(40);
  ASSERT_NE(block, nullptr);
  const size_t out = source.blocks_out();
  std::memset(static_cast<char*>(block) - 8, 0, 8);
  uint64_t info = 0;
  tracker.release(block, &info);
  const MemoryReport report = tracker.report();
  EXPECT_EQ(report.damaged_headers, 1u);
  EXPECT_EQ(report.module_releases, 0u);
  EXPECT_EQ(source.blocks_out(), out);  // left alone; the source frees it
  EXPECT_NE(report.faults().find("1 releases of blocks whose header was overwritten"),
            std::string::npos)
      << report.faults();
}

// Threads allocate on both sides, hand blocks to each other across sides,
// and race two releases of one block: exactly one of them takes it.
TEST(MemoryTrackerTest, ThreadsAllocateAndReleaseWithExactCounts) {
  const unsigned threads = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
  constexpr int kRounds = 2000;
  TestSource source;
  MemoryTracker tracker(source);
  std::vector<std::atomic<void*>> handoff(threads);
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        void* mine = (round % 2 == 0) ? tracker.allocate(16 + round % 200)
                                      : tracker.host_allocate(16 + round % 200, 16);
        if (mine == nullptr) continue;
        std::memset(mine, static_cast<int>(t), 16);
        // Whatever the slot held is released here by the module's side,
        // whichever side obtained it and whichever thread.
        void* theirs = handoff[(t + 1) % threads].exchange(mine);
        uint64_t info = 0;
        if (theirs != nullptr) tracker.release(theirs, &info);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (auto& slot : handoff) {
    void* left = slot.exchange(nullptr);
    if (left != nullptr) tracker.host_release(left);
  }
  MemoryReport report = tracker.report();
  EXPECT_EQ(report.module_blocks_outstanding, 0u) << report.faults();
  EXPECT_EQ(report.module_bytes_outstanding, 0u);
  EXPECT_EQ(report.unknown_releases, 0u);

  // Racing releases of one block: one takes it, the other is foreign.
  std::vector<void*> blocks(size_t{threads} * 64);
  for (void*& block : blocks) block = tracker.allocate(24);
  std::atomic<unsigned> ready{0};
  std::vector<std::thread> racers;
  for (unsigned r = 0; r < 2; ++r) {
    racers.emplace_back([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      for (void* block : blocks) tracker.host_release(block);
    });
  }
  for (auto& racer : racers) racer.join();
  report = tracker.report();
  EXPECT_EQ(report.unknown_releases, blocks.size());
  EXPECT_EQ(report.module_blocks_outstanding, 0u);
  EXPECT_EQ(source.foreign_give_backs(), 0u);
}

// A pointer one granule before or after a block handed out is foreign, from
// either side, whichever granule of the address space the block starts on;
// the blocks themselves are then released whole, their headers intact.
TEST(MemoryTrackerTest, NeighbouringGranulesOfLiveBlocksAreForeign) {
  TestSource source;
  MemoryTracker tracker(source);
  std::vector<char*> blocks;
  std::set<uintptr_t> granule_parities;
  for (size_t size = 1; size <= 96; ++size) {
    auto* block = static_cast<char*>(size % 2 == 0 ? tracker.allocate(size)
                                                   : tracker.host_allocate(size, 16));
    ASSERT_NE(block, nullptr);
    granule_parities.insert(reinterpret_cast<uintptr_t>(block) / 16 % 2);
    blocks.push_back(block);
  }
  ASSERT_EQ(granule_parities.size(), 2u) << "blocks on only one kind of granule";
  for (char* block : blocks) {
    for (char* neighbour : {block - 16, block + 16}) {
      uint64_t info = 0;
      tracker.release(neighbour, &info);
      tracker.host_release(neighbour);
    }
  }
  MemoryReport report = tracker.report();
  EXPECT_EQ(report.unknown_releases, 4 * blocks.size());
  EXPECT_EQ(report.damaged_headers, 0u);
  EXPECT_EQ(report.module_releases, 0u);
  for (char* block : blocks) tracker.host_release(block);
  report = tracker.report();
  EXPECT_EQ(report.unknown_releases, 4 * blocks.size());
  EXPECT_EQ(report.damaged_headers, 0u);
  EXPECT_EQ(report.module_blocks_outstanding, 0u);
  EXPECT_EQ(report.module_bytes_outstanding, 0u);
  EXPECT_EQ(source.foreign_give_backs(), 0u);
}

// More threads than have counts of their own, one after another and some at
// once, each allocating module blocks that another thread releases: the
// counts stay exact.
TEST(MemoryTrackerTest, CountsStayExactBeyondTheThreadsWithSlotsOfTheirOwn) {
  constexpr unsigned kThreads = 160;
  constexpr unsigned kAtOnce = 4;
  constexpr int kBlocks = 50;
  TestSource source;
  MemoryTracker tracker(source);
  std::vector<void*> handed(size_t{kThreads} * kBlocks, nullptr);
  for (unsigned first = 0; first < kThreads; first += kAtOnce) {
    std::vector<std::thread> batch;
    for (unsigned t = first; t < first + kAtOnce; ++t) {
      batch.emplace_back([&, t] {
        for (int b = 0; b < kBlocks; ++b) handed[t * kBlocks + b] = tracker.allocate(8 + b);
        if (t < kAtOnce) return;
        for (int b = 0; b < kBlocks; ++b) {  // the previous batch's blocks
          uint64_t info = 0;
          tracker.release(handed[(t - kAtOnce) * kBlocks + b], &info);
        }
      });
    }
    for (auto& thread : batch) thread.join();
  }
  uint64_t bytes = 0;
  for (unsigned t = kThreads - kAtOnce; t < kThreads; ++t) {
    for (int b = 0; b < kBlocks; ++b) bytes += 8 + b;
  }
  MemoryReport report = tracker.report();
  EXPECT_EQ(report.module_allocations, uint64_t{kThreads} * kBlocks);
  EXPECT_EQ(report.module_releases, uint64_t{kThreads - kAtOnce} * kBlocks);
  EXPECT_EQ(report.module_blocks_outstanding, uint64_t{kAtOnce} * kBlocks);
  EXPECT_EQ(report.module_bytes_outstanding, bytes);
  for (unsigned t = kThreads - kAtOnce; t < kThreads; ++t) {
    for (int b = 0; b < kBlocks; ++b) tracker.host_release(handed[t * kBlocks + b]);
  }
  report = tracker.report();
  EXPECT_EQ(report.module_blocks_outstanding, 0u) << report.faults();
  EXPECT_EQ(report.module_bytes_outstanding, 0u);
  EXPECT_EQ(report.unknown_releases, 0u);
}

// The host's own operators: storage, the new handler, or bad_alloc; the
// nothrow forms give null instead.
std::atomic<int> g_handler_calls{0};
void release_nothing_and_give_up() {
  g_handler_calls.fetch_add(1);
  std::set_new_handler(nullptr);
}

TEST(MemoryTrackerTest, HostOperatorNewThrowsAndItsNothrowFormsGiveNull) {
  const size_t beyond_reach = SIZE_MAX / 2;
  EXPECT_THROW(static_cast<void>(::operator new(beyond_reach)), std::bad_alloc);
  EXPECT_THROW(static_cast<void>(::operator new (beyond_reach, std::align_val_t{64})),
               std::bad_alloc);
  EXPECT_EQ(::operator new(beyond_reach, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](beyond_reach, std::align_val_t{64}, std::nothrow), nullptr);
  std::set_new_handler(release_nothing_and_give_up);
  EXPECT_THROW(static_cast<void>(::operator new(beyond_reach)), std::bad_alloc);
  EXPECT_EQ(g_handler_calls.load(), 1);
  const MemoryReport before = MemoryTracker::instance().report();
  void* block = ::operator new (32, std::align_val_t{256});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
  ::operator delete (block, std::align_val_t{256});
  EXPECT_EQ(since(before, MemoryTracker::instance().report()).unknown_releases, 0u);
}

}  // namespace
