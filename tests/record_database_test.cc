// Behaviour of RecordDatabase in memory: open checks, put with overwrite and
// replacement, walks, clear, growth, release, the busy rule and the mutex.
#include "db/record_database.h"
#include "support/db_testing.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "tarn/log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Testing = QuillTest::RecordDatabaseTesting;

using Tarn::Collections::Buffer;
using Tarn::Collections::kNone;
using Database = Tarn::Collections::RecordDatabase<uint32_t>;
namespace Flags = Tarn::Collections::DatabaseFlags;
using QuillTest::NewValue;
using QuillTest::Records;
using QuillTest::Text;
using QuillTest::Walk;

// The largest uint32_t, passed where a test wants a limit it will not reach. It fills max_records
// and reserved_limit, because Open refuses zero for either of them.
constexpr uint32_t kUnbounded = 0xFFFFFFFFu;

// Arguments of a plain Open that succeeds: no path, four slots, growth by four slots at a time and
// a binary index. A test changes only the fields it is about, so a refusal or a different capacity
// can be traced to those fields.
struct OpenArgs {
  const char* path = nullptr;
  uint32_t initial_capacity = 4;
  uint32_t max_records = kUnbounded;
  // A number of slots while percent_growth is 0, and a percentage of the current capacity when it
  // is 1. Zero is refused by Open.
  uint32_t growth = 4;
  // Open wants exactly one index kind here, so tests add further bits with |= and keep this one.
  // Plain assignment would drop the index kind and make Open fail.
  uint32_t flags = Flags::SearchBinary;
  uint32_t percent_growth = 0;
  uint32_t reserved_limit = kUnbounded;
  Tarn::Collections::IDatabaseCodec* codec = nullptr;
};

bool OpenWith(Database& db, const OpenArgs& args) {
  return db.Open(args.path, args.initial_capacity, args.max_records, args.growth, args.flags, 1, 0,
                 args.codec, args.percent_growth, args.reserved_limit, nullptr);
}

// Wraps the text in a Buffer that lives only for this call, so whatever a later walk or ValueAt
// reads back must be held by the database itself. With no chooser given, a put into a full
// database replaces the oldest record.
bool PutText(Database& db, uint32_t key, const std::string& text, bool overwrite = false,
             Database::EvictionChooser chooser = nullptr) {
  Buffer value;
  return db.Put(key, *NewValue(value, text), overwrite, std::move(chooser));
}

// Drops the values of a default walk, which runs oldest first, so tests of replacement can compare
// the order of keys alone.
std::vector<uint32_t> Keys(Database& db) {
  std::vector<uint32_t> keys;
  for (const auto& record : Walk(db)) keys.push_back(record.first);
  return keys;
}

uint32_t SlotOf(Database& db, uint32_t key) { return Testing::SlotOf(db, key); }

// Before Open the list ends and the free list all hold kNone, and each operation tried returns
// false instead of working on missing storage.
TEST(RecordDatabaseTest, NewDatabaseIsClosedAndEmpty) {
  Database db;
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(Testing::Oldest(db), kNone);
  EXPECT_EQ(Testing::Newest(db), kNone);
  EXPECT_EQ(Testing::FreeHead(db), kNone);
  EXPECT_EQ(Testing::Path(db)[0], '\0');
  EXPECT_FALSE(PutText(db, 1, "a"));
  EXPECT_FALSE(
      db.ForEach([](uint32_t, uint32_t, const Buffer&, void*) { return true; }, nullptr, false));
  EXPECT_FALSE(db.Clear());
  EXPECT_FALSE(db.Save());
}

