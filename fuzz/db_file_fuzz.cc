// Fuzz target: arbitrary bytes as a record database file, read by the
// verifier and loaded by RecordDatabase::Open from a file. Whatever the
// verifier accepts must load, with the same records in the same order.
// With libFuzzer, a custom mutator re-signs the CRCs of half the mutated
// inputs (header, blob and every block it can find), so that mutations reach
// the sizes, the zlib streams and the record framing behind the CRC checks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "db/db_file.h"
#include "db/db_format.h"
#include "db/db_verifier.h"
#include "db/record_database.h"
#include "fuzz_check.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/hashes.h"

namespace {

using Database = Tarn::Collections::RecordDatabase<uint32_t>;
using Tarn::Collections::Buffer;
using Tarn::Collections::LoadFailure;
namespace Flags = Tarn::Collections::DatabaseFlags;
namespace DB = Tarn::Collections::DB;

constexpr uint32_t kUnbounded = 0xFFFFFFFFu;
constexpr uint16_t kNewestUserVersion = 0xFFFF;  // every stored user version up to it loads
constexpr uint32_t kOldVersion = 1;              // a file that loads empty

// One file per process, so parallel fuzzing jobs do not share it.
const std::string& FilePath() {
  static const std::string path = "/tmp/quill-db-fuzz-" + std::to_string(getpid()) + ".db";
  return path;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool written = size == 0 || std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && written;
}

// How the database is opened: the index kind varies with the input's size,
// so that every kind takes part in loading; the records must not depend on
// it. The table of SearchIndex is addressed by key and sized by max_records,
// so it gets a small bound, and only keys below it can load.
struct OpenChoice {
  uint32_t index_kind;
  uint32_t max_records;
};

constexpr uint32_t kKeyTableSize = 0x400;

OpenChoice ChoiceFor(size_t size) {
  constexpr OpenChoice kChoices[] = {{Flags::SearchBinary, kUnbounded},
                                     {Flags::SearchIndex, kKeyTableSize},
                                     {Flags::SearchLinear, kUnbounded},
                                     {Flags::SearchRbt, kUnbounded},
                                     {Flags::SearchHashMap, kUnbounded}};
  return kChoices[size % (sizeof(kChoices) / sizeof(kChoices[0]))];
}

bool OpenFile(Database& db, const std::string& path, const OpenChoice& choice) {
  uint32_t initial_capacity = 4;
  return db.Open(path.c_str(), initial_capacity, choice.max_records, 4,
                 choice.index_kind | Flags::NoSaveOnClose, kNewestUserVersion, 0, nullptr, 0,
                 kUnbounded, nullptr);
}

// Whether the database, as opened, can hold every record of the file.
bool Holds(const OpenChoice& choice, const DB::VerifyResult& verified) {
  if (verified.records.size() > choice.max_records) return false;
  if (choice.index_kind != Flags::SearchIndex) return true;
  for (const auto& record : verified.records) {
    if (record.key >= choice.max_records) return false;
  }
  return true;
}

std::string Text(const Buffer& value) {
  return std::string(reinterpret_cast<const char*>(value.Data()), value.Length());
}

// The loaded records equal the verified ones, key for key and byte for byte,
// oldest first.
void CheckSameRecords(Database& db, const DB::VerifyResult& verified) {
  FUZZ_CHECK(db.count == verified.records.size());
  uint32_t next = 0;
  bool walked = db.ForEach(
      [&](uint32_t position, uint32_t key, const Buffer& value, void*) {
        FUZZ_CHECK(position == next && next < verified.records.size());
        FUZZ_CHECK(key == verified.records[next].key);
        FUZZ_CHECK(Text(value) == verified.records[next].value);
        ++next;
        return true;
      },
      nullptr, false);
  FUZZ_CHECK(walked && next == verified.records.size());
}

void CheckLoadOfVerifiedFile(Database& db, bool opened, const DB::VerifyResult& verified) {
  FUZZ_CHECK(opened);
  FUZZ_CHECK(db.last_load_failure() == LoadFailure::kNone);
  bool loads_empty =
      verified.header.version == kOldVersion || verified.header.user_version > kNewestUserVersion;
  if (loads_empty) {
    FUZZ_CHECK(db.count == 0);
    return;
  }
  CheckSameRecords(db, verified);
}

#ifdef QUILL_FUZZ_LIBFUZZER
namespace Format = DB::Format;
using Tarn::Coding::DecodeFixed32;
using Tarn::Coding::EncodeFixed32;

// Re-signs the block at `at`; gives the offset after it, or 0 when it does
// not fit in the bytes. The first size field present is the payload's size.
uint64_t ResignBlock(uint8_t* data, uint64_t size, uint64_t at, uint32_t flags) {
  uint64_t size_fields = 1 + ((flags & Format::kFlagCodec) != 0 ? 1 : 0) +
                         ((flags & Format::kFlagNoCompression) == 0 ? 1 : 0);
  uint64_t payload_at = at + Format::kBlockCrcSize + size_fields * Format::kBlockSizeFieldSize;
  if (payload_at > size) return 0;
  uint64_t payload_size = DecodeFixed32(data + at + Format::kBlockCrcSize);
  if (payload_size > size - payload_at) return 0;
  const uint8_t* covered = data + at + Format::kBlockCrcSize;
  EncodeFixed32(data + at, Tarn::Hashes::CRC32::Compute(
                               covered, payload_at + payload_size - at - Format::kBlockCrcSize));
  return payload_at + payload_size;
}

void ResignFile(uint8_t* data, uint64_t size) {
  if (size < Format::kHeaderSize) return;
  uint32_t version = DecodeFixed32(data + Format::kVersionOffset);
  if (version == Format::kOldVersion) {
    EncodeFixed32(data + Format::kOldHeaderCrcOffset,
                  Tarn::Hashes::CRC32::Compute(data, Format::kOldHeaderCrcOffset));
    return;
  }
  uint32_t flags = DecodeFixed32(data + Format::kFlagsOffset);
  uint64_t blob_size = DecodeFixed32(data + Format::kBlobSizeOffset);
  uint64_t keys_offset = DecodeFixed32(data + Format::kKeysOffsetOffset);
  if (blob_size != 0 && blob_size <= size - Format::kHeaderSize) {
    EncodeFixed32(data + Format::kBlobCrcOffset,
                  Tarn::Hashes::CRC32::Compute(data + Format::kHeaderSize, blob_size));
  }
  for (uint64_t at = Format::kHeaderSize + blob_size; at != 0 && at < size;) {
    at = ResignBlock(data, size, at, flags);
  }
  if (keys_offset != 0 && keys_offset < size) ResignBlock(data, size, keys_offset, flags);
  DB::SignHeader(data);
}
#endif  // QUILL_FUZZ_LIBFUZZER

}  // namespace

#ifdef QUILL_FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if ((seed & 1) != 0) ResignFile(data, size);
  return size;
}
#endif  // QUILL_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DB::VerifyResult verified = DB::VerifyDatabase(data, size);
  if (verified.ok) FUZZ_CHECK(verified.header_read);

  const std::string& path = FilePath();
  FUZZ_CHECK(WriteFile(path, data, size));
  Database db;
  const OpenChoice choice = ChoiceFor(size);
  bool opened = OpenFile(db, path, choice);
  if (!opened) FUZZ_CHECK(db.last_load_failure() != LoadFailure::kNone && !db.is_open());
  if (verified.ok && Holds(choice, verified)) CheckLoadOfVerifiedFile(db, opened, verified);
  db.Release();
  std::remove(path.c_str());
  return 0;
}
