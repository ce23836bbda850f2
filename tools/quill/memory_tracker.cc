// The host program's tracking allocator. It takes every byte, its own tables
// included, from its StorageSource, never through the global operators it
// serves, and it takes no lock.

#include "memory_tracker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// The tracker lives in programs, never in a shared library, so its
// thread-local slot can be reached at a fixed offset from the thread pointer.
#if defined(__GNUC__) && !defined(_WIN32)
#define QUILL_INITIAL_EXEC_TLS __attribute__((tls_model("initial-exec")))
#else
#define QUILL_INITIAL_EXEC_TLS
#endif

namespace QuillTool {
namespace {

// Every block handed out starts on a granule.
constexpr size_t kGranule = 16;
constexpr size_t kSourceAlignment = alignof(std::max_align_t);
// Larger requests fail outright, so that no size computation can overflow.
constexpr size_t kLargestSize = SIZE_MAX / 4;
constexpr size_t kLargestAlignment = size_t{1} << 30;

// Just before each block handed out. Invariant: seal == seal_of(the address
// handed out, size_and_side, offset) while the block is handed out.
struct Header {
  uint64_t size_and_side;  // size << 1, | 1 for a block the module obtained
  uint32_t offset;         // from the start of the underlying block to the address handed out
  uint32_t seal;
};
constexpr size_t kHeaderSize = sizeof(Header);
static_assert(kHeaderSize % kGranule == 0, "the header keeps blocks on granules");

uint32_t seal_of(uintptr_t address, uint64_t size_and_side, uint32_t offset) {
  uint64_t mixed = (static_cast<uint64_t>(address) ^ 0x51A1ED0C0FFEE000ull) * 0x9E3779B97F4A7C15ull;
  mixed = (mixed ^ size_and_side ^ (static_cast<uint64_t>(offset) << 40)) * 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(mixed >> 32);
}

void write_header(uintptr_t address, uint64_t size_and_side, uint32_t offset) {
  const Header header{size_and_side, offset, seal_of(address, size_and_side, offset)};
  std::memcpy(reinterpret_cast<void*>(address - kHeaderSize), &header, kHeaderSize);
}

// Asks for the line of the header `address` would have, so that its fetch
// overlaps the address set's. A prefetch reads nothing the program sees and
// never faults, whatever the address.
void prefetch_header(uintptr_t address) {
#if defined(__GNUC__)
  __builtin_prefetch(reinterpret_cast<const void*>(address - kHeaderSize));
#else
  static_cast<void>(address);
#endif
}

// The header of a block handed out, or false when it was overwritten.
bool read_header(uintptr_t address, Header& header) {
  std::memcpy(&header, reinterpret_cast<const void*>(address - kHeaderSize), kHeaderSize);
  return header.seal == seal_of(address, header.size_and_side, header.offset);
}

// The addresses handed out and not yet taken back, as one mark byte per
// window of two granules. Two blocks handed out at once lie at least two
// granules apart (each has a header granule before a byte or more of its
// own), so a window holds at most one of them; its mark says which granule
// (1: the first, 2: the second, 0: none). Marking an address is therefore a
// plain store that no other address shares. The root holds tables by address
// bits 35..47, a table holds leaves by bits 21..34, and a leaf holds the
// marks of one 2 MiB span. Tables and leaves are made on first use and kept
// until the set is destroyed, so a lookup never meets one being freed.
// Addresses from 2^48 on cannot be held.
class AddressSet {
 public:
  explicit AddressSet(StorageSource& source) : source_(source) {}
  ~AddressSet() {
    for (auto& root_slot : root_) {
      Table* table = root_slot.load(std::memory_order_relaxed);
      if (table == nullptr) continue;
      for (auto& table_slot : table->leaves) {
        Leaf* leaf = table_slot.load(std::memory_order_relaxed);
        if (leaf != nullptr) source_.give_back(leaf);
      }
      source_.give_back(table);
    }
  }
  AddressSet(const AddressSet&) = delete;
  AddressSet& operator=(const AddressSet&) = delete;

