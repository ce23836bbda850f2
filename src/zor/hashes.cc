// CRC-32 over zlib's crc32. zlib's running value is already the finished CRC
// of the bytes so far, so Final and GetValue need no extra step.
#include "tarn/hashes.h"

#include <zlib.h>

#include <algorithm>

namespace Tarn::Hashes {

namespace {

uint32_t Extend(uint32_t crc, const void* data, uint64_t size) {
  if (data == nullptr) return crc;
  const Bytef* bytes = static_cast<const Bytef*>(data);
  uLong value = crc;
  while (size > 0) {
    // zlib takes a uInt length: feed at most 1 GiB per call.
    uInt chunk = static_cast<uInt>(std::min<uint64_t>(size, 1u << 30));
    value = crc32(value, bytes, chunk);
    bytes += chunk;
    size -= chunk;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

void CRC32::Init() { value_ = static_cast<uint32_t>(crc32(0L, Z_NULL, 0)); }

void CRC32::Update(const void* data, uint64_t size) { value_ = Extend(value_, data, size); }

uint32_t CRC32::Final() { return value_; }

uint32_t CRC32::GetValue() const { return value_; }

uint32_t CRC32::Compute(const void* data, uint64_t size) {
  return Extend(static_cast<uint32_t>(crc32(0L, Z_NULL, 0)), data, size);
}

namespace GenericHash {

uint32_t ComputeFromBuffer(const void* data, uint64_t size) { return CRC32::Compute(data, size); }

}  // namespace GenericHash

}  // namespace Tarn::Hashes
