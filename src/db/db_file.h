// The pieces of the record database file (doc/database-format.md) that the
// database's reader and writer and the verifier share: the byte streams they
// work on, the header codec, block reading and writing, and the walk over the
// records of a file.
//
// Safety: every length and count read from a stream is checked against the
// format's limits and against the bytes actually present before anything is
// sized by it; payloads are read in bounded chunks, so a size field that lies
// costs at most one chunk of memory before the stream runs dry.
// Thread-safety: none; each object belongs to one reader or writer.
#ifndef QUILL_DB_DB_FILE_H_
#define QUILL_DB_DB_FILE_H_

#include <cstdint>

#include "db/db_format.h"
#include "db/record_database.h"
#include "tarn/buffer.h"
#include "tarn/env.h"
#include "tarn/file.h"

namespace Tarn::Collections::DB {

// Whether `bit` is set in `flags`.
inline bool Has(uint32_t flags, uint32_t bit) { return (flags & bit) != 0; }

// A value whose record (length field and bytes) is larger than a values
// block is flushed at fills a block alone: no other record can share it.
inline bool FillsABlockAlone(uint32_t length) {
  return uint64_t{length} + Format::kRecordLengthSize > Format::kValuesFlushSize;
}

// The read side of the four stream operations.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool Read(void* data, uint32_t size) = 0;  // all bytes or false
  virtual bool Seek(uint64_t offset) = 0;            // absolute
  // Why the last Read failed: kContent when the stream ended before the
  // bytes asked for, kIo or kMemory when the bytes could not be had. (A
  // failed Seek to an offset of the file's own is never the bytes' fault.)
  virtual LoadFailure ReadFailure() const = 0;
};

// What the last failed Tarn::OS file call (Tarn::OS::LastFileError) means
// for a load: the end of the file is the file's fault, a link at the path is
// kLink, anything else is not the bytes' fault.
LoadFailure FailureOfLastFileCall();

// Reads through `read` (a stream's own read) with the last file error
// cleared first, so that ReadFailure() reflects this read alone.
template <typename ReadCall>
bool ReadFreshly(ReadCall read) {
  OS::SetLastFileError(OS::FileError::kNone);
  return read();
}

// The write side.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual bool Write(const void* data, uint32_t size) = 0;
  virtual uint64_t Position() = 0;
  virtual bool Seek(uint64_t offset) = 0;
};

// Both sides over an open Tarn::OS::FileHandle, which must outlive the stream.
class FileStream : public ByteSource, public ByteSink {
 public:
  explicit FileStream(OS::FileHandle& file) : file_(file) {}
  bool Read(void* data, uint32_t size) override {
    return ReadFreshly([&] { return file_.Read(data, size); });
  }
  bool Write(const void* data, uint32_t size) override { return file_.Write(data, size); }
  uint64_t Position() override { return file_.Position(); }
  bool Seek(uint64_t offset) override { return file_.Seek(offset); }
  LoadFailure ReadFailure() const override { return FailureOfLastFileCall(); }

 private:
  OS::FileHandle& file_;
};

// A source over bytes in memory. The bytes must outlive the source.
class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  bool Read(void* data, uint32_t size) override;
  bool Seek(uint64_t offset) override;
  LoadFailure ReadFailure() const override { return LoadFailure::kContent; }  // only the end

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

// What went wrong, and where. `message` is a static text.
struct Fault {
  LoadFailure kind = LoadFailure::kNone;
  uint64_t offset = 0;
  const char* message = "";

  bool Set(LoadFailure failure_kind, uint64_t at, const char* text) {
    kind = failure_kind;
    offset = at;
    message = text;
    return false;
  }
  // A Read of `source` failed: the bytes were cut short (`cut_short` tells
  // where) or could not be read at all.
  bool SetRead(const ByteSource& source, uint64_t at, const char* cut_short) {
    LoadFailure failure_kind = source.ReadFailure();
    const char* text = failure_kind == LoadFailure::kContent  ? cut_short
                       : failure_kind == LoadFailure::kMemory ? "read: out of memory"
                                                              : "read: the stream cannot be read";
    return Set(failure_kind, at, text);
  }
};

// The 40 bytes of a version 2 header, header_crc as given.
void EncodeHeader(const FileHeader& header, uint8_t* out);
// Fills the header CRC field of 40 encoded bytes.
void SignHeader(uint8_t* bytes);

// Reads and checks the header at offset 0: magic, version (1 or 2), header
// CRC. A version 1 header has blob_crc 0.
bool ReadHeader(ByteSource& source, FileHeader* header, Fault* fault);

// Checks of the header fields that this system's writer always sets one way
// (the reader and the verifier give one verdict): no unknown flag bits,
// unsigned 32-bit keys of 4 bytes (never string keys), no codec flag
// without a codec, no blob CRC without a blob, no keys offset without
// records.
bool CheckHeaderFields(const FileHeader& header, bool have_codec, Fault* fault);

// Whether the stream holds no byte at `end`: a database ends at its last
// block (or header and blob), and bytes past it are a fault. A read that
// cannot be made there (an I/O error, memory) fails as the read's failure.
bool NothingFollows(ByteSource& source, uint64_t end, Fault* fault);