TEST(RecordDatabaseTest, OpenRefusesBadParameters) {
  // Each method fails, yet Open with this codec must succeed further down. That pins the rule that
  // opening without a path needs a codec to be present but needs none of its calls to succeed.
  struct Codec : Tarn::Collections::IDatabaseCodec {
    bool MakeHeaderBlob(uint8_t*, uint32_t, uint32_t*) override { return false; }
    bool TakeHeaderBlob(const uint8_t*, uint32_t, uint32_t) override { return false; }
    bool EncodeBlock(const uint8_t*, uint32_t, Buffer&) override { return false; }
    bool DecodeBlock(const uint8_t*, uint32_t, Buffer&) override { return false; }
  };
  // The cases keep only a raw pointer to these characters, so the string must outlive the loop
  // that opens with them.
  std::string long_path(191, 'p');
  struct Case {
    const char* name;
    OpenArgs args;
  };
  std::vector<Case> cases(8);
  cases[0] = {"growth zero", {}};
  cases[0].args.growth = 0;
  cases[1] = {"initial above max", {}};
  // One more than the maximum of 4 set next. Equal values are allowed, as other tests here open
  // with 2 and 2 or 3 and 3.
  cases[1].args.initial_capacity = 5;
  cases[1].args.max_records = 4;
  cases[2] = {"max records zero", {}};
  // Lowered to zero as well, because the default of 4 would already be refused for exceeding a
  // maximum of 0 and would hide the rule under test.
  cases[2].args.initial_capacity = 0;
  cases[2].args.max_records = 0;
  cases[3] = {"reserved limit zero", {}};
  cases[3].args.reserved_limit = 0;
  cases[4] = {"codec flag without codec", {}};
  cases[4].args.flags |= Flags::UseCodec;
  cases[5] = {"no index kind", {}};
  cases[5].args.flags = 0;
  cases[6] = {"two index kinds", {}};
  cases[6].args.flags = Flags::SearchBinary | Flags::SearchLinear;
  cases[7] = {"path of 191 bytes", {}};
  cases[7].args.path = long_path.c_str();
  // Without this flag Open could also fail while loading a file that does not exist, and the case
  // would no longer show that the length of the path is the reason.
  cases[7].args.flags |= Flags::NoLoadOnOpen;
  for (const Case& c : cases) {
    Database db;
    EXPECT_FALSE(OpenWith(db, c.args)) << c.name;
    EXPECT_FALSE(db.is_open()) << c.name;
  }
  // Flag bits outside the checked rules do not make Open fail, as long as one index kind is still
  // set.
  Database ignored_bits;
  OpenArgs accepted;
  accepted.flags |= Flags::Reserved | 0x40000000u;
  EXPECT_TRUE(OpenWith(ignored_bits, accepted));
  Codec codec;
  Database with_codec;
  OpenArgs args;
  args.flags |= Flags::UseCodec;
  args.codec = &codec;
  EXPECT_TRUE(OpenWith(with_codec, args));
}

// The upper edge of the length rule: 190 bytes are stored whole, while 191 are refused in the test
// above. The two flags keep the test off the disk, since nothing is loaded on open or saved on
// close.
TEST(RecordDatabaseTest, PathOf190BytesIsAccepted) {
  std::string path(190, 'p');
  Database db;
  OpenArgs args;
  args.path = path.c_str();
  args.flags |= Flags::NoLoadOnOpen | Flags::NoSaveOnClose;
  ASSERT_TRUE(OpenWith(db, args));
  EXPECT_EQ(std::string(Testing::Path(db)), path);
}

// A second Open must fail before it touches any state. Had it applied its arguments, the capacity
// would read 64 instead of 4, or record 9 would be gone.
TEST(RecordDatabaseTest, OpenOnOpenDatabaseChangesNothing) {
  Database db;
  ASSERT_TRUE(OpenWith(db, {}));
  ASSERT_TRUE(PutText(db, 9, "nine"));
  OpenArgs other;
  other.initial_capacity = 64;
  EXPECT_FALSE(OpenWith(db, other));
  EXPECT_EQ(Testing::Capacity(db), 4u);
  EXPECT_EQ(Walk(db), (Records{{9, "nine"}}));
}

