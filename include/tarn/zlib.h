// zlib wrapper: one zlib stream per call.
#ifndef TARN_ZLIB_H_
#define TARN_ZLIB_H_

#include <cstdint>

#include "tarn/export.h"

namespace Tarn::ZLib {

inline constexpr uint32_t kDefaultLevel = 0xFFFFFFFFu;

ZOR_API uint32_t ZcompressBound(uint32_t source_size);
// compress2 at `level` (kDefaultLevel: zlib's default). On entry
// *destination_size is the room; on success it is the compressed size.
ZOR_API bool Zcompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                       uint32_t source_size, uint32_t level);
// uncompress. On entry *destination_size is the room; on success the output size.
ZOR_API bool ZlibUncompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                            uint32_t source_size);

}  // namespace Tarn::ZLib

#endif  // TARN_ZLIB_H_
