// zlib wrapper: deflate / inflate over one stream per call, with zlib's
// working memory taken from the memory functions in use.
#include "tarn/zlib.h"

#include <zlib.h>

#include <atomic>
#include <cstdlib>

namespace Tarn::ZLib {

namespace {

struct MemoryFunctions {
  AllocateFunction allocate;
  ReleaseFunction release;
};

void* DefaultAllocate(size_t size) { return std::malloc(size); }
void DefaultRelease(void* pointer) { std::free(pointer); }

std::atomic<AllocateFunction> current_allocate{&DefaultAllocate};
std::atomic<ReleaseFunction> current_release{&DefaultRelease};

voidpf StreamAllocate(voidpf opaque, uInt items, uInt size) {
  const MemoryFunctions* memory = static_cast<const MemoryFunctions*>(opaque);
  if (size != 0 && items > SIZE_MAX / size) return Z_NULL;
  return memory->allocate(size_t{items} * size);
}

void StreamRelease(voidpf opaque, voidpf pointer) {
  static_cast<const MemoryFunctions*>(opaque)->release(pointer);
}

// A z_stream over the memory functions in use, for one call.
// Invariant: `memory` outlives the stream.
struct Stream {
  MemoryFunctions memory{current_allocate.load(), current_release.load()};
  z_stream z{};

  Stream(const uint8_t* source, uint32_t source_size, uint8_t* destination, uint32_t room) {
    z.zalloc = &StreamAllocate;
    z.zfree = &StreamRelease;
    z.opaque = &memory;
    z.next_in = const_cast<Bytef*>(source);
    z.avail_in = source_size;
    z.next_out = destination;
    z.avail_out = room;
  }
};

}  // namespace

uint32_t ZcompressBound(uint32_t source_size) {
  uLong bound = compressBound(static_cast<uLong>(source_size));
  // Near 4 GiB the bound no longer fits: a reservation that large fails anyway.
  return bound > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(bound);
}

bool Zcompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
               uint32_t source_size, uint32_t level) {
  if (destination == nullptr || destination_size == nullptr) return false;
  if (source == nullptr && source_size != 0) return false;
  if (level != kDefaultLevel && level > 9) return false;
  int zlib_level = level == kDefaultLevel ? Z_DEFAULT_COMPRESSION : static_cast<int>(level);
  static const uint8_t kEmpty = 0;
  Stream stream(source != nullptr ? source : &kEmpty, source_size, destination, *destination_size);
  if (deflateInit(&stream.z, zlib_level) != Z_OK) return false;
  int result = deflate(&stream.z, Z_FINISH);
  uLong produced = stream.z.total_out;
  deflateEnd(&stream.z);
  if (result != Z_STREAM_END) return false;
  *destination_size = static_cast<uint32_t>(produced);
  return true;
}

UncompressResult Uncompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                            uint32_t source_size) {
  if (destination_size == nullptr || source == nullptr || source_size == 0) {
    return UncompressResult::kBadStream;
  }
  // As zlib's uncompress does, no room at all becomes one spare byte, so that
  // an empty stream can end; a stream that uses the byte does not fit.
  uint32_t room = destination != nullptr ? *destination_size : 0;
  uint8_t spare = 0;
  Stream stream(source, source_size, room != 0 ? destination : &spare, room != 0 ? room : 1);
  int result = inflateInit(&stream.z);
  if (result == Z_OK) result = inflate(&stream.z, Z_FINISH);
  uLong produced = stream.z.total_out;
  inflateEnd(&stream.z);
  if (result == Z_MEM_ERROR) return UncompressResult::kNoMemory;
  if (result != Z_STREAM_END || produced > room) return UncompressResult::kBadStream;
  *destination_size = static_cast<uint32_t>(produced);
  return UncompressResult::kOk;
}

bool ZlibUncompress(uint8_t* destination, uint32_t* destination_size, const uint8_t* source,
                    uint32_t source_size) {
  return Uncompress(destination, destination_size, source, source_size) == UncompressResult::kOk;
}

void SetMemoryFunctions(AllocateFunction allocate, ReleaseFunction release) {
  bool both = allocate != nullptr && release != nullptr;
  current_allocate.store(both ? allocate : &DefaultAllocate);
  current_release.store(both ? release : &DefaultRelease);
}

}  // namespace Tarn::ZLib
