// The search index contract, and the record database on top of it, run
// against all five index kinds; then what sets each kind apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "db/hash_map_search.h"
#include "db/index_search.h"
#include "db/rbt_search.h"
#include "db/record_database.h"
#include "db/search_interface.h"
#include "db/slot_array_search.h"
#include "support/db_testing.h"
#include "support/log_capture.h"
#include "tarn/buffer.h"
#include "tarn/log.h"

namespace Tarn::Collections::DB::Base {
namespace {

using Testing = QuillTest::RecordDatabaseTesting;

namespace Flags = Tarn::Collections::DatabaseFlags;
using Database = RecordDatabase<uint32_t>;

using QuillTest::LogCapture;
using QuillTest::NewValue;
using QuillTest::Records;
using QuillTest::Text;
using QuillTest::Walk;

// Drives an index the way the database does: GetLocation right before each
// insert or re-file, Grow before the slot count grows, slot keys written
// only after the index call returns.
class IndexDriver {
 public:
  // Builds the index by flag and gives it and slots_ the same starting capacity. Init is skipped
  // when the factory returns null, so ok() turns false and the other methods, which dereference
  // index_, must not be called. Tests therefore assert ok() first.
  IndexDriver(uint32_t flag, uint32_t initial_capacity, uint32_t max_records)
      : index_(CreateSearchIndex(flag)), max_records_(max_records) {
    ok_ = index_ != nullptr && index_->Init(initial_capacity, max_records, 0);
    slots_.resize(initial_capacity);
  }
  // Some tests call Uninitialize on the index themselves, so this can be the second call on the
  // same index, and an index has to accept that.
  ~IndexDriver() {
    if (index_ != nullptr) index_->Uninitialize();
  }

  bool ok() const { return ok_; }
  UIntSearchInterface& index() { return *index_; }
  // The pointer goes stale when Add resizes slots_, so tests ask for it again at each use instead
  // of keeping it.
  const UIntSlot* slots() const { return slots_.data(); }

  // More than a query: InsertNewElement receives only a slot number, and that slot's key is not
  // yet written, so the index can learn the new key and its place only from this preceding lookup.
  uint32_t Find(uint32_t key) { return index_->GetLocation(key, slots_.data()); }

  // Files `key` (absent) under a new slot; the slot, or kNone on failure.
  uint32_t Add(uint32_t key) {
    // Serves two purposes: it rejects a key that is already filed, and it leaves the index
    // prepared for the insert below. No other lookup may come between the two.
    if (Find(key) != kNone) return kNone;
    uint32_t slot = TakeSlot();
    // Equality means that free_ was empty and every allocated slot has been handed out. Starting
    // from capacity 8, the ninth key gets slot 8, which equals the size, and both sides grow to
    // 16. Grow runs between the lookup and the insert, so the index must keep what the lookup
    // found across it. If Grow fails no slot is lost, because used_ has not moved.
    if (slot == slots_.size()) {
      uint32_t grown = static_cast<uint32_t>(slots_.size()) + 8;
      if (!index_->Grow(grown, max_records_)) return kNone;
      slots_.resize(grown);
    }
    if (!index_->InsertNewElement(slot)) {
      // A fresh slot can land here while used_ still equals it. It is not handed out twice, since
      // TakeSlot empties free_ before it turns to used_.
      free_.push_back(slot);
      return kNone;
    }
    slots_[slot].key = key;
    // A recycled slot may lie below the mark: reusing slot 2 while used_ is 5 must leave it at 5.
    used_ = std::max(used_, slot + 1);
    return slot;
  }

  // Re-files `slot` under `key` (absent).
  bool Refile(uint32_t slot, uint32_t key) {
    // The lookup tells the index the new key. The slot still holds the old key during
    // OverwriteOldElement, so the index can read from the array which entry to drop; writing the
    // new key earlier would destroy that.
    if (Find(key) != kNone) return false;
    if (!index_->OverwriteOldElement(slot, slots_.data())) return false;
    slots_[slot].key = key;
    return true;
  }

  // Removes `key`; its slot, or kNone with *not_found set.
  uint32_t Remove(uint32_t key, bool* not_found = nullptr) {
    // The removed slot keeps its old key in slots_, so an index must not take a key in the array
    // as proof that it is filed. The not-found flag is copied out on success too, which overwrites
    // whatever the caller's variable held before.
    uint32_t slot = kNone;
    uint8_t missing = 0;
    bool removed = index_->Delete(key, slots_.data(), &slot, &missing);
    if (not_found != nullptr) *not_found = missing != 0;
    if (!removed) return kNone;
    free_.push_back(slot);
    return slot;
  }

  // Slots are handed out from 0 again, but slots_ keeps its size and its old keys. The index
  // therefore gets no new Grow call until the earlier capacity is used up.
  void Clear() {
    index_->Clear();
    free_.clear();
    used_ = 0;
  }

 private:
  // Prefers the slot freed last. Otherwise it returns used_ without advancing it; Add does that
  // once the insert has succeeded.
  uint32_t TakeSlot() {
    if (!free_.empty()) {
      uint32_t slot = free_.back();
      free_.pop_back();
      return slot;
    }
    return used_;
  }

