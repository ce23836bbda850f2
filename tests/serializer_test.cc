// The serializer: where the database file lives (composed once, never
// guessed), that a save and a load carry every store, that a failed save
// leaves the previous file as it was and the stores in memory for the next
// load, that a file whose content does not load is kept aside as
// "quill.db.damaged", one of another version as "quill.db.unread", one that
// could not be read held in place (refusing saves), and that a save encodes
// each store under its lock.
#include "persistence/serializer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/record_database.h"
#include "db/value_limit.h"
#include "persistence/persistence_format.h"
#include "quill/log.h"
#include "support/fault_env.h"
#include "support/file_bytes.h"
#include "support/log_capture.h"
#include "support/persistence_testing.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/database_manager.h"
#include "tarn/path.h"
#include "tarn/threading.h"
#include "tarn/zlib.h"

namespace QuillTest {
namespace {

namespace fs = std::filesystem;
using Tarn::Collections::Buffer;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;

class SerializerTest : public PersistenceTest<> {
 protected:
  SerializerTest() : PersistenceTest("quill_serializer_") {}

  // A load under `env` whose rename of the file aside fails holds the file:
  // two saves in a row fail with a level-5 entry and leave its `bytes`.
  void ExpectUnmovedFileToHoldSaves(FaultEnv& env, const std::string& bytes) {
    env.Arm(FaultEnv::Op::kRename, 1);
    {
      ScopedEnv installed(&env);
      EXPECT_EQ(Load(), "");
    }
    EXPECT_EQ(env.calls(FaultEnv::Op::kRename), 1u);
    for (int attempt = 0; attempt < 2; ++attempt) {
      LogCapture log;
      EXPECT_FALSE(Save(FilledStore(3, "lost")));
      EXPECT_TRUE(log.Saw(5));
      EXPECT_EQ(ReadFile(db_path()), bytes);
    }
  }
};

TEST_F(SerializerTest, SaveAndLoadCarryEveryStoreInFolderQuill) {
  const std::string expected = SnapshotOf(FilledStore(5, "a"));
  TypeRegistry registry;
  registry.put(0, FilledStore(5, "a"));
  ASSERT_TRUE(Serializer(registry, database()).serialize(nullptr));
  EXPECT_TRUE(fs::is_regular_file(db_path()));
  EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.temp"));
  EXPECT_EQ(Load(), expected);

  TypeRegistry loaded;  // the loader builds its stores with the given flag
  Serializer(loaded, database()).deserialize(nullptr, true);
  ASSERT_NE(loaded.find(0), nullptr);
  EXPECT_TRUE(loaded.find(0)->host_flag());
}

// Each save keeps the snapshot size of the first stores it encodes in the
// hold (the next save's starting room), refreshes it when a store changes,
// and keeps it over a load; stores beyond those it keeps still save.
TEST_F(SerializerTest, StoresOfElevenTypesSaveAndLoadAgain) {
  constexpr uint32_t kTypes = 11;
  TypeRegistry registry;
  for (uint32_t type = 0; type < kTypes; ++type) {
    registry.put(type, FilledStore(2 + type, "t" + std::to_string(type)));
  }
  ASSERT_TRUE(Serializer(registry, database()).serialize(nullptr));

  TypeRegistry loaded;
  Serializer(loaded, database()).deserialize(nullptr, false);
  ASSERT_EQ(loaded.size(), kTypes);
  for (uint32_t type = 0; type < kTypes; ++type) {
    ASSERT_NE(loaded.find(type), nullptr);
    EXPECT_EQ(SnapshotOf(*loaded.find(type)), SnapshotOf(*registry.find(type))) << type;
  }
}

TEST_F(SerializerTest, FileLandsDirectlyUnderTheFolderWhenQuillCannotBeMade) {
  WriteFile(folder_ / "quill", "a file where the folder would go");
  ASSERT_TRUE(Save(FilledStore(3, "b")));
  EXPECT_TRUE(fs::is_regular_file(folder_ / "quill.db"));
  EXPECT_EQ(Load(), SnapshotOf(FilledStore(3, "b")));
}

// A file layer on which the folder "quill" is missing and cannot be made,
// failing with `error`.
class NoFolderEnv : public Tarn::OS::EnvWrapper {
 public:
  explicit NoFolderEnv(Tarn::OS::FileError error)
      : EnvWrapper(Tarn::OS::Env::Default()), error_(error) {}
  bool DirectoryExists(const char*) override { return Tarn::OS::FailFileCall(error_); }
  bool CreateDirectory(const char*) override { return Tarn::OS::FailFileCall(error_); }

