/*
 * Reads and writes the database file: a signed header, an optional blob, values blocks and one
 * keys block. ReadBlock and WriteBlockFrom mirror each other: writing compresses, then encodes,
 * then computes the CRC, and reading checks the CRC, then decodes, then decompresses. RecordWalker
 * builds on ReadBlock and pairs each key entry with the next record of the values blocks; it is
 * used as Start, one Next for each record, then Finish. Reading functions report trouble by
 * filling a Fault and returning false, while the block writers log it.
 */
#include "db/db_file.h"

#include <algorithm>

#include "quill/log.h"
#include "tarn/coding.h"
#include "tarn/hashes.h"
#include "tarn/utils.h"
#include "tarn/zlib.h"

namespace Tarn::Collections::DB {

using Coding::DecodeFixed32;
using Coding::EncodeFixed32;

namespace {

constexpr uint32_t kSizeField = Format::kBlockSizeFieldSize;

bool HasCodecFlag(uint32_t header_flags) { return (header_flags & Format::kFlagCodec) != 0; }
bool IsCompressed(uint32_t header_flags) {
  return (header_flags & Format::kFlagNoCompression) == 0;
}
// The size fields of a block: [encoded size], [compressed size], content size.
uint32_t SizeFieldCount(uint32_t header_flags) {
  // The content size is present in every block, so a block has one to three fields; compressed
  // without a codec, it has two.
  return 1 + (HasCodecFlag(header_flags) ? 1 : 0) + (IsCompressed(header_flags) ? 1 : 0);
}

// Replaces `out`'s content with `size` bytes from `source`, read in chunks so
// that memory follows the bytes that actually arrive.
bool ReadChunked(ByteSource& source, uint32_t size, Buffer& out, Hashes::CRC32& crc,
                 uint64_t offset, Fault* fault) {
  out.Reset();
  uint32_t left = size;
  while (left > 0) {
    uint32_t chunk = std::min(left, Format::kReadChunkSize);
    uint8_t* room = out.AllocateBuffer(chunk);
    if (room == nullptr) return fault->Set(LoadFailure::kMemory, offset, "block: out of memory");
    if (!source.Read(room, chunk)) {
      return fault->SetRead(source, offset, "block: payload runs past the end");
    }
    // The CRC runs over the bytes as stored, before any decoding, continuing from the size fields
    // that ReadBlockSizes already fed in.
    crc.Update(room, chunk);
    left -= chunk;
  }
  return true;
}

// Allocating the reservation and emptying the buffer again sets the room aside before the codec
// appends to it. Output longer than the reservation is refused here; output that is too short is
// left for Decompress or for the last length check in ReadBlock to catch.
bool DecodeWithCodec(IDatabaseCodec* codec, const Buffer& payload, uint32_t reservation,
                     Buffer& out, uint64_t offset, Fault* fault) {
  out.Reset();
  if (reservation > 0) {
    if (out.AllocateBuffer(reservation) == nullptr) {
      return fault->Set(LoadFailure::kMemory, offset, "block: out of memory");
    }
    out.Reset();
  }
  if (!codec->DecodeBlock(payload.Data(), payload.Length(), out)) {
    return fault->Set(LoadFailure::kContent, offset, "block: codec cannot decode it");
  }
  if (out.Length() > reservation) {
    return fault->Set(LoadFailure::kContent, offset, "block: decoded bytes exceed its sizes");
  }
  return true;
}

bool Decompress(const Buffer& input, uint32_t compressed_size, uint32_t content_size, Buffer& out,
                uint64_t offset, Fault* fault) {
  // Matters after a codec, which may have produced fewer bytes than the block's compressed size;
  // without one, the payload was read at exactly that size.
  if (input.Length() < compressed_size) {
    return fault->Set(LoadFailure::kContent, offset, "block: compressed bytes missing");
  }
  // Checked before room is made, so a few compressed bytes cannot claim a huge content size. The
  // product is taken in 64 bits because it can exceed 32.
  if (uint64_t{content_size} > uint64_t{compressed_size} * Format::kMaxDeflateRatio) {
    return fault->Set(LoadFailure::kContent, offset, "block: content size beyond deflate");
  }
  // Sized once, exactly, when it lacks room (so that a whole block's memory
  // can be handed to the value it holds).
  uint8_t none = 0;
  // Pointing at a local byte lets null mean a failed allocation alone: empty content needs no room
  // and must not be reported as out of memory.
  uint8_t* room = &none;
  if (!PrepareRoom(out, content_size)) {
    room = nullptr;
  } else if (content_size > 0) {
    room = out.AllocateBuffer(content_size);
  }
  if (room == nullptr) return fault->Set(LoadFailure::kMemory, offset, "block: out of memory");
  // Goes in as the room available and comes back as the bytes produced, which is why it is
  // compared with content_size afterwards.
  uint32_t produced = content_size;
  ZLib::UncompressResult result =
      ZLib::Uncompress(content_size > 0 ? room : nullptr, &produced, input.Data(), compressed_size);
  if (result == ZLib::UncompressResult::kNoMemory) {
    return fault->Set(LoadFailure::kMemory, offset, "block: zlib out of memory");
  }
  if (result != ZLib::UncompressResult::kOk) {
    return fault->Set(LoadFailure::kContent, offset, "block: zlib stream is bad");
  }
  if (produced != content_size) {
    return fault->Set(LoadFailure::kContent, offset, "block: content size mismatch");
  }
  return true;
}

// A size the header flags leave out of the block stays 0, so it passes the limit check and loses
// in the std::max of ReadBlock.
struct BlockSizes {
  uint32_t crc = 0;
  uint32_t encoded = 0;
  uint32_t compressed = 0;
  uint32_t content = 0;
};

bool ReadBlockSizes(ByteSource& source, uint32_t header_flags, BlockSizes* sizes,
                    Hashes::CRC32& crc, uint64_t offset, Fault* fault) {
  uint8_t bytes[4 * kSizeField];
  uint32_t fields = SizeFieldCount(header_flags);
  if (!source.Read(bytes, Format::kBlockCrcSize + fields * kSizeField)) {
    return fault->SetRead(source, offset, "block: sizes run past the end");
  }
  sizes->crc = DecodeFixed32(bytes);
  const uint8_t* field = bytes + Format::kBlockCrcSize;
  // The stored CRC does not cover itself; it starts with the size fields, so a damaged size is
  // caught as well as a damaged payload.
  crc.Update(field, uint64_t{fields} * kSizeField);
  if (HasCodecFlag(header_flags)) {
    sizes->encoded = DecodeFixed32(field);
    field += kSizeField;
  }
  if (IsCompressed(header_flags)) {
    sizes->compressed = DecodeFixed32(field);
    field += kSizeField;
  }
  sizes->content = DecodeFixed32(field);
  // All three sizes are bounded before any of them is used to allocate or read. The CRC cannot
  // vouch for them yet, as it is known only once the payload has been read.
  if (sizes->encoded > Format::kMaxBlockSize || sizes->compressed > Format::kMaxBlockSize ||
      sizes->content > Format::kMaxBlockSize) {
    return fault->Set(LoadFailure::kContent, offset, "block: size above the limit");
  }
  return true;
}

// The stored bytes are the result of the last step of writing, so the codec's size wins over the
// compressed size, and that over the content size.
uint32_t PayloadLength(uint32_t header_flags, const BlockSizes& sizes) {
  if (HasCodecFlag(header_flags)) return sizes.encoded;
  if (IsCompressed(header_flags)) return sizes.compressed;
  return sizes.content;
}

}  // namespace

LoadFailure FailureOfLastFileCall() {
  switch (OS::LastFileError()) {
    case OS::FileError::kEndOfFile:
      return LoadFailure::kContent;
    case OS::FileError::kNoMemory:
      return LoadFailure::kMemory;
    case OS::FileError::kLink:
      return LoadFailure::kLink;
    // Also taken when no error was recorded; NothingFollows tests for that case separately.
    default:
      return LoadFailure::kIo;
  }
}

bool MemorySource::Read(void* data, uint32_t size) {
  // Seek accepts offsets past the end, so the first test keeps the subtraction from wrapping. With
  // 10 bytes and position 8, a read of 3 fails because only 2 are left, and the position stays at
  // 8.
  if (position_ > size_ || size > size_ - position_) return false;
  if (size > 0) Utils::Memcpy(data, data_ + position_, size);
  position_ += size;
  return true;
}

bool MemorySource::Seek(uint64_t offset) {
  position_ = offset;
  return true;
}

// Each fault carries the offset of the header field it is about, so a report points at the bytes
// concerned. The checks look at the header alone and read nothing from the stream.
bool CheckHeaderFields(const FileHeader& header, bool have_codec, Fault* fault) {
  constexpr uint32_t kKnownFlags = Format::kFlagUIntKeys | Format::kFlagStringKeys |
                                   Format::kFlagCodec | Format::kFlagNoCompression;
  const uint32_t flags = header.flags;
  if ((flags & ~kKnownFlags) != 0) {
    return fault->Set(LoadFailure::kContent, Format::kFlagsOffset, "header: unknown flag bits");
  }
  // Exactly one of the two key flags is accepted: neither set fails, and so does having both.
  if (!Has(flags, Format::kFlagUIntKeys) || Has(flags, Format::kFlagStringKeys)) {
    return fault->Set(LoadFailure::kContent, Format::kFlagsOffset,
                      "header: keys are not unsigned 32-bit numbers");
  }
  if (header.key_size != Format::kUIntKeySize) {
    return fault->Set(LoadFailure::kContent, Format::kKeySizeOffset, "header: key size is not 4");
  }
  if (Has(flags, Format::kFlagCodec) && !have_codec) {
    return fault->Set(LoadFailure::kContent, Format::kFlagsOffset,
                      "header: blocks were encoded by a codec");
  }
  if (header.blob_size == 0 && header.blob_crc != 0) {
    return fault->Set(LoadFailure::kContent, Format::kBlobCrcOffset,
                      "header: blob CRC without a blob");
  }
  // An empty database has no keys block to point at. For one with records, RecordWalker::Start
  // checks the offset instead.
  if (header.record_count == 0 && header.keys_offset != 0) {
    return fault->Set(LoadFailure::kContent, Format::kKeysOffsetOffset,
                      "header: keys offset without records");
  }
  return true;
}

// A read there that fails at the end of the stream, or without saying why (a
// host's manager need not), is the end; one that fails for another reason is
// not: the bytes were never judged.
bool NothingFollows(ByteSource& source, uint64_t end, Fault* fault) {
  uint8_t byte = 0;
  if (!source.Seek(end)) return fault->Set(LoadFailure::kIo, end, "read: cannot seek");
  if (source.Read(&byte, 1)) {
    return fault->Set(LoadFailure::kContent, end, "bytes after the end of the database");
  }
  // A MemorySource reports kContent for every failed read. A stream that fails without recording
  // an error would look like kIo, hence the second test.
  if (source.ReadFailure() == LoadFailure::kContent ||
      OS::LastFileError() == OS::FileError::kNone) {
    return true;
  }
  // The stream's end was handled above, so SetRead picks one of its own read texts here rather
  // than the one passed in.
  return fault->SetRead(source, end, "bytes after the end of the database");
}

void EncodeHeader(const FileHeader& header, uint8_t* out) {
  EncodeFixed32(out + Format::kMagicOffset, header.magic);
  EncodeFixed32(out + Format::kVersionOffset, header.version);
  EncodeFixed32(out + Format::kUserVersionOffset, header.user_version);
  EncodeFixed32(out + Format::kRecordCountOffset, header.record_count);
  EncodeFixed32(out + Format::kFlagsOffset, header.flags);
  EncodeFixed32(out + Format::kKeySizeOffset, header.key_size);
  EncodeFixed32(out + Format::kKeysOffsetOffset, header.keys_offset);
  EncodeFixed32(out + Format::kBlobSizeOffset, header.blob_size);
  EncodeFixed32(out + Format::kBlobCrcOffset, header.blob_crc);
  EncodeFixed32(out + Format::kHeaderCrcOffset, header.header_crc);
}

// Covers every byte before the CRC field, so it has to run after the last change to those bytes;
// changing one later makes ReadHeader report a CRC mismatch.
void SignHeader(uint8_t* bytes) {
  EncodeFixed32(bytes + Format::kHeaderCrcOffset,
                Hashes::CRC32::Compute(bytes, Format::kHeaderCrcOffset));
}

// Fields are stored into `header` as they are decoded, before the checks, so its content counts
// only when the result is true.
bool ReadHeader(ByteSource& source, FileHeader* header, Fault* fault) {
  uint8_t bytes[Format::kHeaderSize] = {};
  if (!source.Seek(0)) return fault->Set(LoadFailure::kIo, 0, "header: cannot seek");
  // Stops short of the version 2 CRC field, because the version that decides whether that field
  // exists is among these bytes.
  if (!source.Read(bytes, Format::kHeaderCrcOffset)) {
    return fault->SetRead(source, 0, "header: file too short");
  }
  header->magic = DecodeFixed32(bytes + Format::kMagicOffset);
  header->version = DecodeFixed32(bytes + Format::kVersionOffset);
  header->user_version = DecodeFixed32(bytes + Format::kUserVersionOffset);
  header->record_count = DecodeFixed32(bytes + Format::kRecordCountOffset);
  header->flags = DecodeFixed32(bytes + Format::kFlagsOffset);
  header->key_size = DecodeFixed32(bytes + Format::kKeySizeOffset);
  header->keys_offset = DecodeFixed32(bytes + Format::kKeysOffsetOffset);
  header->blob_size = DecodeFixed32(bytes + Format::kBlobSizeOffset);
  // Tested before the CRC, so that a file of another kind is reported as such and not as a damaged
  // database.
  if (header->magic != Format::kMagic) {
    return fault->Set(LoadFailure::kContent, Format::kMagicOffset, "header: bad magic");
  }
  // The number of bytes the header CRC covers; version 1 keeps its CRC at another offset and so
  // covers a different span.
  uint32_t signed_bytes = Format::kHeaderCrcOffset;
  if (header->version == Format::kOldVersion) {
    signed_bytes = Format::kOldHeaderCrcOffset;
    header->blob_crc = 0;
    header->header_crc = DecodeFixed32(bytes + Format::kOldHeaderCrcOffset);
  } else if (header->version == Format::kVersion) {
    if (!source.Read(bytes + Format::kHeaderCrcOffset, 4)) {
      return fault->SetRead(source, Format::kHeaderCrcOffset, "header: file too short");
    }
    header->blob_crc = DecodeFixed32(bytes + Format::kBlobCrcOffset);
    header->header_crc = DecodeFixed32(bytes + Format::kHeaderCrcOffset);
  } else {
    return fault->Set(LoadFailure::kContent, Format::kVersionOffset, "header: unknown version");
  }
  if (Hashes::CRC32::Compute(bytes, signed_bytes) != header->header_crc) {
    return fault->Set(LoadFailure::kContent, signed_bytes, "header: CRC mismatch");
  }
  // The limit applies to version 2 alone, and comes after the CRC so that a damaged size is
  // reported as a CRC mismatch.
  if (header->version == Format::kVersion && header->blob_size > Format::kMaxBlobSize) {
    return fault->Set(LoadFailure::kContent, Format::kBlobSizeOffset, "header: blob too large");
  }
  return true;
}

bool BlobCrcMatches(const uint8_t* blob, const FileHeader& header) {
  return header.blob_crc == 0 || Hashes::CRC32::Compute(blob, header.blob_size) == header.blob_crc;
}

// The chain stops at the first buffer that cannot be set up, so ok() must be true before any of
// the three is used.
WorkBuffers::WorkBuffers() {
  ok_ = SetUp(values_, values_memory_) && SetUp(keys_, keys_memory_) &&
        SetUp(scratch_, scratch_memory_);
}

// The buffer starts on memory that belongs to the WorkBuffers object, which therefore has to
// outlive its use. RestoreValues calls this again after the values buffer gave its memory away.
bool WorkBuffers::SetUp(Buffer& buffer, uint8_t* memory) {
  return buffer.CreateFromExistingBuffer(memory, Format::kScratchSize, Format::kWorkBufferGrowable,
                                         Format::kGrowByPercent, Format::kMaxBlockSize,
                                         Format::kWorkBufferGrowth, Format::kWorkBufferZeroFill,
                                         Format::kGrowAtLeastHalf);
}

// The two buffers take turns. With codec and compression, the payload goes to `destination`, the
// decoded bytes to `scratch` and the content to `destination`; with one of them, from `scratch` to
// `destination`; with neither, straight to `destination`. Both buffers may be overwritten even
// when the result is false.
bool ReadBlock(ByteSource& source, uint64_t offset, uint32_t header_flags, IDatabaseCodec* codec,
               Buffer& destination, Buffer& scratch, uint64_t* end, Fault* fault) {
  bool decode = HasCodecFlag(header_flags);
  bool decompress = IsCompressed(header_flags);
  if (decode && codec == nullptr) {
    return fault->Set(LoadFailure::kContent, offset, "block: encoded, and no codec");
  }
  if (!source.Seek(offset)) return fault->Set(LoadFailure::kIo, offset, "block: cannot seek");
  Hashes::CRC32 crc;
  crc.Init();
  BlockSizes sizes;
  if (!ReadBlockSizes(source, header_flags, &sizes, crc, offset, fault)) return false;
  uint32_t payload_length = PayloadLength(header_flags, sizes);
  // The payload goes where the last step leaves its result in `destination`.
  Buffer& payload = decode != decompress ? scratch : destination;
  if (!ReadChunked(source, payload_length, payload, crc, offset, fault)) return false;
  // Comes before decoding, so the codec and zlib are given only bytes that match the CRC.
  if (crc.Final() != sizes.crc) {
    return fault->Set(LoadFailure::kContent, offset, "block: CRC mismatch");
  }
  if (decode) {
    Buffer& decoded = decompress ? scratch : destination;
    // Without compression the compressed size is 0, so this is the content size. With sizes 300
    // and 1000 it is 1000, and Decompress then reads the first 300 bytes of what the codec gave.
    uint32_t reservation = std::max(sizes.compressed, sizes.content);
    if (!DecodeWithCodec(codec, payload, reservation, decoded, offset, fault)) return false;
  }
  if (decompress &&
      !Decompress(scratch, sizes.compressed, sizes.content, destination, offset, fault)) {
    return false;
  }
  // Decompress and the plain read already give the exact length; this catches a codec whose
  // output, not compressed, is shorter than the content size.
  if (destination.Length() != sizes.content) {
    return fault->Set(LoadFailure::kContent, offset, "block: content size mismatch");
  }
  // Counts the payload as stored, not the content. A compressed block without a codec at offset 40
  // with 100 payload bytes ends at 40 + 4 + 8 + 100 = 152.
  if (end != nullptr) {
    *end = offset + Format::kBlockCrcSize + uint64_t{SizeFieldCount(header_flags)} * kSizeField +
           payload_length;
  }
  return true;
}

bool PrepareRoom(Buffer& buffer, uint32_t size) {
  buffer.Reset();
  // Room left from a larger block is kept, so the capacity may exceed `size`;
  // MoveWholeBlockRecordInto then refuses to hand that memory over.
  if (buffer.Capacity() >= size) return true;
  return buffer.Create(size, Format::kMaxBlockSize, Format::kWorkBufferGrowth,
                       Format::kGrowByPercent, Format::kGrowAtLeastHalf);
}

namespace {

// Compresses `size` bytes into `compression`, sized once at zlib's bound.
bool CompressInto(const uint8_t* content, uint32_t size, Buffer& compression) {
  // `room` is the worst case going in and the stream's real length coming out. If the bound is
  // 1013 and the stream takes 400 bytes, Truncate cuts the buffer to 400.
  uint32_t room = ZLib::ZcompressBound(size);
  uint8_t* out = PrepareRoom(compression, room) ? compression.AllocateBuffer(room) : nullptr;
  if (out == nullptr || !ZLib::Zcompress(out, &room, content, size, ZLib::kDefaultLevel) ||
      room == 0 || !compression.Truncate(room)) {
    QUILL_LOG(ZOR::Quill::kLogData, "block: compression failed", 0, {size});
    return false;
  }
  return true;
}

}  // namespace

// `payload` follows the newest form of the content: the caller's bytes, then the zlib stream, then
// the codec's output. Nothing reaches the sink until all of these steps have succeeded.
bool WriteBlockFrom(ByteSink& sink, const uint8_t* content, uint32_t content_size,
                    uint32_t header_flags, IDatabaseCodec* codec, Buffer& compression,
                    Buffer& spare) {
  const uint8_t* payload = content;
  uint32_t payload_size = content_size;
  bool compressed = IsCompressed(header_flags);
  if (compressed) {
    if (!CompressInto(content, content_size, compression)) return false;
    payload = compression.Data();
    payload_size = compression.Length();
  }
  // Taken before the codec replaces payload_size, since the block stores the compressed and the
  // encoded size separately.
  uint32_t compressed_size = payload_size;
  uint32_t encoded_size = 0;
  if (HasCodecFlag(header_flags)) {
    // The codec's output goes to a buffer the payload does not lie in.
    Buffer& encoded = compressed ? spare : compression;
    encoded.Reset();
    // Empty output counts as a failure, even when the payload was empty too.
    if (codec == nullptr || !codec->EncodeBlock(payload, payload_size, encoded) ||
        encoded.Length() == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "block: codec failed", 0, {payload_size});
      return false;
    }
    encoded_size = encoded.Length();
    payload = encoded.Data();
    payload_size = encoded_size;
  }
  // Built last because the CRC at its front covers the sizes and the final payload. The size
  // fields must come in the order ReadBlockSizes takes them: encoded, compressed, content.
  uint8_t head[4 * kSizeField];
  uint8_t* field = head + Format::kBlockCrcSize;
  if (HasCodecFlag(header_flags)) {
    EncodeFixed32(field, encoded_size);
    field += kSizeField;
  }
  if (compressed) {
    EncodeFixed32(field, compressed_size);
    field += kSizeField;
  }
  EncodeFixed32(field, content_size);
  field += kSizeField;
  Hashes::CRC32 crc;
  crc.Init();
  crc.Update(head + Format::kBlockCrcSize, field - head - Format::kBlockCrcSize);
  crc.Update(payload, payload_size);
  EncodeFixed32(head, crc.Final());
  // Two writes make up the block, so if the second fails the sink may already hold the head.
  bool written =
      sink.Write(head, static_cast<uint32_t>(field - head)) && sink.Write(payload, payload_size);
  if (compressed) spare.Reset();  // it may hold the codec's output
  if (!written) QUILL_LOG(ZOR::Quill::kLogData, "block: write failed", 0, {payload_size});
  return written;
}