  // Declared before max_records_ and ok_, and set in the initializer list, so that the constructor
  // body can already call Init on it.
  std::unique_ptr<UIntSearchInterface> index_;
  uint32_t max_records_;
  bool ok_ = false;
  // Its size is the capacity last announced to the index through Init or Grow, except where a test
  // calls Grow on the index directly.
  std::vector<UIntSlot> slots_;
  std::vector<uint32_t> free_;
  // High-water mark: slots from here up have not been filed since construction or the last Clear.
  uint32_t used_ = 0;
};

// Ties a creation flag to the concrete class the factory should return for it, so that one typed
// test body can both create the index and check its type.
template <uint32_t Flag, typename Index>
struct Kind {
  static constexpr uint32_t kFlag = Flag;
  // The direct table covers only keys below max_records.
  static constexpr bool kKeysBelowMaxRecords = Flag == Flags::SearchIndex;
  using Type = Index;
};
using BinaryKind = Kind<Flags::SearchBinary, BinarySearch>;
using IndexKind = Kind<Flags::SearchIndex, IndexSearch>;
using LinearKind = Kind<Flags::SearchLinear, LinearSearch>;
using RbtKind = Kind<Flags::SearchRbt, RBTSearch>;
using HashMapKind = Kind<Flags::SearchHashMap, HashMapSearch>;
using AllKinds = ::testing::Types<BinaryKind, IndexKind, LinearKind, RbtKind, HashMapKind>;

// gtest calls GetName for each type in the list and puts the result in the suite name in place of
// a number. Every flag without its own case ends up as "HashMap", so a further kind needs a case
// here or two suites would share a name.
class KindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    switch (T::kFlag) {
      case Flags::SearchBinary:
        return "Binary";
      case Flags::SearchIndex:
        return "Index";
      case Flags::SearchLinear:
        return "Linear";
      case Flags::SearchRbt:
        return "Rbt";
      default:
        return "HashMap";
    }
  }
};

// Keys stay below kMaxRecords: the direct table only covers those.
constexpr uint32_t kMaxRecords = 256;

template <typename K>
class SearchIndexContractTest : public ::testing::Test {};
TYPED_TEST_SUITE(SearchIndexContractTest, AllKinds, KindNames);

// The extra 0x300 bits must not affect the choice of kind. The same bits without a kind flag are
// refused in UnknownKindsAreRefused.
TYPED_TEST(SearchIndexContractTest, FactoryMakesThisKind) {
  std::unique_ptr<UIntSearchInterface> index = CreateSearchIndex(TypeParam::kFlag | 0x300);
  ASSERT_NE(index, nullptr);
  EXPECT_NE(dynamic_cast<typename TypeParam::Type*>(index.get()), nullptr);
  EXPECT_EQ(index->argument, 0u);
}

TYPED_TEST(SearchIndexContractTest, NewIndexFindsNothing) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  for (uint32_t key : {0u, 1u, 255u}) EXPECT_EQ(driver.Find(key), kNone) << key;
}

// Ten keys with room for eight, so the ninth, 200, forces a Grow in mid-sequence. The absent keys
// probed at the end sit right beside filed ones (2 by 1 and 3, 100 by 99, 254 by 255, 8 by 7),
// where a search that stops one entry off would show.
TYPED_TEST(SearchIndexContractTest, AddedKeysAreFoundAtTheirSlots) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  std::map<uint32_t, uint32_t> slot_of;
  for (uint32_t key : {7u, 3u, 0u, 255u, 42u, 15u, 128u, 1u, 200u, 99u}) {
    uint32_t slot = driver.Add(key);
    ASSERT_NE(slot, kNone) << key;
    slot_of[key] = slot;
  }
  for (const auto& [key, slot] : slot_of) EXPECT_EQ(driver.Find(key), slot) << key;
  for (uint32_t key : {2u, 100u, 254u, 8u}) EXPECT_EQ(driver.Find(key), kNone) << key;
}

// The cases build on each other. The sorted keys go from 10 20 30 40 to 10 25 30 40, then 25 30 40
// 45, then 5 25 30 45, so an index that keeps entries in order has to leave one in place, shift
// one to the back and shift one to the front.
TYPED_TEST(SearchIndexContractTest, RefiledSlotAnswersOnlyUnderItsNewKey) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  std::map<uint32_t, uint32_t> slot_of;
  for (uint32_t key : {10u, 20u, 30u, 40u}) slot_of[key] = driver.Add(key);
  struct Case {
    uint32_t from, to;
  };
  // Into the middle, to the end, to the front.
  for (const Case& c : {Case{20, 25}, Case{10, 45}, Case{40, 5}}) {
    uint32_t slot = slot_of[c.from];
    ASSERT_TRUE(driver.Refile(slot, c.to)) << c.from << " -> " << c.to;
    slot_of.erase(c.from);
    slot_of[c.to] = slot;
    EXPECT_EQ(driver.Find(c.from), kNone) << c.from;
    for (const auto& [key, s] : slot_of) EXPECT_EQ(driver.Find(key), s) << key;
  }
}

// Covers two ways to miss: a key that was filed and already removed (50), and one that was never
// filed (61).
TYPED_TEST(SearchIndexContractTest, DeleteReportsTheSlotOrSetsNotFound) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  uint32_t slot_a = driver.Add(50);
  uint32_t slot_b = driver.Add(60);
  bool not_found = true;
  EXPECT_EQ(driver.Remove(50, &not_found), slot_a);
  EXPECT_FALSE(not_found);
  EXPECT_EQ(driver.Find(50), kNone);
  EXPECT_EQ(driver.Find(60), slot_b);
  EXPECT_EQ(driver.Remove(50, &not_found), kNone);
  EXPECT_TRUE(not_found);
  EXPECT_EQ(driver.Remove(61, &not_found), kNone);
  EXPECT_TRUE(not_found);
}

// The first round takes the slot array from 8 to 24. The second round's 20 keys fit into that, so
// no Grow call comes and the index must still have room after Clear. Keys 0, 15, 30 and 45 occur
// in both rounds and must answer with their new slots.
TYPED_TEST(SearchIndexContractTest, ClearEmptiesAndTheIndexIsReusable) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  for (uint32_t key = 0; key < 20; ++key) ASSERT_NE(driver.Add(key * 3), kNone);
  driver.Clear();
  for (uint32_t key = 0; key < 20; ++key) EXPECT_EQ(driver.Find(key * 3), kNone) << key * 3;
  std::map<uint32_t, uint32_t> slot_of;
  for (uint32_t key = 0; key < 20; ++key) slot_of[key * 5] = driver.Add(key * 5);
  for (const auto& [key, slot] : slot_of) {
    ASSERT_NE(slot, kNone);
    EXPECT_EQ(driver.Find(key), slot) << key;
  }
}

