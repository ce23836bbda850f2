// Constants and header fields of the record database file. The layout is
// described once, in doc/database-format.md; every number the reader, the
// writer and the verifier use comes from here.
#ifndef QUILL_DB_DB_FORMAT_H_
#define QUILL_DB_DB_FORMAT_H_

#include <cstdint>

namespace Tarn::Collections::DB::Format {

// Header: ten little-endian 32-bit fields.
inline constexpr uint32_t kHeaderSize = 40;
inline constexpr uint32_t kMagic = 0x42524F5Au;  // the bytes "ZORB"
inline constexpr uint32_t kVersion = 2;          // what the writer produces
inline constexpr uint32_t kOldVersion = 1;       // accepted by the reader, loads empty

// Field offsets of a version 2 header.
inline constexpr uint32_t kMagicOffset = 0;
inline constexpr uint32_t kVersionOffset = 4;
inline constexpr uint32_t kUserVersionOffset = 8;
inline constexpr uint32_t kRecordCountOffset = 12;
inline constexpr uint32_t kFlagsOffset = 16;
inline constexpr uint32_t kKeySizeOffset = 20;
inline constexpr uint32_t kKeysOffsetOffset = 24;
inline constexpr uint32_t kBlobSizeOffset = 28;
inline constexpr uint32_t kBlobCrcOffset = 32;
inline constexpr uint32_t kHeaderCrcOffset = 36;
// Version 1 keeps its header CRC at offset 32, over bytes 0..31, and has no blob CRC.
inline constexpr uint32_t kOldHeaderCrcOffset = 32;

// Header flags.
inline constexpr uint32_t kFlagUIntKeys = 0x1;
inline constexpr uint32_t kFlagStringKeys = 0x2;
inline constexpr uint32_t kFlagCodec = 0x4;
inline constexpr uint32_t kFlagNoCompression = 0x8;

inline constexpr uint32_t kUIntKeySize = 4;

// Limits.
inline constexpr uint32_t kMaxBlobSize = 8192;          // header blob
inline constexpr uint32_t kMaxBlockSize = 0x1900000;    // any block size field; any work buffer
inline constexpr uint32_t kValuesFlushSize = 0x500000;  // values content per block, about
inline constexpr uint32_t kScratchSize = 8192;          // initial room of each work buffer
inline constexpr uint32_t kWorkBufferGrowth = 100;      // percent
inline constexpr uint32_t kRecordLengthSize = 4;        // the length before each value

// Buffer growth, of the work buffers and of a stored value framed in place:
// by a percentage of the current size, at least half the capacity at a time
// (grow type 1 of Tarn::Internal::CalculateCollectionGrowth).
inline constexpr bool kGrowByPercent = true;
inline constexpr uint32_t kGrowAtLeastHalf = 1;  // the grow type
inline constexpr uint32_t kValueGrowth = 100;    // percent, of a framed value
// The work buffers start on memory of their own and move to the heap when
// content outgrows it; their room is not zeroed.
inline constexpr bool kWorkBufferGrowable = true;
inline constexpr bool kWorkBufferZeroFill = false;

// A percent growth step this large or larger (a double, before it is cut to
// 32 bits) is no step: the database grows to its maximum at once.
inline constexpr double kUnboundedGrowthStep = 4294967295.0;

// Reading: payloads are read in chunks of this many bytes, so a size field is
// only trusted as far as bytes actually arrive.
inline constexpr uint32_t kReadChunkSize = 0x10000;
// Deflate cannot expand a stream by more than 1032:1, so a block whose
// content size is above compressed size * kMaxDeflateRatio is corrupt; no
// room is reserved for it.
inline constexpr uint64_t kMaxDeflateRatio = 1032;

// Block: CRC, then [encoded size], [compressed size], content size, payload.
inline constexpr uint32_t kBlockCrcSize = 4;
inline constexpr uint32_t kBlockSizeFieldSize = 4;

static_assert(kHeaderSize == 10 * 4, "the header is ten 32-bit fields");
static_assert(kHeaderCrcOffset + 4 == kHeaderSize, "the header CRC ends the header");
static_assert(kOldHeaderCrcOffset + 4 <= kHeaderSize, "a version 1 header fits in 40 bytes");
static_assert(kMagic ==
                  (uint32_t{'Z'} | uint32_t{'O'} << 8 | uint32_t{'R'} << 16 | uint32_t{'B'} << 24),
              "the magic reads \"ZORB\" in file order");
static_assert(kMaxBlockSize == 26214400u, "blocks are at most 25 MiB");
static_assert(kValuesFlushSize == 5242880u, "values blocks are flushed at 5 MiB");
static_assert(kValuesFlushSize < kMaxBlockSize, "a flushed values block stays readable");
static_assert(kReadChunkSize <= kMaxBlockSize, "one chunk never exceeds a block");
static_assert(kMaxBlobSize == kScratchSize, "the blob is made in one scratch area");

}  // namespace Tarn::Collections::DB::Format

namespace Tarn::Collections::DB {

// The ten header fields as stored (a version 1 header: blob_crc 0 and the
// header CRC read from its own offset).
struct FileHeader {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t user_version = 0;
  uint32_t record_count = 0;
  uint32_t flags = 0;
  uint32_t key_size = 0;
  uint32_t keys_offset = 0;
  uint32_t blob_size = 0;
  uint32_t blob_crc = 0;
  uint32_t header_crc = 0;
};

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_DB_FORMAT_H_