bool WriteBlock(ByteSink& sink, Buffer& content, uint32_t header_flags, IDatabaseCodec* codec,
                Buffer& compression) {
  // Once compressed, `content` is free to take the codec's output.
  if (!WriteBlockFrom(sink, content.Data(), content.Length(), header_flags, codec, compression,
                      content)) {
    // `content` may be overwritten or emptied by now, because a compressed block uses it as the
    // spare buffer; it cannot be relied on for another try.
    return false;
  }
  content.Reset();
  return true;
}

RecordWalker::RecordWalker(ByteSource& source, const FileHeader& header, IDatabaseCodec* codec,
                           WorkBuffers& buffers)
    : source_(source), header_(header), codec_(codec), buffers_(buffers) {}

// Starts a walk once only: the cursors are not set back here, so a second walk needs a new walker.
bool RecordWalker::Start(Fault* fault) {
  uint64_t values_start = uint64_t{Format::kHeaderSize} + header_.blob_size;
  // Equal offsets are refused too, because a file with records has at least one values block
  // before its keys.
  if (header_.keys_offset <= values_start) {
    return fault->Set(LoadFailure::kContent, Format::kKeysOffsetOffset,
                      "header: keys offset before the values");
  }
  current_block_ = values_start;
  if (!ReadBlock(source_, values_start, header_.flags, codec_, buffers_.values(),
                 buffers_.scratch(), &next_block_, fault)) {
    return false;
  }
  values_blocks_ = 1;
  // Ending exactly at the keys offset is fine: it means this is the only values block.
  if (next_block_ > header_.keys_offset) {
    return fault->Set(LoadFailure::kContent, values_start, "values block overlaps the keys");
  }
  if (!ReadBlock(source_, header_.keys_offset, header_.flags, codec_, buffers_.keys(),
                 buffers_.scratch(), &keys_end_, fault)) {
    return false;
  }
  // Multiplied in 64 bits so that a large record count cannot wrap to a small size. Three records
  // need at least 12 key bytes; surplus bytes are left for Finish to refuse.
  if (uint64_t{header_.record_count} * Format::kUIntKeySize > buffers_.keys().Length()) {
    return fault->Set(LoadFailure::kContent, header_.keys_offset,
                      "keys block shorter than the record count");
  }
  return true;
}