TYPED_TEST(SearchIndexContractTest, GrowsFromCapacityZero) {
  IndexDriver driver(TypeParam::kFlag, 0, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  EXPECT_EQ(driver.Find(1), kNone);
  std::map<uint32_t, uint32_t> slot_of;
  // The very first Add has to call Grow before it can insert. Keys soon run ahead of the slot
  // count: key 10 is filed while only 8 slots exist, so the direct table has to be sized by
  // max_records, not by the capacity passed to Grow.
  for (uint32_t key = 0; key < 50; ++key) {
    uint32_t slot = driver.Add(key * 5);
    ASSERT_NE(slot, kNone) << key;
    slot_of[key * 5] = slot;
  }
  for (const auto& [key, slot] : slot_of) EXPECT_EQ(driver.Find(key), slot) << key;
}

// Deletes by position instead of by key. What a position means differs between kinds, so it is
// only passed back to the same index, and it is fetched anew for the second victim because Compact
// may have moved entries.
TYPED_TEST(SearchIndexContractTest, PositionMarkedDeletedIsGoneAfterCompact) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  std::map<uint32_t, uint32_t> slot_of;
  for (uint32_t key : {9u, 4u, 130u, 77u, 12u}) slot_of[key] = driver.Add(key);
  for (uint32_t victim : {130u, 9u}) {
    uint32_t position = driver.index().GetLocationOfIndex(victim, driver.slots());
    ASSERT_NE(position, kNone) << victim;
    ASSERT_TRUE(driver.index().MarkKeyAsDeleted(position)) << victim;
    ASSERT_TRUE(driver.index().Compact());
    slot_of.erase(victim);
    EXPECT_EQ(driver.Find(victim), kNone) << victim;
    for (const auto& [key, slot] : slot_of) EXPECT_EQ(driver.Find(key), slot) << key;
  }
  LogCapture log;
  // Asking for the position of an absent key is reported in the log as well as answered with
  // kNone.
  EXPECT_EQ(driver.index().GetLocationOfIndex(130, driver.slots()), kNone);
  EXPECT_TRUE(log.Saw(5));
}

TYPED_TEST(SearchIndexContractTest, UninitializedIndexHoldsNothing) {
  IndexDriver driver(TypeParam::kFlag, 8, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  for (uint32_t key = 0; key < 10; ++key) ASSERT_NE(driver.Add(key), kNone);
  // Goes around the driver, whose slots still hold the ten keys. The lookups that follow must miss
  // because the index itself has let go of its entries.
  driver.index().Uninitialize();
  for (uint32_t key = 0; key < 10; ++key) EXPECT_EQ(driver.Find(key), kNone) << key;
}

// Random adds, re-files and deletes, checked against a map after each step.
TYPED_TEST(SearchIndexContractTest, RandomOperationsAgreeWithAModel) {
  IndexDriver driver(TypeParam::kFlag, 4, kMaxRecords);
  ASSERT_TRUE(driver.ok());
  std::map<uint32_t, uint32_t> model;  // key -> slot
  // The fixed seed makes a failing step number reproducible: the standard defines the output of
  // mt19937 for a given seed.
  std::mt19937 random(1234);
  for (int step = 0; step < 3000; ++step) {
    uint32_t key = random() % kMaxRecords;
    uint32_t choice = random() % 4;
    // A present key is removed one time in four and otherwise left alone. An absent key is added,
    // unless 64 keys are filed or choice is 1 with something to take over; then an existing slot
    // moves to it.
    if (model.count(key) != 0) {
      bool not_found = false;
      if (choice == 0) {
        ASSERT_EQ(driver.Remove(key, &not_found), model[key]) << "step " << step;
        model.erase(key);
      }
    } else if (model.size() >= 64 || (choice == 1 && !model.empty())) {
      // Full, or by chance: take over the slot of a random present key.
      auto victim = std::next(model.begin(), random() % model.size());
      // Copied before the erase below, which invalidates victim.
      uint32_t slot = victim->second;
      ASSERT_TRUE(driver.Refile(slot, key)) << "step " << step;
      model.erase(victim);
      model[key] = slot;
    } else {
      uint32_t slot = driver.Add(key);
      ASSERT_NE(slot, kNone) << "step " << step;
      model[key] = slot;
    }
    // A sweep looks up all 256 keys, present and absent, and runs on every 16th step, 188 times in
    // total. Between sweeps an error can still surface through the slot that Remove returns or
    // through a failed Add or Refile.
    if (step % 16 == 0) {
      for (uint32_t k = 0; k < kMaxRecords; ++k) {
        auto it = model.find(k);
        ASSERT_EQ(driver.Find(k), it == model.end() ? kNone : it->second)
            << "key " << k << " at step " << step;
      }
    }
  }
}

// ------------------------------------------------- the database on top

template <typename K>
class SearchIndexDatabaseTest : public ::testing::Test {
 protected:
  // The database is released before its file is deleted, so the file is no longer in use by then.
  // path_ is empty unless the test called TempPath.
  ~SearchIndexDatabaseTest() override {
    db_.Release();
    if (!path_.empty()) {
      std::remove(path_.c_str());
      std::remove((path_ + ".temp").c_str());
    }
  }

  // Holds the remaining Open arguments constant, so tests differ only in index kind, capacity,
  // record bound, extra flags and file.
  bool Open(Database& db, uint32_t initial, uint32_t max_records, uint32_t extra_flags = 0,
            const char* path = nullptr) {
    return db.Open(path, initial, max_records, 4, K::kFlag | extra_flags, 1, 0, nullptr, 0,
                   0xFFFFFFFFu, nullptr);
  }

  // The Buffer dies when this returns, yet later walks read the text back, so a stored record must
  // not depend on the caller's object staying alive.
  bool Put(Database& db, uint32_t key, const std::string& text, bool overwrite = false,
           Database::EvictionChooser chooser = nullptr) {
    Buffer value;
    return db.Put(key, *NewValue(value, text), overwrite, std::move(chooser));
  }

  // The suite name of a typed test contains a slash, as in "SearchIndexDatabaseTest/Binary";
  // replacing it keeps the result a single file name. Suite, kind and test are all part of the
  // name, so kinds do not share a file. A leftover from an earlier run is deleted, and path_ is
  // set for the destructor.
  std::string TempPath() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name() + ".db";
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = ::testing::TempDir() + name;
    std::remove(path_.c_str());
    return path_;
  }

  Database db_;
  std::string path_;
};
TYPED_TEST_SUITE(SearchIndexDatabaseTest, AllKinds, KindNames);

