// The binary-search index between MarkKeyAsDeleted and Compact: lookups of
// the live keys still find their slots and never read a slot through an
// entry marked deleted.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "db/slot_array_search.h"

namespace Tarn::Collections::DB::Base {
namespace {

// Fills a BinarySearch index with seven ascending keys over an array of slots, marks some entries
// deleted and checks what lookups then return. SetUp inserts the keys, Mark deletes by index
// position, and the tests query with GetLocation before compacting. slots_ keeps the keys of
// marked entries, so a lookup that still went through such an entry would return a slot where
// kNone is expected.
class MarkedEntriesTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kKeys[] = {10, 20, 30, 40, 50, 60, 70};

  void SetUp() override {
    ASSERT_TRUE(index_.Init(8, 8, 0));
    slots_.resize(8);
    for (uint32_t slot = 0; slot < std::size(kKeys); ++slot) {
      // InsertNewElement receives only the slot, not the key, so the GetLocation miss just before
      // it has to settle the position.
      ASSERT_EQ(index_.GetLocation(kKeys[slot], slots_.data()), kNone);
      ASSERT_TRUE(index_.InsertNewElement(slot));
      slots_[slot].key = kKeys[slot];
    }
  }
  void TearDown() override { index_.Uninitialize(); }

  void Mark(uint32_t key) {
    uint32_t position = index_.GetLocationOfIndex(key, slots_.data());
    ASSERT_NE(position, kNone);
    ASSERT_TRUE(index_.MarkKeyAsDeleted(position));
  }

  BinarySearch index_;
  std::vector<UIntSlot> slots_;
};

TEST_F(MarkedEntriesTest, LiveKeysAreFoundAroundMarkedEntries) {
  struct Case {
    std::vector<uint32_t> marked;
  };
  const Case cases[] = {{{10}},
                        {{40}},
                        {{70}},
                        {{10, 20, 30}},
                        {{50, 60, 70}},
                        {{20, 40, 60}},
                        {{10, 20, 30, 40, 50, 60}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "first marked key " << c.marked.front());
    index_.Clear();
    SetUp();
    for (uint32_t key : c.marked) Mark(key);
    for (uint32_t slot = 0; slot < std::size(kKeys); ++slot) {
      bool is_marked = false;
      for (uint32_t key : c.marked) is_marked |= key == kKeys[slot];
      // With 20, 40 and 60 marked, key 30 must still give slot 2 while key 40 gives kNone.
      EXPECT_EQ(index_.GetLocation(kKeys[slot], slots_.data()), is_marked ? kNone : slot)
          << "key " << kKeys[slot];
    }
    EXPECT_EQ(index_.GetLocation(5, slots_.data()), kNone);
    EXPECT_EQ(index_.GetLocation(75, slots_.data()), kNone);
  }
}

TEST_F(MarkedEntriesTest, EveryEntryMarkedFindsNothing) {
  for (uint32_t key : kKeys) Mark(key);
  for (uint32_t key : {0u, 10u, 40u, 70u, 0xFFFFFFFFu}) {
    EXPECT_EQ(index_.GetLocation(key, slots_.data()), kNone) << "key " << key;
  }
  // Compact drops the seven marked entries, which leaves none.
  ASSERT_TRUE(index_.Compact());
  EXPECT_EQ(index_.entry_count(), 0u);
}

}  // namespace
}  // namespace Tarn::Collections::DB::Base
