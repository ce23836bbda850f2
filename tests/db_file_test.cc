// The database file: byte-exact output, loading back, every check of the
// reader (flipped bytes, re-signed corruption, truncation), the atomic save
// under injected I/O faults, the codec path and the verifier.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/db_verifier.h"
#include "db/record_database.h"
#include "support/db_testing.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tarn/env.h"
#include "tarn/log.h"
#include "tarn/zlib.h"

namespace {

using Testing = QuillTest::RecordDatabaseTesting;

using Tarn::Collections::Buffer;
using Tarn::Collections::kNone;
using Tarn::Collections::LoadFailure;
using Database = Tarn::Collections::RecordDatabase<uint32_t>;
using QuillTest::MakeTempDir;
using QuillTest::ReadFile;
namespace Flags = Tarn::Collections::DatabaseFlags;
using QuillTest::Crc;
using QuillTest::Deflate;
using QuillTest::FaultEnv;
using QuillTest::Le32;
using QuillTest::NewValue;
using QuillTest::PseudoRandom;
using QuillTest::PutAll;
using QuillTest::ReadLe32;
using QuillTest::Records;
using QuillTest::Text;
using QuillTest::Walk;
using QuillTest::WriteLe32;

// Checks the record database's file from three sides: an encoder written out here by hand, the
// database's own save and load, and the standalone verifier. SaveRecords writes through a database
// that does not load first, LoadRecords reads through one that does not save, and ExpectedFile
// builds the same bytes without either. Corruption tests edit such bytes, sign them again where a
// check behind the CRC is wanted, and expect loader and verifier to refuse them. Fault tests
// install a FaultEnv, count the calls of a clean run and then make chosen calls fail.
constexpr uint32_t kLoadFlags = 0x10301;  // binary index, exact user version, skip bad, no save
constexpr uint32_t kSaveFlags = 0x20301;  // binary index, exact user version, skip bad, no load
// 25 MiB, or 26,214,400 bytes. The tests go one byte past it, both with a record too large to
// write and with size fields too large to accept.
constexpr uint32_t kMaxBlock = 0x1900000;

// ---- An independent encoding of the documented format ----------------------

std::string Block(const std::string& content, bool compressed) {
  // The content size field keeps the size before compression, so a reader can compare it with what
  // inflating the payload yields.
  std::string payload = compressed ? Deflate(content) : content;
  std::string sizes = (compressed ? Le32(static_cast<uint32_t>(payload.size())) : "") +
                      Le32(static_cast<uint32_t>(content.size()));
  // The CRC covers the size fields and the payload but not itself. Nine bytes of plain content
  // make a block of 4 + 4 + 9 = 17 bytes.
  return Le32(Crc(sizes + payload)) + sizes + payload;
}

// Nine fields of four bytes, then a CRC over those 36 bytes, 40 in total. The two zeros before the
// CRC are the size and CRC of the header blob, which only a codec fills.
std::string Header(uint32_t user_version, uint32_t count, uint32_t flags, uint32_t keys_offset) {
  std::string header = Le32(0x42524F5A) + Le32(2) + Le32(user_version) + Le32(count) + Le32(flags) +
                       Le32(4) + Le32(keys_offset) + Le32(0) + Le32(0);
  return header + Le32(Crc(header));
}

// Puts all the values into a single block, so it matches a saved file only while the content is
// small enough for the writer not to start a second one. The records keep the order given, and
// duplicate keys are written as they come.
std::string ExpectedFile(const Records& records, bool compressed, uint32_t user_version) {
  uint32_t flags = compressed ? 0x1 : 0x9;
  // Without records there are no blocks at all, and the keys offset is 0 rather than 40.
  if (records.empty()) return Header(user_version, 0, flags, 0);
  std::string values;
  std::string keys;
  for (const auto& [key, value] : records) {
    values += Le32(static_cast<uint32_t>(value.size())) + value;
    keys += Le32(key);
  }
  std::string values_block = Block(values, compressed);
  // The keys block follows the values block directly. For a plain file of kTwoRecords the values
  // block takes 33 bytes, so the keys start at 40 + 33 = 73.
  uint32_t keys_offset = 40 + static_cast<uint32_t>(values_block.size());
  return Header(user_version, static_cast<uint32_t>(records.size()), flags, keys_offset) +
         values_block + Block(keys, compressed);
}

// Recomputes the CRC of the block at `offset`.
void ResignBlock(std::string& file, size_t offset, bool compressed) {
  size_t fields = compressed ? 2 : 1;
  uint32_t payload = ReadLe32(file, offset + 4);  // compressed size, or content size
  // The signed range starts behind the CRC and takes in the size fields: 8 + payload when
  // compressed, 4 + payload when plain.
  size_t length = 4 * fields + payload;
  // substr stops at the end of the file, so a size field that was damaged to a huge number still
  // gets a CRC, taken over the bytes that are there. The offset itself must lie within the file,
  // or substr throws.
  WriteLe32(file, offset, Crc(file.substr(offset + 4, length)));
}

// Must come after the last change to bytes 0 to 35. It lets a test get past the header CRC to the
// check of the field it changed.
void ResignHeader(std::string& file) { WriteLe32(file, 36, Crc(file.substr(0, 36))); }

// ---- Files and databases -----------------------------------------------------

void WriteFile(const std::string& path, const std::string& bytes) {
  // Truncation matters because tests write shorter files over longer ones at the same path: a
  // leftover tail would be damage of another kind than the one under test.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool OpenDb(Database& db, const std::string& path, uint32_t flags, uint16_t user_version = 1,
            Tarn::Collections::IDatabaseCodec* codec = nullptr) {
  return db.Open(path.c_str(), 16, 0xFFFFFFFFu, 100, flags, user_version, 0, codec, 1, 0xFFFFFFFFu,
                 nullptr);
}

// kSaveFlags skips loading, so whatever stands at the path is neither read nor merged: a
// successful save replaces it with exactly these records. The result is that of Save alone; a
// failed Open is reported by the expectation.
bool SaveRecords(const std::string& path, const Records& records, uint32_t extra_flags = 0,
                 uint16_t user_version = 1) {
  Database db;
  EXPECT_TRUE(OpenDb(db, path, kSaveFlags | extra_flags, user_version));
  PutAll(db, records);
  return db.Save();
}

// What one load left behind, copied out of the database so that it outlives it. records stays
// empty when the open failed, so a test has to look at opened or failure to tell that from an
// empty file.
struct Loaded {
  bool opened = false;
  LoadFailure failure = LoadFailure::kNone;
  bool ignored = false;  // a file of another version, opened empty
  Records records;
};

Loaded LoadRecords(const std::string& path, uint32_t flags = kLoadFlags, uint16_t user_version = 1,
                   Tarn::Collections::IDatabaseCodec* codec = nullptr) {
  Database db;
  Loaded loaded;
  loaded.opened = OpenDb(db, path, flags, user_version, codec);
  // The cause is read whether or not the open succeeded: with ClearOnLoadFailure a database opens
  // and still reports why its load failed.
  loaded.failure = db.last_load_failure();
  loaded.ignored = db.last_load_ignored_file();
  if (loaded.opened) loaded.records = Walk(db);
  // Checked on each load made through here: a refused open must also leave the database closed.
  EXPECT_EQ(loaded.opened, db.is_open());
  return loaded;
}

// Declared ahead of its definition because the random damage test uses it before the verifier
// section.
Tarn::Collections::DB::VerifyResult Verify(const std::string& file);

// Gives each test a new folder of its own, so that FilesInDir lists exactly what the saves left
// there, a forgotten temporary file included.
class DbFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("quill-db-test-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/quill.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::vector<std::string> FilesInDir() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator promises no order, and callers compare the list with a fixed one.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
};

// Several tests hard-code offsets that follow from these two records. The values content is 4 + 14
// + 4 + 3 = 25 bytes, so in a plain file the first value length stands at 48, the keys block at 73
// and the end at 89. Key 7 must stay first for the duplicate key cases. The explicit length of 3
// keeps the zero byte inside the second value.
const Records kTwoRecords = {{7, "value of seven"}, {3, std::string("a\0b", 3)}};

// ---- Byte-exact output ---------------------------------------------------------

TEST_F(DbFileTest, SavedFilesMatchTheFormatByteForByte) {
  struct Case {
    const char* name;
    Records records;
    uint32_t extra_flags;
    uint16_t user_version;
    bool compressed;
  };
  // The keys 30, 10, 20 are out of order and one value is empty, so output sorted by key, or
  // without the length field of an empty value, would not match.
  std::vector<Case> cases = {
      {"empty database", {}, 0, 1, true},
      {"one record of key 7", {{7, "seven"}}, 0, 1, true},
      {"records in put order", {{30, "x"}, {10, ""}, {20, std::string(300, 'z')}}, 0, 1, true},
      {"no compression", {{7, "seven"}, {8, "eight"}}, Flags::NoCompression, 1, false},
      {"user version 2", {{7, "seven"}}, 0, 2, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SaveRecords(path_, c.records, c.extra_flags, c.user_version)) << c.name;
    EXPECT_EQ(ReadFile(path_), ExpectedFile(c.records, c.compressed, c.user_version)) << c.name;
  }
}

TEST_F(DbFileTest, EmptyDatabaseIsTheFortyByteHeaderAndLoadsEmpty) {
  ASSERT_TRUE(SaveRecords(path_, {}));
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), 40u);
  EXPECT_EQ(file.substr(0, 4), "ZORB");
  std::vector<uint32_t> fields;
  for (size_t at = 4; at < 36; at += 4) fields.push_back(ReadLe32(file, at));
  // In order: format version 2, user version 1, no records, flags 1 for integer keys, key size 4,
  // keys offset 0, and a blob size and blob CRC of 0.
  EXPECT_EQ(fields, (std::vector<uint32_t>{2, 1, 0, 1, 4, 0, 0, 0}));
  EXPECT_EQ(ReadLe32(file, 36), Crc(file.substr(0, 36)));
  Loaded loaded = LoadRecords(path_);
  EXPECT_TRUE(loaded.opened);
  EXPECT_TRUE(loaded.records.empty());
}

