// The store snapshot: its exact bytes, a faithful round trip, and the
// rejection of snapshots the writer never produces (short input, foreign
// configuration, IDs out of range or repeated, counts larger than the input).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

// The largest single allocation requested while `g_watch` is set.
namespace {
bool g_watch = false;
size_t g_largest = 0;
}  // namespace

// Replacements of the global operators; GCC takes the malloc/free pair
// inside them for a mismatch once they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (g_watch && size > g_largest) g_largest = size;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace QuillTest {
namespace {

using Bytes = std::vector<uint8_t>;
using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;
using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;

Bytes Serialize(const EntityStore& store) {
  Buffer out(true);
  EXPECT_TRUE(out.Create(1024, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_TRUE(LockedSerialize(store, out));
  return Bytes(out.Data(), out.Data() + out.Length());
}

bool Deserialize(const Bytes& bytes, EntityStore& store) {
  StreamBuffer in(bytes.data(), bytes.size());
  return store.deserialize(in);
}

void Append32(Bytes& bytes, uint32_t value) {
  uint8_t encoded[4];
  Tarn::Coding::EncodeFixed32(encoded, value);
  bytes.insert(bytes.end(), encoded, encoded + 4);
}

// The fields of `entity` as the snapshot holds them.
Bytes FieldBytes(const Values& values) {
  auto entity = MakeEntity(values);
  Buffer out(true);
  EXPECT_TRUE(out.Create(64, 0xFFFFFFFFu, 100, true, 1));
  for (const auto& field : entity->fields) EXPECT_TRUE(field->serialize(out));
  return Bytes(out.Data(), out.Data() + out.Length());
}

// A snapshot written by hand, so that tests can state what the writer never
// produces.
struct SnapshotRecord {
  uint32_t id;
  std::vector<uint32_t> aliases;
  Values values;
};

struct Snapshot {
  uint32_t type = 0;
  uint32_t version = 1;
  uint32_t max_ids = 0xFFFF;
  uint32_t field_count = 6;
  uint32_t last_id = 0;
  std::vector<uint32_t> free_ids;
  std::vector<SnapshotRecord> records;

  Bytes Encode() const {
    Bytes bytes;
    for (uint32_t n : {type, version, max_ids, field_count, last_id}) Append32(bytes, n);
    Append32(bytes, static_cast<uint32_t>(free_ids.size()));
    for (uint32_t id : free_ids) Append32(bytes, id);
    Append32(bytes, static_cast<uint32_t>(records.size()));
    for (const SnapshotRecord& record : records) {
      Append32(bytes, record.id);
      Append32(bytes, static_cast<uint32_t>(record.aliases.size()));
      for (uint32_t alias : record.aliases) Append32(bytes, alias);
      const Bytes fields = FieldBytes(record.values);
      bytes.insert(bytes.end(), fields.begin(), fields.end());
    }
    return bytes;
  }
};

Values Num(uint32_t n) { return Values{.has_number = true, .number = n}; }

TEST(StoreSnapshotTest, EmptyConfiguredStoreIs28KnownBytes) {
  const Bytes expected = {0, 0, 0, 0, 1, 0, 0, 0, 0xFF, 0xFF, 0, 0, 6, 0,
                          0, 0, 0, 0, 0, 0, 0, 0, 0,    0,    0, 0, 0, 0};
  EXPECT_EQ(Serialize(MakeStore()), expected);
}

// A store with merged records (aliases), released IDs, a non-trivial recency
// order and a counter that has moved on.
EntityStore MakeBusyStore() {
  EntityStore store = MakeStore();
  uint32_t id = 0;
  const FieldSet none;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.has_number = true, .number = 5, .text = "a"}), id,
                            none));  // 1
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.text = "b", .texts = {"x", "y"}}), id, none));
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.numbers = {7, 8}, .triple = {"p", "", "q"}}), id,
                            none));  // 3
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.pairs = {{"k", "v"}, {"", "w"}}}), id, none));
  // Merges record 4 into record 2: 2 gains alias 4.
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.text = "b", .pairs = {{"k", "v"}}}), id, none));
  EXPECT_EQ(id, 2u);
  // Record 1 becomes the most recent.
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.has_number = true, .number = 5}), id, none));
  EXPECT_EQ(id, 1u);
  // A record holding aliases, then evicted: its aliases become free IDs.
  store.store_record(MakeEntity({.aliases = {20, 21}, .has_number = true, .number = 99}), 10);
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.text = std::string("\0z", 2)}), id, none));
  store.store_record(MakeEntity({.aliases = {30}, .text = "later"}), 12);
  return store;
}

