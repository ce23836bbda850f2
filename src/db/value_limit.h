// The largest record value a database file can hold (doc/database-format.md):
// a value is written with its length field in one values block, and the
// block's content, its compressed form and the writer's work buffers are each
// at most Format::kMaxBlockSize bytes. A value of LargestSavedValue() bytes or
// fewer always saves, whatever its bytes; one byte more may not, if its bytes
// do not compress.
//
// Thread-safety: safe from any thread (the limit is worked out once).
#ifndef QUILL_DB_VALUE_LIMIT_H_
#define QUILL_DB_VALUE_LIMIT_H_

#include <cstdint>

#include "db/db_format.h"
#include "tarn/zlib.h"

namespace Tarn::Collections::DB {

// Whether a value of `length` bytes, framed and compressed at zlib's worst
// case, fits one block.
inline bool ValueFitsABlock(uint64_t length) {
  const uint64_t framed = length + Format::kRecordLengthSize;
  return framed <= Format::kMaxBlockSize &&
         ZLib::ZcompressBound(static_cast<uint32_t>(framed)) <= Format::kMaxBlockSize;
}

// The largest length ValueFitsABlock accepts. zlib's bound grows with the
// length, so a binary search finds it.
inline uint32_t LargestSavedValue() {
  static const uint32_t largest = [] {
    uint32_t low = 0;                                                       // fits
    uint32_t high = Format::kMaxBlockSize - Format::kRecordLengthSize + 1;  // does not
    while (high - low > 1) {
      const uint32_t middle = low + (high - low) / 2;
      (ValueFitsABlock(middle) ? low : high) = middle;
    }
    return low;
  }();
  return largest;
}

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_VALUE_LIMIT_H_