TEST_F(DbFileTest, OneRecordOfKeySevenHasAValuesAndAKeysBlock) {
  ASSERT_TRUE(SaveRecords(path_, {{7, "seven"}}));
  std::string file = ReadFile(path_);
  std::string values_block = Block(Le32(5) + "seven", true);
  EXPECT_EQ(ReadLe32(file, 24), 40 + values_block.size());
  EXPECT_EQ(file.substr(40, values_block.size()), values_block);
  // Taking the rest of the file up to its end also shows that nothing follows the keys block.
  EXPECT_EQ(file.substr(40 + values_block.size()), Block(std::string("\x07\0\0\0", 4), true));
}

TEST_F(DbFileTest, UnwritableRecordIsLeftOutOnlyUnderSkipBadRecords) {
  Buffer huge;
  huge.Create(0, 0xFFFFFFFFu, 100, true, 1);
  ASSERT_NE(huge.AllocateBuffer(kMaxBlock + 1), nullptr);  // above the block limit
  for (bool skip : {true, false}) {
    // Removes the file saved by the first round. Otherwise the second round, whose save must fail,
    // would find it and could not show that nothing was written.
    std::filesystem::remove(path_);
    Database db;
    // Clears the bit before setting it again, because kSaveFlags already contains it.
    uint32_t flags = (kSaveFlags & ~Flags::SkipBadRecords) | (skip ? Flags::SkipBadRecords : 0);
    ASSERT_TRUE(OpenDb(db, path_, flags));
    PutAll(db, {{1, "first"}});
    ASSERT_TRUE(db.Put(2, huge, false, nullptr));
    PutAll(db, {{3, "third"}});
    // With the flag the save succeeds without record 2; without it the save fails as a whole. The
    // skipped count is 1 either way, so it does not tell the two outcomes apart.
    EXPECT_EQ(db.Save(), skip);
    EXPECT_EQ(db.last_save_skipped(), 1u);
    if (skip) {
      EXPECT_EQ(db.last_save_written(), 2u);
      EXPECT_EQ(ReadFile(path_), ExpectedFile({{1, "first"}, {3, "third"}}, true, 1));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path_));
    }
    EXPECT_EQ(FilesInDir().size(), skip ? 1u : 0u);  // no temporary file left
  }
}