// Loads at most one block. If that block is empty, Next finds no room for a record length in it
// and fails, so empty blocks are not skipped.
bool RecordWalker::NextValuesBlockIfNeeded(Fault* fault) {
  uint32_t length = buffers_.values().Length();
  if (value_cursor_ < length) return true;
  if (value_cursor_ > length) {
    return fault->Set(LoadFailure::kContent, current_block_, "record runs past its block");
  }
  // Values blocks lie back to back up to the keys block, so reaching its offset means there are no
  // more to read.
  if (next_block_ >= header_.keys_offset) {
    return fault->Set(LoadFailure::kContent, next_block_, "values end before the last record");
  }
  uint64_t end = 0;
  if (!ReadBlock(source_, next_block_, header_.flags, codec_, buffers_.values(), buffers_.scratch(),
                 &end, fault)) {
    return false;
  }
  if (end > header_.keys_offset) {
    return fault->Set(LoadFailure::kContent, next_block_, "values block overlaps the keys");
  }
  // The offsets move on only once the new block has passed its checks, so a fault above still
  // names the block that caused it. The old block's bytes are gone by then.
  current_block_ = next_block_;
  next_block_ = end;
  value_cursor_ = 0;
  ++values_blocks_;
  return true;
}

bool RecordWalker::NextKey(uint32_t* key, Fault* fault) {
  const Buffer& keys = buffers_.keys();
  // The cursor moves only after this check, so it never passes the length and the subtraction
  // cannot wrap.
  if (keys.Length() - key_cursor_ < Format::kUIntKeySize) {
    return fault->Set(LoadFailure::kContent, header_.keys_offset, "keys block too short");
  }
  const uint8_t* entry = keys.Data() + key_cursor_;
  uint64_t entry_size = header_.key_size;
  // A string key entry is a length followed by that many bytes: length 5 makes an entry of 9,
  // which the next check refuses. Adding in 64 bits keeps a length near the 32-bit limit from
  // wrapping to a small size.
  if ((header_.flags & Format::kFlagStringKeys) != 0) {
    entry_size = uint64_t{DecodeFixed32(entry)} + Format::kUIntKeySize;
  }
  if (entry_size != Format::kUIntKeySize) {
    return fault->Set(LoadFailure::kContent, header_.keys_offset, "key entry of a wrong size");
  }
  *key = DecodeFixed32(entry);
  key_cursor_ += Format::kUIntKeySize;
  return true;
}