TEST(StoreSnapshotTest, RoundTripKeepsRecordsOrderAndCounters) {
  EntityStore original = MakeBusyStore();
  // Evict record 3 (the least recent): no aliases, nothing freed; then the
  // next one, 2, frees its alias 4.
  EXPECT_EQ(original.evict_oldest(), 3u);
  EXPECT_EQ(original.evict_oldest(), 2u);
  ASSERT_TRUE(StoreInvariantsHold(original));
  ASSERT_FALSE(original.free_ids().empty());

  const Bytes bytes = Serialize(original);
  EntityStore restored(true);
  ASSERT_TRUE(Deserialize(bytes, restored));
  ASSERT_TRUE(StoreInvariantsHold(restored));

  EXPECT_TRUE(restored.host_flag());  // the reader's own flag, not written
  EXPECT_EQ(restored.last_id(), original.last_id());
  EXPECT_EQ(restored.free_ids(), original.free_ids());
  EXPECT_EQ(restored.age_list(), original.age_list());
  ASSERT_EQ(restored.record_count(), original.record_count());
  for (uint32_t id : original.age_list()) {
    EXPECT_EQ(Describe(*restored.records().at(id).entity),
              Describe(*original.records().at(id).entity))
        << "record " << id;
  }
  EXPECT_EQ(restored.id_map(), original.id_map());
  EXPECT_EQ(Serialize(restored), bytes);
}

