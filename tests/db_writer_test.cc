// The database writer with values too large to share a values block: such a
// value is written as its own block from the database's memory. The file
// must be the same byte for byte as for any other value, the stored value
// must be left exactly as it was (also when a write fails halfway), and the
// block limit still holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/db_verifier.h"
#include "db/record_database.h"
#include "support/db_testing.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/temp_files.h"

namespace {

using Testing = QuillTest::RecordDatabaseTesting;

using QuillTest::Crc;
using QuillTest::Database;
using QuillTest::Deflate;
using QuillTest::Le32;
using QuillTest::ReadFile;
using QuillTest::Records;
using QuillTest::Text;
using QuillTest::Walk;
using Tarn::Collections::Buffer;
namespace Flags = Tarn::Collections::DatabaseFlags;
using QuillTest::FaultEnv;

constexpr uint32_t kSaveFlags = 0x20301;    // binary index, exact user version, skip bad, no load
constexpr uint32_t kLoadSaveFlags = 0x301;  // the same, loading at Open and saving on demand
constexpr uint32_t kFlush = 0x500000;
constexpr uint32_t kMaxBlock = 0x1900000;
constexpr uint8_t kXorKey = 0xA5;

// ---- An independent encoding of the file ------------------------------------

std::string Xor(std::string bytes) {
  for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) ^ kXorKey);
  return bytes;
}

struct Layout {
  bool compressed = true;
  bool codec = false;
};

std::string Block(const std::string& content, Layout layout) {
  std::string deflated = layout.compressed ? Deflate(content) : content;
  std::string payload = layout.codec ? Xor(deflated) : deflated;
  std::string sizes = (layout.codec ? Le32(static_cast<uint32_t>(payload.size())) : "") +
                      (layout.compressed ? Le32(static_cast<uint32_t>(deflated.size())) : "") +
                      Le32(static_cast<uint32_t>(content.size()));
  return Le32(Crc(sizes + payload)) + sizes + payload;
}

// Values blocks start anew when a record would take the content past 5 MiB.
std::string ExpectedFile(const Records& records, Layout layout) {
  const std::string blob = layout.codec ? "blob!" : "";
  std::string blocks;
  std::string content;
  std::string keys;
  for (const auto& [key, value] : records) {
    if (!content.empty() && content.size() + 4 + value.size() > kFlush) {
      blocks += Block(content, layout);
      content.clear();
    }
    content += Le32(static_cast<uint32_t>(value.size())) + value;
    keys += Le32(key);
  }
  if (!content.empty()) blocks += Block(content, layout);
  uint32_t flags = 0x1 | (layout.codec ? 0x4 : 0) | (layout.compressed ? 0 : 0x8);
  uint32_t keys_offset = 40 + static_cast<uint32_t>(blob.size() + blocks.size());
  std::string header = Le32(0x42524F5A) + Le32(2) + Le32(1) +
                       Le32(static_cast<uint32_t>(records.size())) + Le32(flags) + Le32(4) +
                       Le32(keys_offset) + Le32(static_cast<uint32_t>(blob.size())) +
                       Le32(blob.empty() ? 0 : Crc(blob));
  return header + Le32(Crc(header)) + blob + blocks + Block(keys, layout);
}

// ---- Databases and files ------------------------------------------------------------

class XorCodec : public Tarn::Collections::IDatabaseCodec {
 public:
  bool MakeHeaderBlob(uint8_t* destination, uint32_t, uint32_t* size_out) override {
    std::copy_n("blob!", 5, destination);
    *size_out = 5;
    return true;
  }
  bool TakeHeaderBlob(const uint8_t*, uint32_t, uint32_t) override { return true; }
  bool EncodeBlock(const uint8_t* content, uint32_t size, Buffer& output) override {
    return Apply(content, size, output);
  }
  bool DecodeBlock(const uint8_t* payload, uint32_t size, Buffer& output) override {
    return Apply(payload, size, output);
  }

