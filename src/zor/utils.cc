// Memory helpers, Floor and the collection growth rule.
#include "tarn/utils.h"

#include <cmath>
#include <cstring>

namespace Tarn::Utils {

void* Memset(void* destination, int value, size_t size) {
  if (size == 0) return destination;
  return std::memset(destination, value, size);
}

void* Memcpy(void* destination, const void* source, size_t size) {
  if (size == 0) return destination;
  return std::memcpy(destination, source, size);
}

void* Memmove(void* destination, const void* source, size_t size) {
  if (size == 0) return destination;
  return std::memmove(destination, source, size);
}

}  // namespace Tarn::Utils

namespace Tarn::Math {

double Floor(double value) { return std::floor(value); }

}  // namespace Tarn::Math

namespace Tarn::Internal {

uint32_t CalculateCollectionGrowth(uint32_t capacity, uint32_t step, uint32_t grow_type,
                                   uint32_t max_count) {
  uint64_t increment = step;
  if (grow_type != 0 && capacity / 2 > step) increment = capacity / 2;
  uint64_t next = static_cast<uint64_t>(capacity) + increment;
  return next > max_count ? max_count : static_cast<uint32_t>(next);
}

}  // namespace Tarn::Internal