  // REQUIRES: address is on a granule, and no other call inserts it at the
  // same time. False when the tables that would hold it could not be made,
  // or it is beyond the range held.
  bool insert(uintptr_t address) noexcept {
    std::atomic<uint8_t>* mark = find(address, true);
    if (mark == nullptr) return false;
    mark->store(mark_of(address), std::memory_order_release);
    return true;
  }

  // REQUIRES: address is on a granule. True when it was in the set; it is not
  // afterwards. Of two calls racing for one address, at most one is true.
  bool take(uintptr_t address) noexcept {
    std::atomic<uint8_t>* mark = find(address, false);
    if (mark == nullptr) return false;
    uint8_t expected = mark_of(address);
    return mark->compare_exchange_strong(expected, 0, std::memory_order_acq_rel,
                                         std::memory_order_relaxed);
  }

 private:
  static constexpr size_t kWindow = 2 * kGranule;
  static constexpr unsigned kLeafBits = 16;  // windows per leaf, as a power of two
  static constexpr unsigned kTableBits = 14;
  static constexpr unsigned kRootBits = 13;
  struct Leaf {
    std::atomic<uint8_t> marks[size_t{1} << kLeafBits]{};
  };
  struct Table {
    std::atomic<Leaf*> leaves[size_t{1} << kTableBits]{};
  };

  static uint8_t mark_of(uintptr_t address) {
    return static_cast<uint8_t>(1 + (address / kGranule) % 2);
  }

  // The mark of the window holding `address`; null when its leaf is not
  // there (and, with `make`, could not be made) or it is beyond the range.
  std::atomic<uint8_t>* find(uintptr_t address, bool make) noexcept {
    const uint64_t window = static_cast<uint64_t>(address) / kWindow;
    const uint64_t root_index = window >> (kLeafBits + kTableBits);
    if (root_index >= (uint64_t{1} << kRootBits)) return nullptr;
    Table* table = child(root_[root_index], make);
    if (table == nullptr) return nullptr;
    const uint64_t table_index = (window >> kLeafBits) & ((uint64_t{1} << kTableBits) - 1);
    Leaf* leaf = child(table->leaves[table_index], make);
    if (leaf == nullptr) return nullptr;
    return &leaf->marks[window & ((uint64_t{1} << kLeafBits) - 1)];
  }

  // The child in `slot`; when there is none and `make` is set, a new empty
  // one (null when the source has no storage for it).
  template <typename Child>
  Child* child(std::atomic<Child*>& slot, bool make) noexcept {
    Child* current = slot.load(std::memory_order_acquire);
    if (current != nullptr || !make) return current;
    void* storage = source_.obtain(sizeof(Child));
    if (storage == nullptr) return nullptr;
    Child* fresh = new (storage) Child();
    if (slot.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return fresh;
    }
    source_.give_back(storage);  // another thread made it first
    return current;
  }

  StorageSource& source_;
  std::atomic<Table*> root_[size_t{1} << kRootBits]{};
};

// The module's block counts, kept per thread: each of the first kOwnedSlots
// threads that count anything owns a slot of its own, which only it writes
// (a plain store, no read-modify-write); later threads share one more slot
// and add to it atomically. A count is the sum over the slots, modulo 2^64.
class BlockCounts {
 public:
  enum Count : size_t {
    kModuleAllocations,
    kModuleReleases,
    kModuleReleasesOfHostBlocks,
    kHostReleasesOfModuleBlocks,
    kModuleBytes,  // added on allocation, subtracted (mod 2^64) on release
    kCounts
  };

  // This thread's slot, the same in every BlockCounts; kOwnedSlots (the
  // shared one) for the threads beyond the first kOwnedSlots.
  static size_t thread_slot() noexcept {
    static std::atomic<size_t> next_slot{0};
    QUILL_INITIAL_EXEC_TLS thread_local size_t slot = kNoSlot;
    if (slot == kNoSlot)
      slot = std::min(next_slot.fetch_add(1, std::memory_order_relaxed), kOwnedSlots);
    return slot;
  }