// ---- Loading back ----------------------------------------------------------------

TEST_F(DbFileTest, RecordsLoadBackInOrderWithTheirValues) {
  // Keys at both ends of the 32-bit range and one with only the top bit set, out of order, with an
  // empty value, a value of zero bytes only and one of 3,000 pseudo-random bytes.
  Records records = {{0, ""},
                     {0xFFFFFFFFu, std::string(5, '\0')},
                     {42, "answer"},
                     {0x80000000u, PseudoRandom(3000, 1)},
                     {1, "one"}};
  for (uint32_t extra : {0u, Flags::NoCompression}) {
    ASSERT_TRUE(SaveRecords(path_, records, extra)) << extra;
    Database db;
    // The load flags are the same for both files, so whether the blocks are compressed has to come
    // from the file's own header.
    ASSERT_TRUE(OpenDb(db, path_, kLoadFlags)) << extra;
    EXPECT_EQ(Walk(db), records) << extra;
    for (const auto& [key, value] : records) {
      // Walk shows that the records came back in order; finding each key's slot shows that the
      // index was filled as well.
      uint32_t slot = Testing::SlotOf(db, key);
      ASSERT_NE(slot, kNone) << key;
      EXPECT_EQ(Text(*db.ValueAt(slot)), value);
    }
  }
}

TEST_F(DbFileTest, LargeContentSpansSeveralValuesBlocks) {
  Records records;
  // With its length field each record takes 2,097,156 bytes. Two make 4,194,312, while a third
  // would bring the block to 6,291,468, beyond the 5,242,880 of 5 MiB.
  for (uint32_t key = 1; key <= 3; ++key) records.emplace_back(key, PseudoRandom(2 << 20, key));
  ASSERT_TRUE(SaveRecords(path_, records));
  std::string file = ReadFile(path_);
  auto verified = Tarn::Collections::DB::VerifyDatabase(
      reinterpret_cast<const uint8_t*>(file.data()), file.size());
  ASSERT_TRUE(verified.ok) << verified.fault;
  EXPECT_EQ(verified.values_blocks, 2u);  // two records fit in 5 MiB, the third does not
  EXPECT_EQ(LoadRecords(path_).records, records);
}

// Values that fill a block alone, wherever they stand among small ones,
// load back whole, and a load saved again gives the same bytes.
TEST_F(DbFileTest, ValuesThatFillABlockAloneLoadAndSaveAgainUnchanged) {
  const std::string big_a = PseudoRandom(6 << 20, 11);
  // One byte more than 5 MiB, so this value passes that size even without its length field, as the
  // 6 MiB one does by a wide margin.
  const std::string big_b = PseudoRandom((5 << 20) + 1, 12);
  // The big values stand first, in the middle, last and next to each other, so a block has to be
  // closed before a big value as well as after it.
  const std::vector<Records> layouts = {
      {{1, big_a}},
      {{1, big_a}, {2, "small"}},
      {{1, "small"}, {2, big_a}, {3, "tail"}},
      {{1, big_a}, {2, big_b}},
      {{1, "a"}, {2, big_b}, {3, "b"}, {4, big_a}, {5, "c"}},
  };
  for (uint32_t extra_flags : {0u, Flags::NoCompression}) {
    for (size_t i = 0; i < layouts.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "layout " << i << " flags " << extra_flags);
      ASSERT_TRUE(SaveRecords(path_, layouts[i], extra_flags));
      const std::string saved = ReadFile(path_);
      Database db;
      // Removing NoLoadOnOpen from the save flags gives a database that loads and may also save.
      // extra_flags has to be passed again, since the second save must use the same compression to
      // reproduce the bytes.
      ASSERT_TRUE(OpenDb(db, path_, (kSaveFlags | extra_flags) & ~Flags::NoLoadOnOpen));
      EXPECT_EQ(Walk(db), layouts[i]);
      ASSERT_TRUE(db.Save());
      EXPECT_EQ(ReadFile(path_), saved);
    }
  }
}

TEST_F(DbFileTest, MissingFileEmptyPathAndNoLoadOnOpenReadNothing) {
  EXPECT_TRUE(LoadRecords(path_).opened);
  // Opening a missing path succeeds with an empty database and creates no file, as the load flags
  // also rule out saving on close.
  EXPECT_FALSE(std::filesystem::exists(path_));
  // Content that any load would refuse. A failure of kNone below therefore shows that the file was
  // not read.
  WriteFile(path_, "not a database");
  Loaded skipped = LoadRecords(path_, kLoadFlags | Flags::NoLoadOnOpen);
  EXPECT_TRUE(skipped.opened);
  EXPECT_EQ(skipped.failure, LoadFailure::kNone);
  Database db;
  // Without a path there is nowhere to load from or save to, yet Open, Save and Close still report
  // success.
  EXPECT_TRUE(db.Open(nullptr, 0, 10, 1, kLoadFlags, 1, 0, nullptr, 1, 1, nullptr));
  EXPECT_TRUE(db.Save());
  EXPECT_TRUE(db.Close());
}

