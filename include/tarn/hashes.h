// CRC-32 (the common variant zlib computes) and a one-block hash.
#ifndef TARN_HASHES_H_
#define TARN_HASHES_H_

#include <cstdint>

#include "tarn/export.h"

namespace Tarn::Hashes {

class ZOR_API CRC32 {
 public:
  void Init();
  void Update(const void* data, uint64_t size);
  uint32_t Final();           // the finished CRC; the object may be re-Init'ed
  uint32_t GetValue() const;  // the finished CRC of the data so far
  static uint32_t Compute(const void* data, uint64_t size);

 private:
  uint32_t value_ = 0;
};

namespace GenericHash {
// CRC-32 of one block.
ZOR_API uint32_t ComputeFromBuffer(const void* data, uint64_t size);
}  // namespace GenericHash

}  // namespace Tarn::Hashes

#endif  // TARN_HASHES_H_
