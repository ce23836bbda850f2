// Fuzz target: arbitrary bytes as a record database file, read by the
// verifier and loaded by RecordDatabase::Open from a file. Whatever the
// verifier accepts must load, with the same records in the same order.
// The input's size chooses how the database is opened: the index kind, with
// or without the fuzz codec, and through a file-backed database manager or
// straight from the file.
// With libFuzzer, a custom mutator (a) re-signs the CRCs of half the mutated
// inputs (header, blob and every block it can find), so that mutations reach
// the sizes, the zlib streams and the record framing behind the CRC checks;
// and (b) in a quarter of its calls takes one block apart (codec, zlib),
// mutates its content and puts it back together with new sizes, so that
// mutations reach the records inside valid zlib streams.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/db_file.h"
#include "db/db_format.h"
#include "db/db_verifier.h"
#include "db/hash_map_search.h"
#include "db/record_database.h"
#include "fuzz_check.h"
#include "fuzz_codec.h"
#include "support/failing_new.h"
#include "support/fault_env.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/database_manager.h"
#include "tarn/hashes.h"
#include "tarn/zlib.h"

#ifdef QUILL_FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);
#endif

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

// How the database is opened: the index kind, the codec and the manager vary
// with the input's size, so that every combination takes part in loading;
// the records must not depend on them. The table of SearchIndex is addressed
// by key and sized by max_records, so it gets a small bound, and only keys
// below it can load.
struct OpenChoice {
  uint32_t index_kind;
  uint32_t max_records;
  bool codec;
  bool manager;
};

constexpr uint32_t kKeyTableSize = 0x400;

OpenChoice ChoiceFor(size_t size) {
  constexpr OpenChoice kIndexes[] = {{Flags::SearchBinary, kUnbounded, false, false},
                                     {Flags::SearchIndex, kKeyTableSize, false, false},
                                     {Flags::SearchLinear, kUnbounded, false, false},
                                     {Flags::SearchRbt, kUnbounded, false, false},
                                     {Flags::SearchHashMap, kUnbounded, false, false}};
  constexpr size_t kIndexCount = sizeof(kIndexes) / sizeof(kIndexes[0]);
  OpenChoice choice = kIndexes[size % kIndexCount];
  choice.codec = (size / kIndexCount) % 2 == 1;
  choice.manager = (size / (2 * kIndexCount)) % 2 == 1;
  return choice;
}

bool OpenFile(Database& db, const std::string& path, const OpenChoice& choice,
              QuillFuzz::FuzzCodec* codec, Tarn::Utils::DatabaseManager* manager,
              uint32_t extra_flags = 0) {
  uint32_t initial_capacity = 4;
  uint32_t flags =
      choice.index_kind | Flags::NoSaveOnClose | (codec ? Flags::UseCodec : 0) | extra_flags;
  return db.Open(path.c_str(), initial_capacity, choice.max_records, 4, flags, kNewestUserVersion,
                 0, codec, 0, kUnbounded, manager);
}

// Whether the database, as opened, can hold every record of the file. The
// direct table holds only keys below its bound; the hash map index files a
// record under the hash of its key, and two keys of one hash are one record
// to it, so the second cannot load.
bool Holds(const OpenChoice& choice, const DB::VerifyResult& verified) {
  if (verified.records.size() > choice.max_records) return false;
  std::set<uint64_t> hashes;
  for (const auto& record : verified.records) {
    if (choice.index_kind == Flags::SearchIndex && record.key >= choice.max_records) return false;
    if (choice.index_kind == Flags::SearchHashMap &&
        !hashes.insert(DB::Base::HashMapSearch::HashKey(record.key)).second) {
      return false;
    }
  }
  return true;
}

std::string Text(const Buffer& value) {
  return std::string(reinterpret_cast<const char*>(value.Data()), value.Length());
}

// The loaded records equal the verified ones, key for key and byte for byte,
// oldest first.
void CheckSameRecords(Database& db, const DB::VerifyResult& verified) {
  FUZZ_CHECK(db.size() == verified.records.size());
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
    FUZZ_CHECK(db.size() == 0);
    return;
  }
  CheckSameRecords(db, verified);
}

// What a database holds, oldest first: the model of the round trip below.
using Records = std::vector<std::pair<uint32_t, std::string>>;