// Belongs directly after the Next that gave the record. On false the block is still in place, and
// the caller has to copy the record's bytes.
bool RecordWalker::MoveWholeBlockRecordInto(Buffer& value) {
  Buffer& block = buffers_.values();
  // Only memory sized for this block alone moves, so the value keeps no room
  // beyond its record.
  if (value_cursor_ != block.Length() || record_start_ != 0 || block.Capacity() != block.Length()) {
    return false;
  }
  if (!value.TakeMemoryOf(block)) return false;
  // The values buffer has lost its memory and needs its scratch memory back before the next block
  // is read. Its length is 0 from here, so the cursor must go back to 0 as well, or values_left()
  // would wrap and Finish would fail.
  buffers_.RestoreValues();
  value_cursor_ = 0;  // the block is empty now: the next record reads a new one
  return true;
}

// Tells the truth only after as many calls of Next as the header counts records; anything left
// over then belongs to no record.
bool RecordWalker::Finish(Fault* fault) {
  if (values_left() != 0) {
    return fault->Set(LoadFailure::kContent, current_block_,
                      "values content after the last record");
  }
  // No values block was allowed to pass the keys offset, so a difference here is a gap between the
  // two.
  if (values_end() != header_.keys_offset) {
    return fault->Set(LoadFailure::kContent, values_end(),
                      "bytes between the values and the keys block");
  }
  if (keys_left() != 0) {
    return fault->Set(LoadFailure::kContent, header_.keys_offset, "more key entries than records");
  }
  return NothingFollows(source_, keys_end_, fault);
}