  // REQUIRES: slot == thread_slot() of the calling thread.
  void add(size_t slot, Count count, uint64_t amount) noexcept {
    std::atomic<uint64_t>& value = slots_[slot].values[count];
    if (slot < kOwnedSlots) {
      value.store(value.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    } else {
      value.fetch_add(amount, std::memory_order_relaxed);
    }
  }

  uint64_t total(Count count) const noexcept {
    uint64_t sum = 0;
    for (const Slot& slot : slots_) sum += slot.values[count].load(std::memory_order_relaxed);
    return sum;
  }

 private:
  static constexpr size_t kOwnedSlots = 64;
  struct alignas(64) Slot {
    std::atomic<uint64_t> values[kCounts]{};
  };

  static constexpr size_t kNoSlot = SIZE_MAX;

  Slot slots_[kOwnedSlots + 1];
};

class MallocSource final : public StorageSource {
 public:
  void* obtain(size_t size) noexcept override { return std::malloc(size); }
  void give_back(void* block) noexcept override { std::free(block); }
};

uintptr_t round_up(uintptr_t value, size_t alignment) {
  return (value + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
}

}  // namespace

class MemoryTracker::Impl {
 public:
  explicit Impl(StorageSource& source) : source_(source), addresses_(source) {}

  void* allocate(size_t size, size_t alignment, Side side) noexcept {
    if (size > kLargestSize || alignment > kLargestAlignment) return nullptr;
    if ((alignment & (alignment - 1)) != 0) return nullptr;
    const size_t aligned_to = std::max(alignment, kGranule);
    const size_t slack = aligned_to > kSourceAlignment ? aligned_to - kSourceAlignment : 0;
    void* base = source_.obtain(kHeaderSize + slack + std::max<size_t>(size, 1));
    if (base == nullptr) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    const uintptr_t address = round_up(start + kHeaderSize, aligned_to);
    const uint64_t size_and_side = (uint64_t{size} << 1) | (side == Side::kModule ? 1 : 0);
    write_header(address, size_and_side, static_cast<uint32_t>(address - start));
    if (!addresses_.insert(address)) {
      source_.give_back(base);
      return nullptr;
    }
    if (side == Side::kModule) {
      const size_t slot = BlockCounts::thread_slot();
      counts_.add(slot, BlockCounts::kModuleAllocations, 1);
      counts_.add(slot, BlockCounts::kModuleBytes, size);
    }
    return reinterpret_cast<void*>(address);
  }