TEST_F(DbFileTest, VersionRulesLoadSomeFilesEmpty) {
  struct Case {
    const char* name;
    uint16_t file_user_version;
    uint16_t db_user_version;
    uint32_t flags;
    bool loads_records;
  };
  // A file newer than the database is passed over, and an older one only under ExactUserVersion.
  // Passing over is no failure: the database opens empty with ignored set and failure at kNone.
  std::vector<Case> cases = {
      {"same user version", 1, 1, kLoadFlags, true},
      {"newer file", 2, 1, kLoadFlags, false},
      {"older file, exact", 1, 2, kLoadFlags, false},
      {"older file, not exact", 1, 2, kLoadFlags & ~Flags::ExactUserVersion, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(SaveRecords(path_, kTwoRecords, 0, c.file_user_version)) << c.name;
    Loaded loaded = LoadRecords(path_, c.flags, c.db_user_version);
    EXPECT_TRUE(loaded.opened) << c.name;
    EXPECT_EQ(loaded.failure, LoadFailure::kNone) << c.name;
    EXPECT_EQ(loaded.ignored, !c.loads_records) << c.name;
    EXPECT_EQ(loaded.records, c.loads_records ? kTwoRecords : Records{}) << c.name;
  }
  // A version 1 file: header CRC at offset 32 over bytes 0..31; it loads empty.
  std::string file = ExpectedFile(kTwoRecords, true, 1);
  WriteLe32(file, 4, 1);
  // In version 2 offset 32 holds the blob CRC. Writing the version first matters, because this CRC
  // covers it.
  WriteLe32(file, 32, Crc(file.substr(0, 32)));
  WriteFile(path_, file);
  Loaded old = LoadRecords(path_);
  EXPECT_TRUE(old.opened);
  EXPECT_TRUE(old.ignored);
  EXPECT_TRUE(old.records.empty());
}

// A read that fails, and memory that runs out (in a read or in zlib's
// inflate), is never blamed on the file's bytes; a file cut short is.
TEST_F(DbFileTest, LoadTellsUnreadableAndOutOfMemoryFromDamage) {
  // Pseudo-random values do not shrink, so the roughly 120 KB of content stay that large in the
  // file and the load has real payloads to read.
  Records records;
  for (uint32_t key = 1; key <= 40; ++key) records.emplace_back(key, PseudoRandom(3000, key));
  ASSERT_TRUE(SaveRecords(path_, records));
  FaultEnv env;
  QuillTest::ScopedEnv installed(&env);
  ASSERT_EQ(LoadRecords(path_).records, records);
  // The environment was installed after the save, so this counts the reads of one clean load. The
  // loop below uses it to fail each of them in turn.
  const uint32_t reads = env.calls(FaultEnv::Op::kRead);
  ASSERT_GE(reads, 6u);  // header, CRC, then sizes and payload of two blocks
  const struct {
    FaultEnv::Op op;
    Tarn::OS::FileError error;
    LoadFailure expected;
  } faults[] = {
      {FaultEnv::Op::kRead, Tarn::OS::FileError::kIo, LoadFailure::kIo},
      {FaultEnv::Op::kRead, Tarn::OS::FileError::kNoMemory, LoadFailure::kMemory},
      {FaultEnv::Op::kSeek, Tarn::OS::FileError::kIo, LoadFailure::kIo},
      {FaultEnv::Op::kOpen, Tarn::OS::FileError::kAccess, LoadFailure::kIo},
      // Whether the file is there cannot be told: it is not taken for absent.
      {FaultEnv::Op::kExists, Tarn::OS::FileError::kNoMemory, LoadFailure::kMemory},
      {FaultEnv::Op::kExists, Tarn::OS::FileError::kIo, LoadFailure::kIo},
      {FaultEnv::Op::kExists, Tarn::OS::FileError::kAccess, LoadFailure::kIo},
  };
  for (const auto& fault : faults) {
    const uint32_t calls = fault.op == FaultEnv::Op::kRead ? reads : 1;
    for (uint32_t nth = 1; nth <= calls; ++nth) {
      SCOPED_TRACE(testing::Message() << FaultEnv::Name(fault.op) << " #" << nth);
      env.Arm(fault.op, nth, fault.error);
      Loaded loaded = LoadRecords(path_);
      // Shows that the armed call really took place, so the failure checked next comes from the
      // injected error.
      EXPECT_TRUE(env.fired());
      EXPECT_FALSE(loaded.opened);
      EXPECT_EQ(loaded.failure, fault.expected);
      env.Disarm();
    }
  }
  {
    // Puts zlib's allocation back in its destructor, so the functions are restored when the block
    // ends and later loads can inflate again.
    struct NoMemory {
      NoMemory() {
        Tarn::ZLib::SetMemoryFunctions([](size_t) -> void* { return nullptr; }, &free);
      }
      ~NoMemory() { Tarn::ZLib::SetMemoryFunctions(nullptr, nullptr); }
    } no_memory;
    EXPECT_EQ(LoadRecords(path_).failure, LoadFailure::kMemory);
  }
  const std::string file = ReadFile(path_);
  // The cuts fall in the header fields, in the header CRC at 36 to 39, in the payload of the
  // values block, which starts at 52, and in the last byte of the keys block.
  for (size_t cut : {size_t{10}, size_t{38}, size_t{60}, file.size() - 1}) {
    WriteFile(path_, file.substr(0, cut));
    EXPECT_EQ(LoadRecords(path_).failure, LoadFailure::kContent) << "cut at " << cut;
  }
}

// ---- Corruption ----------------------------------------------------------------------

// Every failed load: Open fails and leaves the database closed, or with
// ClearOnLoadFailure opens empty; both report the content as the cause.
void ExpectContentFailure(const std::string& path, const std::string& what) {
  Loaded failed = LoadRecords(path);
  EXPECT_FALSE(failed.opened) << what;
  EXPECT_EQ(failed.failure, LoadFailure::kContent) << what;
  Loaded cleared = LoadRecords(path, kLoadFlags | Flags::ClearOnLoadFailure);
  EXPECT_TRUE(cleared.opened) << what;
  EXPECT_TRUE(cleared.records.empty()) << what;
  EXPECT_EQ(cleared.failure, LoadFailure::kContent) << what;
}

TEST_F(DbFileTest, EveryFlippedByteFailsTheLoad) {
  for (bool compressed : {true, false}) {
    const std::string good = ExpectedFile(kTwoRecords, compressed, 1);
    for (size_t at = 0; at < good.size(); ++at) {
      std::string bad = good;
      // Changes one bit without signing again, so a CRC no longer agrees with its bytes wherever
      // the flip lands. At offset 8 the user version becomes 33: were the CRC not checked first,
      // the file would pass for a newer one and open empty instead of failing.
      bad[at] = static_cast<char>(bad[at] ^ 0x20);
      WriteFile(path_, bad);
      ExpectContentFailure(path_, "flipped byte " + std::to_string(at));
    }
  }
}

TEST_F(DbFileTest, EveryTruncationFailsTheLoad) {
  const std::string good = ExpectedFile(kTwoRecords, true, 1);
  // Starts at length 0: an empty file that exists is a content failure, unlike a missing file,
  // which opens as an empty database.
  for (size_t length = 0; length < good.size(); ++length) {
    WriteFile(path_, good.substr(0, length));
    ExpectContentFailure(path_, "cut at " + std::to_string(length));
  }
}

TEST_F(DbFileTest, ReSignedCorruptionIsCaughtBehindTheCrc) {
  const std::string plain = ExpectedFile(kTwoRecords, false, 1);
  const size_t keys = ReadLe32(plain, 24);
  const std::string packed = ExpectedFile(kTwoRecords, true, 1);
  const size_t packed_keys = ReadLe32(packed, 24);
  struct Case {
    const char* name;
    const std::string* base;
    std::function<void(std::string&)> corrupt;
  };
  std::vector<Case> cases = {
      {"wrong magic", &plain,
       [](std::string& f) {
         f[0] = 'X';
         ResignHeader(f);
       }},
      {"unknown version", &plain,
       [](std::string& f) {
         WriteLe32(f, 4, 3);
         ResignHeader(f);
       }},
      {"record count too high", &plain,
       [](std::string& f) {
         // The keys block holds two keys in 8 bytes, so a third record has no key to go with it.
         WriteLe32(f, 12, 3);
         ResignHeader(f);
       }},
      {"huge record count", &plain,
       [](std::string& f) {
         // At four bytes a key, the size of the keys no longer fits in 32 bits, so it cannot be
         // worked out in that width and compared with the block.
         WriteLe32(f, 12, 0xFFFFFFF0u);
         ResignHeader(f);
       }},
      {"key size 8", &plain,
       [](std::string& f) {
         WriteLe32(f, 20, 8);
         ResignHeader(f);
       }},
      {"keys offset into the values", &plain,
       [&](std::string& f) {
         // This is offset 69, inside the values block, which covers 40 to 72.
         WriteLe32(f, 24, static_cast<uint32_t>(keys - 4));
         ResignHeader(f);
       }},
      {"keys offset before the values", &plain,
       [](std::string& f) {
         WriteLe32(f, 24, 40);
         ResignHeader(f);
       }},
      {"keys offset past the end", &plain,
       [](std::string& f) {
         WriteLe32(f, 24, 0x7FFFFFFF);
         ResignHeader(f);
       }},
      {"blob size above its limit", &plain,
       [](std::string& f) {
         // One more than the 8,192 bytes that a codec is offered for its blob.
         WriteLe32(f, 28, 8193);
         ResignHeader(f);
       }},
      {"codec flag without a codec", &plain,
       [](std::string& f) {
         // 0xD is the plain file's 0x9 with the codec bit 0x4 added, and none of the loads here
         // supplies a codec.
         WriteLe32(f, 16, 0xD);
         ResignHeader(f);
       }},
      {"record length past its block", &plain,
       [](std::string& f) {
         WriteLe32(f, 48, 0xFFFFFF00u);
         ResignBlock(f, 40, false);
       }},
      {"duplicate key", &plain,
       [&](std::string& f) {
         // Offset keys + 8 holds the first key and keys + 12 the second, which changes from 3 to 7
         // and so repeats the first.
         WriteLe32(f, keys + 12, 7);
         ResignBlock(f, keys, false);
       }},
      {"content size above the limit", &plain,
       [](std::string& f) {
         WriteLe32(f, 44, kMaxBlock + 1);
         ResignBlock(f, 40, false);
       }},
      {"content size short of the records", &plain,
       [](std::string& f) {
         // Leaves only the first record's length field inside the block. It promises 14 bytes of
         // value that the block no longer contains.
         WriteLe32(f, 44, 4);
         ResignBlock(f, 40, false);
       }},
      {"zlib stream damaged", &packed,
       [](std::string& f) {
         // Offset 52 is the first byte of the zlib stream, behind the block's CRC and two size
         // fields. With the block signed again, only inflating can reveal the damage.
         f[52] = static_cast<char>(f[52] ^ 0xFF);
         ResignBlock(f, 40, true);
       }},
      {"content size larger than the stream", &packed,
       [](std::string& f) {
         // Claims 26 bytes where the stream yields 25, so the number of bytes inflated has to be
         // compared with the field.
         WriteLe32(f, 48, ReadLe32(f, 48) + 1);
         WriteLe32(f, 40, Crc(f.substr(44, 8 + ReadLe32(f, 44))));
       }},
      {"content size beyond deflate's ratio", &packed,
       [](std::string& f) {
         // The size is just within the block limit and passes that check. Deflate expands by about
         // 1,032 to 1 at most, so a stream of a few dozen bytes can never reach 25 MiB.
         WriteLe32(f, 48, kMaxBlock);
         WriteLe32(f, 40, Crc(f.substr(44, 8 + ReadLe32(f, 44))));
       }},
      {"compressed size above the limit", &packed,
       [&](std::string& f) {
         WriteLe32(f, packed_keys + 4, kMaxBlock + 1);
         // No payload of the claimed size exists, so the CRC is taken over everything up to the
         // end of the file.
         WriteLe32(f, packed_keys, Crc(f.substr(packed_keys + 4)));
       }},
  };
  for (const Case& c : cases) {
    std::string file = *c.base;
    c.corrupt(file);
    // Guards the table itself: a case whose edit writes the value already there would test
    // nothing.
    ASSERT_NE(file, *c.base) << c.name;
    WriteFile(path_, file);
    ExpectContentFailure(path_, c.name);
    auto verified = Tarn::Collections::DB::VerifyDatabase(
        reinterpret_cast<const uint8_t*>(file.data()), file.size());
    EXPECT_FALSE(verified.ok) << c.name;
  }
}

TEST_F(DbFileTest, FailedLoadsLogAtTheirLevels) {
  const std::string good = ExpectedFile(kTwoRecords, false, 1);
  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
    bool opens;
    // The exact sequence of levels logged during one open, so an additional, missing or reordered
    // entry fails the case.
    std::vector<uint32_t> levels;
  };
  // Damage found in the header's magic, CRC or length logs four entries. An unknown version or a
  // bad block logs three, and a newer user version, which still opens, logs one.
  std::vector<Case> cases = {
      {"wrong magic", [](std::string& f) { f[0] = 'X'; }, false, {5, 3, 5, 3}},
      {"header CRC", [](std::string& f) { f[13] ^= 1; }, false, {5, 3, 5, 3}},
      {"short header", [](std::string& f) { f.resize(20); }, false, {5, 3, 5, 3}},
      {"unknown version",
       [](std::string& f) {
         WriteLe32(f, 4, 7);
         ResignHeader(f);
       },
       false,
       {3, 5, 3}},
      {"block CRC", [](std::string& f) { f[50] ^= 1; }, false, {3, 5, 3}},
      {"newer user version",
       [](std::string& f) {
         WriteLe32(f, 8, 2);
         ResignHeader(f);
       },
       true,
       {3}},
  };
  for (const Case& c : cases) {
    std::string file = good;
    c.corrupt(file);
    WriteFile(path_, file);
    // Has to exist before the open, since the load and its log entries happen inside that call.
    QuillTest::LogCapture log(21);  // the module's component
    Database db;
    EXPECT_EQ(OpenDb(db, path_, kLoadFlags), c.opens) << c.name;
    EXPECT_EQ(log.levels(), c.levels) << c.name;
  }
}