TEST(RecordDatabaseTest, ExistingKeyNeedsOverwriteThenBecomesNewestInItsSlot) {
  Database db;
  ASSERT_TRUE(OpenWith(db, {}));
  ASSERT_TRUE(PutText(db, 1, "one"));
  ASSERT_TRUE(PutText(db, 2, "two"));
  ASSERT_TRUE(PutText(db, 3, "three"));
  // Remembered so the test can tell a relinked record from one that was moved. Order lives in
  // links between slots, so a record can become newest while its slot number stays the same.
  uint32_t slot = SlotOf(db, 2);

  EXPECT_FALSE(PutText(db, 2, "TWO"));
  EXPECT_EQ(Walk(db), (Records{{1, "one"}, {2, "two"}, {3, "three"}}));

  EXPECT_TRUE(PutText(db, 2, "TWO", /*overwrite=*/true));
  EXPECT_EQ(Walk(db), (Records{{1, "one"}, {3, "three"}, {2, "TWO"}}));
  EXPECT_EQ(SlotOf(db, 2), slot);
  EXPECT_EQ(Testing::Newest(db), slot);
  EXPECT_EQ(Testing::Count(db), 3u);
}

// Fills a database of three, then puts key 9 and checks which record made room. A chooser that
// returns true names the victim; if it never does, or sets stop first, the oldest record goes.
TEST(RecordDatabaseTest, FullDatabaseReplacesTheChosenOrLeastRecentRecord) {
  using Chooser = Database::EvictionChooser;
  struct Case {
    const char* name;
    std::vector<uint32_t> puts;  // into a database of max_records 3
    Chooser chooser;
    std::vector<uint32_t> expected;  // keys oldest first after putting key 9
  };
  // The chooser receives key, value, candidate number, record count and a stop flag. Candidate
  // numbers start at 1 with the oldest record.
  Chooser always_false = [](uint32_t, const Buffer&, uint32_t, uint32_t, bool&) { return false; };
  Chooser stop_at_once = [](uint32_t, const Buffer&, uint32_t, uint32_t, bool& stop) {
    stop = true;
    return false;
  };
  Chooser second = [](uint32_t, const Buffer&, uint32_t candidate, uint32_t, bool&) {
    return candidate == 2;
  };
  Chooser key_three = [](uint32_t key, const Buffer& value, uint32_t, uint32_t, bool&) {
    return key == 3 && Text(value) == "v3";
  };
  Chooser stop_after_first = [](uint32_t, const Buffer&, uint32_t candidate, uint32_t, bool& stop) {
    stop = candidate == 1;
    return false;
  };
  // In the touched case the second put of key 1 makes it newest, so the order before key 9 is 2,
  // 3, 1. The oldest is then 2, which leaves 3, 1, 9.
  std::vector<Case> cases = {
      {"no chooser", {1, 2, 3}, nullptr, {2, 3, 9}},
      {"no chooser, touched", {1, 2, 3, 1}, nullptr, {3, 1, 9}},
      {"chooser never picks", {1, 2, 3}, always_false, {2, 3, 9}},
      {"chooser stops at once", {1, 2, 3}, stop_at_once, {2, 3, 9}},
      {"chooser stops at the first", {1, 2, 3}, stop_after_first, {2, 3, 9}},
      {"chooser picks candidate 2", {1, 2, 3}, second, {1, 3, 9}},
      {"chooser picks by key and value", {1, 2, 3}, key_three, {1, 2, 9}},
  };
  for (const Case& c : cases) {
    Database db;
    OpenArgs args;
    // Starting from no slots with a growth step of 4 also checks the clamp: the first put would
    // grow to 4 but stops at the maximum of 3.
    args.initial_capacity = 0;
    args.max_records = 3;
    ASSERT_TRUE(OpenWith(db, args)) << c.name;
    for (uint32_t key : c.puts) {
      // Overwrite is on because the touched case puts key 1 twice, and a second put without it
      // would return false.
      ASSERT_TRUE(PutText(db, key, "v" + std::to_string(key), true)) << c.name;
    }
    ASSERT_TRUE(PutText(db, 9, "v9", false, c.chooser)) << c.name;
    EXPECT_EQ(Keys(db), c.expected) << c.name;
    EXPECT_EQ(Testing::Count(db), 3u) << c.name;
    EXPECT_EQ(Testing::Capacity(db), 3u) << c.name;
    // The walk above follows the links, while this asks the index. Both must agree after a
    // replacement, or a record could be listed and yet not be found.
    for (uint32_t key : c.expected) EXPECT_NE(SlotOf(db, key), kNone) << c.name << " " << key;
  }
}