// An overwrite keeps the record in its slot but moves it to the recent end of the walk, so key 1
// goes from the middle to last. The refused Put changes neither text nor order.
TYPED_TEST(SearchIndexDatabaseTest, PutsNewKeysAndOverwritesOnlyWhenAsked) {
  Database& db = this->db_;
  ASSERT_TRUE(this->Open(db, 4, 64));
  for (uint32_t key : {5u, 1u, 9u}) ASSERT_TRUE(this->Put(db, key, "v" + std::to_string(key)));
  EXPECT_FALSE(this->Put(db, 1, "again"));
  uint32_t slot = Testing::SlotOf(db, 1);
  ASSERT_TRUE(this->Put(db, 1, "new", /*overwrite=*/true));
  EXPECT_EQ(Testing::SlotOf(db, 1), slot);
  EXPECT_EQ(Walk(db), (Records{{5, "v5"}, {9, "v9"}, {1, "new"}}));
}

TYPED_TEST(SearchIndexDatabaseTest, FullDatabaseReplacesTheLeastRecentOrTheChosenRecord) {
  Database& db = this->db_;
  ASSERT_TRUE(this->Open(db, 2, 3));
  // With room for three records the direct table covers keys 0 to 2 only. Once it is full there is
  // no valid new key left that could replace a record, so the eviction steps below cannot apply to
  // it.
  if (TypeParam::kKeysBelowMaxRecords) {
    // A full direct table holds every key it covers: a new key lies beyond it.
    for (uint32_t key : {0u, 1u, 2u}) ASSERT_TRUE(this->Put(db, key, "k"));
    EXPECT_FALSE(this->Put(db, 3, "beyond"));
    EXPECT_EQ(Walk(db), (Records{{0, "k"}, {1, "k"}, {2, "k"}}));
    return;
  }
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_TRUE(this->Put(db, key, "k"));
  // The order is now 2, 3, 1. Putting 4 without a chooser drops 2 and leaves 3, 1, 4.
  ASSERT_TRUE(this->Put(db, 1, "touched", true));  // 2 is now the least recent
  ASSERT_TRUE(this->Put(db, 4, "no chooser"));
  EXPECT_EQ(Testing::SlotOf(db, 2), kNone);
  EXPECT_EQ(Walk(db), (Records{{3, "k"}, {1, "touched"}, {4, "no chooser"}}));

  // Accepts only key 1, which is not the oldest; going by recency alone would have dropped 3
  // instead.
  auto pick_key_1 = [](uint32_t key, const Buffer&, uint32_t, uint32_t, bool&) { return key == 1; };
  ASSERT_TRUE(this->Put(db, 6, "chosen", false, pick_key_1));
  EXPECT_EQ(Testing::SlotOf(db, 1), kNone);
  EXPECT_EQ(Walk(db), (Records{{3, "k"}, {4, "no chooser"}, {6, "chosen"}}));
  for (uint32_t key : {3u, 4u, 6u}) EXPECT_NE(Testing::SlotOf(db, key), kNone);
}

TYPED_TEST(SearchIndexDatabaseTest, ForEachWalksBothDirections) {
  Database& db = this->db_;
  ASSERT_TRUE(this->Open(db, 4, 64));
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_TRUE(this->Put(db, key, std::to_string(key)));
  EXPECT_EQ(Walk(db, false), (Records{{1, "1"}, {2, "2"}, {3, "3"}}));
  EXPECT_EQ(Walk(db, true), (Records{{3, "3"}, {2, "2"}, {1, "1"}}));
}

// Ten records in a database opened for four make both the record array and the index grow before
// Clear, so the reuse afterwards starts from a grown state.
TYPED_TEST(SearchIndexDatabaseTest, ClearEmptiesAndTheDatabaseIsReused) {
  Database& db = this->db_;
  ASSERT_TRUE(this->Open(db, 4, 64));
  for (uint32_t key = 0; key < 10; ++key) ASSERT_TRUE(this->Put(db, key, "old"));
  ASSERT_TRUE(db.Clear());
  EXPECT_EQ(Testing::Count(db), 0u);
  for (uint32_t key = 0; key < 10; ++key) {
    EXPECT_EQ(Testing::SlotOf(db, key), kNone) << key;
  }
  ASSERT_TRUE(this->Put(db, 7, "new"));
  EXPECT_EQ(Testing::SlotOf(db, 7), 0u);  // slot 0 again
  ASSERT_TRUE(this->Put(db, 3, "three"));
  EXPECT_EQ(Walk(db), (Records{{7, "new"}, {3, "three"}}));
}

TYPED_TEST(SearchIndexDatabaseTest, GrowsFromCapacityZero) {
  Database& db = this->db_;
  ASSERT_TRUE(this->Open(db, 0, 64));
  EXPECT_EQ(Testing::Capacity(db), 0u);
  Records expected;
  for (uint32_t key = 0; key < 30; ++key) {
    // 37 and 64 have no common factor, so the 30 keys are distinct while arriving out of order: 0,
    // 37, 10, 47 and so on.
    uint32_t k = (key * 37) % 64;
    ASSERT_TRUE(this->Put(db, k, std::to_string(k))) << k;
    expected.emplace_back(k, std::to_string(k));
  }
  EXPECT_GE(Testing::Capacity(db), 30u);
  EXPECT_EQ(Walk(db), expected);
  // A refused duplicate proves that the index still finds the key after all the growing.
  for (const auto& [key, text] : expected) EXPECT_FALSE(this->Put(db, key, "dup")) << key;
}