 private:
  Tarn::OS::FileError error_;
};

// A folder that cannot be made for want of memory says nothing about where
// the file lies: no path is composed, and neither a load nor a save touches
// any file until a later locate composes it.
TEST_F(SerializerTest, PathIsNotGuessedWhenMemoryRunsOutInTheFolderCheck) {
  ZOR::Quill::DatabaseFile file;
  {
    NoFolderEnv env(Tarn::OS::FileError::kNoMemory);
    ScopedEnv installed(&env);
    LogCapture log;
    EXPECT_FALSE(file.locate());
    EXPECT_TRUE(log.Saw(5));
  }
  EXPECT_FALSE(file.located());
  WriteFile(folder_ / "quill.db", "not to be read");
  TypeRegistry registry;
  {
    LogCapture log;
    EXPECT_FALSE(Serializer(registry, file).deserialize(nullptr, false));
    EXPECT_TRUE(log.Saw(5));
  }
  registry.put(0, FilledStore(3, "p"));
  {
    LogCapture log;
    EXPECT_FALSE(Serializer(registry, file).serialize(nullptr));
    EXPECT_TRUE(log.Saw(5));
  }
  EXPECT_EQ(ReadFile(folder_ / "quill.db"), "not to be read");
  EXPECT_FALSE(fs::exists(folder_ / "quill"));
  ASSERT_TRUE(file.locate());
  EXPECT_TRUE(Serializer(registry, file).serialize(nullptr));
  EXPECT_TRUE(fs::is_regular_file(db_path()));
}

// A save that fails leaves the stores in memory newer than the file: the
// next load keeps them (with a level-5 entry) instead of the older file, and
// the save after it writes them.
TEST_F(SerializerTest, LoadAfterAFailedSaveKeepsTheNewerStores) {
  ASSERT_TRUE(Save(FilledStore(4, "old")));
  const std::string old_bytes = ReadFile(db_path());
  const std::string newer = SnapshotOf(FilledStore(9, "new"));
  TypeRegistry registry;
  registry.put(0, FilledStore(9, "new"));
  FaultEnv env;
  env.Arm(FaultEnv::Op::kWrite, 1);
  {
    ScopedEnv installed(&env);
    EXPECT_FALSE(Serializer(registry, database()).serialize(nullptr));
  }
  ASSERT_EQ(ReadFile(db_path()), old_bytes);
  {
    LogCapture log;
    EXPECT_TRUE(Serializer(registry, database()).deserialize(nullptr, false));
    EXPECT_TRUE(log.Saw(5));
  }
  ASSERT_NE(registry.find(0), nullptr);
  EXPECT_EQ(SnapshotOf(*registry.find(0)), newer);
  ASSERT_TRUE(Serializer(registry, database()).serialize(nullptr));
  EXPECT_EQ(Load(), newer);
  // Once saved, a load reads the file again.
  TypeRegistry changed;
  changed.put(0, FilledStore(2, "changed"));
  Serializer(changed, database()).deserialize(nullptr, false);
  EXPECT_EQ(SnapshotOf(*changed.find(0)), newer);
}

TEST_F(SerializerTest, SaveOfAnEmptyRegistryFailsAndTouchesNothing) {
  ASSERT_TRUE(Save(FilledStore(2, "c")));
  const std::string before = ReadFile(db_path());
  TypeRegistry empty;
  LogCapture log;
  EXPECT_FALSE(Serializer(empty, database()).serialize(nullptr));
  EXPECT_GE(log.Count(5), 1u);
  EXPECT_EQ(ReadFile(db_path()), before);
}

TEST_F(SerializerTest, MissingFileLoadsNothingAndKeepsNothingAside) {
  EXPECT_EQ(Load(), "");
  EXPECT_TRUE(fs::is_directory(folder_ / "quill"));
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.damaged"));
}

// stop, start, stop with nothing in between writes the same file again.
TEST_F(SerializerTest, SavingWhatWasLoadedWritesTheSameBytes) {
  ASSERT_TRUE(Save(FilledStore(20, "d")));
  const std::string first = ReadFile(db_path());
  TypeRegistry registry;
  Serializer(registry, database()).deserialize(nullptr, false);
  ASSERT_EQ(registry.size(), 1u);
  ASSERT_TRUE(Serializer(registry, database()).serialize(nullptr));
  EXPECT_EQ(ReadFile(db_path()), first);
}

TEST_F(SerializerTest, FailedFileStepLeavesThePreviousFile) {
  ASSERT_TRUE(Save(FilledStore(4, "old")));
  const std::string old_bytes = ReadFile(db_path());
  const std::string old_snapshot = Load();

  // How often a save writes, syncs and renames, to fail each call in turn.
  FaultEnv env;
  {
    ScopedEnv installed(&env);
    ASSERT_TRUE(Save(FilledStore(4, "old")));
  }
  ASSERT_EQ(ReadFile(db_path()), old_bytes);
  const struct {
    FaultEnv::Op op;
    uint32_t calls;
  } ops[] = {{FaultEnv::Op::kWrite, env.calls(FaultEnv::Op::kWrite)},
             {FaultEnv::Op::kSync, env.calls(FaultEnv::Op::kSync)},
             {FaultEnv::Op::kRename, env.calls(FaultEnv::Op::kRename)}};
  for (const auto& op : ops) {
    ASSERT_GE(op.calls, 1u);
    for (uint32_t nth = 1; nth <= op.calls; ++nth) {
      SCOPED_TRACE(testing::Message() << "op " << int(op.op) << " call " << nth);
      env.Arm(op.op, nth);
      {
        ScopedEnv installed(&env);
        EXPECT_FALSE(Save(FilledStore(9, "new")));
      }
      EXPECT_TRUE(env.fired());
      env.Disarm();
      EXPECT_EQ(ReadFile(db_path()), old_bytes);
      EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.temp"));
      EXPECT_EQ(Load(), old_snapshot);
    }
  }
}

// Once the new file is in place, only the folder sync can fail: the save
// reports it, and the file in place is the new one, whole.
TEST_F(SerializerTest, FailedFolderSyncIsReportedAndLeavesAWholeFile) {
  ASSERT_TRUE(Save(FilledStore(4, "old")));
  FaultEnv env;
  env.Arm(FaultEnv::Op::kFolderSync, 1);
  {
    ScopedEnv installed(&env);
    EXPECT_FALSE(Save(FilledStore(9, "new")));
  }
  EXPECT_TRUE(env.fired());
  EXPECT_EQ(Load(), SnapshotOf(FilledStore(9, "new")));
}

// A store whose snapshot cannot be framed in the file fails the save before
// anything is written. (A store keeps within that limit by itself: this one
// is let past it.)
TEST_F(SerializerTest, StoreTooLargeForTheFileFailsTheSaveAndKeepsTheOldFile) {
  ASSERT_TRUE(Save(FilledStore(2, "old")));
  const std::string old_bytes = ReadFile(db_path());
  EntityStore huge = MakeStore();
  huge.set_byte_limit(UINT64_MAX);
  uint32_t id = 0;
  ASSERT_TRUE(LockedResolve(huge, *MakeEntity({.text = std::string(0x1900000, 'x')}), id, {}));
  LogCapture log;
  EXPECT_FALSE(Save(std::move(huge)));
  EXPECT_GE(log.Count(5), 1u);
  EXPECT_EQ(ReadFile(db_path()), old_bytes);
}

// The only file in `folder` (the manager's stored content).
fs::path OnlyFileIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  EXPECT_EQ(files.size(), 1u);
  return files.empty() ? fs::path() : files.front();
}

std::string FlipByte(std::string bytes, size_t offset) {
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x40);
  return bytes;
}