TEST(RecordDatabaseTest, ChooserSeesCandidatesOldestFirstWithTheCount) {
  Database db;
  OpenArgs args;
  args.max_records = 3;
  args.initial_capacity = 3;
  ASSERT_TRUE(OpenWith(db, args));
  for (uint32_t key : {5u, 6u, 7u}) ASSERT_TRUE(PutText(db, key, "x"));
  // Recorded while the chooser declines each candidate, so the whole offer is seen: keys 5, 6, 7
  // as candidates 1, 2, 3. As none is picked, the oldest, key 5, is replaced.
  std::vector<std::pair<uint32_t, uint32_t>> offered;  // key, candidate
  ASSERT_TRUE(PutText(db, 8, "y", false,
                      [&](uint32_t key, const Buffer&, uint32_t candidate, uint32_t count, bool&) {
                        EXPECT_EQ(count, 3u);
                        offered.emplace_back(key, candidate);
                        return false;
                      }));
  EXPECT_EQ(offered, (std::vector<std::pair<uint32_t, uint32_t>>{{5, 1}, {6, 2}, {7, 3}}));
  EXPECT_EQ(Keys(db), (std::vector<uint32_t>{6, 7, 8}));
}

TEST(RecordDatabaseTest, ForEachWalksBothDirectionsAndStopsOnFalse) {
  Database db;
  ASSERT_TRUE(OpenWith(db, {}));
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_TRUE(PutText(db, key, std::to_string(key)));
  EXPECT_EQ(Walk(db, /*newest_first=*/true), (Records{{3, "3"}, {2, "2"}, {1, "1"}}));
  EXPECT_EQ(Walk(db, /*newest_first=*/false), (Records{{1, "1"}, {2, "2"}, {3, "3"}}));

  // Only its address matters: the visitor must get back the same user pointer that was handed to
  // ForEach.
  int marker = 0;
  std::vector<uint32_t> seen;
  EXPECT_FALSE(db.ForEach(
      [&](uint32_t, uint32_t key, const Buffer&, void* user) {
        EXPECT_EQ(user, &marker);
        seen.push_back(key);
        return key != 2;
      },
      &marker, false));
  // Key 2 is included because the visitor has already run for it when it returns false. The walk
  // ends there, key 3 is not visited, and ForEach itself returns false.
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
  EXPECT_FALSE(db.ForEach(nullptr, nullptr, false));
}