 private:
  static bool Apply(const uint8_t* in, uint32_t size, Buffer& output) {
    uint8_t* out = output.AllocateBuffer(size);
    if (out == nullptr) return false;
    for (uint32_t i = 0; i < size; ++i) out[i] = in[i] ^ kXorKey;
    return true;
  }
};

// Letters from a small alphabet: compressible, so that zlib runs quickly.
std::string Letters(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (seed >> 28));
  }
  return out;
}

void SetValue(Buffer& buffer, const std::string& text) {
  ASSERT_TRUE(buffer.Create(0, 0xFFFFFFFFu, 100, true, 1));
  ASSERT_EQ(buffer.PushBuffer(text.data(), static_cast<uint32_t>(text.size())), 0u);
}

// What the database holds for a slot, with the memory it lives in.
struct StoredValue {
  std::string bytes;
  const uint8_t* data;
  uint32_t capacity;

  bool operator==(const StoredValue&) const = default;
};

std::vector<StoredValue> StoredValues(const Database& db) {
  std::vector<StoredValue> values;
  for (uint32_t slot = Testing::Oldest(db); slot != Tarn::Collections::kNone;
       slot = Testing::Slots(db)[slot].next) {
    const Buffer& value = *db.ValueAt(slot);
    values.push_back({Text(value), value.Data(), value.Capacity()});
  }
  return values;
}

class DbWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("quill-db-writer-test-");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/quill.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  bool Open(Database& db, Layout layout, uint32_t flags = kSaveFlags) {
    if (layout.codec) flags |= Flags::UseCodec;
    if (!layout.compressed) flags |= Flags::NoCompression;
    return db.Open(path_.c_str(), 4, 0xFFFFFFFFu, 100, flags, 1, 0,
                   layout.codec ? &codec_ : nullptr, 1, 0xFFFFFFFFu, nullptr);
  }

  void PutAll(Database& db, const Records& records) {
    for (const auto& [key, text] : records) {
      Buffer value;
      SetValue(value, text);
      ASSERT_TRUE(db.Put(key, value, true, nullptr)) << key;
    }
  }

  std::string dir_;
  std::string path_;
  XorCodec codec_;
};

const std::string kAlone = Letters(kFlush - 3, 1);        // its record is one byte above 5 MiB
const std::string kAlone2 = Letters(kFlush + 4096, 2);    // well above
const std::string kExactlyFull = Letters(kFlush - 4, 3);  // its record is exactly 5 MiB

const std::vector<Layout> kLayouts = {{true, false}, {false, false}, {true, true}, {false, true}};

std::string Describe(Layout layout) {
  return std::string(layout.compressed ? "compressed" : "uncompressed") +
         (layout.codec ? " with codec" : "");
}

// ---- Byte-exact files --------------------------------------------------------------

TEST_F(DbWriterTest, RecordsFillingABlockAloneKeepTheFileByteForByte) {
  struct Case {
    const char* name;
    Records records;
  };
  const std::vector<Case> cases = {
      {"alone", {{7, kAlone}}},
      {"between small records", {{1, "first"}, {2, kAlone}, {3, "third"}, {4, ""}}},
      {"two in a row", {{5, kAlone2}, {6, kAlone}}},
      {"exactly 5 MiB, then small", {{8, kExactlyFull}, {9, "next"}}},
      {"small records fill a block first",
       {{1, Letters(3 << 20, 4)}, {2, Letters(2 << 20, 5)}, {3, kAlone}, {4, Letters(1 << 20, 6)}}},
  };
  for (Layout layout : kLayouts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Describe(layout) + ": " + c.name);
      Database db;
      ASSERT_TRUE(Open(db, layout));
      PutAll(db, c.records);
      ASSERT_TRUE(db.Save());
      EXPECT_EQ(db.last_save_written(), c.records.size());
      EXPECT_TRUE(ReadFile(path_) == ExpectedFile(c.records, layout));
    }
  }
}

