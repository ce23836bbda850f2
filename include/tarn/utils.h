// Memory helpers, Floor and the collection growth rule of the base library.
#ifndef TARN_UTILS_H_
#define TARN_UTILS_H_

#include <cstddef>
#include <cstdint>

#include "tarn/export.h"

namespace Tarn::Utils {
ZOR_API void* Memset(void* destination, int value, size_t size);
ZOR_API void* Memcpy(void* destination, const void* source, size_t size);
ZOR_API void* Memmove(void* destination, const void* source, size_t size);
}  // namespace Tarn::Utils

namespace Tarn::Math {
ZOR_API double Floor(double value);
}  // namespace Tarn::Math

namespace Tarn::Internal {
// Next capacity of a collection of `capacity` elements that must grow.
// grow_type 0: capacity + step. grow_type 1: capacity + max(step, capacity / 2).
// The result is clamped to `max_count`; a result not above `capacity` means
// the collection cannot grow.
ZOR_API uint32_t CalculateCollectionGrowth(uint32_t capacity, uint32_t step, uint32_t grow_type,
                                           uint32_t max_count);
}  // namespace Tarn::Internal

#endif  // TARN_UTILS_H_
