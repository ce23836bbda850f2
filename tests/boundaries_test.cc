// The edges of what the system holds, each as a table: stores of 0, 1 and
// 65,535 records across a save and a load; the ID counter wrapping past IDs
// still in use; a snapshot just within and just beyond what one block of the
// file can take; database paths of 190 and 191 bytes; and the largest
// string, list, tuple, alias, free-ID, record and file record counts the
// formats can express, each in front of input that ends early.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "db/db_file.h"
#include "db/db_format.h"
#include "db/db_verifier.h"
#include "db/record_database.h"
#include "persistence/serializer.h"
#include "support/log_capture.h"
#include "support/persistence_testing.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/path.h"
#include "tarn/zlib.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILL_TEST_ALLOCATION_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILL_TEST_ALLOCATION_HOOKS 1
#endif
#endif
#ifdef QUILL_TEST_ALLOCATION_HOOKS
// The sanitizer runtime's allocation hooks (its allocator interface; not
// every compiler ships the header that declares them).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#endif

namespace QuillTest {
namespace {

// Every boundary case counts itself; at the end the run prints how many it
// tried and how many tests failed.
uint32_t g_cases = 0;
void CountCase() { ++g_cases; }

class CaseCountReport : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("boundaries: %u cases, %d failures\n", g_cases,
                ::testing::UnitTest::GetInstance()->failed_test_count());
  }
};
const auto* const kCaseCountReport = ::testing::AddGlobalTestEnvironment(new CaseCountReport);

namespace fs = std::filesystem;
namespace Format = Tarn::Collections::DB::Format;
using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;

constexpr uint32_t kMaxIds = 65535;
constexpr uint32_t kHugeCount = 0xFFFFFFFFu;

uint32_t Resolve(EntityStore& store, const Values& values) {
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  return id;
}

Values Numbered(uint32_t number) { return {.has_number = true, .number = number}; }

class PlaceholderFolderTest : public PersistenceTest<> {
 protected:
  PlaceholderFolderTest() : PersistenceTest("quill_boundaries_") {}
};

// ---------------------------------------------------- record counts

using RecordCountTest = PlaceholderFolderTest;

// A store of 0, 1 and max_ids records saves and loads back unchanged; the
// next new entity counts on, or, with max_ids records, takes the ID of the
// least recent record, which it evicts.
TEST_F(RecordCountTest, StoresOfZeroOneAndTheMostRecordsSaveAndLoad) {
  struct Case {
    uint32_t records;
    uint32_t next_id;
    uint32_t records_after;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{1, 2, 2}, Case{kMaxIds, 1, kMaxIds}}) {
    CountCase();
    SCOPED_TRACE(c.records);
    EntityStore store = MakeStore();
    for (uint32_t i = 1; i <= c.records; ++i) ASSERT_EQ(Resolve(store, Numbered(i)), i);
    const std::string snapshot = SnapshotOf(store);
    ASSERT_TRUE(Save(std::move(store)));
    uint32_t loaded_records = 0;
    ASSERT_EQ(Load(nullptr, &loaded_records), snapshot);
    EXPECT_EQ(loaded_records, c.records);

    TypeRegistry registry;
    Serializer(registry, database()).deserialize(nullptr, false);
    ASSERT_NE(registry.find(0), nullptr);
    EntityStore& loaded = *registry.find(0);
    EXPECT_EQ(Resolve(loaded, Numbered(kMaxIds + 7)), c.next_id);
    EXPECT_EQ(loaded.record_count(), c.records_after);
    EXPECT_TRUE(StoreInvariantsHold(loaded));
    if (c.records == kMaxIds) {  // the evicted record 1 is gone; record 2 stays
      auto entity = MakeEntity({});
      uint32_t id = 2;
      EXPECT_TRUE(LockedLookup(loaded, id, *entity));
      EXPECT_EQ(Describe(*entity), Describe(*MakeEntity(Numbered(2))));
    }
  }
}

// ---------------------------------------------------- the ID wrap