Records RecordsOf(Database& db, bool newest_first) {
  Records records;
  const bool walked = db.ForEach(
      [&](uint32_t position, uint32_t key, const Buffer& value, void*) {
        FUZZ_CHECK(position == records.size());
        records.emplace_back(key, Text(value));
        return true;
      },
      nullptr, newest_first);
  FUZZ_CHECK(walked);
  if (newest_first) std::reverse(records.begin(), records.end());
  return records;
}

// Numbers drawn from the input's bytes, so that a replay repeats the run.
class Draw {
 public:
  Draw(const uint8_t* data, size_t size)
      : state_(Tarn::Hashes::CRC32::Compute(data, size) | 1ull) {}
  uint32_t Below(uint32_t bound) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return bound == 0 ? 0 : static_cast<uint32_t>(state_ % bound);
  }

 private:
  uint64_t state_;
};

bool MakeValue(Draw& draw, Buffer& value, std::string* text) {
  text->assign(draw.Below(48), '\0');
  for (char& byte : *text) byte = static_cast<char>(draw.Below(256));
  return value.Create(16, kUnbounded, 100, true, 1) &&
         (text->empty() ||
          value.PushBuffer(text->data(), static_cast<uint32_t>(text->size())) != Buffer::kFailed);
}

// Puts a drawn record into `db` and into `model`: an existing key or a new
// one (below `key_bound`), with or without overwrite, with a chooser that
// picks the drawn candidate when the database is full.
void PutDrawn(Database& db, Records& model, uint32_t max_records, uint32_t key_bound,
              uint32_t index_kind, Draw& draw) {
  const bool existing = !model.empty() && draw.Below(2) == 0;
  uint32_t key = existing ? model[draw.Below(static_cast<uint32_t>(model.size()))].first
                          : draw.Below(key_bound);
  if (index_kind == Flags::SearchHashMap && !existing) {
    // The hash map index takes a key whose hash another key has for that
    // key: no new record can have it.
    for (const auto& record : model) {
      if (record.first != key &&
          DB::Base::HashMapSearch::HashKey(record.first) == DB::Base::HashMapSearch::HashKey(key)) {
        key = record.first;
      }
    }
  }
  const bool overwrite = draw.Below(4) != 0;
  const uint32_t pick = draw.Below(5);  // 0: no chooser
  Buffer value(true);
  std::string text;
  FUZZ_CHECK(MakeValue(draw, value, &text));
  Database::EvictionChooser chooser;
  if (pick != 0) {
    chooser = [pick](uint32_t, const Buffer&, uint32_t candidate, uint32_t, bool& stop) {
      if (candidate == 3) stop = true;
      return candidate == pick;
    };
  }
  auto at = std::find_if(model.begin(), model.end(), [&](const auto& r) { return r.first == key; });
  const bool present = at != model.end();
  const bool put = draw.Below(2) == 0 ? db.Put(key, value, overwrite, chooser)
                                      : db.PutTaking(key, value, overwrite, chooser);
  if (present && !overwrite) {
    FUZZ_CHECK(!put);
    return;
  }
  FUZZ_CHECK(put);
  if (present) {
    model.erase(at);
  } else if (model.size() == max_records) {
    // The chooser sees candidates from the oldest, numbered from 1, and
    // picks one of the first three; a stop at the third, or no pick among
    // them, falls back to the oldest.
    const uint32_t chosen = pick != 0 && pick <= 3 && pick <= model.size() ? pick - 1 : 0;
    model.erase(model.begin() + chosen);
  }
  model.emplace_back(key, text);
}

// One drawn call of the file layer (open, read, write, seek, sync, close,
// rename, folder sync, remove or exists) fails, in one of `one_in` calls.
// Gives the kind of call armed.
std::optional<QuillTest::FaultEnv::Op> ArmDrawnFault(QuillTest::FaultEnv& env, Draw& draw,
                                                     uint32_t one_in = 3) {
  env.Reset();
  if (draw.Below(one_in) != 0) return std::nullopt;
  const auto op = QuillTest::FaultEnv::kAllOps[draw.Below(QuillTest::FaultEnv::kOpCount)];
  env.Arm(op, 1 + draw.Below(3),
          draw.Below(2) == 0 ? Tarn::OS::FileError::kIo : Tarn::OS::FileError::kNoSpace);
  return op;
}

