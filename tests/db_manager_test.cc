// Loading and saving a RecordDatabase through a Tarn::Utils::DatabaseManager:
// the byte stream, the commit, and the pairing of every granted stream with
// one release of `users`, on every path.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/record_database.h"
#include "support/db_testing.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tarn/database_manager.h"
#include "tarn/log.h"

namespace {

using Testing = QuillTest::RecordDatabaseTesting;

using Tarn::Collections::Buffer;
using Tarn::Collections::LoadFailure;
using Database = Tarn::Collections::RecordDatabase<uint32_t>;
using QuillTest::MakeTempDir;
using QuillTest::ReadFile;
namespace Flags = Tarn::Collections::DatabaseFlags;
using QuillTest::NewValue;
using QuillTest::PutAll;
using QuillTest::Records;
using QuillTest::Walk;

// Tests that load open with this set and tests that save use the next one. The two share the low
// bits 0x301 and differ only in 0x10000 against 0x20000.
constexpr uint32_t kLoadFlags = 0x10301;
// Opening with this set makes no call to the manager: the save tests count exactly one grant after
// an open and a save, even when "old content" is already stored.
constexpr uint32_t kSaveFlags = 0x20301;

// The keys are out of order on purpose of comparison: Walk must return them as 4, 1, 9. The
// explicit length 4 keeps the zero byte inside the second value, where a plain literal would end
// at "o".
const Records kRecords = {{4, "four"}, {1, std::string("o\0ne", 4)}, {9, std::string(500, 'n')}};

// Keeps the content of each name in memory. A write lands at the stream
// position, so only the last bytes written at each position remain.
class MemoryManager : public Tarn::Utils::DatabaseManager {
 public:
  bool refuse = false;
  bool raise_on_read = false;
  bool raise_on_write = false;
  uint32_t fail_write = 0;  // the nth write fails; 0: none
  std::map<std::string, std::string> stored;
  // Holds successful writes only, and is not cleared when a new writer opens.
  std::vector<uint64_t> write_offsets;
  int grants = 0;
  int commits = 0;
  int reads = 0;

 protected:
  bool Grant() override {
    ++grants;
    return !refuse;
  }
  // Three outcomes: false with an error text when raising, true with `reader` null when the name
  // is not stored, and true with `reader` pointing at this object, which serves as its own stream.
  bool OpenReader(const char* name, char* error, uint32_t capacity) override {
    reader = nullptr;
    if (raise_on_read) return Refuse("reader refused", name, error, capacity);
    auto found = stored.find(name);
    if (found != stored.end()) {
      stream_ = found->second;
      reader = this;
    }
    position_ = 0;
    writing_ = false;
    return true;
  }
  // Writing goes to the scratch `stream_`, so what `stored` holds under the name survives until
  // CommitWriter. The write count restarts here, which makes `fail_write` relative to one save.
  bool OpenWriter(const char* name, char* error, uint32_t capacity) override {
    if (raise_on_write) return Refuse("writer refused", name, error, capacity);
    name_ = name;
    stream_.clear();
    position_ = 0;
    writing_ = true;
    writes_ = 0;
    return true;
  }
  // The only step that changes `stored` from within the manager. It closes the writer too, so a
  // second commit without a new OpenWriter returns false.
  bool CommitWriter() override {
    if (!writing_) return false;
    ++commits;
    stored[name_] = stream_;
    writing_ = false;
    return true;
  }
  bool StreamRead(void* data, uint32_t size) override {
    ++reads;
    // The position is compared first because the subtraction is unsigned: at position 12 of a
    // 10-byte stream, 10 - 12 would wrap to a huge count and let the read through.
    if (writing_ || position_ > stream_.size() || size > stream_.size() - position_) return false;
    std::memcpy(data, stream_.data() + position_, size);
    position_ += size;
    return true;
  }
  bool StreamWrite(const void* data, uint32_t size) override {
    // A failing write still counts but leaves the stream, the position and `write_offsets`
    // untouched.
    if (!writing_ || ++writes_ == fail_write) return false;
    write_offsets.push_back(position_);
    // Grows but never shrinks. Rewriting 40 bytes at offset 0 of a 600-byte stream replaces those
    // 40 and keeps the other 560.
    if (stream_.size() < position_ + size) stream_.resize(position_ + size);
    stream_.replace(position_, size, static_cast<const char*>(data), size);
    position_ += size;
    return true;
  }
  uint64_t StreamPosition() override { return position_; }
  // Accepts any offset. A later read checks the bounds, and a later write past the end fills the
  // gap with zero bytes.
  bool StreamSeek(uint64_t offset) override {
    position_ = offset;
    return true;
  }