// A snapshot of `records` records whose triples are written with no
// position, as the field reader takes them and the store never writes them:
// written again, each triple takes all three positions, three bytes more.
// Each record holds a field_2 of `text_size` bytes; the free list is empty.
std::string SnapshotOfShortTriples(uint32_t records, uint32_t text_size) {
  std::string bytes;
  auto push = [&bytes](uint32_t n) {
    uint8_t encoded[4];
    Tarn::Coding::EncodeFixed32(encoded, n);
    bytes.append(reinterpret_cast<const char*>(encoded), 4);
  };
  for (uint32_t n : {0u, ConcreteEntity::kVersion, ConcreteEntity::kMaxIds, 6u, records, 0u}) {
    push(n);
  }
  push(records);
  for (uint32_t id = 1; id <= records; ++id) {
    push(id);
    push(0);                // aliases
    bytes.push_back('\0');  // field_1
    bytes.push_back('\1');  // field_2
    push(text_size);
    bytes.append(text_size, static_cast<char>('a' + id % 26));
    for (int list = 0; list < 2; ++list) push(0);  // field_3, field_4
    push(0);                                       // field_5: a triple of no position
    push(0);                                       // field_6
  }
  return bytes;
}

// A file that loads into a store too large to be written again: the store
// evicts its least recent records until it fits the file, with one level-3
// entry, and the next save and load keep what it holds.
TEST_F(SerializerTest, LoadedStoreTooLargeToWriteAgainEvictsItsLeastRecentAndSaves) {
  constexpr uint32_t kRecords = 40;
  constexpr uint32_t kRecordFraming = 30;  // ID, alias count, the encodings around the text
  const uint32_t largest = Tarn::Collections::DB::LargestSavedValue();
  const uint32_t text_size = (largest - 28) / kRecords - kRecordFraming;
  const std::string snapshot = SnapshotOfShortTriples(kRecords, text_size);
  ASSERT_LE(snapshot.size(), largest);
  ASSERT_GT(snapshot.size() + size_t{3} * kRecords, largest);
  fs::create_directories(db_path().parent_path());
  WriteDatabase(db_path(), {{0, snapshot}});
  uint32_t records = 0;
  std::string loaded;
  {
    LogCapture log;
    loaded = Load(nullptr, &records);
    EXPECT_EQ(log.Count(3), 1u);
    EXPECT_EQ(log.Count(5), 0u);
  }
  EXPECT_EQ(records, kRecords - 1) << "record 1, the least recent, made room";
  EXPECT_LE(loaded.size(), largest);
  ZOR::Quill::TypeRegistry registry;
  Serializer(registry, database()).deserialize(nullptr, false);
  ASSERT_TRUE(Serializer(registry, database()).serialize(nullptr));
  LogCapture log;
  EXPECT_EQ(Load(nullptr, &records), loaded);
  EXPECT_EQ(records, kRecords - 1);
  EXPECT_TRUE(log.levels().empty());
}