// Damage a few bytes, re-sign every CRC that can be found, and compare the
// two readers: whatever the verifier accepts loads with the same records
// (none for another user version), and whatever fails to load is rejected by
// the verifier, as bad content.
TEST_F(DbFileTest, LoaderAndVerifierAgreeOnRandomlyDamagedFiles) {
  // A fixed seed makes the damage of each round repeatable, so the round number in a failure
  // message is enough to find the file again.
  std::mt19937 random(20261222);
  for (bool compressed : {false, true}) {
    const std::string good = ExpectedFile(kTwoRecords, compressed, 1);
    for (int round = 0; round < 300; ++round) {
      std::string file = good;
      int changes = 1 + static_cast<int>(random() % 3);
      for (int i = 0; i < changes; ++i) {
        // The new byte can equal the old one, so a round may leave the file intact. The checks
        // below therefore allow for files that still verify.
        file[random() % file.size()] = static_cast<char>(random());
      }
      ResignHeader(file);
      if (file.size() >= 52) ResignBlock(file, 40, compressed);
      // Read after the damage, so the offset may itself be random. It is used only if it lies
      // behind the header and leaves room for a block's CRC and size fields; the 64-bit sum keeps
      // an offset near the 32-bit maximum from wrapping round to a small number.
      uint32_t keys = ReadLe32(file, 24);
      if (keys >= 40 && uint64_t{keys} + 12 <= file.size()) ResignBlock(file, keys, compressed);
      std::string what = "round " + std::to_string(round) + (compressed ? " packed" : " plain");

      auto verified = Verify(file);
      WriteFile(path_, file);
      Loaded loaded = LoadRecords(path_);
      if (verified.ok) {
        EXPECT_TRUE(loaded.opened) << what;
        Records records;
        for (const auto& record : verified.records) records.emplace_back(record.key, record.value);
        // Another user version opens empty, by design.
        if (verified.header.user_version != 1) records.clear();
        EXPECT_EQ(loaded.records, records) << what;
      }
      // Together with the branch above this checks two of the combinations. A file that the
      // verifier rejects but the database opens is not reported here.
      if (!loaded.opened) {
        EXPECT_FALSE(verified.ok) << what;
        EXPECT_EQ(loaded.failure, LoadFailure::kContent) << what;
      }
    }
  }
}

