// QuillTool::MemoryTracker: the host program's allocator. It is the
// HostAllocator handed to Init, and the host's own global allocation
// operators use it too, so that blocks may cross the module boundary in both
// directions. Every block is tagged by the side that obtained it. A release of
// a block the tracker never handed out is counted as a fault (and the block
// is left alone), as is a module release whose 64-bit value was not zeroed.
//
// No operation throws. An allocation returns storage or null; when it fails,
// whatever it obtained is given back before it returns.
//
// Each block carries a header just before the storage it hands out (its
// size, side and where the underlying block begins, sealed with a check value
// of its own address). The tracker also keeps the set of addresses it handed
// out and has not taken back: a mark byte per 32 bytes of address space, in
// tables indexed by address. A release first clears the pointer's mark, and
// only when the mark named that very address does it read the header. So a
// pointer the tracker never handed out is recognised without reading any
// byte around it, and two releases racing for one block cannot both take it.
//
// Thread-safety: every operation may be called from any thread, and none
// takes a lock. The module's block counts are kept per thread (the first
// threads each own a slot that only they write; later ones share one that is
// updated atomically) and summed by report; a report taken while other
// threads allocate may mix counts from either side of their calls.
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
  uint64_t damaged_headers = 0;  // releases of a handed-out block whose header was overwritten

  // Empty when nothing is wrong and no module block remains.
  std::string faults() const;
};

// Where a tracker takes the storage it hands out, and its own tables, from.
// REQUIRES: obtain returns storage aligned to alignof(std::max_align_t), or
// null when it has none; neither call throws.
class StorageSource {
 public:
  virtual void* obtain(size_t size) noexcept = 0;
  virtual void give_back(void* block) noexcept = 0;

 protected:
  ~StorageSource() = default;
};

class MemoryTracker final : public ZOR::Module::HostAllocator {
 public:
  // The process-wide tracker, on malloc and free, usable from the first
  // allocation of the process on and never destroyed.
  static MemoryTracker& instance();

  // A tracker of its own, for tests. `source` must outlive it. Blocks still
  // handed out when it is destroyed are not given back.
  explicit MemoryTracker(StorageSource& source);
  ~MemoryTracker();
  MemoryTracker(const MemoryTracker&) = delete;
  MemoryTracker& operator=(const MemoryTracker&) = delete;

  // The module's side (the HostAllocator table).
  void* allocate(uint64_t size) noexcept override;
  void release(void* pointer, uint64_t* info) noexcept override;

  // The host's side: null when out of storage. `alignment` is a power of two.
  void* host_allocate(size_t size, size_t alignment) noexcept;
  void host_release(void* pointer) noexcept;

  MemoryReport report() const noexcept;

  // Written into the module's 64-bit value after each release, so that a
  // value the module does not zero again shows up at the next release.
  static constexpr uint64_t kReleaseInfoMark = 0xA110CA7EDB10C4EDull;

 private:
  class Impl;
  explicit MemoryTracker(Impl* impl) noexcept : impl_(impl) {}
  Impl* impl_;  // the process-wide tracker's is never destroyed: the operators may run until exit
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_MEMORY_TRACKER_H_
