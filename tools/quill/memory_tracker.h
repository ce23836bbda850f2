// QuillTool::MemoryTracker: the host program's allocator. It is the
// HostAllocator handed to Init, and the host's own global allocation
// operators use it too, so that blocks may cross the module boundary in both
// directions. Every block is tagged by the side that obtained it. A release of
// a block the tracker never handed out is counted as a fault (and the block
// is left alone), as is a module release whose 64-bit value was not zeroed.
// Thread-safety: every operation may be called from any thread.
#ifndef QUILL_TOOLS_MEMORY_TRACKER_H_
#define QUILL_TOOLS_MEMORY_TRACKER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quill/host.h"

namespace QuillTool {

enum class Side : uint8_t { kHost, kModule };

struct MemoryReport {
  uint64_t module_allocations = 0;
  uint64_t module_releases = 0;
  uint64_t module_blocks_outstanding = 0;
  uint64_t module_bytes_outstanding = 0;
  uint64_t unknown_releases = 0;       // releases of blocks never handed out
  uint64_t unzeroed_release_info = 0;  // module releases whose 64-bit value was not zero

  // Empty when nothing is wrong and no module block remains.
  std::string faults() const;
};

class MemoryTracker final : public ZOR::Module::HostAllocator {
 public:
  // The process-wide tracker, usable from the first allocation of the
  // process on and never destroyed.
  static MemoryTracker& instance();

  // The module's side (the HostAllocator table).
  void* allocate(uint64_t size) override;
  void release(void* pointer, uint64_t* info) override;

  // The host's side: null when out of storage. `alignment` is a power of two.
  void* host_allocate(size_t size, size_t alignment);
  void host_release(void* pointer);

  MemoryReport report() const;

  // Written into the module's 64-bit value after each release, so that a
  // value the module does not zero again shows up at the next release.
  static constexpr uint64_t kReleaseInfoMark = 0xA110CA7EDB10C4EDull;

 private:
  class Impl;
  MemoryTracker();
  Impl* impl_;  // never destroyed: the operators may run until the process ends
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_MEMORY_TRACKER_H_
