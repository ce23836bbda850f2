// The host program's tracking allocator: what --check-memory reports.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "memory_tracker.h"

namespace {

using QuillTool::MemoryReport;
using QuillTool::MemoryTracker;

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

}  // namespace