// store_record trusts its caller with the aliases it files, so it can build
// a store whose id_map holds fewer IDs than its records and aliases name: its
// snapshot would decode into another store, or not at all.
TEST(StoreSnapshotTest, StoreWhoseCountsDisagreeIsNotWritten) {
  struct Case {
    const char* name;
    std::vector<uint32_t> aliases;  // of record 7, filed after record 5
  };
  const Case cases[] = {
      {"alias names another record", {5}},
      {"alias repeated", {8, 8}},
      {"alias is the record's own ID", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntityStore store = MakeStore();
    store.store_record(MakeEntity({.text = "a"}), 5);
    store.store_record(MakeEntity({.aliases = c.aliases, .text = "b"}), 7);
    Buffer out(true);
    ASSERT_TRUE(out.Create(1024, 0xFFFFFFFFu, 100, true, 1));
    LogCapture log(ZOR::Quill::kModuleNumber);
    EXPECT_FALSE(LockedSerialize(store, out));
    EXPECT_EQ(out.Length(), 0u);
    LogCapture::ExpectOnlyLevel(ZOR::Quill::kLogRefused);
    EXPECT_EQ(LogCapture::levels().size(), 1u);
  }
}

TEST(StoreSnapshotTest, RestoredStoreAnswersAndResolvesAsTheOriginal) {
  EntityStore original = MakeBusyStore();
  EntityStore restored(false);
  ASSERT_TRUE(Deserialize(Serialize(original), restored));

  for (EntityStore* store : {&original, &restored}) {
    uint32_t id = 21;  // an alias of record 10
    ConcreteEntity entity;
    ASSERT_TRUE(LockedLookup(*store, id, entity));
    EXPECT_EQ(id, 10u);
  }
  // Resolutions that match, merge and allocate give the same IDs in both.
  const std::vector<Values> requests = {
      {.texts = {"y"}}, {.text = "later", .numbers = {8}}, {.text = "new"}, {.text = "newer"}};
  for (const Values& request : requests) {
    uint32_t original_id = 0;
    uint32_t restored_id = 0;
    EXPECT_TRUE(LockedResolve(original, *MakeEntity(request), original_id, {}));
    EXPECT_TRUE(LockedResolve(restored, *MakeEntity(request), restored_id, {}));
    EXPECT_EQ(restored_id, original_id);
  }
  EXPECT_EQ(Serialize(restored), Serialize(original));
}

// Every list of every field's index by (field, hash): its (ID, keys) in
// order.
using IndexRows =
    std::map<std::pair<uint32_t, uint64_t>, std::vector<std::pair<uint32_t, ZOR::Quill::WalkKeys>>>;
IndexRows IndexOf(const EntityStore& store) {
  IndexRows rows;
  for (const auto& [field_number, index] : store.field_index()) {
    const uint32_t field = field_number;  // named, not bound: the lambda captures it
    index.for_each([&](uint64_t hash, const ZOR::Quill::IdList& list) {
      auto& entries = rows[{field, hash}];
      list.for_each_entry(
          [&](uint32_t id, const ZOR::Quill::WalkKeys& keys) { entries.emplace_back(id, keys); });
    });
  }
  return rows;
}

// A loaded store's index equals that of the store whose records were filed
// one by one: the same lists, in the same order, with the same keys. The
// records share hub values (lists long enough to keep positions and key
// chains), some leave the key fields unset, and some are filed again, so that the recency order is
// not the ID order.
TEST(StoreSnapshotTest, LoadedIndexEqualsTheIndexFiledOneByOne) {
  EntityStore original = MakeStore();
  auto hub_record = [](uint32_t n) {
    Values values{.texts = {"hub", "t" + std::to_string(n % 7)},
                  .triple = {"", "shared", std::to_string(n)},
                  .pairs = {{"ip", "a" + std::to_string(n)}}};
    if (n % 4 != 0) values.text = "name" + std::to_string(n);
    if (n % 5 != 0) {
      values.has_number = true;
      values.number = 100 + n % 9;
    }
    return values;
  };
  for (uint32_t n = 1; n <= 60; ++n) original.store_record(MakeEntity(hub_record(n)), n);
  for (uint32_t n : {7u, 2u, 40u, 7u, 59u}) {
    auto entity = MakeEntity(hub_record(n));
    original.unindex_record(*entity, n);
    original.store_record(std::move(entity), n);
  }
  ASSERT_TRUE(StoreInvariantsHold(original));

  EntityStore restored(false);
  ASSERT_TRUE(Deserialize(Serialize(original), restored));
  ASSERT_TRUE(StoreInvariantsHold(restored));
  // The same records filed one by one into a fresh store, in the order the
  // snapshot holds them.
  EntityStore refiled = MakeStore();
  for (uint32_t id : original.age_list()) {
    uint32_t asked = id;
    auto entity = std::make_unique<ConcreteEntity>();
    ASSERT_TRUE(LockedLookup(original, asked, *entity));
    refiled.store_record(std::move(entity), id);
  }
  const IndexRows filed = IndexOf(refiled);
  size_t long_lists = 0;
  for (const auto& [list, entries] : filed) long_lists += entries.size() > 16 ? 1 : 0;
  ASSERT_GE(long_lists, 2u);
  EXPECT_EQ(IndexOf(restored), filed);
  // The lists and their order are the original's too; only the keys of an
  // ID that began a list may differ, as its list's history did.
  auto without_keys = [](IndexRows rows) {
    for (auto& [list, entries] : rows) {
      for (auto& entry : entries) entry.second = {};
    }
    return rows;
  };
  EXPECT_EQ(without_keys(IndexOf(restored)), without_keys(IndexOf(original)));
}

// A record whose pair list is long, past the lengths whose partner digests
// are walked for, loads with the digests that filing it gives: on each list
// of a second value, that of the first pair holding both positions and
// giving it. Seconds repeat with other firsts, and some pairs lack a
// position, so that the first pair with a second is not always its partner.
TEST(StoreSnapshotTest, ARecordWithALongPairListLoadsWithItsFiledPartners) {
  Values many{.text = "host"};
  for (uint32_t n = 0; n < 3000; ++n) {
    const std::string first = n % 5 == 0 ? "" : "u" + std::to_string(n);
    const std::string second = n % 7 == 0 ? "" : "h" + std::to_string(n % 701);
    many.pairs.push_back({first, second});
  }
  EntityStore original = MakeStore();
  // Lists of the first seconds long enough to keep their keys, which the
  // long record joins last.
  for (uint32_t id = 2; id <= 25; ++id) {
    Values other{.has_number = true, .number = id};
    for (uint32_t n = 0; n < 12; ++n)
      other.pairs.push_back({"w" + std::to_string(id), "h" + std::to_string(n)});
    original.store_record(MakeEntity(other), id);
  }
  original.store_record(MakeEntity(many), 1);
  EntityStore restored(false);
  ASSERT_TRUE(Deserialize(Serialize(original), restored));
  ASSERT_TRUE(StoreInvariantsHold(restored));
  EXPECT_EQ(IndexOf(restored), IndexOf(original));
  EXPECT_EQ(Serialize(restored), Serialize(original));
  size_t partnered = 0;
  for (const auto& [list, entries] : IndexOf(restored)) {
    for (const auto& entry : entries) partnered += entry.first == 1 && entry.second.tuple[0] != 0;
  }
  EXPECT_GE(partnered, 10u);
  // Pairs that agree with a partner, that conflict with one, and that are
  // new resolve alike in both.
  const std::vector<Values> requests = {{.pairs = {{"u702", "h1"}}},
                                        {.pairs = {{"other", "h3"}}},
                                        {.pairs = {{"u5", "h5"}}},
                                        {.pairs = {{"v", "new"}}}};
  for (const Values& request : requests) {
    uint32_t original_id = 0;
    uint32_t restored_id = 0;
    EXPECT_TRUE(LockedResolve(original, *MakeEntity(request), original_id, {}));
    EXPECT_TRUE(LockedResolve(restored, *MakeEntity(request), restored_id, {}));
    EXPECT_EQ(restored_id, original_id);
  }
  EXPECT_EQ(Serialize(restored), Serialize(original));
}

TEST(StoreSnapshotTest, TruncatedSnapshotIsRejectedAtEveryLength) {
  const Bytes bytes = Serialize(MakeBusyStore());
  for (size_t length = 0; length < bytes.size(); ++length) {
    EntityStore store(false);
    StreamBuffer in(bytes.data(), length);
    EXPECT_FALSE(store.deserialize(in)) << "length " << length << " of " << bytes.size();
  }
}

TEST(StoreSnapshotTest, CounterWithoutRecordsContinuesFromLastId) {
  Snapshot snapshot;
  snapshot.last_id = 40;
  EntityStore store(false);
  ASSERT_TRUE(Deserialize(snapshot.Encode(), store));
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity(Num(1)), id, {}));
  EXPECT_EQ(id, 41u);
}