TEST_F(DbFileTest, DuplicateKeyFileFailsToLoad) {
  // Both CRCs are right for these bytes, so only the check for repeated keys can refuse the file.
  WriteFile(path_, ExpectedFile({{5, "first"}, {5, "second"}}, true, 1));
  ExpectContentFailure(path_, "duplicate key");
}

// ---- The atomic save under I/O faults ---------------------------------------------------

TEST_F(DbFileTest, SaveTouchesOnlyThePathAndItsTemporaryFile) {
  FaultEnv env;
  QuillTest::ScopedEnv installed(&env);
  ASSERT_TRUE(SaveRecords(path_, kTwoRecords));  // first save: no old file
  ASSERT_TRUE(SaveRecords(path_, {{1, "x"}}));
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"quill.db"}));
  // Two saves, one rename and one sync of each kind per save. A database that saved a second time
  // on destruction would raise these counts.
  EXPECT_EQ(env.calls(FaultEnv::Op::kRename), 2u);
  EXPECT_EQ(env.calls(FaultEnv::Op::kSync), 2u);
  EXPECT_EQ(env.calls(FaultEnv::Op::kFolderSync), 2u);
}

TEST_F(DbFileTest, FailedSaveStepsLeaveTheOldFileByteForByte) {
  const Records old_records = {{1, "old"}};
  const Records new_records = {{1, "new"}, {2, PseudoRandom(100, 9)}};
  FaultEnv env;
  QuillTest::ScopedEnv installed(&env);
  ASSERT_TRUE(SaveRecords(path_, new_records));
  // Counts the writes of a clean save of the same records that the failing saves will write, so
  // the loop below can fail each write once.
  const uint32_t writes = env.calls(FaultEnv::Op::kWrite);
  ASSERT_GE(writes, 4u);  // header, values block, keys block, final header
  struct Fault {
    FaultEnv::Op op;
    uint32_t nth;
  };
  std::vector<Fault> faults = {{FaultEnv::Op::kSync, 1}, {FaultEnv::Op::kRename, 1}};
  for (uint32_t nth = 1; nth <= writes; ++nth) faults.push_back({FaultEnv::Op::kWrite, nth});
  for (const Fault& fault : faults) {
    std::string what = "op " + std::to_string(int(fault.op)) + " #" + std::to_string(fault.nth);
    // Disarmed first, because the old file has to be put back by a save that works.
    env.Disarm();
    ASSERT_TRUE(SaveRecords(path_, old_records)) << what;
    const std::string old_bytes = ReadFile(path_);
    env.Arm(fault.op, fault.nth);
    EXPECT_FALSE(SaveRecords(path_, new_records)) << what;
    // Without this, a save that failed for some other reason would pass as the result of the
    // injected fault.
    EXPECT_TRUE(env.fired()) << what;
    EXPECT_EQ(ReadFile(path_), old_bytes) << what;
    EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"quill.db"})) << what;
    env.Disarm();
    EXPECT_EQ(LoadRecords(path_).records, old_records) << what;
  }
}