// Does not count records: the caller stops after header.record_count calls. The block is made
// ready before the key is taken, and both cursors move forward by one entry on success.
bool RecordWalker::Next(uint32_t* key, const uint8_t** value, uint32_t* length, Fault* fault) {
  if (!NextValuesBlockIfNeeded(fault) || !NextKey(key, fault)) return false;
  const Buffer& values = buffers_.values();
  uint32_t left = values.Length() - value_cursor_;
  if (left < Format::kRecordLengthSize) {
    return fault->Set(LoadFailure::kContent, current_block_, "record length cut short");
  }
  const uint8_t* at = values.Data() + value_cursor_;
  uint32_t record_length = DecodeFixed32(at);
  // Subtracting from `left`, known to be at least the length field's size, avoids the wrap that
  // adding to a huge record_length could cause. With 20 bytes left, a record may hold up to 16.
  if (record_length > left - Format::kRecordLengthSize) {
    return fault->Set(LoadFailure::kContent, current_block_, "record runs past its block");
  }
  *value = at + Format::kRecordLengthSize;
  *length = record_length;
  // Saved before the cursor moves on, so that MoveWholeBlockRecordInto can tell whether the record
  // began at the start of its block.
  record_start_ = value_cursor_;
  value_cursor_ += Format::kRecordLengthSize + record_length;
  return true;
}

}  // namespace Tarn::Collections::DB