TEST_F(SerializerTest, DamagedFileIsKeptAsideAndTheStartIsEmpty) {
  ASSERT_TRUE(Save(FilledStore(6, "e")));
  const std::string good = ReadFile(db_path());
  const fs::path damaged_path = folder_ / "quill" / "quill.db.damaged";
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"Magic", FlipByte(good, 0)},
      {"HeaderField", FlipByte(good, 12)},
      {"Block", FlipByte(good, 50)},
      {"Cut", good.substr(0, good.size() - 3)},
  };
  WriteFile(damaged_path, "an older damaged file");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(db_path(), c.bytes);
    LogCapture log;
    EXPECT_EQ(Load(), "");
    EXPECT_GE(log.Count(5), 1u);
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_EQ(ReadFile(damaged_path), c.bytes);
  }
}

TEST_F(SerializerTest, FileWithAnUndecodableSnapshotIsKeptAside) {
  fs::create_directories(folder_ / "quill");
  const std::string garbage = "not a snapshot";
  WriteDatabase(db_path(), {{0, garbage}});
  const std::string bytes = ReadFile(db_path());
  LogCapture log;
  EXPECT_EQ(Load(), "");
  EXPECT_GE(log.Count(5), 1u);
  EXPECT_FALSE(fs::exists(db_path()));
  EXPECT_EQ(ReadFile(folder_ / "quill" / "quill.db.damaged"), bytes);
}