// A valid snapshot to start each case from: records 1 (aliases 2, 3) and 4,
// free IDs 5 and 6.
Snapshot ValidSnapshot() {
  Snapshot snapshot;
  snapshot.last_id = 6;
  snapshot.free_ids = {5, 6};
  snapshot.records = {{1, {2, 3}, {.text = "one"}}, {4, {}, Num(4)}};
  return snapshot;
}

struct RejectCase {
  const char* name;
  void (*change)(Snapshot&);
};

const RejectCase kRejectCases[] = {
    {"ForeignType", [](Snapshot& s) { s.type = 1; }},
    {"OtherVersion", [](Snapshot& s) { s.version = 2; }},
    {"OtherLargestId", [](Snapshot& s) { s.max_ids = 0xFFFE; }},
    {"OtherFieldCount", [](Snapshot& s) { s.field_count = 5; }},
    {"LastIdBeyondLargestId", [](Snapshot& s) { s.last_id = 0x10000; }},
    {"FreeIdZero", [](Snapshot& s) { s.free_ids.push_back(0); }},
    {"FreeIdBeyondLargestId", [](Snapshot& s) { s.free_ids.push_back(0x10000); }},
    {"RecordIdZero", [](Snapshot& s) { s.records[1].id = 0; }},
    {"RecordIdBeyondLargestId", [](Snapshot& s) { s.records[1].id = 0x10000; }},
    {"AliasZero", [](Snapshot& s) { s.records[1].aliases = {0}; }},
    {"AliasBeyondLargestId", [](Snapshot& s) { s.records[0].aliases.push_back(0xFFFFFFFF); }},
    {"RecordIdTwice", [](Snapshot& s) { s.records[1].id = 1; }},
    {"OwnIdAmongAliases", [](Snapshot& s) { s.records[0].aliases.push_back(1); }},
    {"AliasTwiceInOneList", [](Snapshot& s) { s.records[0].aliases.push_back(2); }},
    {"AliasOfTwoRecords", [](Snapshot& s) { s.records[1].aliases = {3}; }},
    {"AliasNamesALaterRecord", [](Snapshot& s) { s.records[0].aliases.push_back(4); }},
    {"RecordIdIsAnEarlierAlias", [](Snapshot& s) { s.records[1].id = 2; }},
    {"AliasRepeatedInALongList",
     [](Snapshot& s) { s.records[0].aliases = {2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 3}; }},
    {"AliasRepeatedLateInALongList",
     [](Snapshot& s) { s.records[0].aliases = {2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 20, 20}; }},
    {"OwnIdLateInALongList",
     [](Snapshot& s) { s.records[0].aliases = {2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 20, 1}; }},
};