// Whether the `header.blob_size` bytes at `blob` match the header's blob CRC;
// a blob CRC of 0 is not checked (a version 1 header has none).
bool BlobCrcMatches(const uint8_t* blob, const FileHeader& header);

// The work buffers of the reader and the writer (values, keys, scratch),
// each on scratch memory of its own.
// Invariant: each buffer grows to at most Format::kMaxBlockSize bytes.
class WorkBuffers {
 public:
  WorkBuffers();
  bool ok() const { return ok_; }
  Buffer& values() { return values_; }
  Buffer& keys() { return keys_; }
  Buffer& scratch() { return scratch_; }
  // Puts the values buffer back on its scratch memory, empty: for after its
  // memory was moved elsewhere.
  void RestoreValues() { SetUp(values_, values_memory_); }

 private:
  static bool SetUp(Buffer& buffer, uint8_t* memory);

  uint8_t values_memory_[Format::kScratchSize];
  uint8_t keys_memory_[Format::kScratchSize];
  uint8_t scratch_memory_[Format::kScratchSize];
  Buffer values_;
  Buffer keys_;
  Buffer scratch_;
  bool ok_ = false;
};

// Reads the block at `offset` into `destination` (its content replaced),
// checking sizes, CRC, codec and zlib. `scratch` is a work buffer.
// `*end` (may be null) is set to the offset just after the block.
bool ReadBlock(ByteSource& source, uint64_t offset, uint32_t header_flags, IDatabaseCodec* codec,
               Buffer& destination, Buffer& scratch, uint64_t* end, Fault* fault);

// Empties the work buffer `buffer` and gives it room for `size` bytes, so
// that filling it never grows it: room it lacks is allocated once, at exactly
// `size` bytes. False above Format::kMaxBlockSize or when memory runs out.
bool PrepareRoom(Buffer& buffer, uint32_t size);

// Writes `size` content bytes as one block at the sink's position. The zlib
// stream goes to `compression`, sized once at zlib's bound; the codec's
// output goes to `spare` when the content was compressed, else to
// `compression`. The CRC is computed once, over the size fields and the
// payload as written. When the block is compressed, `spare` is left empty.
// REQUIRES: `content` lies neither in `compression` nor, unless the block is
// compressed, in `spare`.
bool WriteBlockFrom(ByteSink& sink, const uint8_t* content, uint32_t size, uint32_t header_flags,
                    IDatabaseCodec* codec, Buffer& compression, Buffer& spare);

// Writes `content` as one block at the sink's position and empties it.
// `compression` is a work buffer; with a codec, `content` serves as the
// other buffer once it has been compressed.
bool WriteBlock(ByteSink& sink, Buffer& content, uint32_t header_flags, IDatabaseCodec* codec,
                Buffer& compression);

// Walks the records of a file whose header was read: the first values block
// and the keys block at Start, further values blocks as Next reaches them.
// REQUIRES: header.record_count > 0; the buffers outlive the walker.
class RecordWalker {
 public:
  RecordWalker(ByteSource& source, const FileHeader& header, IDatabaseCodec* codec,
               WorkBuffers& buffers);

  // Reads the first values block and the keys block. Afterwards the keys
  // block is known to hold room for every record's key entry, so the record
  // count is bounded by bytes that exist.
  bool Start(Fault* fault);
  // The next record: its key and its value bytes (valid until the next call).
  bool Next(uint32_t* key, const uint8_t** value, uint32_t* length, Fault* fault);
  // When the record Next gave last is the whole content of its values block,
  // and that block's memory is its own and sized for it alone, moves the block's memory into
  // `value` (Buffer::TakeMemoryOf) and gives true: the record's bytes stay where Next said, now
  // inside `value`, and the next record comes from a fresh block. The record's bytes then need no
  // copy of their own.
  bool MoveWholeBlockRecordInto(Buffer& value);
  // After the last record: every values byte was a record, the values blocks
  // end where the keys block starts, every key entry was a record's, and
  // nothing follows the keys block.
  bool Finish(Fault* fault);

  uint32_t values_blocks() const { return values_blocks_; }
  uint64_t values_end() const { return next_block_; }  // just after the last values block read
  uint64_t current_block() const { return current_block_; }  // offset of that block
  uint64_t keys_end() const { return keys_end_; }
  // Values bytes and key bytes of the current blocks not consumed yet.
  uint32_t values_left() const { return buffers_.values().Length() - value_cursor_; }
  uint32_t keys_left() const { return buffers_.keys().Length() - key_cursor_; }

 private:
  bool NextKey(uint32_t* key, Fault* fault);
  bool NextValuesBlockIfNeeded(Fault* fault);

  ByteSource& source_;
  const FileHeader& header_;
  IDatabaseCodec* codec_;
  WorkBuffers& buffers_;
  uint64_t next_block_ = 0;
  uint64_t current_block_ = 0;
  uint32_t record_start_ = 0;  // where in its block the record Next gave last starts
  uint64_t keys_end_ = 0;
  uint32_t key_cursor_ = 0;
  uint32_t value_cursor_ = 0;
  uint32_t values_blocks_ = 0;
};

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_DB_FILE_H_