TYPED_TEST(SearchIndexDatabaseTest, SavedFileLoadsBackThroughTheSameKind) {
  std::string path = this->TempPath();
  Records expected;
  {
    // The inner scope ends the writer before the reader opens the same path. TempPath has just
    // deleted the file, so the writer has nothing to load.
    Database writer;
    ASSERT_TRUE(this->Open(writer, 4, 64, Flags::NoLoadOnOpen, path.c_str()));
    for (uint32_t key : {40u, 2u, 63u, 0u, 17u}) {
      std::string text = "value of " + std::to_string(key);
      ASSERT_TRUE(this->Put(writer, key, text));
      expected.emplace_back(key, text);
    }
    ASSERT_TRUE(writer.Save());
    writer.Release();
  }
  Database& reader = this->db_;
  ASSERT_TRUE(this->Open(reader, 4, 64, Flags::NoSaveOnClose, path.c_str()));
  // The walk order has to survive the file too, not just the set of records.
  EXPECT_EQ(Walk(reader), expected);
  for (const auto& [key, text] : expected) {
    EXPECT_NE(Testing::SlotOf(reader, key), kNone) << key;
  }
  // One new key and one loaded key: the index filled by loading must accept inserts and still
  // recognize what was loaded.
  EXPECT_TRUE(this->Put(reader, 5, "after load"));
  EXPECT_FALSE(this->Put(reader, 63, "duplicate"));
}

// ---------------------------------------------------- kind by kind

TEST(SearchIndexFactoryTest, UnknownKindsAreRefused) {
  // A new capture for each value, so that every refusal has to write its own log entry.
  for (uint32_t flags : {0x0u, 0x3u, 0x5u, 0x18u, 0x1Fu, 0x20u, 0x300u}) {
    LogCapture log;
    EXPECT_EQ(CreateSearchIndex(flags), nullptr) << flags;
    EXPECT_TRUE(log.Saw(5)) << flags;
  }
}

