/*
 * Checks a whole database file held in memory and copies out its records. The file variant loads
 * the bytes and hands them to the memory variant, which takes the header, its fields, the blob and
 * the records in that order and stops at the first fault. Each stage relies on what the earlier
 * ones proved, such as a complete header or a nonzero record count. One VerifyResult travels
 * through the stages: helpers write the fault into it and return false, and `ok` turns true only
 * at an exit where every check passed.
 */
#include "db/db_verifier.h"

#include <string>
#include <unordered_set>

#include "db/db_file.h"
#include "db/db_format.h"
#include "tarn/file.h"

namespace Tarn::Collections::DB {

namespace {

constexpr uint32_t kKnownFlags = Format::kFlagUIntKeys | Format::kFlagStringKeys |
                                 Format::kFlagCodec | Format::kFlagNoCompression;

// Hands back the same result, so a caller can fail and return in one statement. Records gathered
// before the fault stay in it.
VerifyResult& Failed(VerifyResult& result, uint64_t offset, std::string fault) {
  result.ok = false;
  result.fault = std::move(fault);
  result.fault_offset = offset;
  return result;
}

VerifyResult& Failed(VerifyResult& result, const Fault& fault) {
  return Failed(result, fault.offset, fault.message);
}

// Checks of the header fields the loader takes on trust or never reads.
bool CheckHeaderFields(const FileHeader& header, IDatabaseCodec* codec, VerifyResult& result) {
  // The first test that fails decides the fault. Flags 0x11 leave 0x10 after masking and stop
  // here; flags 0x3 pass this test but fail the next, because both key kinds are set.
  if ((header.flags & ~kKnownFlags) != 0) {
    Failed(result, Format::kFlagsOffset, "header: unknown flag bits");
  } else if ((header.flags & Format::kFlagUIntKeys) == 0 ||
             (header.flags & Format::kFlagStringKeys) != 0) {
    Failed(result, Format::kFlagsOffset, "header: keys are not unsigned 32-bit numbers");
  } else if (header.key_size != Format::kUIntKeySize) {
    Failed(result, Format::kKeySizeOffset, "header: key size is not 4");
  } else if ((header.flags & Format::kFlagCodec) != 0 && codec == nullptr) {
    Failed(result, Format::kFlagsOffset, "header: blocks were encoded by a codec");
  } else if (header.blob_size == 0 && header.blob_crc != 0) {
    // Has to be caught here, since CheckBlob returns early for an empty blob and never looks at
    // its CRC.
    Failed(result, Format::kBlobCrcOffset, "header: blob CRC without a blob");
  } else if (header.record_count == 0 && header.keys_offset != 0) {
    Failed(result, Format::kKeysOffsetOffset, "header: keys offset without records");
  } else {
    return true;
  }
  return false;
}

bool CheckBlob(const uint8_t* data, size_t size, const FileHeader& header, IDatabaseCodec* codec,
               VerifyResult& result) {
  if (header.blob_size == 0) return true;
  // Subtracting from `size` cannot wrap: a version 2 header was read in full, so at least 40 bytes
  // exist. With 100 bytes, a blob of 60 fits and one of 61 is a fault.
  if (size - Format::kHeaderSize < header.blob_size) {
    Failed(result, Format::kHeaderSize, "blob: runs past the end");
    return false;
  }
  const uint8_t* blob = data + Format::kHeaderSize;
  if (!BlobCrcMatches(blob, header)) {
    Failed(result, Format::kBlobCrcOffset, "blob: CRC mismatch");
    return false;
  }
  // The codec sees the blob only after its CRC matched, and before any block is decoded.
  if (codec != nullptr && !codec->TakeHeaderBlob(blob, header.blob_size, header.user_version)) {
    Failed(result, Format::kHeaderSize, "blob: codec refused it");
    return false;
  }
  return true;
}

bool WalkRecords(MemorySource& source, size_t size, const FileHeader& header, IDatabaseCodec* codec,
                 VerifyResult& result) {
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
  // Grows with the records actually walked; nothing is reserved from the header's record count.
  std::unordered_set<uint32_t> seen;
  for (uint32_t i = 0; i < header.record_count; ++i) {
    VerifiedRecord record;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!walker.Next(&record.key, &bytes, &length, &fault)) {
      result.values_blocks = walker.values_blocks();
      Failed(result, fault);
      return false;
    }
    if (!seen.insert(record.key).second) {
      Failed(result, header.keys_offset, "duplicate key " + std::to_string(record.key));
      return false;
    }
    // Copied now because the walker's pointer is valid only until the next call of Next.
    record.value.assign(reinterpret_cast<const char*>(bytes), length);
    result.records.push_back(std::move(record));
  }
  result.values_blocks = walker.values_blocks();
  // The record count alone ended the loop, so these tests prove the file holds nothing more: the
  // last values block is used up, the keys block starts right behind it, has no spare entries, and
  // ends the file.
  if (walker.values_left() != 0) {
    Failed(result, walker.current_block(), "values content after the last record");
  } else if (walker.values_end() != header.keys_offset) {
    Failed(result, walker.values_end(), "bytes between the values and the keys block");
  } else if (walker.keys_left() != 0) {
    Failed(result, header.keys_offset, "more key entries than records");
  } else if (walker.keys_end() != size) {
    Failed(result, walker.keys_end(), "bytes after the keys block");
  } else {
    return true;
  }
  return false;
}

// Reads every byte of an open file. File::Read is all-or-nothing, so the
// end is found by halving the chunk that no longer fits.
bool ReadWholeFile(OS::File& file, std::string& out) {
  // For 70000 bytes, one chunk of 65536 fits, then the chunk halves down to 4096, and 256, 64, 32
  // and 16 complete the remaining 4464. The loop ends once even a single byte no longer fits.
  uint32_t chunk = Format::kReadChunkSize;
  uint64_t position = 0;
  while (chunk > 0) {
    size_t old_size = out.size();
    out.resize(old_size + chunk);
    if (file.Read(out.data() + old_size, chunk, nullptr)) {
      position += chunk;
      continue;
    }
    out.resize(old_size);
    // `position` counts only bytes kept, so the smaller retry starts right behind them wherever
    // the failed read left the file.
    if (!file.Seek(position)) return false;
    chunk /= 2;
  }
  return true;
}

}  // namespace