// The database is opened without UseMutex, so the refusals come from the busy rule itself and not
// from a lock. A nested call returns false at once, and the outer walk or put still completes.
TEST(RecordDatabaseTest, CallsFromInsideAWalkOrAChooserAreRefusedAsBusy) {
  Database db;
  OpenArgs args;
  args.initial_capacity = 2;
  args.max_records = 2;
  ASSERT_TRUE(OpenWith(db, args));
  ASSERT_TRUE(PutText(db, 1, "a"));
  ASSERT_TRUE(PutText(db, 2, "b"));
  std::vector<bool> inner;
  // Tries each operation that could change or walk the records. Release gives no result to check,
  // so is_open afterwards stands in for it: true means that it was refused.
  auto try_everything = [&] {
    inner.push_back(PutText(db, 3, "c"));
    inner.push_back(db.Clear());
    inner.push_back(db.Save());
    inner.push_back(
        db.ForEach([](uint32_t, uint32_t, const Buffer&, void*) { return true; }, nullptr, false));
    db.Release();  // refused: changes nothing
    inner.push_back(db.is_open());
  };
  EXPECT_TRUE(db.ForEach(
      [&](uint32_t position, uint32_t, const Buffer&, void*) {
        // Run for the first record only. The walk visits two, and a second run would append five
        // more results to the list.
        if (position == 0) try_everything();
        return true;
      },
      nullptr, false));
  EXPECT_EQ(inner, (std::vector<bool>{false, false, false, false, true}));
  inner.clear();
  // The chooser accepts the first candidate, so it runs once and key 1, the oldest, makes room for
  // key 4. The nested put of key 3 leaves no trace in the final walk.
  EXPECT_TRUE(PutText(db, 4, "d", false, [&](uint32_t, const Buffer&, uint32_t, uint32_t, bool&) {
    try_everything();
    return true;
  }));
  EXPECT_EQ(inner, (std::vector<bool>{false, false, false, false, true}));
  EXPECT_EQ(Walk(db), (Records{{2, "b"}, {4, "d"}}));
}

// Clear forgets the records but keeps the capacity and the constructed value objects. Puts then
// start again from slot 0, and the pointer taken before Clear still names the object in use there.
TEST(RecordDatabaseTest, ClearEmptiesAndReusesSlotZeroWithItsValueObject) {
  Database db;
  ASSERT_TRUE(OpenWith(db, {}));
  for (uint32_t key : {4u, 5u, 6u}) ASSERT_TRUE(PutText(db, key, "value"));
  const Buffer* first_value = db.ValueAt(0);
  ASSERT_NE(first_value, nullptr);

  ASSERT_TRUE(db.Clear());
  EXPECT_EQ(Testing::Count(db), 0u);
  EXPECT_EQ(Testing::Capacity(db), 4u);
  EXPECT_EQ(Testing::Oldest(db), kNone);
  EXPECT_EQ(SlotOf(db, 4), kNone);
  EXPECT_NE(db.ValueAt(2), nullptr);  // value objects stay constructed
  EXPECT_TRUE(Walk(db).empty());

  ASSERT_TRUE(PutText(db, 7, "seven"));
  EXPECT_EQ(SlotOf(db, 7), 0u);
  EXPECT_EQ(db.ValueAt(0), first_value);
  EXPECT_EQ(Testing::Slots(db)[0].value_offset, 0u);
  EXPECT_EQ(Walk(db), (Records{{7, "seven"}}));
  EXPECT_TRUE(db.Clear());  // no records: still true
}