  void release(void* pointer, Side releaser) noexcept {
    if (pointer == nullptr) return;
    const uintptr_t address = reinterpret_cast<uintptr_t>(pointer);
    prefetch_header(address);
    if (address % kGranule != 0 || !addresses_.take(address)) {
      unknown_releases_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    Header header;
    if (!read_header(address, header)) {
      // Where the underlying block starts is lost with the header: leave it.
      damaged_headers_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    count_release(releaser, (header.size_and_side & 1) != 0 ? Side::kModule : Side::kHost,
                  header.size_and_side >> 1);
    source_.give_back(reinterpret_cast<void*>(address - header.offset));
  }

  void note_unzeroed_info() noexcept {
    unzeroed_release_info_.fetch_add(1, std::memory_order_relaxed);
  }

  void count_release(Side releaser, Side owner, uint64_t size) noexcept {
    if (releaser == Side::kHost && owner == Side::kHost) return;
    const size_t slot = BlockCounts::thread_slot();
    if (releaser == Side::kModule) {
      counts_.add(slot, BlockCounts::kModuleReleases, 1);
      if (owner == Side::kHost) counts_.add(slot, BlockCounts::kModuleReleasesOfHostBlocks, 1);
    } else if (owner == Side::kModule) {
      counts_.add(slot, BlockCounts::kHostReleasesOfModuleBlocks, 1);
    }
    if (owner == Side::kModule) counts_.add(slot, BlockCounts::kModuleBytes, 0 - size);
  }

  // From counts read one after another: while other threads allocate, a
  // release may be seen without its allocation, so the result is held at 0.
  uint64_t module_blocks_outstanding(const MemoryReport& report) const noexcept {
    const uint64_t module_blocks_released =
        report.module_releases - counts_.total(BlockCounts::kModuleReleasesOfHostBlocks) +
        counts_.total(BlockCounts::kHostReleasesOfModuleBlocks);
    return report.module_allocations > module_blocks_released
               ? report.module_allocations - module_blocks_released
               : 0;
  }

  MemoryReport report() const noexcept {
    MemoryReport report;
    report.module_allocations = counts_.total(BlockCounts::kModuleAllocations);
    report.module_releases = counts_.total(BlockCounts::kModuleReleases);
    report.module_blocks_outstanding = module_blocks_outstanding(report);
    report.module_bytes_outstanding = counts_.total(BlockCounts::kModuleBytes);
    report.unknown_releases = unknown_releases_.load(std::memory_order_relaxed);
    report.unzeroed_release_info = unzeroed_release_info_.load(std::memory_order_relaxed);
    report.damaged_headers = damaged_headers_.load(std::memory_order_relaxed);
    return report;
  }

 private:
  StorageSource& source_;
  AddressSet addresses_;
  // The common releases (each side its own blocks) update as few counters as
  // possible; the module blocks outstanding are worked out from these.
  // Invariant, once no call is under way: module blocks outstanding ==
  // module allocations - (module releases - module releases of host blocks)
  //   - host releases of module blocks.
  BlockCounts counts_;
  std::atomic<uint64_t> unknown_releases_{0};
  std::atomic<uint64_t> unzeroed_release_info_{0};
  std::atomic<uint64_t> damaged_headers_{0};
};

std::string MemoryReport::faults() const {
  std::string text;
  auto add = [&text](const std::string& part) {
    if (!text.empty()) text += "; ";
    text += part;
  };
  if (module_blocks_outstanding != 0) {
    add(std::to_string(module_blocks_outstanding) + " module blocks (" +
        std::to_string(module_bytes_outstanding) + " bytes) outstanding");
  }
  if (unknown_releases != 0) {
    add(std::to_string(unknown_releases) + " releases of blocks never handed out");
  }
  if (unzeroed_release_info != 0) {
    add(std::to_string(unzeroed_release_info) + " module releases with a non-zero value");
  }
  if (damaged_headers != 0) {
    add(std::to_string(damaged_headers) + " releases of blocks whose header was overwritten");
  }
  return text;
}

MemoryTracker& MemoryTracker::instance() {
  // Constructed in static storage on first use (the guard allocates nothing)
  // and never destroyed.
  alignas(MallocSource) static unsigned char source_storage[sizeof(MallocSource)];
  alignas(Impl) static unsigned char impl_storage[sizeof(Impl)];
  alignas(MemoryTracker) static unsigned char storage[sizeof(MemoryTracker)];
  static MemoryTracker* tracker =
      new (storage) MemoryTracker(new (impl_storage) Impl(*new (source_storage) MallocSource()));
  return *tracker;
}

MemoryTracker::MemoryTracker(StorageSource& source) : impl_(new (std::nothrow) Impl(source)) {
  if (impl_ == nullptr) std::abort();
}

MemoryTracker::~MemoryTracker() { delete impl_; }

void* MemoryTracker::allocate(uint64_t size) noexcept {
  if (size > SIZE_MAX) return nullptr;
  return impl_->allocate(static_cast<size_t>(size), alignof(std::max_align_t), Side::kModule);
}

void MemoryTracker::release(void* pointer, uint64_t* info) noexcept {
  if (info == nullptr || *info != 0) impl_->note_unzeroed_info();
  impl_->release(pointer, Side::kModule);
  if (info != nullptr) *info = kReleaseInfoMark;
}

void* MemoryTracker::host_allocate(size_t size, size_t alignment) noexcept {
  return impl_->allocate(size, alignment, Side::kHost);
}

void MemoryTracker::host_release(void* pointer) noexcept { impl_->release(pointer, Side::kHost); }

MemoryReport MemoryTracker::report() const noexcept { return impl_->report(); }

}  // namespace QuillTool
