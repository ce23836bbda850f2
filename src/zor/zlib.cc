// zlib wrapper: compress2 / uncompress, one stream per call.
#include "tarn/zlib.h"

#include <zlib.h>

namespace Tarn::ZLib {

uint32_t ZcompressBound(uint32_t source_size) {
  uLong bound = compressBound(static_cast<uLong>(source_size));
  // Near 4 GiB the bound no longer fits: a reservation that large fails anyway.
  return bound > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
}

bool Zcompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
               uint32_t source_size, uint32_t level) {
  if (destination == nullptr || destination_size == nullptr) return false;
  if (source == nullptr && source_size != 0) return false;
  int zlib_level = level == kDefaultLevel ? Z_DEFAULT_COMPRESSION : static_cast<int>(level);
  if (level != kDefaultLevel && level > 9) return false;
  uLongf room = *destination_size;
  static const Bytef kEmpty = 0;
  const Bytef* input = source != nullptr ? source : &kEmpty;
  if (compress2(destination, &room, input, source_size, zlib_level) != Z_OK) return false;
  *destination_size = static_cast<uint32_t>(room);
  return true;
}

bool ZlibUncompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                    uint32_t source_size) {
  if (destination_size == nullptr || source == nullptr || source_size == 0) return false;
  uint8_t spare = 0;
  Bytef* output = destination != nullptr ? destination : &spare;
  uLongf room = destination != nullptr ? *destination_size : 0;
  if (uncompress(output, &room, source, source_size) != Z_OK) return false;
  *destination_size = static_cast<uint32_t>(room);
  return true;
}

}  // namespace Tarn::ZLib