// A full database grows by its step before it replaces anything. A percentage step rounds down but
// adds at least one slot: at 50 percent the capacity goes 0, 1, 2, 3, 4, 6, 9.
TEST(RecordDatabaseTest, GrowthFollowsTheStepRule) {
  struct Case {
    const char* name;
    uint32_t initial;
    uint32_t growth;
    uint32_t percent;
    uint32_t max_records;
    std::vector<uint32_t> capacities;  // after each of the puts
  };
  // In the clamped case the second step would go from 4 to 8 and is cut to 6. The seventh put
  // finds no room to grow, so it replaces the oldest record and the capacity stays at 6.
  std::vector<Case> cases = {
      {"fixed step from zero", 0, 3, 0, kUnbounded, {3, 3, 3, 6, 6, 6, 9}},
      {"percent from zero", 0, 50, 1, kUnbounded, {1, 2, 3, 4, 6, 6, 9}},
      {"percent doubling", 2, 100, 1, kUnbounded, {2, 2, 4, 4, 8}},
      {"clamped to max records", 0, 4, 0, 6, {4, 4, 4, 4, 6, 6, 6}},
  };
  for (const Case& c : cases) {
    Database db;
    OpenArgs args;
    args.initial_capacity = c.initial;
    args.growth = c.growth;
    args.percent_growth = c.percent;
    args.max_records = c.max_records;
    ASSERT_TRUE(OpenWith(db, args)) << c.name;
    Records expected;
    for (uint32_t i = 0; i < c.capacities.size(); ++i) {
      uint32_t key = 1000 - i * 7;  // descending keys: every insert moves index entries
      ASSERT_TRUE(PutText(db, key, "v" + std::to_string(i))) << c.name << " put " << i;
      EXPECT_EQ(Testing::Capacity(db), c.capacities[i]) << c.name << " put " << i;
      expected.emplace_back(key, "v" + std::to_string(i));
    }
    // Only the clamped case loses a record: 7 puts with a maximum of 6 keep 6, so the erase drops
    // the first one, key 1000. In the other cases kept equals the number of puts and nothing is
    // erased.
    size_t kept = std::min<size_t>(expected.size(), c.max_records);
    expected.erase(expected.begin(), expected.end() - kept);
    EXPECT_EQ(Walk(db), expected) << c.name;
    // Growth must carry over the index and the values as well as the order, so each surviving key
    // is looked up and its text read through the slot found.
    for (const auto& record : expected) {
      uint32_t slot = SlotOf(db, record.first);
      ASSERT_NE(slot, kNone) << c.name;
      EXPECT_EQ(Text(*db.ValueAt(slot)), record.second) << c.name;
    }
  }
}

// The last argument of Grow says whether a request above max_records may be cut down to it. With
// clamping, 11 becomes 10 and succeeds; once the capacity is 10, a request for 12 gains nothing
// and fails.
TEST(RecordDatabaseTest, GrowBeyondMaxRecordsWithoutClampFailsAndChangesNothing) {
  Database db;
  OpenArgs args;
  args.max_records = 10;
  ASSERT_TRUE(OpenWith(db, args));
  ASSERT_TRUE(PutText(db, 1, "one"));
  EXPECT_TRUE(Testing::Grow(db, 3, false));  // not above the capacity
  EXPECT_EQ(Testing::Capacity(db), 4u);
  EXPECT_FALSE(Testing::Grow(db, 11, false));
  EXPECT_EQ(Testing::Capacity(db), 4u);
  EXPECT_TRUE(Testing::Grow(db, 11, true));
  EXPECT_EQ(Testing::Capacity(db), 10u);
  EXPECT_FALSE(Testing::Grow(db, 12, true));  // already at max records
  EXPECT_EQ(Walk(db), (Records{{1, "one"}}));
}

TEST(RecordDatabaseTest, ReleaseReturnsToClosedAndTheDatabaseReopens) {
  Database db;
  OpenArgs args;
  args.flags |= Flags::UseMutex;
  ASSERT_TRUE(OpenWith(db, args));
  ASSERT_TRUE(PutText(db, 1, "one"));
  EXPECT_NE(Testing::Mutex(db), nullptr);
  db.Release();
  EXPECT_FALSE(db.is_open());
  EXPECT_EQ(Testing::Count(db), 0u);
  EXPECT_EQ(Testing::Capacity(db), 0u);
  EXPECT_EQ(Testing::Mutex(db), nullptr);
  EXPECT_EQ(Testing::Index(db), nullptr);
  EXPECT_EQ(Testing::Flags(db), Flags::SearchBinary | Flags::UseMutex);  // kept until the next Open
  EXPECT_FALSE(PutText(db, 2, "two"));

  // This Open leaves out UseMutex, so a mutex found afterwards could only be left over from the
  // first use. The empty walk likewise shows that record 1 did not survive the Release.
  ASSERT_TRUE(OpenWith(db, {}));
  EXPECT_EQ(Testing::Mutex(db), nullptr);
  EXPECT_TRUE(Walk(db).empty());
  ASSERT_TRUE(PutText(db, 2, "two"));
  EXPECT_TRUE(db.Close());  // empty path: nothing to save
  EXPECT_FALSE(db.is_open());
}