std::string FileText(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[4096];
    for (size_t got; (got = std::fread(chunk, 1, sizeof(chunk), file)) > 0;)
      text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

// A file that loads, loaded again while one drawn file layer call fails, or
// one drawn allocation: it loads the same, or fails as I/O or as want of
// memory, never as damage.
void CheckLoadUnderFault(Database& db, const std::string& path, const OpenChoice& choice,
                         QuillTest::FaultEnv& env, Draw& draw,
                         Tarn::Utils::DatabaseManager* manager) {
  const uint32_t kind = draw.Below(3);
  if (kind == 0) return;
  const bool file_fault = kind == 1;
  if (file_fault && !ArmDrawnFault(env, draw, 1)) return;
  QuillFuzz::FuzzCodec codec;
  Database again;
  // With ClearOnLoadFailure a failed load opens empty, its cause kept.
  const uint32_t clear = draw.Below(2) == 0 ? Flags::ClearOnLoadFailure : 0;
  bool opened = false;
  bool allocation_failed = false;
  if (file_fault) {
    opened = OpenFile(again, path, choice, choice.codec ? &codec : nullptr, manager, clear);
    env.Disarm();
  } else {
    // The platform's Env, whose calls allocate nothing here, and a manager
    // of its own, which holds no file of the fault Env.
    QuillTest::ScopedEnv plain(Tarn::OS::Env::Default());
    Tarn::Utils::DatabaseManager fresh;
    QuillTest::FailingNew::Arm(1 + draw.Below(8), false);
    opened = OpenFile(again, path, choice, choice.codec ? &codec : nullptr,
                      manager != nullptr ? &fresh : nullptr, clear);
    allocation_failed = QuillTest::FailingNew::Disarm();
  }
  const LoadFailure failure = again.last_load_failure();
  if (failure == LoadFailure::kNone) {
    FUZZ_CHECK(opened && RecordsOf(again, false) == RecordsOf(db, false));
    return;
  }
  FUZZ_CHECK(failure == (file_fault ? LoadFailure::kIo : LoadFailure::kMemory));
  FUZZ_CHECK(file_fault ? env.fired() : allocation_failed);
  // Without the flag, or when the failure came before the load, the open fails.
  if (opened) FUZZ_CHECK(clear != 0 && again.size() == 0);
}

// Opens whose parameters are refused: each fails and leaves the database
// closed.
void CheckRefusedOpens(const std::string& path) {
  QuillFuzz::FuzzCodec codec;
  const std::string long_path(Database::kMaxPathLength + 1, 'p');
  const struct {
    const char* path;
    uint32_t initial, max, growth, flags, reserved;
    bool codec;
  } refused[] = {
      {path.c_str(), 4, 8, 0, Flags::SearchBinary, kUnbounded, false},  // no growth
      {path.c_str(), 9, 8, 4, Flags::SearchBinary, kUnbounded, false},  // initial above max
      {path.c_str(), 0, 0, 4, Flags::SearchBinary, kUnbounded, false},  // max zero
      {path.c_str(), 4, 8, 4, Flags::SearchBinary, 0, false},           // reserved limit zero
      {path.c_str(), 4, 8, 4, Flags::SearchBinary | Flags::UseCodec, kUnbounded, false},
      {long_path.c_str(), 4, 8, 4, Flags::SearchBinary, kUnbounded, false},
      {path.c_str(), 4, 8, 4, 0, kUnbounded, false},  // no index kind
      {path.c_str(), 4, 8, 4, Flags::SearchBinary | Flags::SearchRbt, kUnbounded, true},
  };
  for (const auto& r : refused) {
    Database db;
    FUZZ_CHECK(!db.Open(r.path, r.initial, r.max, r.growth, r.flags, 1, 0,
                        r.codec ? &codec : nullptr, 0, r.reserved, nullptr));
    FUZZ_CHECK(!db.is_open());
  }
}

// What an open database refuses: a second Open, and from a visitor a Put
// (busy); a visitor that returns false ends the walk there. None changes it.
void CheckRefusals(Database& db, const OpenChoice& choice, const std::string& path,
                   const Records& model, Draw& draw) {
  FUZZ_CHECK(!OpenFile(db, path, choice, nullptr, nullptr));
  const uint32_t stop_at = draw.Below(static_cast<uint32_t>(model.size()) + 1);
  uint32_t visited = 0;
  const bool walked = db.ForEach(
      [&](uint32_t position, uint32_t key, const Buffer& value, void*) {
        ++visited;
        FUZZ_CHECK(!db.Put(key, value, true, nullptr) && !db.Save() && !db.Clear());
        return position != stop_at;
      },
      nullptr, draw.Below(2) == 0);
  FUZZ_CHECK(walked == (stop_at == model.size()) &&
             visited == std::min<size_t>(stop_at + 1, model.size()));
  FUZZ_CHECK(RecordsOf(db, false) == model);
}

// After a load: the walk both ways, drawn puts, a save to the same path (as
// the database was opened: file or manager, codec, compression), a fresh
// open of what was saved, and a bounded database that evicts; every step
// against the model.
void RoundTrip(Database& db, const OpenChoice& choice, const std::string& path, Draw& draw,
               QuillFuzz::FuzzCodec* codec, Tarn::Utils::DatabaseManager* manager,
               QuillTest::FaultEnv& env) {
  Records model = RecordsOf(db, false);
  FUZZ_CHECK(RecordsOf(db, true) == model);
  CheckRefusals(db, choice, path, model, draw);
  const uint32_t key_bound = choice.index_kind == Flags::SearchIndex ? choice.max_records : 64;
  for (uint32_t puts = draw.Below(5); puts > 0; --puts) {
    PutDrawn(db, model, choice.max_records, key_bound, choice.index_kind, draw);
  }
  FUZZ_CHECK(RecordsOf(db, false) == model);
  // A save that fails leaves the file as it was, byte for byte, unless only
  // the sync of the folder failed once the new file had replaced it.
  const std::string before = FileText(path);
  const auto armed = ArmDrawnFault(env, draw);
  const bool saved = db.Save();
  env.Disarm();
  const bool replaced = FileText(path) != before;
  if (!saved && !replaced) return;  // also: a value the codec cannot frame, a block too large
  if (!saved) FUZZ_CHECK(env.fired() && armed == QuillTest::FaultEnv::Op::kFolderSync);
  Database reopened;
  QuillFuzz::FuzzCodec reload_codec;
  FUZZ_CHECK(OpenFile(reopened, path, choice, codec != nullptr ? &reload_codec : nullptr, manager));
  FUZZ_CHECK(RecordsOf(reopened, false) == model);
  FUZZ_CHECK(reopened.Clear() && reopened.size() == 0);
  reopened.Release();

  // Bounded: as many records as the model (at least one), so that every new
  // key evicts. The direct table is sized by the bound, which the model's
  // keys may pass: the sorted array stands in for it.
  const uint32_t bound = std::max<uint32_t>(1, static_cast<uint32_t>(model.size()));
  const uint32_t kind =
      choice.index_kind == Flags::SearchIndex ? Flags::SearchBinary : choice.index_kind;
  Database bounded;
  const uint32_t mutex = draw.Below(2) == 0 ? Flags::UseMutex : 0;
  FUZZ_CHECK(bounded.Open(path.c_str(), 0, bound, 100,
                          kind | Flags::NoLoadOnOpen | Flags::NoSaveOnClose | mutex,
                          kNewestUserVersion, 0, nullptr, 1, kUnbounded, nullptr));
  Records bounded_model;
  for (const auto& [key, text] : model) {
    Buffer value(true);
    FUZZ_CHECK(value.Create(16, kUnbounded, 100, true, 1));
    if (!text.empty()) value.PushBuffer(text.data(), static_cast<uint32_t>(text.size()));
    FUZZ_CHECK(bounded.Put(key, value, false, nullptr));
    bounded_model.emplace_back(key, text);
  }
  for (uint32_t puts = 1 + draw.Below(4); puts > 0; --puts) {
    PutDrawn(bounded, bounded_model, bound, key_bound, kind, draw);
  }
  FUZZ_CHECK(RecordsOf(bounded, false) == bounded_model);
  FUZZ_CHECK(bounded.Close());
}

#ifdef QUILL_FUZZ_LIBFUZZER
namespace Format = DB::Format;
using Tarn::Coding::DecodeFixed32;
using Tarn::Coding::EncodeFixed32;

uint64_t SizeFieldCount(uint32_t flags) {
  return 1 + ((flags & Format::kFlagCodec) != 0 ? 1 : 0) +
         ((flags & Format::kFlagNoCompression) == 0 ? 1 : 0);
}

// Re-signs the block at `at`; gives the offset after it, or 0 when it does
// not fit in the bytes. The first size field present is the payload's size.
uint64_t ResignBlock(uint8_t* data, uint64_t size, uint64_t at, uint32_t flags) {
  uint64_t payload_at =
      at + Format::kBlockCrcSize + SizeFieldCount(flags) * Format::kBlockSizeFieldSize;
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

// The layers of a file's blocks, as its header tells them.
struct BlockLayers {
  uint32_t flags = 0;
  uint8_t key = 0;  // the fuzz codec's key
  bool codec() const { return (flags & Format::kFlagCodec) != 0; }
  bool compressed() const { return (flags & Format::kFlagNoCompression) == 0; }
};

// A block found in the bytes: where it starts and where its payload lies.
struct BlockSpan {
  uint64_t at = 0;
  uint64_t payload_at = 0;
  uint32_t payload_size = 0;
  uint32_t content_size = 0;  // the last size field
  uint64_t end() const { return payload_at + payload_size; }
};

bool ReadLayers(const uint8_t* data, size_t size, BlockLayers* layers, uint64_t* first_block) {
  if (size < Format::kHeaderSize ||
      DecodeFixed32(data + Format::kVersionOffset) != Format::kVersion)
    return false;
  layers->flags = DecodeFixed32(data + Format::kFlagsOffset);
  const uint64_t blob_size = DecodeFixed32(data + Format::kBlobSizeOffset);
  if (blob_size > size - Format::kHeaderSize) return false;
  layers->key = QuillFuzz::FuzzCodec::kDefaultKey;
  QuillFuzz::FuzzCodec::KeyOfBlob(data + Format::kHeaderSize, static_cast<uint32_t>(blob_size),
                                  &layers->key);
  *first_block = Format::kHeaderSize + blob_size;
  return true;
}

// The blocks that follow one another from `at` to the end of the bytes.
std::vector<BlockSpan> BlocksFrom(const uint8_t* data, size_t size, uint64_t at, uint32_t flags) {
  std::vector<BlockSpan> blocks;
  const uint64_t size_fields = SizeFieldCount(flags);
  while (at < size) {
    BlockSpan block;
    block.at = at;
    block.payload_at = at + Format::kBlockCrcSize + size_fields * Format::kBlockSizeFieldSize;
    if (block.payload_at > size) break;
    block.payload_size = DecodeFixed32(data + at + Format::kBlockCrcSize);
    block.content_size = DecodeFixed32(data + block.payload_at - Format::kBlockSizeFieldSize);
    if (block.payload_size > size - block.payload_at) break;
    blocks.push_back(block);
    at = block.end();
  }
  return blocks;
}

bool Unpack(const uint8_t* payload, const BlockSpan& block, const BlockLayers& layers,
            size_t max_content, std::vector<uint8_t>* content) {
  std::vector<uint8_t> decoded(payload, payload + block.payload_size);
  if (layers.codec() &&
      !QuillFuzz::FuzzCodec::Decode(payload, block.payload_size, layers.key, &decoded)) {
    return false;
  }
  if (!layers.compressed()) {
    *content = std::move(decoded);
    return true;
  }
  if (block.content_size > max_content) return false;
  content->resize(block.content_size);
  uint32_t produced = block.content_size;
  if (!Tarn::ZLib::ZlibUncompress(content->data(), &produced, decoded.data(),
                                  static_cast<uint32_t>(decoded.size())) ||
      produced != block.content_size) {
    return false;
  }
  return true;
}

// The block's bytes for `content`: its size fields (the CRC is left zero, for
// ResignFile) and its payload.
bool Pack(const std::vector<uint8_t>& content, const BlockLayers& layers,
          std::vector<uint8_t>* block) {
  std::vector<uint8_t> payload = content;
  const uint32_t content_size = static_cast<uint32_t>(content.size());
  uint32_t compressed_size = 0;
  if (layers.compressed()) {
    payload.resize(Tarn::ZLib::ZcompressBound(content_size));
    compressed_size = static_cast<uint32_t>(payload.size());
    if (!Tarn::ZLib::Zcompress(payload.data(), &compressed_size, content.data(), content_size,
                               Tarn::ZLib::kDefaultLevel)) {
      return false;
    }
    payload.resize(compressed_size);
  }
  if (layers.codec()) {
    payload = QuillFuzz::FuzzCodec::Encode(payload.data(), static_cast<uint32_t>(payload.size()),
                                           layers.key);
  }
  std::vector<uint32_t> sizes;
  if (layers.codec()) sizes.push_back(static_cast<uint32_t>(payload.size()));
  if (layers.compressed()) sizes.push_back(compressed_size);
  sizes.push_back(content_size);
  block->assign(Format::kBlockCrcSize + sizes.size() * Format::kBlockSizeFieldSize, 0);
  for (size_t i = 0; i < sizes.size(); ++i) {
    EncodeFixed32(block->data() + Format::kBlockCrcSize + i * Format::kBlockSizeFieldSize,
                  sizes[i]);
  }
  block->insert(block->end(), payload.begin(), payload.end());
  return true;
}

// Replaces the block with one whose content is a mutation of the old
// content, moving the keys offset along when the block lies before it; the
// CRCs are re-signed. Gives the new size, or 0 when no block could be
// rebuilt within max_size.
size_t MutateOneBlock(uint8_t* data, size_t size, size_t max_size, unsigned int seed) {
  BlockLayers layers;
  uint64_t first_block = 0;
  if (!ReadLayers(data, size, &layers, &first_block)) return 0;
  const std::vector<BlockSpan> blocks = BlocksFrom(data, size, first_block, layers.flags);
  if (blocks.empty()) return 0;
  const BlockSpan& block = blocks[(seed >> 1) % blocks.size()];
  std::vector<uint8_t> content;
  if (!Unpack(data + block.payload_at, block, layers, max_size * 4, &content)) return 0;
  const size_t old_size = content.size();
  content.resize(old_size + 64 + old_size / 2);
  content.resize(LLVMFuzzerMutate(content.data(), old_size, content.size()));
  std::vector<uint8_t> packed;
  if (!Pack(content, layers, &packed)) return 0;
  const size_t new_size = size - (block.end() - block.at) + packed.size();
  if (new_size > max_size) return 0;
  std::vector<uint8_t> file(data, data + block.at);
  file.insert(file.end(), packed.begin(), packed.end());
  file.insert(file.end(), data + block.end(), data + size);
  const uint32_t keys_offset = DecodeFixed32(file.data() + Format::kKeysOffsetOffset);
  if (keys_offset > block.at) {
    EncodeFixed32(file.data() + Format::kKeysOffsetOffset,
                  static_cast<uint32_t>(keys_offset + packed.size() - (block.end() - block.at)));
  }
  std::copy(file.begin(), file.end(), data);
  ResignFile(data, file.size());
  return file.size();
}
#endif  // QUILL_FUZZ_LIBFUZZER

}  // namespace

#ifdef QUILL_FUZZ_LIBFUZZER
extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  if (seed % 4 == 0) {
    size_t mutated = MutateOneBlock(data, size, max_size, seed >> 2);
    if (mutated != 0) return mutated;
  }
  size = LLVMFuzzerMutate(data, size, max_size);
  if ((seed & 1) != 0) ResignFile(data, size);
  return size;
}
#endif  // QUILL_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const OpenChoice choice = ChoiceFor(size);
  QuillFuzz::FuzzCodec verify_codec;
  DB::VerifyResult verified =
      DB::VerifyDatabase(data, size, choice.codec ? &verify_codec : nullptr);
  if (verified.ok) FUZZ_CHECK(verified.header_read);

  const std::string& path = FilePath();
  FUZZ_CHECK(WriteFile(path, data, size));
  QuillTest::FaultEnv env;  // before the manager, which may hold a file of it
  QuillTest::ScopedEnv faults(&env);
  QuillFuzz::FuzzCodec load_codec;
  Tarn::Utils::DatabaseManager manager;  // the file at the path
  Database db;
  bool opened = OpenFile(db, path, choice, choice.codec ? &load_codec : nullptr,
                         choice.manager ? &manager : nullptr);
  if (!opened) FUZZ_CHECK(db.last_load_failure() != LoadFailure::kNone && !db.is_open());
  if (verified.ok && Holds(choice, verified)) CheckLoadOfVerifiedFile(db, opened, verified);
  Draw draw(data, size);
  if (draw.Below(8) == 0) CheckRefusedOpens(path);
  if (opened) CheckLoadUnderFault(db, path, choice, env, draw, choice.manager ? &manager : nullptr);
  FUZZ_CHECK(manager.users.load() == 0);
  if (opened) {
    RoundTrip(db, choice, path, draw, choice.codec ? &load_codec : nullptr,
              choice.manager ? &manager : nullptr, env);
    FUZZ_CHECK(manager.users.load() == 0);
  }
  db.Release();
  // A closed database refuses everything but Open.
  Buffer value(true);
  FUZZ_CHECK(!db.Put(1, value, true, nullptr) && !db.Clear() && !db.Save());
  FUZZ_CHECK(
      !db.ForEach([](uint32_t, uint32_t, const Buffer&, void*) { return true; }, nullptr, false));
  std::remove(path.c_str());
  return 0;
}