void Put32(std::string& bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A record of an entity with only field_1 set to `number`.
void PutRecord(std::string& bytes, uint32_t id, const std::vector<uint32_t>& aliases,
               uint32_t number) {
  Put32(bytes, id);
  Put32(bytes, static_cast<uint32_t>(aliases.size()));
  for (uint32_t alias : aliases) Put32(bytes, alias);
  bytes.push_back('\x01');  // field_1 present
  Put32(bytes, number);
  bytes.push_back('\x00');  // field_2 absent
  Put32(bytes, 0);          // field_3 empty
  Put32(bytes, 0);          // field_4 empty
  Put32(bytes, 3);          // field_5: three positions,
  bytes.append(3, '\x00');  // none with a value
  Put32(bytes, 0);          // field_6 empty
}

// The snapshot header of a type-0 store: last_id, no free IDs, `records`.
std::string SnapshotHeader(uint32_t last_id, uint32_t free_count, uint32_t records) {
  std::string bytes;
  for (uint32_t number : {0u, 1u, kMaxIds, 6u, last_id, free_count}) Put32(bytes, number);
  if (free_count != kHugeCount) {
    for (uint32_t i = 0; i < free_count; ++i) Put32(bytes, i + 1);
  }
  Put32(bytes, records);
  return bytes;
}

// Counting has reached max_ids and starts again at 1 while 1 (a record), 2
// (its alias), 4 and 65535 are in use: new entities get 3, then 5.
TEST(IdWrapTest, CountingWrapsPastIdsStillInUse) {
  CountCase();
  std::string snapshot = SnapshotHeader(kMaxIds, 0, 3);
  PutRecord(snapshot, 1, {2}, 10);
  PutRecord(snapshot, 4, {}, 40);
  PutRecord(snapshot, kMaxIds, {}, 50);
  EntityStore store(false);
  StreamBuffer in(reinterpret_cast<const uint8_t*>(snapshot.data()), snapshot.size());
  ASSERT_TRUE(store.deserialize(in));
  ASSERT_EQ(store.last_id(), kMaxIds);

  EXPECT_EQ(Resolve(store, Numbered(99)), 3u);
  EXPECT_EQ(Resolve(store, Numbered(98)), 5u);
  EXPECT_EQ(store.record_count(), 5u);
  ASSERT_TRUE(StoreInvariantsHold(store));
  struct Kept {
    uint32_t id;
    Values values;
  };
  const Values first = {.aliases = {2}, .has_number = true, .number = 10};
  for (const Kept& kept :
       {Kept{1, first}, Kept{2, first}, Kept{4, Numbered(40)}, Kept{kMaxIds, Numbered(50)}}) {
    auto entity = MakeEntity({});
    uint32_t id = kept.id;
    ASSERT_TRUE(LockedLookup(store, id, *entity)) << kept.id;
    EXPECT_EQ(Describe(*entity), Describe(*MakeEntity(kept.values))) << kept.id;
  }
}

// ---------------------------------------------------- the block limit

using BlockLimitTest = PlaceholderFolderTest;

// The largest snapshot a save takes: with its length field, compressed at
// zlib's worst case, it still fits in one block.
uint32_t LargestSnapshot() {
  uint32_t size = Format::kMaxBlockSize - Format::kRecordLengthSize;
  while (Tarn::ZLib::ZcompressBound(size + Format::kRecordLengthSize) > Format::kMaxBlockSize) {
    --size;
  }
  return size;
}

// A store of one record whose field_2 holds random bytes (which do not
// compress), sized so that the snapshot is exactly `snapshot_size` bytes. A
// store keeps within the save's limit by itself; one past it is let past its
// own limit, so that the save's check is what meets it.
EntityStore StoreWithSnapshotOf(uint32_t snapshot_size) {
  const uint32_t overhead = static_cast<uint32_t>(SnapshotOf([] {
                                                    EntityStore store = MakeStore();
                                                    Resolve(store, {.text = "x"});
                                                    return store;
                                                  }())
                                                      .size()) -
                            1;
  std::string text(snapshot_size - overhead, '\0');
  std::mt19937 random(snapshot_size);
  std::uniform_int_distribution<int> byte(1, 255);
  std::generate(text.begin(), text.end(), [&] { return static_cast<char>(byte(random)); });
  EntityStore store = MakeStore();
  if (snapshot_size > store.byte_limit()) store.set_byte_limit(snapshot_size);
  Resolve(store, {.text = text});
  return store;
}

// Just within the limit the snapshot saves and loads back; one byte more and
// the save fails with a level-5 entry, leaving the old file as it was.
TEST_F(BlockLimitTest, SnapshotJustWithinOneBlockSavesAndOneByteMoreFails) {
  const uint32_t largest = LargestSnapshot();
  struct Case {
    uint32_t snapshot_size;
    bool saves;
  };
  for (const Case& c : {Case{largest, true}, Case{largest + 1, false}}) {
    CountCase();
    SCOPED_TRACE(c.snapshot_size);
    EntityStore old_store = MakeStore();
    Resolve(old_store, Numbered(1));
    ASSERT_TRUE(Save(std::move(old_store)));
    const std::string old_bytes = ReadFile(db_path());

    EntityStore store = StoreWithSnapshotOf(c.snapshot_size);
    const std::string snapshot = SnapshotOf(store);
    ASSERT_EQ(snapshot.size(), c.snapshot_size);
    LogCapture log;
    EXPECT_EQ(Save(std::move(store)), c.saves);
    if (c.saves) {
      EXPECT_EQ(Load(), snapshot);
      continue;
    }
    EXPECT_TRUE(log.Saw(5));
    EXPECT_EQ(ReadFile(db_path()), old_bytes);
    EXPECT_FALSE(fs::exists(fs::path(db_path()).concat(".temp")));
  }
}

// ---------------------------------------------------- path lengths

using PathLengthTest = PlaceholderFolderTest;

// A database path of 190 bytes saves and loads; 191 bytes are refused at
// Open with a level-3 entry, and nothing is written.
TEST_F(PathLengthTest, PathOf190BytesSavesAndLoadsAnd191IsRefused) {
  namespace Flags = Tarn::Collections::DatabaseFlags;
  using Database = Tarn::Collections::RecordDatabase<uint32_t>;
  struct Case {
    size_t length;
    bool opens;
  };
  for (const Case& c : {Case{190, true}, Case{191, false}}) {
    CountCase();
    const std::string folder = folder_.string() + "/";
    ASSERT_LT(folder.size() + 3, c.length);
    const std::string path = folder + std::string(c.length - folder.size() - 3, 'p') + ".db";
    ASSERT_EQ(path.size(), c.length);
    LogCapture log;
    Database db;
    Buffer value(true);
    ASSERT_TRUE(value.Create(16, 0xFFFFFFFFu, 100, true, 1));
    ASSERT_NE(value.PushBuffer("v", 1), Buffer::kFailed);
    const bool opened = db.Open(path.c_str(), 4, 64, 4, Flags::SearchBinary | Flags::NoLoadOnOpen,
                                1, 0, nullptr, 0, 0xFFFFFFFFu, nullptr);
    ASSERT_EQ(opened, c.opens) << c.length;
    if (!opened) {
      EXPECT_TRUE(log.Saw(3));
      EXPECT_FALSE(fs::exists(path));
      EXPECT_FALSE(fs::exists(path + ".temp"));
      continue;
    }
    ASSERT_TRUE(db.Put(7, value, false, nullptr));
    ASSERT_TRUE(db.Close());
    Database reader;
    ASSERT_TRUE(reader.Open(path.c_str(), 4, 64, 4, Flags::SearchBinary | Flags::NoSaveOnClose, 1,
                            0, nullptr, 0, 0xFFFFFFFFu, nullptr));
    EXPECT_EQ(reader.size(), 1u);
    reader.Release();
  }
}

// ---------------------------------------------------- largest counts

// The largest single allocation made while `read` runs; 0 where allocations
// cannot be observed (a build without AddressSanitizer).
std::atomic<bool> tracking{false};
std::atomic<size_t> largest_allocation{0};

#ifdef QUILL_TEST_ALLOCATION_HOOKS
void OnMalloc(const volatile void*, size_t size) {
  if (!tracking.load()) return;
  size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
void OnFree(const volatile void*) {}
#endif

size_t LargestAllocationOf(const std::function<void()>& read) {
#ifdef QUILL_TEST_ALLOCATION_HOOKS
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
  EXPECT_TRUE(installed);
#endif
  largest_allocation = 0;
  tracking = true;
  read();
  tracking = false;
  return largest_allocation.load();
}

// A field of a new type-0 entity read from `bytes`.
bool ReadField(uint32_t field, const std::string& bytes) {
  auto entity = MakeEntity({});
  StreamBuffer in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return entity->fields[field]->deserialize(in);
}

bool ReadSnapshot(const std::string& bytes) {
  EntityStore store(false);
  StreamBuffer in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return store.deserialize(in);
}

std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string HugeCountThen(const std::string& rest) {
  std::string bytes;
  Put32(bytes, kHugeCount);
  return bytes + rest;
}

// A version-2 file header that claims kHugeCount records, correctly signed,
// and a few bytes of a block.
std::string HugeRecordCountFile() {
  Tarn::Collections::DB::FileHeader header;
  header.magic = Format::kMagic;
  header.version = Format::kVersion;
  header.user_version = 1;
  header.record_count = kHugeCount;
  header.flags = Format::kFlagUIntKeys | Format::kFlagNoCompression;
  header.key_size = Format::kUIntKeySize;
  header.keys_offset = Format::kHeaderSize + 16;
  std::string bytes(Format::kHeaderSize, '\0');
  Tarn::Collections::DB::EncodeHeader(header, reinterpret_cast<uint8_t*>(bytes.data()));
  Tarn::Collections::DB::SignHeader(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes + std::string(12, '\x01');
}

// Each count at its largest, in front of input that holds far fewer entries:
// the read fails, with a level-5 entry, and sizes no allocation by the count.
TEST(LargestCountTest, LargestCountsBeforeTruncatedInputFailWithoutSizingAnAllocation) {
  constexpr size_t kAllocationBound = 1 << 20;
  struct Case {
    const char* name;
    std::function<bool()> read;
    uint32_t log_level;
  };
  const std::string one_record = [] {
    std::string record;
    PutRecord(record, 1, {}, 10);
    return record;
  }();
  const std::vector<Case> cases = {
      {"string length",
       [] {
         return ReadField(1, Bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'}));
       },
       5},
      {"list of numbers",
       [] {
         return ReadField(2, HugeCountThen(Bytes({1, 1, 0, 0, 0})));
       },
       5},
      {"list of strings",
       [] {
         return ReadField(3, HugeCountThen(Bytes({1, 1, 0, 0, 0, 'a', 0})));
       },
       5},
      {"triple",
       [] {
         return ReadField(4, HugeCountThen(Bytes({0, 0, 0})));
       },
       5},
      {"list of pairs",
       [] {
         return ReadField(5, HugeCountThen(Bytes({2, 0, 0, 0, 0, 0})));
       },
       5},
      {"free IDs",
       [] {
         return ReadSnapshot(SnapshotHeader(0, kHugeCount, 0) + Bytes({1, 0, 0, 0}));
       },
       5},
      {"records", [&] { return ReadSnapshot(SnapshotHeader(1, 0, kHugeCount) + one_record); }, 5},
      {"aliases",
       [] {
         std::string bytes = SnapshotHeader(1, 0, 1);
         Put32(bytes, 1);
         Put32(bytes, kHugeCount);
         Put32(bytes, 2);
         return ReadSnapshot(bytes);
       },
       5},
      {"file records",
       [] {
         const std::string file = HugeRecordCountFile();
         auto verified = Tarn::Collections::DB::VerifyDatabase(
             reinterpret_cast<const uint8_t*>(file.data()), file.size());
         return verified.ok;
       },
       0},
  };
#ifdef QUILL_TEST_ALLOCATION_HOOKS
  // The hooks see a large allocation when there is one.
  EXPECT_GE(LargestAllocationOf([] { std::vector<char> room(kAllocationBound * 2); }),
            kAllocationBound * 2);
#endif
  for (const Case& c : cases) {
    CountCase();
    LogCapture log;
    bool read = true;
    const size_t largest = LargestAllocationOf([&] { read = c.read(); });
    EXPECT_FALSE(read) << c.name;
    if (c.log_level != 0) {
      EXPECT_TRUE(log.Saw(c.log_level)) << c.name;
    }
    EXPECT_LT(largest, kAllocationBound) << c.name;
  }
}

// The loader meets the file that claims kHugeCount records the same way: the
// load fails on the file's content, sizing nothing by the count.
TEST_F(PlaceholderFolderTest, FileClaimingTheLargestRecordCountFailsToLoad) {
  CountCase();
  namespace Flags = Tarn::Collections::DatabaseFlags;
  const fs::path path = folder_ / "huge_count.db";
  WriteFile(path, HugeRecordCountFile());
  Tarn::Collections::RecordDatabase<uint32_t> db;
  bool opened = true;
  const size_t largest = LargestAllocationOf([&] {
    opened =
        db.Open(path.string().c_str(), 4, 0xFFFFFFFFu, 4,
                Flags::SearchBinary | Flags::NoSaveOnClose, 1, 0, nullptr, 0, 0xFFFFFFFFu, nullptr);
  });
  EXPECT_FALSE(opened);
  EXPECT_EQ(db.last_load_failure(), Tarn::Collections::LoadFailure::kContent);
  EXPECT_LT(largest, size_t{1} << 20);
}

}  // namespace
}  // namespace QuillTest