TEST(RecordDatabaseTest, MutexSerialisesPutsFromSeveralThreads) {
  Database db;
  OpenArgs args;
  // Starting empty with a step of 3 makes the 800 puts grow the storage again and again, so growth
  // happens while other threads are putting and walking.
  args.initial_capacity = 0;
  args.growth = 3;
  args.flags |= Flags::UseMutex;
  ASSERT_TRUE(OpenWith(db, args));
  constexpr uint32_t kThreads = 4;
  constexpr uint32_t kPerThread = 200;
  QuillTest::RunOnThreads(kThreads, [&db](uint32_t t) {
    for (uint32_t i = 0; i < kPerThread; ++i) {
      // Gives each thread its own keys: thread 1 of 4 puts 1, 5, 9 and so on. No put meets an
      // existing key, so all must succeed, and together they cover 0 to 799 without gaps.
      uint32_t key = i * kThreads + t;
      EXPECT_TRUE(PutText(db, key, std::to_string(key)));
      // Four walks per thread, at i of 0, 50, 100 and 150. The result is ignored because its
      // content depends on timing; the point is to read the links while others change them.
      if (i % 50 == 0) Walk(db);
    }
  });
  EXPECT_EQ(Testing::Count(db), kThreads * kPerThread);
  for (uint32_t key = 0; key < kThreads * kPerThread; ++key) {
    uint32_t slot = SlotOf(db, key);
    ASSERT_NE(slot, kNone) << key;
    EXPECT_EQ(Text(*db.ValueAt(slot)), std::to_string(key));
  }
}

// Compares the complete list of levels, so an extra message fails a case just as a missing one
// does. An empty list means the call must fail silently, as for a second Open or a Save when
// closed.
TEST(RecordDatabaseTest, FailuresLogAtTheirLevels) {
  struct Case {
    const char* name;
    std::function<void(Database&)> act;  // on an open database holding key 1
    std::vector<uint32_t> levels;
  };
  auto refuse_visit = [](uint32_t, uint32_t, const Buffer&, void*) { return false; };
  std::vector<Case> cases = {
      {"put of an existing key", [](Database& db) { PutText(db, 1, "x"); }, {3}},
      {"open when open", [](Database& db) { OpenWith(db, {}); }, {}},
      {"visitor stops", [&](Database& db) { db.ForEach(refuse_visit, nullptr, false); }, {3}},
      {"grow above max records", [](Database& db) { Testing::Grow(db, 100, false); }, {3}},
      {"put when closed",
       [](Database& db) {
         db.Release();
         PutText(db, 2, "x");
       },
       {3}},
      {"clear when closed",
       [](Database& db) {
         db.Release();
         db.Clear();
       },
       {3}},
      {"save when closed",
       [](Database& db) {
         db.Release();
         db.Save();
       },
       {}},
      {"growth zero",
       [](Database& db) {
         db.Release();
         OpenArgs args;
         args.growth = 0;
         OpenWith(db, args);
       },
       {3}},
      {"unknown index kind",
       [](Database& db) {
         db.Release();
         OpenArgs args;
         args.flags = 0x3;
         OpenWith(db, args);
       },
       {5, 3}},
  };
  for (const Case& c : cases) {
    Database db;
    OpenArgs args;
    args.max_records = 10;
    ASSERT_TRUE(OpenWith(db, args));
    ASSERT_TRUE(PutText(db, 1, "one"));
    // Created after the setup, so messages from the first Open and Put are not counted. It must
    // exist before act runs, and the levels are read before the database is destroyed.
    QuillTest::LogCapture log(21);  // the module's component
    c.act(db);
    EXPECT_EQ(log.levels(), c.levels) << c.name;
  }
}

}  // namespace