// Each file here fails `quill verify`; the load gives the same verdict, so
// the file is kept aside instead of being taken in and written over.
TEST_F(SerializerTest, FileThatFailsToVerifyIsKeptAsideNotTakenIn) {
  fs::create_directories(folder_ / "quill");
  const std::string snapshot = SnapshotOf(FilledStore(3, "v"));
  WriteDatabase(db_path(), {{0, snapshot}});
  const std::string good = ReadFile(db_path());
  std::string flags_three = good;
  WriteLe32(flags_three, 16, 3);  // unsigned and string keys at once
  WriteLe32(flags_three, 36, Crc(flags_three.substr(0, 36)));
  WriteDatabase(db_path(), {{0, snapshot + "more"}});
  const std::string snapshot_with_bytes_after = ReadFile(db_path());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"header flags 3", flags_three},
      {"bytes after the last record of a snapshot", snapshot_with_bytes_after},
      {"data past the end of the database", good + std::string(100, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(db_path(), c.bytes);
    LogCapture log;
    EXPECT_EQ(Load(), "") << "nothing is taken in";
    EXPECT_GE(log.Count(5), 1u);
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_EQ(ReadFile(folder_ / "quill" / "quill.db.damaged"), c.bytes);
  }
  WriteFile(db_path(), good);
  EXPECT_NE(Load(), "") << "the file they were made from loads";
}

// A format version 1 file: a header of that version, no records.
std::string OldFormatFile() {
  std::string header =
      Le32(0x42524F5A) + Le32(1) + Le32(1) + Le32(0) + Le32(1) + Le32(4) + Le32(0) + Le32(0);
  return header + Le32(Crc(header)) + Le32(0);
}

// zlib's working memory cannot be had while it lives.
class ZlibOutOfMemory {
 public:
  ZlibOutOfMemory() { Tarn::ZLib::SetMemoryFunctions(&Refuse, &std::free); }
  ~ZlibOutOfMemory() { Tarn::ZLib::SetMemoryFunctions(nullptr, nullptr); }

 private:
  static void* Refuse(size_t) { return nullptr; }
};

// How a load is kept from taking in a file that is itself sound.
struct NotTakenIn {
  const char* name;
  uint16_t user_version;  // of the file written
  bool old_format;        // a format version 1 file instead
  FaultEnv::Op op;        // with `nth` 0: no file fault
  uint32_t nth;
  Tarn::OS::FileError error;
  bool zlib_out_of_memory;
  const char* held;  // the entry of the hold, for a file that could not be had
};

// Files of another format or user version: kept aside as "quill.db.unread".
const NotTakenIn kOtherVersion[] = {
    {"newer user version", 2, false, FaultEnv::Op::kOpen, 0, {}, false, nullptr},
    {"older user version", 0, false, FaultEnv::Op::kOpen, 0, {}, false, nullptr},
    {"older format version", 1, true, FaultEnv::Op::kOpen, 0, {}, false, nullptr},
};

// Sound files that could not be had: held in place.
const NotTakenIn kNotHad[] = {
    {"open fails", 1, false, FaultEnv::Op::kOpen, 1, Tarn::OS::FileError::kAccess, false,
     ZOR::Quill::kHeldNotRead},
    {"header read fails", 1, false, FaultEnv::Op::kRead, 1, Tarn::OS::FileError::kIo, false,
     ZOR::Quill::kHeldNotRead},
    {"block read fails", 1, false, FaultEnv::Op::kRead, 4, Tarn::OS::FileError::kIo, false,
     ZOR::Quill::kHeldNotRead},
    {"read runs out of memory", 1, false, FaultEnv::Op::kRead, 3, Tarn::OS::FileError::kNoMemory,
     false, ZOR::Quill::kHeldNoMemory},
    {"inflate runs out of memory",
     1,
     false,
     FaultEnv::Op::kOpen,
     0,
     {},
     true,
     ZOR::Quill::kHeldNoMemory},
};

// Writes the file of case `c` at the database path; gives its bytes.
std::string WriteSoundFile(const fs::path& path, const NotTakenIn& c, const std::string& snapshot) {
  fs::create_directories(path.parent_path());
  if (c.old_format) {
    WriteFile(path, OldFormatFile());
  } else {
    WriteDatabase(path, {{0, snapshot}}, c.user_version);
  }
  return ReadFile(path);
}