// ---- The stored values ---------------------------------------------------------------

TEST_F(DbWriterTest, SavingLeavesEveryValueInItsMemoryAsItWas) {
  const Records records = {{1, "small"}, {2, kAlone}, {3, kAlone2}};
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(Describe(layout));
    Database db;
    ASSERT_TRUE(Open(db, layout));
    PutAll(db, records);
    const std::vector<StoredValue> before = StoredValues(db);
    ASSERT_TRUE(db.Save());
    EXPECT_TRUE(StoredValues(db) == before);
    const std::string first = ReadFile(path_);
    ASSERT_TRUE(db.Save());
    EXPECT_TRUE(ReadFile(path_) == first) << "a second save writes the same bytes";
    EXPECT_TRUE(Walk(db) == records);
  }
}

// A value put by PutTaking keeps its memory when it can be framed in place
// (or needs no frame), and is copied otherwise; the file is the same either
// way, and a refused put leaves the caller's value as it was.
TEST_F(DbWriterTest, TakenValuesKeepTheirMemoryAndWriteTheSameFile) {
  struct Case {
    const char* name;
    uint32_t key;
    std::string text;
    uint32_t room;  // bytes of capacity beyond the text
    bool taken;
  };
  const std::vector<Case> cases = {
      {"small, no room to spare", 1, "small", 0, true},
      {"empty", 2, "", 16, true},
      {"fills a block, room for the length", 3, kAlone, 4, true},
      {"fills a block, 3 bytes short", 4, kAlone2, 3, false},
      {"fills a block, no room", 5, kAlone, 0, false},
      {"exactly 5 MiB framed: shares a block, no room needed", 6, kExactlyFull, 0, true},
      {"overwrites the small one", 1, kAlone2, 64, true},
  };
  for (Layout layout : kLayouts) {
    SCOPED_TRACE(Describe(layout));
    Database db;
    ASSERT_TRUE(Open(db, layout));
    Records expected;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Buffer value;
      ASSERT_TRUE(
          value.Create(static_cast<uint32_t>(c.text.size()) + c.room, 0xFFFFFFFFu, 100, true, 1));
      value.PushBuffer(c.text.data(), static_cast<uint32_t>(c.text.size()));
      const uint8_t* memory = value.Data();
      ASSERT_TRUE(db.PutTaking(c.key, value, true, nullptr));
      const Buffer& stored = *db.ValueAt(Testing::SlotOf(db, c.key));
      EXPECT_TRUE(Text(stored) == c.text);
      EXPECT_EQ(stored.Data() == memory, c.taken);
      EXPECT_EQ(value.Data() == nullptr && value.Length() == 0, c.taken);
      if (!c.taken) {
        EXPECT_TRUE(Text(value) == c.text) << "a copied value stays with the caller";
      }
      std::erase_if(expected, [&](const auto& record) { return record.first == c.key; });
      expected.emplace_back(c.key, c.text);
    }
    Buffer refused;
    SetValue(refused, "not put");
    EXPECT_FALSE(db.PutTaking(3, refused, false, nullptr)) << "key exists, no overwrite";
    EXPECT_TRUE(Text(refused) == "not put");
    const std::vector<StoredValue> before = StoredValues(db);
    ASSERT_TRUE(db.Save());
    EXPECT_EQ(db.last_save_written(), expected.size());
    EXPECT_TRUE(ReadFile(path_) == ExpectedFile(expected, layout));
    EXPECT_TRUE(StoredValues(db) == before);
  }
}