TEST_F(DbFileTest, FailedFolderSyncFailsTheSaveAfterTheAtomicReplace) {
  FaultEnv env;
  QuillTest::ScopedEnv installed(&env);
  ASSERT_TRUE(SaveRecords(path_, {{1, "old"}}));
  env.Arm(FaultEnv::Op::kFolderSync, 1);
  // A false result does not mean that the old records are still in place. The sync of the folder
  // comes after the rename, so by then the path already holds the new file.
  EXPECT_FALSE(SaveRecords(path_, kTwoRecords));
  EXPECT_TRUE(env.fired());
  env.Disarm();
  // The rename already happened: the file is whole, never a mix, and no
  // temporary file is left.
  EXPECT_EQ(FilesInDir(), (std::vector<std::string>{"quill.db"}));
  EXPECT_EQ(LoadRecords(path_).records, kTwoRecords);
}

TEST_F(DbFileTest, CloseSavesUnlessNoSaveOnClose) {
  {
    Database db;
    // The load flags include NoSaveOnClose, so Close succeeds and the records just put are
    // dropped.
    ASSERT_TRUE(OpenDb(db, path_, kLoadFlags));
    PutAll(db, kTwoRecords);
    EXPECT_TRUE(db.Close());
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  {
    Database db;
    ASSERT_TRUE(OpenDb(db, path_, kSaveFlags));
    PutAll(db, kTwoRecords);
    FaultEnv env;
    QuillTest::ScopedEnv installed(&env);
    env.Arm(FaultEnv::Op::kRename, 1);
    EXPECT_FALSE(db.Close());
    // Close ends the session even when its save fails, so the unsaved records cannot be saved by
    // calling it again on an open database.
    EXPECT_FALSE(db.is_open());
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  {
    Database db;
    ASSERT_TRUE(OpenDb(db, path_, kSaveFlags));
    PutAll(db, kTwoRecords);
    EXPECT_TRUE(db.Close());
  }
  EXPECT_EQ(LoadRecords(path_).records, kTwoRecords);
}

// ---- Codec ------------------------------------------------------------------------------

// XORs every byte with a key and keeps a header blob.
class XorCodec : public Tarn::Collections::IDatabaseCodec {
 public:
  bool MakeHeaderBlob(uint8_t* destination, uint32_t capacity, uint32_t* size_out) override {
    // The blob limit that the header's size field is held to elsewhere: 8,192 is offered here and
    // 8,193 is refused on loading.
    EXPECT_EQ(capacity, 8192u);
    std::memcpy(destination, "blob!", 5);
    *size_out = 5;
    return true;
  }
  bool TakeHeaderBlob(const uint8_t* blob, uint32_t size, uint32_t user_version) override {
    // Kept so that the test can compare what the load hands back with what MakeHeaderBlob wrote.
    taken = std::string(reinterpret_cast<const char*>(blob), size);
    taken_user_version = user_version;
    return true;
  }
  bool EncodeBlock(const uint8_t* content, uint32_t size, Buffer& output) override {
    // XOR with the same byte twice gives back the original, so encoding and decoding share one
    // function.
    return Xor(content, size, output);
  }
  bool DecodeBlock(const uint8_t* payload, uint32_t size, Buffer& output) override {
    return Xor(payload, size, output);
  }

  std::string taken;
  uint32_t taken_user_version = 0;

 private:
  static bool Xor(const uint8_t* in, uint32_t size, Buffer& output) {
    for (uint32_t i = 0; i < size; ++i) {
      uint8_t byte = in[i] ^ 0xA5;
      // PushBuffer appends, so the output grows by one byte per step and keeps the input's size. A
      // failed push is passed on as a failed block.
      if (output.PushBuffer(&byte, 1) == Buffer::kFailed) return false;
    }
    return true;
  }
};

TEST_F(DbFileTest, CodecEncodesBlocksAndCarriesAHeaderBlob) {
  for (uint32_t extra : {0u, Flags::NoCompression}) {
    XorCodec codec;
    {
      Database db;
      ASSERT_TRUE(OpenDb(db, path_, kSaveFlags | Flags::UseCodec | extra, 1, &codec));
      PutAll(db, kTwoRecords);
      ASSERT_TRUE(db.Save());
    }
    std::string file = ReadFile(path_);
    // Integer keys are 0x1 and the codec 0x4, which gives 0x5; NoCompression adds 0x8 for 0xD.
    EXPECT_EQ(ReadLe32(file, 16), (extra != 0 ? 0xDu : 0x5u));
    EXPECT_EQ(ReadLe32(file, 28), 5u);
    // The blob stands directly behind the 40-byte header and pushes the values block back to
    // offset 45.
    EXPECT_EQ(file.substr(40, 5), "blob!");
    EXPECT_EQ(ReadLe32(file, 32), Crc("blob!"));
    // In the uncompressed round nothing but the codec could have hidden the text, so this shows
    // that the blocks went through it.
    EXPECT_EQ(file.find("value of seven"), std::string::npos);

    Loaded loaded = LoadRecords(path_, kLoadFlags | Flags::UseCodec, 1, &codec);
    EXPECT_EQ(loaded.records, kTwoRecords) << extra;
    EXPECT_EQ(codec.taken, "blob!");
    EXPECT_EQ(codec.taken_user_version, 1u);
    // Without the codec the file counts as unusable content, not as a read error. The verifier
    // below draws the same line.
    EXPECT_EQ(LoadRecords(path_).failure, LoadFailure::kContent) << "no codec";

    auto bytes = reinterpret_cast<const uint8_t*>(file.data());
    EXPECT_FALSE(Tarn::Collections::DB::VerifyDatabase(bytes, file.size()).ok);
    auto verified = Tarn::Collections::DB::VerifyDatabase(bytes, file.size(), &codec);
    EXPECT_TRUE(verified.ok) << verified.fault;
    EXPECT_EQ(verified.records.size(), 2u);
  }
}

// ---- Verifier ---------------------------------------------------------------------------

Tarn::Collections::DB::VerifyResult Verify(const std::string& file) {
  return Tarn::Collections::DB::VerifyDatabase(reinterpret_cast<const uint8_t*>(file.data()),
                                               file.size());
}

TEST_F(DbFileTest, VerifierReturnsHeaderAndRecordsOfAGoodFile) {
  ASSERT_TRUE(SaveRecords(path_, kTwoRecords, 0, 3));
  Records records;
  // The callback copies each value into a string at once, so it needs the pointer only during the
  // call.
  auto verified = Tarn::Collections::DB::VerifyDatabaseFile(
      path_.c_str(), nullptr, [&records](uint32_t key, const uint8_t* value, uint32_t length) {
        records.emplace_back(key, std::string(reinterpret_cast<const char*>(value), length));
      });
  ASSERT_TRUE(verified.ok) << verified.fault;
  EXPECT_EQ(verified.header.magic, 0x42524F5Au);
  EXPECT_EQ(verified.header.version, 2u);
  EXPECT_EQ(verified.header.user_version, 3u);
  EXPECT_EQ(verified.header.record_count, 2u);
  EXPECT_EQ(verified.header.flags, 1u);
  EXPECT_EQ(verified.file_size, ReadFile(path_).size());
  EXPECT_EQ(verified.records_walked, 2u);
  EXPECT_EQ(records, kTwoRecords);
  EXPECT_TRUE(Verify(ExpectedFile({}, true, 1)).ok);
}

TEST_F(DbFileTest, VerifierReportsTheFirstFaultAndItsOffset) {
  const std::string good = ExpectedFile(kTwoRecords, false, 1);
  const uint32_t keys = ReadLe32(good, 24);
  struct Case {
    const char* name;
    std::function<void(std::string&)> corrupt;
    uint64_t offset;
    std::string fault_part;
  };
  // The file has its keys block at 73 and ends at 89. A block's fault is reported at the start of
  // the block, not at the damaged byte: byte 50 gives 40, and byte 82 gives 73. A header CRC fault
  // points to the CRC field at 36, and trailing data to the first byte after the keys.
  std::vector<Case> cases = {
      {"bad magic", [](std::string& f) { f[1] = 'X'; }, 0, "magic"},
      {"header CRC", [](std::string& f) { f[13] ^= 1; }, 36, "CRC"},
      {"values block CRC", [](std::string& f) { f[50] ^= 1; }, 40, "CRC"},
      {"keys block CRC", [&](std::string& f) { f[keys + 9] ^= 1; }, keys, "CRC"},
      {"cut inside the keys block", [](std::string& f) { f.resize(f.size() - 2); }, keys,
       "past the end"},
      {"byte after the keys block", [](std::string& f) { f += 'x'; }, good.size(), "after"},
      {"record count one short",
       [](std::string& f) {
         // With a count of 1 the walk uses 18 of the 25 content bytes and leaves the second
         // record's 7 behind.
         WriteLe32(f, 12, 1);
         ResignHeader(f);
       },
       40, "after the last record"},
      {"duplicate key",
       [&](std::string& f) {
         WriteLe32(f, keys + 12, 7);
         ResignBlock(f, keys, false);
       },
       keys, "duplicate key 7"},
  };
  for (const Case& c : cases) {
    std::string file = good;
    c.corrupt(file);
    auto verified = Verify(file);
    EXPECT_FALSE(verified.ok) << c.name;
    EXPECT_EQ(verified.fault_offset, c.offset) << c.name << ": " << verified.fault;
    EXPECT_NE(verified.fault.find(c.fault_part), std::string::npos)
        << c.name << ": " << verified.fault;
  }
}

// Files the writer never makes, which the verifier fails: the loader fails
// them too, as content, so that a file `quill verify` rejects is never taken
// in and then written over.
TEST_F(DbFileTest, LoaderRefusesWhatTheVerifierFails) {
  const Records key_zero = {{0, "value of zero"}, {7, "value of seven"}};
  const std::string good = ExpectedFile(key_zero, true, 1);
  const std::string empty = ExpectedFile({}, true, 1);
  struct Case {
    const char* name;
    std::string file;
  };
  // This helper and the next take the file by value, so each case edits its own copy and good
  // stays intact for the control load at the end.
  auto flags = [](std::string f, uint32_t value) {
    WriteLe32(f, 16, value);
    ResignHeader(f);
    return f;
  };
  auto count = [](std::string f, uint32_t value) {
    WriteLe32(f, 12, value);
    ResignHeader(f);
    return f;
  };
  // Unlike damaged files, these carry correct CRCs over the bytes they cover, so refusing them
  // depends on the flag, count and length checks alone.
  const std::vector<Case> cases = {
      {"header flags 3 (string keys too)", flags(good, 3)},
      {"an unknown flag bit", flags(good, 0x11)},
      {"a byte after the keys block", good + "x"},
      {"data far past the end", good + std::string(70000, '\0')},
      {"record count one short: values after the last record", count(good, 1)},
      {"a byte after an empty database", empty + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Verify(c.file).ok);
    WriteFile(path_, c.file);
    const Loaded loaded = LoadRecords(path_);
    EXPECT_FALSE(loaded.opened);
    EXPECT_EQ(loaded.failure, LoadFailure::kContent);
  }
  // The control: the unedited file loads, key 0 included, so the refusals above come from the
  // edits.
  WriteFile(path_, good);
  EXPECT_EQ(LoadRecords(path_).records, key_zero) << "the file they were made from loads";
}

TEST_F(DbFileTest, VerifierRejectsEveryTruncationAndFlip) {
  const std::string good = ExpectedFile(kTwoRecords, true, 1);
  for (size_t length = 0; length < good.size(); ++length) {
    auto verified = Verify(good.substr(0, length));
    EXPECT_FALSE(verified.ok) << length;
    // The reported offset has to stay within the length of the whole file even when the part it
    // points to was cut off.
    EXPECT_LE(verified.fault_offset, good.size()) << length;
  }
  for (size_t at = 0; at < good.size(); ++at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    EXPECT_FALSE(Verify(bad).ok) << at;
  }
  // A missing file fails verification, although a database opened on a missing path starts empty.
  EXPECT_FALSE(Tarn::Collections::DB::VerifyDatabaseFile((dir_ + "/missing.db").c_str()).ok);
}

}  // namespace