// A file of another version is moved to "quill.db.unread" (replacing an
// older one) with a level-3 entry, nothing is loaded, and the next save
// writes a new file beside it.
TEST_F(SerializerTest, FileOfAnotherVersionIsKeptAsUnreadAndTheNextSaveWritesANewOne) {
  const fs::path unread = folder_ / "quill" / "quill.db.unread";
  const std::string snapshot = SnapshotOf(FilledStore(30, "u"));
  for (const NotTakenIn& c : kOtherVersion) {
    SCOPED_TRACE(c.name);
    const std::string bytes = WriteSoundFile(db_path(), c, snapshot);
    WriteFile(unread, "an older unread file");
    {
      LogCapture log;
      EXPECT_EQ(Load(), "");
      EXPECT_TRUE(log.Saw(3));
      EXPECT_FALSE(log.Saw(5));
    }
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.damaged"));
    EXPECT_EQ(ReadFile(unread), bytes);
    ASSERT_TRUE(Save(FilledStore(3, "next")));
    EXPECT_EQ(Load(), SnapshotOf(FilledStore(3, "next")));
    EXPECT_EQ(ReadFile(unread), bytes);
  }
}

// A sound file that could not be read, or met with memory running out,
// stays where it is: nothing is set aside, nothing is loaded, and every save
// fails with a level-5 entry and leaves it byte for byte. Failing twice in a
// row changes nothing; the first load that reads it takes it in.
TEST_F(SerializerTest, FileThatCouldNotBeHadStaysInPlaceAndHoldsEverySave) {
  const fs::path unread = folder_ / "quill" / "quill.db.unread";
  const std::string snapshot = SnapshotOf(FilledStore(30, "n"));
  for (const NotTakenIn& c : kNotHad) {
    SCOPED_TRACE(c.name);
    const std::string bytes = WriteSoundFile(db_path(), c, snapshot);
    WriteFile(unread, "an older unread file");
    for (int attempt = 0; attempt < 2; ++attempt) {
      FaultEnv env;
      env.Arm(c.op, c.nth, c.error);
      {
        ScopedEnv installed(&env);
        std::optional<ZlibOutOfMemory> no_memory;
        if (c.zlib_out_of_memory) no_memory.emplace();
        LogCapture log;
        EXPECT_EQ(Load(), "");
        EXPECT_TRUE(log.SawMessage(c.held));
      }
      EXPECT_EQ(env.fired(), c.nth != 0);
      EXPECT_EQ(env.calls(FaultEnv::Op::kRename), 0u);
      LogCapture log;
      EXPECT_FALSE(Save(FilledStore(3, "lost")));
      EXPECT_TRUE(log.Saw(5));
      EXPECT_EQ(ReadFile(db_path()), bytes);
      EXPECT_EQ(ReadFile(unread), "an older unread file");
      EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.damaged"));
    }
    EXPECT_EQ(Load(), snapshot);  // taken in now: saves go ahead
    ASSERT_TRUE(Save(FilledStore(3, "next")));
    EXPECT_EQ(Load(), SnapshotOf(FilledStore(3, "next")));
  }
}