TEST(IndexSearchTest, KeysAtOrBeyondTheTableAreNeverFiled) {
  IndexDriver driver(Flags::SearchIndex, 100, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<IndexSearch&>(driver.index());
  for (uint32_t key : {0u, 42u, 99u}) {
    uint32_t slot = driver.Add(key);
    ASSERT_NE(slot, kNone) << key;
    EXPECT_EQ(index.last_location(), key);  // the entry of a key is the key itself
    EXPECT_EQ(index.GetLocationOfIndex(key, driver.slots()), key);
  }
  // 100 is the first key outside the table, 99 the last inside. Find gives kNone here just as for
  // a valid absent key, so Add goes on to InsertNewElement, and it is the index that has to
  // refuse, going by the kNone left in last_location.
  for (uint32_t key : {100u, 101u, 0xFFFFFFFFu}) {
    LogCapture log;
    EXPECT_EQ(driver.Find(key), kNone) << key;
    EXPECT_EQ(index.last_location(), kNone) << key;
    EXPECT_EQ(driver.Add(key), kNone) << key;
    EXPECT_TRUE(log.Saw(5)) << key;
  }
}

TEST(IndexSearchTest, RefilingKey5UnderKey7MovesTheEntry) {
  IndexDriver driver(Flags::SearchIndex, 0, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<IndexSearch&>(driver.index());
  EXPECT_FALSE(index.allocated());  // the table waits for the first Grow
  uint32_t slot = driver.Add(5);
  ASSERT_NE(slot, kNone);
  EXPECT_TRUE(index.allocated());
  ASSERT_TRUE(driver.Refile(slot, 7));
  EXPECT_EQ(driver.Find(5), kNone);
  EXPECT_EQ(driver.Find(7), slot);
}

TEST(LinearSearchTest, EntriesKeepInsertionOrderThroughADelete) {
  IndexDriver driver(Flags::SearchLinear, 4, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<LinearSearch&>(driver.index());
  // entries_data holds slot numbers, not keys, so each one is looked up in the slot array to get
  // its key.
  auto keys_in_order = [&] {
    std::vector<uint32_t> keys;
    for (uint32_t i = 0; i < index.entry_count(); ++i) {
      keys.push_back(driver.slots()[index.entries_data()[i]].key);
    }
    return keys;
  };
  for (uint32_t key : {3u, 1u, 2u}) ASSERT_NE(driver.Add(key), kNone);
  EXPECT_EQ(keys_in_order(), (std::vector<uint32_t>{3, 1, 2}));
  ASSERT_NE(driver.Remove(1), kNone);
  EXPECT_EQ(keys_in_order(), (std::vector<uint32_t>{3, 2}));
  EXPECT_EQ(driver.Find(9), kNone);
  // After a miss last_location is 0, not kNone or the entry count, so it cannot be used to tell a
  // miss from a hit on the first entry.
  EXPECT_EQ(index.last_location(), 0u);
}

TEST(LinearSearchTest, GrowReallocatesToExactlyTheRequestedSize) {
  IndexDriver driver(Flags::SearchLinear, 4, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<LinearSearch&>(driver.index());
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_NE(driver.Add(key), kNone);
  // Called on the index directly, so the driver's slot array stays at four. Grow also shrinks,
  // down to the number of entries in use; a request below that is refused and leaves the entries
  // as they were.
  ASSERT_TRUE(index.Grow(40, 100));
  EXPECT_EQ(index.entry_capacity(), 40u);
  ASSERT_TRUE(index.Grow(3, 100));  // smaller, still holding the three in use
  EXPECT_EQ(index.entry_capacity(), 3u);
  EXPECT_FALSE(index.Grow(2, 100));
  for (uint32_t key : {1u, 2u, 3u}) EXPECT_NE(driver.Find(key), kNone) << key;
}

// Depth of the deepest node below `node` (a single node has depth 1).
uint32_t Depth(const RBTSearch::Tree& tree, uint32_t node) {
  // An absent child counts as 0, which gives a leaf depth 1 and makes the function valid for an
  // empty tree.
  if (node == kNone) return 0;
  const RBTSearch::Tree::Node& n = tree.NodeAt(node);
  return 1 + std::max(Depth(tree, n.left), Depth(tree, n.right));
}

// Ascending keys are the worst case for an unbalanced tree, which would become a chain of depth
// 1000. A red-black tree of n nodes is at most 2 * log2(n + 1) deep, here about 19.9, so 19 levels
// at most.
TEST(RBTSearchTest, AscendingInsertsKeepTheTreeShallow) {
  IndexDriver driver(Flags::SearchRbt, 16, 2000);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<RBTSearch&>(driver.index());
  std::vector<uint32_t> slot_of(1001);
  for (uint32_t key = 1; key <= 1000; ++key) {
    slot_of[key] = driver.Add(key);
    ASSERT_NE(slot_of[key], kNone) << key;
  }
  for (uint32_t key = 1; key <= 1000; ++key) ASSERT_EQ(driver.Find(key), slot_of[key]) << key;
  EXPECT_LE(Depth(index.tree_view(), index.tree_view().Root()), 2.0 * std::log2(1001.0));
}

TEST(RBTSearchTest, KeysCompareAsUnsignedNumbers) {
  IndexDriver driver(Flags::SearchRbt, 4, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<RBTSearch&>(driver.index());
  uint32_t one = driver.Add(1);
  uint32_t high = driver.Add(0x80000000u);
  uint32_t max = driver.Add(0xFFFFFFFFu);
  const RBTSearch::Tree& tree = index.tree_view();
  // Three nodes: the middle key at the root, the others on their sides.
  const RBTSearch::Tree::Node& root = tree.NodeAt(tree.Root());
  // The key field of a node holds a slot number, which is why it is compared with what Add
  // returned. Under a signed comparison 0x80000000 would be the smallest and 0xFFFFFFFF, as -1,
  // would end up in the middle at the root.
  EXPECT_EQ(root.key, high);
  EXPECT_EQ(tree.NodeAt(root.left).key, one);
  EXPECT_EQ(tree.NodeAt(root.right).key, max);
  EXPECT_EQ(driver.Find(0x80000000u), high);
}

TEST(RBTSearchTest, MarkKeyAsDeletedRefusesNodesOutsideTheTree) {
  IndexDriver driver(Flags::SearchRbt, 4, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<RBTSearch&>(driver.index());
  for (uint32_t key : {1u, 2u, 3u}) ASSERT_NE(driver.Add(key), kNone);
  // Nodes 0 to 2 are in use. Node 3 lies within the array of four but not in the tree, and 1 << 32
  // would turn into the valid node 0 if it were cut to 32 bits.
  for (uint64_t node : {uint64_t{kNone}, uint64_t{3}, uint64_t{1000}, uint64_t{1} << 32}) {
    LogCapture log;
    EXPECT_FALSE(index.MarkKeyAsDeleted(node)) << node;
    EXPECT_TRUE(log.Saw(3)) << node;
  }
  // Node 0 was valid until now; after Uninitialize it must be refused like the others.
  index.Uninitialize();
  LogCapture log;
  EXPECT_FALSE(index.MarkKeyAsDeleted(0));
  EXPECT_TRUE(log.Saw(3));
}

TEST(RBTSearchTest, InitSizesTheNodeArrayFromTheRecordBounds) {
  RBTSearch fresh;
  EXPECT_TRUE(fresh.tree_view().ThreadSafe());  // as the factory hands it out
  EXPECT_TRUE(fresh.tree_view().Nodes().thread_safe());
  // The step is a fifth of the room left, plus one, unless that exceeds the
  // initial capacity (and 16): then it is that, and the array grows by half
  // its size once that is more (growth type 1).
  struct Case {
    uint32_t initial, max_records, step, grow_type;
  };
  // For 10 and 60 the room is 50, a fifth plus one is 11, and that is below 16, so the step is 11.
  // For 20 and 200 it would be 37, above the initial 20, so the step is 20 with growth type 1.
  for (const Case& c : {Case{10, 60, 11, 0}, Case{0, 4, 1, 0}, Case{100, 100, 1, 0},
                        Case{20, 100, 17, 0}, Case{0, 1000, 16, 1}, Case{20, 200, 20, 1},
                        Case{100, 0xFFFFFFFFu, 100, 1}, Case{4, 0xFFFFFFFFu, 16, 1}}) {
    RBTSearch index;
    ASSERT_TRUE(index.Init(c.initial, c.max_records, 9));
    const auto& nodes = index.tree_view().Nodes();
    EXPECT_EQ(nodes.capacity(), c.initial);
    EXPECT_EQ(nodes.max_count(), c.max_records);
    EXPECT_EQ(nodes.GrowthStep(), c.step) << c.initial << " " << c.max_records;
    EXPECT_EQ(nodes.GrowthType(), c.grow_type) << c.initial << " " << c.max_records;
    // Init switches thread safety off for both the tree and its node array, which start with it
    // on, as checked above.
    EXPECT_FALSE(nodes.thread_safe());
    EXPECT_FALSE(index.tree_view().ThreadSafe());
    EXPECT_EQ(index.argument, 9u);
  }
}

// Under an unbounded record count the node array never more than doubles,
// and grows geometrically: few reallocations for many records.
TEST(RBTSearchTest, NodeArrayAtMostDoublesUnderAHugeBound) {
  IndexDriver driver(Flags::SearchRbt, 0, 0xFFFFFFFFu);
  ASSERT_TRUE(driver.ok());
  // Refers to the array object inside the tree, not to its storage, so it stays valid while the
  // array reallocates.
  const auto& nodes = static_cast<RBTSearch&>(driver.index()).tree_view().Nodes();
  uint32_t capacity = nodes.capacity();
  uint32_t growths = 0;
  for (uint32_t key = 0; key < 20000; ++key) {
    ASSERT_NE(driver.Add(key * 7), kNone) << key;
    if (nodes.capacity() == capacity) continue;
    // Twice a capacity of 0 is still 0, so the first allocation is bounded by kMinGrowthStep
    // instead.
    EXPECT_LE(nodes.capacity(), std::max(2 * capacity, RBTSearch::kMinGrowthStep)) << key;
    capacity = nodes.capacity();
    ++growths;
  }
  EXPECT_LE(capacity, 2 * 20000u);
  // The driver asks for eight more slots at a time, about 2500 Grow calls for 20,000 keys; few of
  // them may lead to a reallocation.
  EXPECT_LE(growths, 25u);  // 16, 32, 48, then by half: about 20 steps to 20,000
}

// A five-record file opened with the tree index and the largest record bound
// (as a load passes) holds room for a few nodes, not millions.
TEST(RBTSearchTest, SmallFileUnderAHugeBoundAllocatesFewNodes) {
  const std::string path = ::testing::TempDir() + "rbt_small_file_huge_bound.db";
  Records expected;
  {
    Database writer;
    // Written with the binary index and read back with the tree, so the file must not depend on
    // the kind that produced it. Save is not called: Close has to write the records.
    ASSERT_TRUE(writer.Open(path.c_str(), 4, 64, 4, Flags::SearchBinary | Flags::NoLoadOnOpen, 1, 0,
                            nullptr, 0, 0xFFFFFFFFu, nullptr));
    for (uint32_t key = 1; key <= 5; ++key) {
      Buffer value;
      ASSERT_TRUE(writer.Put(key, *NewValue(value, std::to_string(key)), false, nullptr));
      expected.emplace_back(key, std::to_string(key));
    }
    ASSERT_TRUE(writer.Close());
  }
  Database reader;
  ASSERT_TRUE(reader.Open(path.c_str(), 4, 0xFFFFFFFFu, 4, Flags::SearchRbt | Flags::NoSaveOnClose,
                          1, 0, nullptr, 0, 0xFFFFFFFFu, nullptr));
  EXPECT_EQ(Walk(reader), expected);
  auto& index = static_cast<RBTSearch&>(*Testing::Index(reader));
  // Five records exceed the initial capacity of 4 by one, so a single growth step is enough.
  EXPECT_LE(index.tree_view().NodeCapacity(), 4u + RBTSearch::kMinGrowthStep);
  EXPECT_LT(index.GetMemoryUsage(), 4096u);
  reader.Release();
  std::remove(path.c_str());
}

TEST(RBTSearchTest, RefiledSlotReusesItsNode) {
  IndexDriver driver(Flags::SearchRbt, 4, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<RBTSearch&>(driver.index());
  for (uint32_t key : {10u, 20u, 30u, 40u, 50u}) ASSERT_NE(driver.Add(key), kNone);
  uint32_t slot = driver.Find(30);
  // found_node belongs to the latest lookup, so it is read right after the Find for key 30, before
  // Refile does a lookup of its own.
  uint32_t node = index.found_node();
  ASSERT_TRUE(driver.Refile(slot, 45));
  EXPECT_EQ(driver.Find(45), slot);
  EXPECT_EQ(index.found_node(), node);  // the erased node came back from the free list
  EXPECT_EQ(index.tree_view().NodeSlots(), 5u);
}

TEST(HashMapSearchTest, InitialCapacityRoundsUpToAPrime) {
  struct Case {
    uint32_t capacity, buckets;
  };
  // 1543 is itself a bucket count and stays, while 1544 moves on to the next one. Capacity 0 still
  // gets 53 buckets, so this kind has a table before the first Grow.
  for (const Case& c : {Case{0, 53}, Case{1024, 1543}, Case{1543, 1543}, Case{1544, 2203}}) {
    IndexDriver driver(Flags::SearchHashMap, c.capacity, 0xFFFFFFFFu);
    ASSERT_TRUE(driver.ok());
    auto& index = static_cast<HashMapSearch&>(driver.index());
    EXPECT_EQ(index.map_view().bucket_count(), c.buckets) << c.capacity;
    EXPECT_TRUE(index.map_view().created());
    EXPECT_NE(index.map_view().mutex(), nullptr);
  }
}

TEST(HashMapSearchTest, KeyHashSignExtendsEachByte) {
  struct Case {
    uint32_t key;
    uint64_t hash;
  };
  // FNV-1a 64 over the four key bytes, least significant first, each byte
  // sign-extended: bytes of 0x80 and above differ from the plain hash.
  const Case cases[] = {
      {0x00000000u, 0x4D25767F9DCE13F5ull}, {0x0000007Fu, 0x6C0B143976EE1DFAull},
      {0x00000080u, 0xF3FA3FBE32DC2575ull}, {0xFFFFFFFFu, 0xE47A0C87EF1EB351ull},
      {0x12345678u, 0xCCCFD053E47C3365ull},
  };
  // 0x7F is the largest byte that sign extension leaves alone. 0x80 becomes 0xFFFFFFFFFFFFFF80, so
  // the XOR step also flips the upper 56 bits of the hash.
  for (const Case& c : cases) EXPECT_EQ(HashMapSearch::HashKey(c.key), c.hash) << c.key;
  const uint64_t plain_fnv_of_0x80 = 0x4A7B7AAAB8AC5C75ull;  // zero-extended bytes
  EXPECT_NE(HashMapSearch::HashKey(0x80), plain_fnv_of_0x80);
}

// Sign extension makes distinct keys share a hash.
struct SharedHash {
  uint32_t filed, other;
};
// In each pair one key has its low byte at 0x80 or above and the other its second byte. The third
// pair files them the other way round, so both roles are tried.
const SharedHash kSharedHashes[] = {{0x7EFE, 0x8000}, {0x78F9, 0x8001}, {0x8005, 0x40C5}};

TEST(HashMapSearchTest, KeyWhoseHashIsFiledForAnotherKeyIsRefused) {
  for (const SharedHash& pair : kSharedHashes) {
    // Guards the premise: if the hash function changed, the refusals below would no longer test a
    // collision.
    ASSERT_EQ(HashMapSearch::HashKey(pair.filed), HashMapSearch::HashKey(pair.other));
    IndexDriver driver(Flags::SearchHashMap, 8, 100);
    ASSERT_TRUE(driver.ok());
    uint32_t filed = driver.Add(pair.filed);
    uint32_t bystander = driver.Add(5);
    ASSERT_NE(filed, kNone);
    LogCapture log;
    // The hash is present, so a hit on it is not enough: the index must compare the key in the
    // slot with the one asked for. Remove must do the same, or it would delete the entry of the
    // other key.
    EXPECT_EQ(driver.Find(pair.other), kNone) << pair.other;
    EXPECT_EQ(driver.Add(pair.other), kNone) << pair.other;
    EXPECT_FALSE(driver.Refile(bystander, pair.other)) << pair.other;
    bool not_found = false;
    EXPECT_EQ(driver.Remove(pair.other, &not_found), kNone);
    EXPECT_TRUE(not_found);
    EXPECT_TRUE(log.Saw(5));
    EXPECT_EQ(driver.Find(pair.filed), filed);  // nothing changed
    EXPECT_EQ(driver.Find(5), bystander);
    // The slot that holds the hash may itself move to the other key.
    ASSERT_TRUE(driver.Refile(filed, pair.other));
    EXPECT_EQ(driver.Find(pair.other), filed);
    EXPECT_EQ(driver.Find(pair.filed), kNone);
  }
}

TEST(HashMapSearchTest, DatabaseRefusesAKeyWhoseHashIsTaken) {
  Database db;
  ASSERT_TRUE(
      db.Open(nullptr, 4, 64, 4, Flags::SearchHashMap, 1, 0, nullptr, 0, 0xFFFFFFFFu, nullptr));
  Buffer first;
  Buffer second;
  ASSERT_TRUE(db.Put(0x7EFE, *NewValue(first, "first"), false, nullptr));
  // Refused even with overwrite set: the stored record has a different key, and replacing it would
  // lose "first" under 0x7EFE.
  EXPECT_FALSE(db.Put(0x8000, *NewValue(second, "second"), true, nullptr));
  Records records;
  ASSERT_TRUE(db.ForEach(
      [&](uint32_t, uint32_t key, const Buffer& value, void*) {
        records.emplace_back(key, Text(value));
        return true;
      },
      nullptr, false));
  EXPECT_EQ(records, (Records{{0x7EFE, "first"}}));
  db.Release();
}

TEST(HashMapSearchTest, PositionOfAKeyIsTheOneMarkKeyAsDeletedTakes) {
  IndexDriver driver(Flags::SearchHashMap, 16, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<HashMapSearch&>(driver.index());
  for (uint32_t key = 0; key < 40; ++key) ASSERT_NE(driver.Add(key), kNone);
  ASSERT_NE(driver.Add(0x80), kNone);  // a key whose hash has a non-zero upper half
  // The position comes back as 32 bits and a hash has 64, so the hash itself cannot serve as the
  // position. Marking removes the entry at once, without Compact, and a second call with the same
  // position must fail.
  for (uint32_t key : {0x80u, 7u}) {
    uint32_t position = index.GetLocationOfIndex(key, driver.slots());
    ASSERT_NE(position, kNone);
    ASSERT_TRUE(index.MarkKeyAsDeleted(position)) << key;
    EXPECT_EQ(driver.Find(key), kNone) << key;
    LogCapture log;
    EXPECT_FALSE(index.MarkKeyAsDeleted(position)) << key;  // nothing left there
    EXPECT_TRUE(log.Saw(5));
  }
  // 40 keys plus 0x80 make 41, less the two removed.
  EXPECT_EQ(index.map_view().size(), 39u);
}

TEST(HashMapSearchTest, UninitializeAndClearFollowTheirContracts) {
  IndexDriver driver(Flags::SearchHashMap, 16, 100);
  ASSERT_TRUE(driver.ok());
  auto& index = static_cast<HashMapSearch&>(driver.index());
  for (uint32_t key = 0; key < 30; ++key) ASSERT_NE(driver.Add(key), kNone);
  uint32_t buckets = index.map_view().bucket_count();
  driver.Clear();
  EXPECT_EQ(index.map_view().size(), 0u);
  // Clear drops the entries but keeps the buckets, so refilling needs no new allocation up to the
  // same size.
  EXPECT_EQ(index.map_view().bucket_count(), buckets);
  // 16 bytes per bucket, one bit per bucket rounded up to whole bytes, and the object itself. For
  // 53 buckets that would be 848 + 7 bytes plus the object.
  EXPECT_EQ(index.GetMemoryUsage(),
            buckets * 16u + (buckets + 7) / 8 + static_cast<uint32_t>(sizeof(HashMapSearch)));
  index.Uninitialize();
  EXPECT_EQ(index.map_view().bucket_count(), 0u);
  EXPECT_EQ(index.map_view().prime_index(), 0u);
  EXPECT_EQ(index.map_view().memory_usage(), 0u);
  LogCapture log;
  // With zero buckets there is no bucket to reduce the hash to, so the lookup has to stop before
  // that, log and report kNone.
  EXPECT_EQ(driver.Find(3), kNone);
  EXPECT_TRUE(log.Saw(5));
}

}  // namespace
}  // namespace Tarn::Collections::DB::Base
