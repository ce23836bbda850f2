// zlib wrapper: one zlib stream per call.
// Thread-safety: reentrant; set the memory functions before concurrent use.
#ifndef TARN_ZLIB_H_
#define TARN_ZLIB_H_

#include <cstddef>
#include <cstdint>

#include "tarn/export.h"

namespace Tarn::ZLib {

inline constexpr uint32_t kDefaultLevel = 0xFFFFFFFFu;

ZOR_API uint32_t ZcompressBound(uint32_t source_size);
// compress2 at `level` (kDefaultLevel: zlib's default). On entry
// *destination_size is the room; on success it is the compressed size.
ZOR_API bool Zcompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                       uint32_t source_size, uint32_t level);

// How an uncompress ended: a stream that is not valid zlib, or does not fit
// the room, is kBadStream; zlib's working memory not obtained is kNoMemory.
enum class UncompressResult : uint8_t { kOk, kBadStream, kNoMemory };

// uncompress. On entry *destination_size is the room; on success the output size.
ZOR_API UncompressResult Uncompress(uint8_t* destination, uint32_t* destination_size,
                                    const uint8_t* source, uint32_t source_size);
// Uncompress(...) == kOk.
ZOR_API bool ZlibUncompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                            uint32_t source_size);

// Where zlib's working memory comes from: `allocate` gives `size` bytes or
// null, `release` takes back what it gave. Null for both restores malloc and
// free. A stream keeps the pair it started with.
using AllocateFunction = void* (*)(size_t size);
using ReleaseFunction = void (*)(void* pointer);
ZOR_API void SetMemoryFunctions(AllocateFunction allocate, ReleaseFunction release);

}  // namespace Tarn::ZLib

#endif  // TARN_ZLIB_H_
