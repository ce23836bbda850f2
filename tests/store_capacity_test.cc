// The store's capacity in bytes: a resolution whose result would take the
// snapshot past the store's byte limit first evicts the least recent records
// (never the one it files, nor those it absorbs), a record that cannot fit is
// refused with the store left as it was, and a loaded store that does not fit
// is cut down to size. Small limits show each rule; the default limit is the
// database file's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "db/value_limit.h"
#include "support/log_capture.h"
#include "support/persistence_testing.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"

namespace QuillTest {
namespace {

using Ids = std::vector<uint32_t>;
using Tarn::Collections::StreamBuffer;

constexpr uint32_t kTextSize = 60;

// A record of one text of kTextSize bytes that no other record shares; with
// `size`, a text of that many bytes.
Values Text(uint32_t n, uint32_t size = kTextSize) {
  std::string text = "device-" + std::to_string(n);
  text.resize(size, '.');
  return Values{.text = text};
}

// The same with aliases.
Values TextWithAliases(uint32_t n, Ids aliases) {
  Values values = Text(n);
  values.aliases = std::move(aliases);
  return values;
}

// The same values with one more element of `size` bytes in field_4.
Values Grown(Values values, uint32_t size) {
  values.texts.push_back(std::string(size, 'g'));
  return values;
}

uint64_t EmptySnapshotSize() { return MakeStore().snapshot_size(); }

// The bytes a record of `values` takes in a snapshot.
uint64_t RecordSize(const Values& values) {
  EntityStore store = MakeStore();
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity(values), id, {}));
  return store.snapshot_size() - EmptySnapshotSize();
}

// Room for `records` records of Text(n) and a few free IDs besides.
uint64_t LimitFor(uint32_t records) {
  constexpr uint64_t kSlack = 16;
  return EmptySnapshotSize() + records * RecordSize(Text(1)) + kSlack;
}

struct SizedEntity : ConcreteEntity {
  explicit SizedEntity(uint32_t largest) : largest(largest) {}
  uint32_t get_max_ids() const override { return largest; }
  uint32_t largest;
};

EntityStore LimitedStore(uint64_t limit, uint32_t max_ids = ConcreteEntity::kMaxIds) {
  EntityStore store(false);
  EXPECT_TRUE(store.configure(SizedEntity(max_ids)));
  store.set_byte_limit(limit);
  return store;
}

uint32_t Resolve(EntityStore& store, const Values& values) {
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity(values), id, {})) << values.text;
  EXPECT_TRUE(StoreInvariantsHold(store));
  return id;
}

Ids AgeOf(const EntityStore& store) {
  return Ids(store.age_list().begin(), store.age_list().end());
}
Ids FreeOf(const EntityStore& store) {
  return Ids(store.free_ids().begin(), store.free_ids().end());
}
Ids AliasesOf(const EntityStore& store, uint32_t id) {
  return store.records().at(id).entity->aliases;
}

// ---------------------------------------------------- eviction for room

struct RoomCase {
  const char* name;
  uint32_t max_ids;
  uint32_t room;  // records of Text(n) that the limit holds
  std::vector<Values> before;
  Values incoming;
  uint32_t id;  // the incoming entity's
  Ids age;      // afterwards
  Ids free;
  Ids aliases;  // of the incoming entity's record
};

void PrintTo(const RoomCase& c, std::ostream* out) { *out << c.name; }

class RoomTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomTest, EvictsLeastRecentRecordsUntilTheResultFits) {
  const RoomCase& c = GetParam();
  EntityStore store = LimitedStore(LimitFor(c.room), c.max_ids);
  for (const Values& values : c.before) Resolve(store, values);
  LogCapture log;
  EXPECT_EQ(Resolve(store, c.incoming), c.id);
  EXPECT_EQ(AgeOf(store), c.age);
  EXPECT_EQ(FreeOf(store), c.free);
  EXPECT_EQ(AliasesOf(store, c.id), c.aliases);
  EXPECT_TRUE(log.levels().empty()) << "eviction is no failure";
}

const Values kNumberedFive = {.has_number = true, .number = 5, .text = Text(1).text};