VerifyResult VerifyDatabase(const uint8_t* data, size_t size, IDatabaseCodec* codec) {
  VerifyResult result;
  result.file_size = size;
  MemorySource source(data, size);
  FileHeader header;
  Fault fault;
  if (!ReadHeader(source, &header, &fault)) return Failed(result, fault);
  result.header_read = true;
  result.header = header;
  if (header.version == Format::kOldVersion) {
    result.ok = true;
    return result;
  }
  if (!CheckHeaderFields(header, codec, result) || !CheckBlob(data, size, header, codec, result)) {
    return result;
  }
  if (header.record_count == 0) {
    // Without records the file must end with the blob: a blob of 100 bytes means exactly 140
    // bytes. The sum is made in 64 bits so that it cannot wrap.
    if (size != uint64_t{Format::kHeaderSize} + header.blob_size) {
      return Failed(result, Format::kHeaderSize + header.blob_size, "bytes after an empty header");
    }
    result.ok = true;
    return result;
  }
  if (!WalkRecords(source, size, header, codec, result)) return result;
  result.ok = true;
  return result;
}

VerifyResult VerifyDatabaseFile(const char* path, IDatabaseCodec* codec) {
  OS::File file;
  std::string bytes;
  if (!file.OpenRead(path)) {
    VerifyResult result;
    return Failed(result, 0, std::string("cannot open ") + (path != nullptr ? path : "(null)"));
  }
  if (!ReadWholeFile(file, bytes)) {
    VerifyResult result;
    return Failed(result, 0, "cannot read the file");
  }
  file.Close();
  // `bytes` may die on return, as the result holds copies of the values.
  return VerifyDatabase(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), codec);
}

}  // namespace Tarn::Collections::DB
