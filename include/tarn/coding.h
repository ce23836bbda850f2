// Little-endian 32-bit encoding. Every number Quill stores goes through
// these; no struct is ever copied to or from a file.
#ifndef TARN_CODING_H_
#define TARN_CODING_H_

#include <cstdint>

namespace Tarn::Coding {

inline void EncodeFixed32(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value);
  dst[1] = static_cast<uint8_t>(value >> 8);
  dst[2] = static_cast<uint8_t>(value >> 16);
  dst[3] = static_cast<uint8_t>(value >> 24);
}

inline uint32_t DecodeFixed32(const uint8_t* src) {
  return static_cast<uint32_t>(src[0]) | (static_cast<uint32_t>(src[1]) << 8) |
         (static_cast<uint32_t>(src[2]) << 16) | (static_cast<uint32_t>(src[3]) << 24);
}

}  // namespace Tarn::Coding

#endif  // TARN_CODING_H_