INSTANTIATE_TEST_SUITE_P(
    Stores, RoomTest,
    ::testing::Values(RoomCase{"NewRecordEvictsTheLeastRecent",
                               ConcreteEntity::kMaxIds,
                               3,
                               {Text(1), Text(2), Text(3)},
                               Text(4),
                               4,
                               {2, 3, 4},
                               {1},
                               {}},
                      RoomCase{"EvictedRecordReleasesItsAliasesAndItsId",
                               ConcreteEntity::kMaxIds,
                               3,
                               {TextWithAliases(1, {10, 11}), Text(2), Text(3)},
                               Text(4),
                               4,
                               {2, 3, 4},
                               {10, 11, 1},
                               {}},
                      RoomCase{"LargerRecordEvictsTwo",
                               ConcreteEntity::kMaxIds,
                               3,
                               {Text(1), Text(2), Text(3)},
                               Text(4, 2 * kTextSize),
                               4,
                               {3, 4},
                               {1, 2},
                               {}},
                      // Record 1 is the least recent, and grows: the next one goes.
                      RoomCase{"AdoptedRecordIsNeverEvictedForItself",
                               ConcreteEntity::kMaxIds,
                               3,
                               {Text(1), Text(2), Text(3)},
                               Grown(Text(1), kTextSize),
                               1,
                               {3, 1},
                               {2},
                               {}},
                      // Record 1 absorbs record 2 and still grows past the limit: record 3
                      // goes, record 2 is an alias.
                      RoomCase{"AbsorbedRecordsAreNotEvicted",
                               ConcreteEntity::kMaxIds,
                               3,
                               {kNumberedFive, Text(2), Text(3)},
                               Grown({.has_number = true, .number = 5, .text = Text(2).text},
                                     2 * kTextSize),
                               1,
                               {1},
                               {3},
                               {2}},
                      // A full store hands out the least recent record's ID, then makes
                      // room as any store does.
                      RoomCase{"FullStoreEvictsForTheIdThenForRoom",
                               3,
                               3,
                               {Text(1), Text(2), Text(3)},
                               Text(4, 2 * kTextSize),
                               1,
                               {3, 1},
                               {2},
                               {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record evicted for room hands its ID out again, front of free_ids first,
// and lookups of it and of its aliases fail until then.
TEST(RoomTest, EvictedIdsAreHandedOutAgainAndLookUpNothingMeanwhile) {
  EntityStore store = LimitedStore(LimitFor(2));
  Resolve(store, TextWithAliases(1, {10}));
  Resolve(store, Text(2));
  Resolve(store, Text(3));
  ASSERT_EQ(FreeOf(store), (Ids{10, 1}));
  for (uint32_t id : {1u, 10u}) {
    LogCapture log;
    uint32_t asked = id;
    auto entity = MakeEntity({});
    EXPECT_FALSE(LockedLookup(store, asked, *entity)) << id;
  }
  EXPECT_EQ(Resolve(store, Text(4)), 10u);
  EXPECT_EQ(Resolve(store, Text(5)), 1u);
}

// ---------------------------------------------------- refusal

struct RefusalCase {
  const char* name;
  uint32_t max_ids;
  uint32_t room;
  std::vector<Values> before;
  Values incoming;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, RecordThatCannotFitIsRefusedAndNothingChanges) {
  const RefusalCase& c = GetParam();
  EntityStore store = LimitedStore(LimitFor(c.room), c.max_ids);
  for (const Values& values : c.before) Resolve(store, values);
  const std::string before = SnapshotOf(store);
  LogCapture log;
  uint32_t id = 7;
  EXPECT_FALSE(LockedResolve(store, *MakeEntity(c.incoming), id, {}));
  EXPECT_EQ(id, 7u) << "the ID is left as it was";
  EXPECT_EQ(log.Count(3), 1u);
  EXPECT_EQ(log.levels().size(), 1u);
  EXPECT_EQ(SnapshotOf(store), before) << "records, recency, free IDs and last_id unchanged";
  EXPECT_TRUE(StoreInvariantsHold(store));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, RefusalTest,
    ::testing::Values(
        RefusalCase{
            "AloneTooLargeForAnEmptyStore", ConcreteEntity::kMaxIds, 1, {}, Text(1, 2 * kTextSize)},
        RefusalCase{"AloneTooLargeBesideOthers",
                    ConcreteEntity::kMaxIds,
                    3,
                    {Text(1), Text(2)},
                    Text(3, 6 * kTextSize)},
        RefusalCase{"AdoptionWouldGrowPastTheLimit",
                    ConcreteEntity::kMaxIds,
                    3,
                    {Text(1), Text(2)},
                    Grown(Text(1), 6 * kTextSize)},
        RefusalCase{
            "FullStoreKeepsItsLeastRecent", 2, 3, {Text(1), Text(2)}, Text(3, 6 * kTextSize)},
        // Record 1 went for room, so free_ids holds 1: the refused resolution
        // takes it and gives it back.
        RefusalCase{"ReleasedIdStaysFree",
                    ConcreteEntity::kMaxIds,
                    3,
                    {Text(1), Text(2), Text(3), Text(4)},
                    Text(5, 6 * kTextSize)},
        // Evicting record 1 would release five IDs, which take more room than
        // record 1 leaves beyond the new record.
        RefusalCase{"ReleasedIdsWouldTakeTheRoom",
                    ConcreteEntity::kMaxIds,
                    1,
                    {TextWithAliases(1, {10, 11, 12, 13})},
                    Text(2)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- loading

std::string SnapshotBytes(const Ids& free, uint32_t last_id) {
  Tarn::Collections::Buffer out(true);
  EXPECT_TRUE(out.Create(64, 0xFFFFFFFFu, 100, true, 1));
  auto push = [&out](uint32_t n) {
    uint8_t bytes[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    out.PushBuffer(bytes, 4);
  };
  for (uint32_t n : {0u, ConcreteEntity::kVersion, ConcreteEntity::kMaxIds, 6u, last_id}) push(n);
  push(static_cast<uint32_t>(free.size()));
  for (uint32_t id : free) push(id);
  push(0);
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

struct LoadCase {
  const char* name;
  std::string snapshot;
  uint32_t room;
  Ids age;
  Ids free;
  size_t entries;    // level-3 log entries
  uint32_t next_id;  // of the next new record
};

void PrintTo(const LoadCase& c, std::ostream* out) { *out << c.name; }

// Records 1 to 5, record 2 holding alias 20.
std::string FiveRecords() {
  EntityStore store = LimitedStore(UINT64_MAX);
  for (const Values& values : {Text(1), TextWithAliases(2, {20}), Text(3), Text(4), Text(5)}) {
    Resolve(store, values);
  }
  return SnapshotOf(store);
}

class LoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, LoadedStoreThatDoesNotFitEvictsItsLeastRecentRecords) {
  const LoadCase& c = GetParam();
  EntityStore store(false);
  store.set_byte_limit(LimitFor(c.room));
  StreamBuffer in(reinterpret_cast<const uint8_t*>(c.snapshot.data()), c.snapshot.size());
  LogCapture log;
  ASSERT_TRUE(store.deserialize(in));
  EXPECT_EQ(log.Count(3), c.entries);
  EXPECT_EQ(log.levels().size(), c.entries);
  EXPECT_EQ(AgeOf(store), c.age);
  EXPECT_EQ(FreeOf(store), c.free);
  EXPECT_TRUE(StoreInvariantsHold(store));
  EXPECT_EQ(Resolve(store, Text(100)), c.next_id);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, LoadTest,
    ::testing::Values(LoadCase{"WithinTheLimit", FiveRecords(), 5, {1, 2, 3, 4, 5}, {}, 0, 6},
                      LoadCase{"OverTheLimit", FiveRecords(), 3, {3, 4, 5}, {1, 20, 2}, 1, 1},
                      // With no record left no ID is in use, and counting
                      // finds each of them.
                      LoadCase{"FreeIdsAloneOverTheLimit",
                               SnapshotBytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9,
                                              9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9},
                                             9),
                               1,
                               {},
                               {},
                               1,
                               10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------- the file's limit

// By default a store holds exactly what one block of the file takes: a
// snapshot of the largest saved size is accepted, one byte more refused.
TEST(FileLimitTest, DefaultLimitAcceptsTheLargestSavedSnapshotAndNoByteMore) {
  const uint64_t largest = Tarn::Collections::DB::LargestSavedValue();
  const uint64_t overhead = EmptySnapshotSize() + RecordSize({.text = "x"}) - 1;
  for (const uint64_t size : {largest, largest + 1}) {
    SCOPED_TRACE(size);
    EntityStore store = MakeStore();
    EXPECT_EQ(store.byte_limit(), largest);
    LogCapture log;
    uint32_t id = 0;
    const bool stored =
        LockedResolve(store, *MakeEntity({.text = std::string(size - overhead, 'x')}), id, {});
    EXPECT_EQ(stored, size == largest);
    EXPECT_EQ(store.snapshot_size(), stored ? size : EmptySnapshotSize());
    EXPECT_EQ(log.Count(3), stored ? 0u : 1u);
  }
}

}  // namespace
}  // namespace QuillTest