// A file of another version, or a damaged one, that cannot be moved aside is
// not destroyed either: every save fails and leaves it as it is, until a load
// sets it aside.
TEST_F(SerializerTest, FileThatCannotBeMovedAsideHoldsEverySave) {
  const std::string snapshot = SnapshotOf(FilledStore(30, "h"));
  const struct {
    const char* name;
    std::function<std::string()> write;  // the file in place; gives its bytes
    const char* aside;
  } cases[] = {
      {"another version", [&] { return WriteSoundFile(db_path(), kOtherVersion[0], snapshot); },
       "quill.db.unread"},
      {"damaged",
       [&] {
         EXPECT_TRUE(Save(FilledStore(6, "d")));
         WriteFile(db_path(), FlipByte(ReadFile(db_path()), 0));
         return ReadFile(db_path());
       },
       "quill.db.damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.write();
    FaultEnv env;
    ExpectUnmovedFileToHoldSaves(env, bytes);
    EXPECT_EQ(Load(), "");  // set aside now: saves go ahead
    EXPECT_EQ(ReadFile(folder_ / "quill" / c.aside), bytes);
    EXPECT_TRUE(Save(FilledStore(3, "kept")));
    EXPECT_EQ(Load(), SnapshotOf(FilledStore(3, "kept")));
  }
}

// Through a manager the content stays where it is: content that could not be
// read holds every save; one of another version is only logged.
TEST_F(SerializerTest, ManagerContentNotReadHoldsSavesAndAnotherVersionIsOnlyLogged) {
  const fs::path managed = folder_ / "managed";
  const std::string snapshot = SnapshotOf(FilledStore(30, "m"));
  {
    Tarn::Utils::DatabaseManager manager(managed.string().c_str());
    ASSERT_TRUE(Save(FilledStore(30, "m"), &manager));
  }
  const fs::path content = OnlyFileIn(managed);
  const std::string bytes = ReadFile(content);
  {
    Tarn::Utils::DatabaseManager manager(managed.string().c_str());
    FaultEnv env;
    env.Arm(FaultEnv::Op::kRead, 2);
    {
      ScopedEnv installed(&env);
      LogCapture log;
      EXPECT_EQ(Load(&manager), "");
      EXPECT_TRUE(log.Saw(5));
    }
    LogCapture log;
    EXPECT_FALSE(Save(FilledStore(3, "lost"), &manager));
    EXPECT_TRUE(log.Saw(5));
    EXPECT_EQ(ReadFile(content), bytes);
    EXPECT_EQ(Load(&manager), snapshot);
    EXPECT_TRUE(Save(FilledStore(3, "after"), &manager));
  }
  const std::string newer = [&] {
    WriteDatabase(folder_ / "newer.db", {{0, snapshot}}, 2);
    return ReadFile(folder_ / "newer.db");
  }();
  WriteFile(content, newer);
  Tarn::Utils::DatabaseManager manager(managed.string().c_str());
  {
    LogCapture log;
    EXPECT_EQ(Load(&manager), "");
    EXPECT_TRUE(log.Saw(3));
    EXPECT_FALSE(log.Saw(5));
  }
  EXPECT_EQ(ReadFile(content), newer);
  EXPECT_TRUE(Save(FilledStore(3, "over"), &manager));
  EXPECT_EQ(Load(&manager), SnapshotOf(FilledStore(3, "over")));
}

// A temporary file whose creation failed after the open made it (the handle
// could not be had) is removed: directly and through a file-backed manager.
TEST_F(SerializerTest, TempFileWhoseHandleCannotBeHadIsRemoved) {
  ASSERT_TRUE(Save(FilledStore(4, "old")));
  const std::string old_bytes = ReadFile(db_path());
  const fs::path managed = folder_ / "managed";
  {
    Tarn::Utils::DatabaseManager manager(managed.string().c_str());
    ASSERT_TRUE(Save(FilledStore(4, "old"), &manager));
  }
  const fs::path content = OnlyFileIn(managed);
  const std::string old_content = ReadFile(content);
  for (bool through_manager : {false, true}) {
    SCOPED_TRACE(through_manager ? "manager" : "direct");
    Tarn::Utils::DatabaseManager manager(managed.string().c_str());
    FaultEnv env;
    env.Arm(FaultEnv::Op::kOpen, 1, Tarn::OS::FileError::kNoMemory);
    {
      ScopedEnv installed(&env);
      EXPECT_FALSE(Save(FilledStore(9, "new"), through_manager ? &manager : nullptr));
    }
    EXPECT_TRUE(env.fired());
    EXPECT_FALSE(fs::exists(folder_ / "quill" / "quill.db.temp"));
    EXPECT_EQ(ReadFile(db_path()), old_bytes);
    EXPECT_EQ(OnlyFileIn(managed), content);
    EXPECT_EQ(ReadFile(content), old_content);
  }
}

TEST_F(SerializerTest, ManagerCarriesStoresAndDamageIsOnlyLogged) {
  const fs::path managed = folder_ / "managed";
  {
    Tarn::Utils::DatabaseManager manager(managed.string().c_str());
    ASSERT_TRUE(Save(FilledStore(5, "g"), &manager));
    EXPECT_FALSE(fs::exists(db_path()));
    EXPECT_EQ(Load(&manager), SnapshotOf(FilledStore(5, "g")));
  }  // a manager may hold its stored content open until it goes
  const fs::path content = OnlyFileIn(managed);
  const std::string damaged = FlipByte(ReadFile(content), 0);
  WriteFile(content, damaged);
  Tarn::Utils::DatabaseManager manager(managed.string().c_str());
  LogCapture log;
  EXPECT_EQ(Load(&manager), "");
  EXPECT_GE(log.Count(5), 1u);
  EXPECT_EQ(ReadFile(content), damaged);
  EXPECT_EQ(OnlyFileIn(managed), content);
}

// A manager whose writing steps fail on request.
class FailingManager : public Tarn::Utils::DatabaseManager {
 public:
  enum class Step { kNone, kOpenWriter, kWrite, kCommit };
  explicit FailingManager(const char* folder) : DatabaseManager(folder) {}
  void Fail(Step step, uint32_t nth = 1) {
    step_ = step;
    nth_ = nth;
    writes_ = 0;
  }
  uint32_t writes() const { return writes_; }

 protected:
  bool OpenWriter(const char* name, char* error, uint32_t capacity) override {
    if (step_ == Step::kOpenWriter) return false;
    return DatabaseManager::OpenWriter(name, error, capacity);
  }
  bool StreamWrite(const void* data, uint32_t size) override {
    if (step_ == Step::kWrite && ++writes_ == nth_) return false;
    if (step_ == Step::kNone) ++writes_;
    return DatabaseManager::StreamWrite(data, size);
  }
  bool CommitWriter() override {
    if (step_ == Step::kCommit) return false;
    return DatabaseManager::CommitWriter();
  }

 private:
  Step step_ = Step::kNone;
  uint32_t nth_ = 0;
  uint32_t writes_ = 0;
};

TEST_F(SerializerTest, FailedManagerWriteLeavesThePreviousContent) {
  const fs::path managed = folder_ / "managed";
  std::string old_snapshot;
  uint32_t writes = 0;
  {
    FailingManager manager(managed.string().c_str());
    ASSERT_TRUE(Save(FilledStore(4, "old"), &manager));
    writes = manager.writes();
    old_snapshot = Load(&manager);
  }
  ASSERT_GE(writes, 1u);
  const fs::path content = OnlyFileIn(managed);
  const std::string old_bytes = ReadFile(content);
  std::vector<std::pair<FailingManager::Step, uint32_t>> failures = {
      {FailingManager::Step::kOpenWriter, 1}, {FailingManager::Step::kCommit, 1}};
  for (uint32_t nth = 1; nth <= writes; ++nth)
    failures.push_back({FailingManager::Step::kWrite, nth});
  for (const auto& [step, nth] : failures) {
    SCOPED_TRACE(testing::Message() << "step " << int(step) << " call " << nth);
    {
      FailingManager manager(managed.string().c_str());
      manager.Fail(step, nth);
      EXPECT_FALSE(Save(FilledStore(9, "new"), &manager));
    }
    EXPECT_EQ(ReadFile(content), old_bytes);
    EXPECT_EQ(OnlyFileIn(managed), content);  // no staged file left behind
    FailingManager manager(managed.string().c_str());
    EXPECT_EQ(Load(&manager), old_snapshot);
  }
}

// While another thread holds a store's lock the save waits for it, so a
// change made under the lock is in the file.
TEST_F(SerializerTest, SaveEncodesEachStoreUnderItsLock) {
  TypeRegistry registry;
  registry.put(0, FilledStore(3, "h"));
  EntityStore* store = registry.find(0);
  bool saved = false;
  std::thread saver;
  {
    const ZOR::Quill::StoreLock lock(*store);
    saver = std::thread([&] { saved = Serializer(registry, database()).serialize(nullptr); });
    // Give the saver time to reach the lock; the outcome does not depend on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    uint32_t id = 0;
    ASSERT_TRUE(store->get_id_for_entity(*MakeEntity({.text = "under the lock"}), id, {}));
  }
  saver.join();
  EXPECT_TRUE(saved);
  EXPECT_EQ(Load(), SnapshotOf(*store));
}

}  // namespace
}  // namespace QuillTest