TEST(StoreSnapshotTest, SnapshotsTheWriterNeverProducesAreRejected) {
  {
    EntityStore control(false);
    ASSERT_TRUE(Deserialize(ValidSnapshot().Encode(), control));
    ASSERT_TRUE(StoreInvariantsHold(control));
    EXPECT_EQ(control.record_count(), 2u);
  }
  {
    Snapshot long_list = ValidSnapshot();
    long_list.records[0].aliases = {2, 3, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21};
    EntityStore control(false);
    ASSERT_TRUE(Deserialize(long_list.Encode(), control));
    EXPECT_EQ(control.records().at(1).entity->aliases, long_list.records[0].aliases);
  }
  for (const RejectCase& c : kRejectCases) {
    Snapshot snapshot = ValidSnapshot();
    c.change(snapshot);
    EntityStore store(false);
    EXPECT_FALSE(Deserialize(snapshot.Encode(), store)) << c.name;
  }
}

// The writer sizes its output once: a buffer with little room grows in one
// step to exactly the snapshot's length, and holds the same bytes as one
// with room to spare.
TEST(StoreSnapshotTest, SnapshotIsWrittenIntoRoomSizedOnce) {
  EntityStore empty = MakeStore();
  EntityStore busy = MakeBusyStore();
  EntityStore evicted = MakeBusyStore();
  evicted.evict_oldest();
  evicted.evict_oldest();  // frees an alias
  const EntityStore* stores[] = {&empty, &busy, &evicted};
  for (const EntityStore* store : stores) {
    Buffer out(true);
    ASSERT_TRUE(out.Create(8, 0xFFFFFFFFu, 100, true, 1));
    ASSERT_TRUE(LockedSerialize(*store, out));
    EXPECT_EQ(out.Capacity(), out.Length());
    EXPECT_EQ(Bytes(out.Data(), out.Data() + out.Length()), Serialize(*store));
  }
}

TEST(StoreSnapshotTest, LargestValidIdsAreAccepted) {
  Snapshot snapshot;
  snapshot.last_id = 0xFFFF;
  snapshot.free_ids = {0xFFFE};
  snapshot.records = {{0xFFFF, {0xFFFD}, Num(1)}};
  EntityStore store(false);
  ASSERT_TRUE(Deserialize(snapshot.Encode(), store));
  EXPECT_TRUE(StoreInvariantsHold(store));
}

