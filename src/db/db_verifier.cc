/*
 * Checks a record database front to back and stops at the first fault. The entry points for memory
 * and for a path wrap their input in a ByteSource and pass it to VerifyDatabaseStream, which
 * measures the stream, then takes the header, the blob and the records in that order. The codec is
 * offered the blob before a block is walked. One VerifyResult is filled in on the way, so a walk
 * that stops midway still carries the file size and header.
 */
#include "db/db_verifier.h"

#include <string>
#include <unordered_set>

#include "db/db_file.h"
#include "db/db_format.h"
#include "tarn/env.h"
#include "tarn/file.h"

namespace Tarn::Collections::DB {

namespace {

VerifyResult& Failed(VerifyResult& result, uint64_t offset, std::string fault) {
  result.ok = false;
  result.fault = std::move(fault);
  result.fault_offset = offset;
  return result;
}

VerifyResult& Failed(VerifyResult& result, const Fault& fault) {
  return Failed(result, fault.offset, fault.message);
}

// Whether the stream has a byte at `offset`.
bool HasByteAt(ByteSource& source, uint64_t offset) {
  uint8_t byte = 0;
  return source.Seek(offset) && source.Read(&byte, 1);
}

// The stream's length, found by reading single bytes (a few dozen reads
// whatever the size); where a read fails for another reason than the end,
// the length found so far.
uint64_t StreamSize(ByteSource& source) {
  uint64_t known = 0;  // a byte exists before this offset
  uint64_t probe = Format::kHeaderSize;
  // Doubles until a byte is missing; the bound keeps probe from overflowing. With 100 bytes, bytes
  // 39 and 79 exist and 159 does not, so the search below runs between 80 and 159 and ends at 100.
  while (probe < (uint64_t{1} << 62) && HasByteAt(source, probe - 1)) {
    known = probe;
    probe *= 2;
  }
  uint64_t low = known;  // bytes [0, low) exist; byte probe - 1 does not
  uint64_t high = probe - 1;
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    if (HasByteAt(source, middle)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// Needs blob_size within kMaxBlobSize, the room of the stack buffer. The CRC is compared before
// the codec is called, so the codec does not take in a damaged blob.
bool CheckBlob(ByteSource& source, const FileHeader& header, IDatabaseCodec* codec,
               VerifyResult& result) {
  if (header.blob_size == 0) return true;
  uint8_t blob[Format::kMaxBlobSize];
  if (!source.Seek(Format::kHeaderSize) || !source.Read(blob, header.blob_size)) {
    Fault fault;
    fault.SetRead(source, Format::kHeaderSize, "blob: runs past the end");
    Failed(result, fault);
    return false;
  }
  if (!BlobCrcMatches(blob, header)) {
    Failed(result, Format::kBlobCrcOffset, "blob: CRC mismatch");
    return false;
  }
  if (codec != nullptr && !codec->TakeHeaderBlob(blob, header.blob_size, header.user_version)) {
    Failed(result, Format::kHeaderSize, "blob: codec refused it");
    return false;
  }
  return true;
}

bool WalkRecords(ByteSource& source, const FileHeader& header, IDatabaseCodec* codec,
                 const RecordVisitor& visit, VerifyResult& result) {
  WorkBuffers buffers;
  if (!buffers.ok()) {
    Failed(result, 0, "out of memory");
    return false;
  }
  RecordWalker walker(source, header, codec, buffers);
  Fault fault;
  if (!walker.Start(&fault)) {
    Failed(result, fault);
    return false;
  }
  std::unordered_set<uint32_t> seen;
  for (uint32_t i = 0; i < header.record_count; ++i) {
    uint32_t key = 0;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!walker.Next(&key, &bytes, &length, &fault)) {
      result.values_blocks = walker.values_blocks();
      Failed(result, fault);
      return false;
    }
    // Tested before the record is counted or visited: keys 7, 9, 7 fail on the third, with
    // records_walked at 2 and two calls to the visitor.
    if (!seen.insert(key).second) {
      Failed(result, header.keys_offset, "duplicate key " + std::to_string(key));
      return false;
    }
    ++result.records_walked;
    if (visit) visit(key, bytes, length);
  }
  result.values_blocks = walker.values_blocks();
  // A fault can still turn up after the last record, so a visitor may have received every record
  // of a stream that fails.
  if (!walker.Finish(&fault)) {
    Failed(result, fault);
    return false;
  }
  return true;
}

}  // namespace

VerifyResult VerifyDatabaseStream(ByteSource& source, IDatabaseCodec* codec,
                                  const RecordVisitor& visit) {
  VerifyResult result;
  result.file_size = StreamSize(source);
  FileHeader header;
  Fault fault;
  if (!ReadHeader(source, &header, &fault)) return Failed(result, fault);
  result.header_read = true;
  result.header = header;
  if (header.version == Format::kOldVersion) {
    result.ok = true;
    return result;
  }
  if (!CheckHeaderFields(header, codec != nullptr, &fault)) return Failed(result, fault);
  if (!CheckBlob(source, header, codec, result)) return result;
  if (header.record_count == 0) {
    // With no records there is no walk to reach the end, so it is computed: after a 100-byte blob
    // the file must end at 140. Widening first keeps the sum from wrapping.
    const uint64_t end = uint64_t{Format::kHeaderSize} + header.blob_size;
    if (!NothingFollows(source, end, &fault)) return Failed(result, fault);
  } else if (!WalkRecords(source, header, codec, visit, result)) {
    return result;
  }
  result.ok = true;
  return result;
}

VerifyResult VerifyDatabase(const uint8_t* data, size_t size, IDatabaseCodec* codec) {
  MemorySource source(data, size);
  std::vector<VerifiedRecord> records;
  VerifyResult result = VerifyDatabaseStream(
      source, codec, [&records](uint32_t key, const uint8_t* value, uint32_t length) {
        records.push_back({key, std::string(reinterpret_cast<const char*>(value), length)});
      });
  // Moved in afterwards because the stream walk returns a result of its own; after a fault this
  // holds the records that came before it.
  result.records = std::move(records);
  return result;
}

VerifyResult VerifyDatabaseFile(const char* path, IDatabaseCodec* codec,
                                const RecordVisitor& visit) {
  OS::File file;
  if (!file.OpenRead(path)) {
    VerifyResult result;
    const bool link = OS::LastFileError() == OS::FileError::kLink;
    return Failed(result, 0,
                  std::string(link ? "a link, not read: " : "cannot open ") +
                      (path != nullptr ? path : "(null)"));
  }
  // The file is declared before the stream and so outlives it, which keeps the handle open while
  // it is read.
  FileStream stream(*file.handle());
  return VerifyDatabaseStream(stream, codec, visit);
}

}  // namespace Tarn::Collections::DB