 private:
  static bool Refuse(const char* what, const char* name, char* error, uint32_t capacity) {
    std::snprintf(error, capacity, "%s: %s", what, name);
    return false;
  }

  std::string name_;
  std::string stream_;
  uint64_t position_ = 0;
  bool writing_ = false;
  uint32_t writes_ = 0;
};

// A null manager makes the database use `path` as a file directly, which is how FileBytes gets its
// reference bytes.
bool OpenDb(Database& db, const char* path, uint32_t flags, Tarn::Utils::DatabaseManager* manager) {
  return db.Open(path, 1024, 0xFFFFFFFFu, 100, flags, 1, 0, nullptr, 1, 0xFFFFFFFFu, manager);
}

// Returns the result of Save alone. EXPECT is used because ASSERT cannot appear in a function that
// returns a value. The database is destroyed on return, so callers' counts of one grant also show
// that destruction does not save again.
bool SaveThrough(Tarn::Utils::DatabaseManager* manager, const char* path, const Records& records) {
  Database db;
  EXPECT_TRUE(OpenDb(db, path, kSaveFlags, manager));
  PutAll(db, records);
  return db.Save();
}

class DbManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("quill-db-manager-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The bytes a file save of `records` produces.
  std::string FileBytes(const Records& records) {
    std::string path = dir_ + "/direct.db";
    EXPECT_TRUE(SaveThrough(nullptr, path.c_str(), records));
    return ReadFile(path);
  }

  std::string dir_;
  MemoryManager manager_;
};

TEST_F(DbManagerTest, SaveStreamsTheFileBytesWritingTheHeaderTwiceThenCommits) {
  ASSERT_TRUE(SaveThrough(&manager_, "quill.db", kRecords));
  EXPECT_EQ(manager_.commits, 1);
  EXPECT_EQ(manager_.grants, 1);
  EXPECT_EQ(manager_.users.load(), 0);
  EXPECT_EQ(manager_.stored["quill.db"], FileBytes(kRecords));
  // Must stop the test when it fails, since front() and back() on an empty vector are undefined.
  ASSERT_GE(manager_.write_offsets.size(), 2u);
  EXPECT_EQ(manager_.write_offsets.front(), 0u);
  EXPECT_EQ(manager_.write_offsets.back(), 0u);
}

TEST_F(DbManagerTest, LoadReadsTheStoredContent) {
  // The content comes from a direct file save, so this test does not depend on saving through a
  // manager.
  manager_.stored["quill.db"] = FileBytes(kRecords);
  Database db;
  ASSERT_TRUE(OpenDb(db, "quill.db", kLoadFlags, &manager_));
  EXPECT_EQ(Walk(db), kRecords);
  EXPECT_EQ(manager_.users.load(), 0);
  EXPECT_EQ(manager_.grants, 1);
}

TEST_F(DbManagerTest, NothingStoredOpensEmptyAndReadsNothing) {
  Database db;
  ASSERT_TRUE(OpenDb(db, "quill.db", kLoadFlags, &manager_));
  EXPECT_EQ(Testing::Count(db), 0u);
  EXPECT_EQ(db.last_load_failure(), LoadFailure::kNone);
  // OpenReader succeeded with a null `reader`, and the load must take that as an empty database
  // without touching the stream.
  EXPECT_EQ(manager_.reads, 0);
  EXPECT_EQ(manager_.users.load(), 0);
}

TEST_F(DbManagerTest, DamagedContentFailsTheLoadAsContent) {
  std::string bytes = FileBytes(kRecords);
  // Flips one bit and keeps the length, so the failure has to be reported as kContent and not as
  // kIo.
  bytes[bytes.size() - 3] ^= 0x10;
  manager_.stored["quill.db"] = bytes;
  Database db;
  EXPECT_FALSE(OpenDb(db, "quill.db", kLoadFlags, &manager_));
  EXPECT_EQ(db.last_load_failure(), LoadFailure::kContent);
  EXPECT_EQ(manager_.users.load(), 0);
}

TEST_F(DbManagerTest, RefusedOrRaisingManagerFailsTheLoadAndStaysBalanced) {
  struct Case {
    const char* name;
    bool refuse;
    bool raise;
  };
  for (const Case& c : {Case{"refuses", true, false}, Case{"raises", false, true}}) {
    for (bool clear_on_failure : {false, true}) {
      // A fresh manager for each combination, because its counters only add up.
      MemoryManager manager;
      manager.stored["quill.db"] = FileBytes(kRecords);
      manager.refuse = c.refuse;
      manager.raise_on_read = c.raise;
      Database db;
      uint32_t flags = kLoadFlags | (clear_on_failure ? Flags::ClearOnLoadFailure : 0);
      // With ClearOnLoadFailure the open succeeds with an empty database, yet the failure is still
      // recorded as kIo. Without it the open fails.
      EXPECT_EQ(OpenDb(db, "quill.db", flags, &manager), clear_on_failure) << c.name;
      EXPECT_EQ(db.last_load_failure(), LoadFailure::kIo) << c.name;
      EXPECT_EQ(Testing::Count(db), 0u) << c.name;
      EXPECT_EQ(manager.grants, 1) << c.name;
      EXPECT_EQ(manager.users.load(), 0) << c.name;
      EXPECT_EQ(manager.reads, 0) << c.name;
    }
  }
}

TEST_F(DbManagerTest, FailedSaveNeverCommitsAndStaysBalanced) {
  struct Case {
    const char* name;
    bool refuse;
    bool raise;
    uint32_t fail_write;
  };
  // The write numbers depend on how many writes a save of kRecords makes. If that fell below six,
  // the last case would never fail a write and the save would succeed.
  std::vector<Case> cases = {
      {"refuses", true, false, 0},
      {"raises", false, true, 0},
      {"first write fails", false, false, 1},
      {"block write fails", false, false, 3},
      {"final header fails", false, false, 6},
  };
  for (const Case& c : cases) {
    MemoryManager manager;
    manager.stored["quill.db"] = "old content";
    manager.refuse = c.refuse;
    manager.raise_on_write = c.raise;
    manager.fail_write = c.fail_write;
    EXPECT_FALSE(SaveThrough(&manager, "quill.db", kRecords)) << c.name;
    EXPECT_EQ(manager.commits, 0) << c.name;
    EXPECT_EQ(manager.grants, 1) << c.name;
    EXPECT_EQ(manager.users.load(), 0) << c.name;
    EXPECT_EQ(manager.stored["quill.db"], "old content") << c.name;
  }
  // Close saves the same way and reports the failure.
  MemoryManager manager;
  manager.raise_on_write = true;
  // Declared after the manager so that it is destroyed first, while the manager it was given still
  // exists.
  Database db;
  ASSERT_TRUE(OpenDb(db, "quill.db", kSaveFlags, &manager));
  PutAll(db, kRecords);
  EXPECT_FALSE(db.Close());
  EXPECT_EQ(manager.users.load(), 0);
}

TEST_F(DbManagerTest, EmptyPathNeverReachesTheManager) {
  // The cast gives both list elements one type; a bare nullptr next to a string literal would not
  // deduce.
  for (const char* path : {static_cast<const char*>(nullptr), ""}) {
    Database db;
    // Clearing NoSaveOnClose lets Close attempt a save, so the zero grants below cover Close as
    // well as Open and Save.
    ASSERT_TRUE(OpenDb(db, path, kLoadFlags & ~Flags::NoSaveOnClose, &manager_));
    PutAll(db, kRecords);
    EXPECT_TRUE(db.Save());
    EXPECT_TRUE(db.Close());
  }
  EXPECT_EQ(manager_.grants, 0);
}

TEST_F(DbManagerTest, FolderManagerOfTheBaseLibraryRoundTrips) {
  // The test does not create the "store" folder itself; only `dir_` exists at this point.
  Tarn::Utils::DatabaseManager manager((dir_ + "/store").c_str());
  ASSERT_TRUE(SaveThrough(&manager, "quill.db", kRecords));
  EXPECT_EQ(manager.users.load(), 0);
  EXPECT_EQ(ReadFile(dir_ + "/store/quill.db"), FileBytes(kRecords));
  Database db;
  ASSERT_TRUE(OpenDb(db, "quill.db", kLoadFlags, &manager));
  EXPECT_EQ(Walk(db), kRecords);
  EXPECT_EQ(manager.users.load(), 0);
}

TEST_F(DbManagerTest, ManagerFailuresLogAtLevelFive) {
  // Produced before any capture starts, so messages from this save cannot enter the lists compared
  // below.
  std::string stored = FileBytes(kRecords);
  {
    MemoryManager manager;
    manager.refuse = true;
    manager.stored["quill.db"] = stored;
    QuillTest::LogCapture log(21);  // the module's component
    Database db;
    EXPECT_FALSE(OpenDb(db, "quill.db", kLoadFlags, &manager));
    EXPECT_EQ(log.levels(), (std::vector<uint32_t>{5, 5, 3}));  // refused, load failed, open failed
  }
  {
    MemoryManager manager;
    manager.raise_on_write = true;
    Database db;
    ASSERT_TRUE(OpenDb(db, "quill.db", kSaveFlags, &manager));
    // Starts after the open, so the single level 5 entry belongs to Save.
    QuillTest::LogCapture log(21);  // the module's component
    EXPECT_FALSE(db.Save());
    EXPECT_EQ(log.levels(), (std::vector<uint32_t>{5}));
  }
}

}  // namespace