// Counts far beyond the bytes that follow are rejected before anything is
// sized by them: no allocation during the read comes near what the counts
// ask for (64 KiB is far above the store's own small allocations).
TEST(StoreSnapshotTest, CountsLargerThanTheInputAreRejected) {
  struct CountCase {
    const char* name;
    size_t offset;  // of the count in the encoded ValidSnapshot
    uint32_t value;
  };
  const size_t free_count = 20;
  const size_t record_count = 24 + 4 * 2;
  const size_t alias_count = record_count + 8;
  const CountCase cases[] = {
      {"FreeCount", free_count, 0xFFFFFFFF},
      {"RecordCount", record_count, 0xFFFFFFFF},
      {"AliasCount", alias_count, 0x40000000},
      {"AliasCountMax", alias_count, 0xFFFFFFFF},
  };
  const Bytes valid = ValidSnapshot().Encode();
  for (const CountCase& c : cases) {
    Bytes bytes = valid;
    Tarn::Coding::EncodeFixed32(bytes.data() + c.offset, c.value);
    EntityStore store(false);
    g_largest = 0;
    g_watch = true;
    const bool accepted = Deserialize(bytes, store);
    g_watch = false;
    EXPECT_FALSE(accepted) << c.name;
    EXPECT_LE(g_largest, size_t{1} << 16) << c.name;
  }
}

// The loader sizes what it notes for filing by the first record's values:
// a first record with a thousand values in each list field, followed by
// records that hold none, loads whole, and no allocation during the load is
// larger than a few times the snapshot, whatever the first record holds.
TEST(StoreSnapshotTest, ARecordWithManyValuesFirstSizesNothingBeyondTheInput) {
  Snapshot snapshot;
  Values many;
  for (uint32_t n = 0; n < 1000; ++n) {
    many.numbers.push_back(n);
    many.texts.push_back(std::to_string(n));
    many.pairs.push_back({"k" + std::to_string(n), "v"});
  }
  snapshot.records.push_back({1, {}, many});
  for (uint32_t id = 2; id <= 3000; ++id) snapshot.records.push_back({id, {}, Values{}});
  snapshot.last_id = 3000;
  const Bytes bytes = snapshot.Encode();
  EntityStore store(false);
  g_largest = 0;
  g_watch = true;
  const bool accepted = Deserialize(bytes, store);
  g_watch = false;
  ASSERT_TRUE(accepted);
  EXPECT_EQ(store.record_count(), 3000u);
  EXPECT_TRUE(StoreInvariantsHold(store));
  EXPECT_LE(g_largest, 5 * bytes.size()) << "snapshot of " << bytes.size() << " bytes";
}

// A snapshot whose third record goes wrong part way through: records 1
// (alias 2) and 4 (alias 5) before it, a fourth after it. Free IDs 3 and 7
// (the bad record's own ID), last_id 9.
Snapshot FourRecords() {
  Snapshot snapshot;
  snapshot.last_id = 9;
  snapshot.free_ids = {3, 7};
  snapshot.records = {{1, {2}, {.text = "one"}},
                      {4, {5}, Num(4)},
                      {7, {8, 9}, {.text = "seven", .numbers = {7}}},
                      {10, {}, {.text = "ten"}}};
  return snapshot;
}

// The bytes of records before `record` in an encoded snapshot, from its
// start.
size_t RecordOffset(const Snapshot& snapshot, size_t record) {
  size_t offset = 4 * (5 + 1 + snapshot.free_ids.size() + 1);
  for (size_t r = 0; r < record; ++r) {
    offset += 4 * (2 + snapshot.records[r].aliases.size()) +
              FieldBytes(snapshot.records[r].values).size();
  }
  return offset;
}

struct MidRecordCase {
  const char* name;
  void (*change)(Snapshot&);
  // Bytes of the third record kept before the cut; none when not cut.
  int cut_into_third = -1;
};

