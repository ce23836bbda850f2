/*
 * Finds the 2 MiB-aligned part of a block of storage and, on Linux, asks the kernel for huge pages
 * there.
 */
#include "store/large_table.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ZOR::Quill {

HugePageSpan huge_page_span(uintptr_t address, size_t bytes) {
  const uintptr_t mask = kHugePageSize - 1;
  // Past this check bytes exceeds mask, so neither sum below can wrap.
  if (bytes < kHugePageSize || address > UINTPTR_MAX - bytes) return {};
  const uintptr_t begin = (address + mask) & ~mask;
  const uintptr_t end = (address + bytes) & ~mask;
  // 2 MiB starting at 1 MiB rounds to begin = end = 2 MiB: no whole page.
  if (begin >= end) return {};
  return {begin, static_cast<size_t>(end - begin)};
}

void advise_huge_pages([[maybe_unused]] void* storage, [[maybe_unused]] size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const HugePageSpan span = huge_page_span(reinterpret_cast<uintptr_t>(storage), bytes);
  if (span.length != 0) {
    // Advice: a refusal (no such pages here) leaves ordinary pages.
    (void)madvise(reinterpret_cast<void*>(span.begin), span.length, MADV_HUGEPAGE);
  }
#endif
}

}  // namespace ZOR::Quill