// Values the database copied again (growing its table, an overwrite) or
// read from a file are written the same way.
TEST_F(DbWriterTest, GrownOverwrittenAndLoadedValuesAreWrittenTheSame) {
  Records records = {{100, kAlone}};
  for (uint32_t key = 1; key <= 8; ++key) records.emplace_back(key, "v" + std::to_string(key));
  records.emplace_back(200, kAlone);
  {
    Database db;
    ASSERT_TRUE(Open(db, {}));
    PutAll(db, records);  // grows past the initial 4 slots
    records.back().second = kAlone2;
    PutAll(db, {records.back()});  // overwrite: the record stays where it was put
    ASSERT_TRUE(db.Save());
    ASSERT_TRUE(ReadFile(path_) == ExpectedFile(records, {}));
  }
  Database loaded;
  ASSERT_TRUE(Open(loaded, {}, kLoadSaveFlags));
  ASSERT_TRUE(Walk(loaded) == records);
  ASSERT_TRUE(loaded.Save());
  EXPECT_TRUE(ReadFile(path_) == ExpectedFile(records, {}));
  EXPECT_TRUE(Walk(loaded) == records);
}

// Every write of the save fails once in turn: each failure leaves the old
// file and the stored values as they were, and the next save succeeds.
TEST_F(DbWriterTest, AFailedWriteLeavesTheValuesAndTheOldFile) {
  const Records old_records = {{9, "old"}};
  const Records records = {{1, "small"}, {2, kAlone}, {3, "after"}};
  for (Layout layout : {Layout{true, false}, Layout{false, true}}) {
    SCOPED_TRACE(Describe(layout));
    {
      Database db;
      ASSERT_TRUE(Open(db, layout));
      PutAll(db, old_records);
      ASSERT_TRUE(db.Save());
    }
    const std::string old_file = ReadFile(path_);
    Database db;
    ASSERT_TRUE(Open(db, layout));
    PutAll(db, records);
    const std::vector<StoredValue> before = StoredValues(db);
    FaultEnv env;
    QuillTest::ScopedEnv installed(&env);
    uint32_t failed_writes = 0;
    for (uint32_t nth = 1; nth < 100; ++nth) {
      env.Arm(FaultEnv::Op::kWrite, nth);
      bool saved = db.Save();
      if (!env.fired()) {
        EXPECT_TRUE(saved);
        break;
      }
      ++failed_writes;
      EXPECT_FALSE(saved) << "write " << nth;
      EXPECT_TRUE(ReadFile(path_) == old_file) << "write " << nth;
      EXPECT_TRUE(StoredValues(db) == before) << "write " << nth;
    }
    // The header, the blob with a codec, 3 values blocks, the keys block, the final header.
    EXPECT_EQ(failed_writes, layout.codec ? 11u : 10u);
    env.Disarm();
    ASSERT_TRUE(db.Save());
    EXPECT_TRUE(ReadFile(path_) == ExpectedFile(records, layout));
    EXPECT_TRUE(StoredValues(db) == before);
  }
}

// ---- The block limit -------------------------------------------------------------------

TEST_F(DbWriterTest, ARecordAboveTheBlockLimitFailsTheSave) {
  struct Case {
    const char* name;
    uint32_t length;
    Layout layout;
    bool saves;
  };
  const std::vector<Case> cases = {
      {"uncompressed record of exactly the limit", kMaxBlock - 4, {false, false}, true},
      {"uncompressed record one byte above", kMaxBlock - 3, {false, false}, false},
      {"compressed: zlib's bound is above the limit", kMaxBlock - 4, {true, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    const Records records = {{1, "one"}, {2, std::string(c.length, 'q')}};
    Database db;
    ASSERT_TRUE(Open(db, c.layout));
    PutAll(db, records);
    const std::vector<StoredValue> before = StoredValues(db);
    EXPECT_EQ(db.Save(), c.saves);
    EXPECT_TRUE(StoredValues(db) == before);
    if (!c.saves) {
      EXPECT_FALSE(std::filesystem::exists(path_));
      continue;
    }
    const std::string file = ReadFile(path_);
    auto verified = Tarn::Collections::DB::VerifyDatabase(
        reinterpret_cast<const uint8_t*>(file.data()), file.size());
    EXPECT_TRUE(verified.ok) << verified.fault;
    EXPECT_TRUE(file == ExpectedFile(records, c.layout));
  }
}

}  // namespace