const MidRecordCase kMidRecordCases[] = {
    {"CutInsideSecondAlias", [](Snapshot&) {}, 4 + 4 + 4 + 2},
    {"CutAfterFirstAlias", [](Snapshot&) {}, 4 + 4 + 4},
    {"CutInsideFields", [](Snapshot&) {}, 4 + 4 + 8 + 1},
    {"AliasRepeatedInItsList",
     [](Snapshot& s) {
       s.records[2].aliases = {8, 9, 8};
     }},
    {"AliasOfAnEarlierRecord",
     [](Snapshot& s) {
       s.records[2].aliases = {8, 5};
     }},
    {"AliasIsAnEarlierRecord",
     [](Snapshot& s) {
       s.records[2].aliases = {8, 9, 4};
     }},
    {"OwnIdAmongAliases",
     [](Snapshot& s) {
       s.records[2].aliases = {8, 7};
     }},
    {"AliasOutOfRange",
     [](Snapshot& s) {
       s.records[2].aliases = {8, 0x10000};
     }},
    {"IdIsAnEarlierAlias", [](Snapshot& s) { s.records[2].id = 2; }},
    {"IdOfAnEarlierRecord", [](Snapshot& s) { s.records[2].id = 4; }},
};

// The IDs id_map knows: records and their aliases.
std::set<uint32_t> IdsInUse(const EntityStore& store) {
  std::set<uint32_t> ids;
  for (const auto& [id, record] : store.id_map()) ids.insert(id);
  return ids;
}

// A snapshot that fails inside a record leaves a store that keeps its
// invariants, still answers for what it holds, and hands out each ID once:
// nothing of the bad record stays claimed, and nothing of the good ones is
// released.
TEST(StoreSnapshotTest, FailureInsideARecordLeavesASoundStore) {
  for (const MidRecordCase& c : kMidRecordCases) {
    SCOPED_TRACE(c.name);
    Snapshot snapshot = FourRecords();
    c.change(snapshot);
    Bytes bytes = snapshot.Encode();
    if (c.cut_into_third >= 0) bytes.resize(RecordOffset(snapshot, 2) + c.cut_into_third);

    EntityStore store(false);
    ASSERT_FALSE(Deserialize(bytes, store));
    ASSERT_TRUE(StoreInvariantsHold(store));
    // Reading stopped at the third record; the two before it stay filed.
    EXPECT_EQ(std::vector<uint32_t>(store.age_list().begin(), store.age_list().end()),
              (std::vector<uint32_t>{1, 4}));

    // Whatever records were kept still answer for themselves and their
    // aliases.
    for (const auto& [alias, record] : store.id_map()) {
      uint32_t id = alias;
      ConcreteEntity entity;
      ASSERT_TRUE(LockedLookup(store, id, entity)) << alias;
      EXPECT_EQ(id, record) << alias;
    }

    const std::set<uint32_t> kept = IdsInUse(store);
    std::set<uint32_t> handed_out;
    for (int n = 0; n < 12; ++n) {
      uint32_t id = 0;
      ASSERT_TRUE(LockedResolve(store, *MakeEntity({.text = "fresh" + std::to_string(n)}), id, {}));
      EXPECT_EQ(kept.count(id), 0u) << "ID " << id << " was in use";
      EXPECT_TRUE(handed_out.insert(id).second) << "ID " << id << " handed out twice";
      ASSERT_TRUE(StoreInvariantsHold(store)) << "after resolution " << n;
    }
    // The free IDs come first, the bad record's own ID among them: nothing
    // of that record stays claimed.
    EXPECT_EQ(handed_out.count(3), 1u);
    EXPECT_EQ(handed_out.count(7), 1u);
  }
}

// The records read whole before the bad one stay, with their aliases, so a
// resolution that matches one of them finds it.
TEST(StoreSnapshotTest, RecordsBeforeTheBadOneKeepMatching) {
  Snapshot snapshot = FourRecords();
  snapshot.records[2].aliases = {8, 9, 8};
  EntityStore store(false);
  ASSERT_FALSE(Deserialize(snapshot.Encode(), store));
  ASSERT_TRUE(StoreInvariantsHold(store));
  ASSERT_EQ(store.records().count(4), 1u);
  uint32_t id = 0;
  ASSERT_TRUE(LockedResolve(store, *MakeEntity(Num(4)), id, {}));
  EXPECT_EQ(id, 4u);
  uint32_t alias = 5;
  ConcreteEntity entity;
  ASSERT_TRUE(LockedLookup(store, alias, entity));
  EXPECT_EQ(alias, 4u);
  EXPECT_TRUE(StoreInvariantsHold(store));
}

}  // namespace
}  // namespace QuillTest
