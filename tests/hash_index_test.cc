// HashIndex::reserve: entries survive it, it never makes the table smaller,
// and filing up to the reserved count does not grow the table again. Bulk
// filing (append_loaded, finish_loading) leaves what moves one by one leave.
// IdPositions against a reference map. The tuple digests prove a conflict
// only where the priority rule finds one, and a list's UniformValue survives
// only the changes that keep it true.
//
// The table's slots are not visible; find() returns a pointer into them, and
// filing into a table that does not grow never moves an entry. So an entry's
// list keeping its address across filings shows that the table kept its
// slots, and a changed address shows that it was rebuilt.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quill/fields/field_types.h"
#include "store/hash_index.h"
#include "store/id_list.h"
#include "store/large_table.h"

namespace QuillTest {
namespace {

using ZOR::Quill::HashIndex;
using ZOR::Quill::IdList;

// Distinct hashes, among them 0 and ones whose low bits agree.
uint64_t HashAt(size_t k) {
  if (k == 0) return 0;
  if (k % 3 == 0) return uint64_t{k} << 40;
  return k * 0xD6E8FEB86659FD93ull;
}

std::vector<uint32_t> Ids(const IdList* list) {
  std::vector<uint32_t> ids;
  if (list != nullptr) list->copy_to(ids);
  return ids;
}

// Files entries 0..count-1 of HashAt; entry k lists 1 + k % 4 IDs, so that
// inline single IDs and heap lists both move through a rebuild.
std::map<uint64_t, std::vector<uint32_t>> Fill(HashIndex& index, size_t count) {
  std::map<uint64_t, std::vector<uint32_t>> filed;
  for (size_t k = 0; k < count; ++k) {
    for (uint32_t n = 0; n < 1 + k % 4; ++n) {
      const auto id = static_cast<uint32_t>(100 - n * 7 + k);
      index.move_to_back(HashAt(k), id);
      filed[HashAt(k)].push_back(id);
    }
  }
  return filed;
}

::testing::AssertionResult Holds(const HashIndex& index,
                                 const std::map<uint64_t, std::vector<uint32_t>>& filed) {
  if (index.size() != filed.size()) {
    return ::testing::AssertionFailure() << "size " << index.size() << " not " << filed.size();
  }
  for (const auto& [hash, ids] : filed) {
    if (Ids(index.find(hash)) != ids) return ::testing::AssertionFailure() << "entry " << hash;
  }
  size_t walked = 0;
  index.for_each([&](uint64_t, const IdList&) { ++walked; });
  if (walked != filed.size()) return ::testing::AssertionFailure() << "walked " << walked;
  return ::testing::AssertionSuccess();
}

struct KeepCase {
  size_t filed;
  size_t reserved;
};

TEST(HashIndexReserveTest, EntriesAndTheirOrderSurviveReserve) {
  const KeepCase cases[] = {{0, 0},   {0, 50},  {1, 1},     {5, 6},     {6, 7},
                            {7, 100}, {40, 20}, {100, 101}, {100, 5000}};
  for (const KeepCase& c : cases) {
    HashIndex index;
    auto filed = Fill(index, c.filed);
    index.reserve(c.reserved);
    ASSERT_TRUE(Holds(index, filed)) << c.filed << " then reserve " << c.reserved;
    // The rebuilt table still files, moves and removes.
    index.move_to_back(HashAt(c.filed), 9);
    filed[HashAt(c.filed)] = {9};
    if (c.filed > 1) {
      // Entry 1 lists {101, 94}: drop the first, then move the other back.
      index.remove(HashAt(1), 101);
      index.move_to_back(HashAt(1), 94);
      filed[HashAt(1)] = {94};
    }
    EXPECT_TRUE(Holds(index, filed)) << c.filed << " then reserve " << c.reserved;
  }
}

// After reserve(n), filing entries until there are n does not rebuild the
// table: the first entry's list never moves.
TEST(HashIndexReserveTest, FilingUpToTheReservedCountDoesNotGrow) {
  for (size_t reserved : {1, 2, 6, 7, 12, 13, 24, 25, 100, 3000}) {
    HashIndex index;
    index.reserve(reserved);
    index.move_to_back(HashAt(0), 1);
    const IdList* first = index.find(HashAt(0));
    for (size_t k = 1; k < reserved; ++k) {
      index.move_to_back(HashAt(k), static_cast<uint32_t>(k));
      ASSERT_EQ(index.find(HashAt(0)), first) << "grew at entry " << k << " of " << reserved;
    }
    EXPECT_EQ(index.size(), reserved);
  }
}

// The same with entries already there: reserve counts all entries, not new
// ones.
TEST(HashIndexReserveTest, ReserveCountsTheEntriesAlreadyFiled) {
  HashIndex index;
  auto filed = Fill(index, 30);
  index.reserve(200);
  const IdList* first = index.find(HashAt(0));
  for (size_t k = 30; k < 200; ++k) {
    index.move_to_back(HashAt(k), 5);
    filed[HashAt(k)] = {5};
    ASSERT_EQ(index.find(HashAt(0)), first) << "grew at entry " << k;
  }
  EXPECT_TRUE(Holds(index, filed));
}

// A reserve for fewer entries than the table already holds room for leaves
// it as it is, so the earlier, larger reservation still holds.
TEST(HashIndexReserveTest, SmallerReserveNeverShrinks) {
  for (size_t smaller : {0, 1, 10, 499, 500}) {
    HashIndex index;
    index.reserve(500);
    auto filed = Fill(index, 10);
    const IdList* first = index.find(HashAt(0));
    index.reserve(smaller);
    ASSERT_EQ(index.find(HashAt(0)), first) << "rebuilt by reserve " << smaller;
    for (size_t k = 10; k < 500; ++k) {
      index.move_to_back(HashAt(k), 3);
      filed[HashAt(k)] = {3};
      ASSERT_EQ(index.find(HashAt(0)), first) << "after reserve " << smaller << ", entry " << k;
    }
    EXPECT_TRUE(Holds(index, filed)) << "reserve " << smaller;
  }
}

// Growth that filing does on its own leaves room a later reserve counts: a
// table grown by filing is not rebuilt for a reserve it already meets.
TEST(HashIndexReserveTest, ReserveWithinGrownTableKeepsSlots) {
  HashIndex index;
  auto filed = Fill(index, 100);
  const IdList* first = index.find(HashAt(0));
  index.reserve(100);
  index.reserve(filed.size());
  EXPECT_EQ(index.find(HashAt(0)), first);
  EXPECT_TRUE(Holds(index, filed));
}

// for_each_candidate passes over exactly the IDs whose kept keys differ from
// the walk's on a field keyed by both, keeps the list order, and reads the
// walk's keys afresh for every ID. Each row files IDs 1..n (n above the size
// at which a list keeps positions, in one row) with keys key(id).
struct CandidateCase {
  const char* name;
  uint32_t ids;
  ZOR::Quill::WalkKeys (*key)(uint32_t id);
  ZOR::Quill::WalkKeys against;
  std::vector<uint32_t> visited;
  uint32_t agreed = ZOR::Quill::kNoAgreement;  // the walk's agreed tuple position
};

ZOR::Quill::WalkKeys Keys(uint32_t a, uint32_t b) { return ZOR::Quill::WalkKeys{{a, b}}; }
ZOR::Quill::WalkKeys Digests(uint16_t first, uint16_t second) {
  return ZOR::Quill::WalkKeys{{0, 0}, {first, second}};
}

class CandidateWalkTest : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(CandidateWalkTest, VisitsTheIdsTheKeysDoNotRuleOut) {
  const CandidateCase& c = GetParam();
  IdList list;
  for (uint32_t id = 1; id <= c.ids; ++id) list.move_to_back(id, c.key(id));
  // A proof makes a long list chain its digests too.
  if (list.is_long()) list.note_uniform(1, "value", true);
  std::vector<uint32_t> visited;
  EXPECT_FALSE(list.for_each_candidate(
      c.against,
      [&](uint32_t id) {
        visited.push_back(id);
        return false;
      },
      c.agreed));
  EXPECT_EQ(visited, c.visited);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CandidateWalkTest,
    ::testing::Values(
        // The first ID came from a single, so it carries zero keys.
        CandidateCase{"DifferentFirstKeys",
                      4,
                      [](uint32_t id) { return Keys(2 * id + 1, 0); },
                      Keys(7, 0),
                      {1, 3}},
        CandidateCase{"ZeroKeysProveNothing",
                      4,
                      [](uint32_t id) { return Keys(2 * id + 1, 9); },
                      Keys(0, 0),
                      {1, 2, 3, 4}},
        CandidateCase{"ZeroOnTheRecordsSide",
                      4,
                      [](uint32_t id) { return Keys(id % 2 == 0 ? 0 : 2 * id + 1, 0); },
                      Keys(7, 0),
                      {1, 2, 3, 4}},
        CandidateCase{"EitherFieldRulesOut",
                      4,
                      [](uint32_t id) { return Keys(5, 2 * id + 1); },
                      Keys(5, 5),
                      {1, 2}},
        CandidateCase{"LongListKeepsOrder",
                      40,
                      [](uint32_t id) { return Keys(id % 3 == 0 ? 3 : 5, 0); },
                      Keys(3, 0),
                      {1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 33, 36, 39}},
        // Position 0 decides at agreement 2 where both
        // hold it; where the record lacks it, position 1.
        CandidateCase{"TupleDigestsAtAgreementTwo",
                      20,
                      [](uint32_t id) {
                        return Digests(id % 4 == 0 ? 0 : 2 * (id % 2) + 1, id % 8 == 0 ? 3 : 5);
                      },
                      Digests(1, 3),
                      {1, 2, 6, 8, 10, 14, 16, 18},
                      2},
        // At agreement 1 only position 0 counts.
        CandidateCase{"TupleDigestsAtAgreementOne",
                      20,
                      [](uint32_t id) {
                        return Digests(id % 4 == 0 ? 0 : 2 * (id % 2) + 1, id % 8 == 0 ? 3 : 5);
                      },
                      Digests(1, 3),
                      {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20},
                      1},
        CandidateCase{"TupleDigestsWithoutAgreementProveNothing",
                      6,
                      [](uint32_t id) { return Digests(2 * id + 1, 0); },
                      Digests(1, 0),
                      {1, 2, 3, 4, 5, 6}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CandidateWalkTest, StopsWhereTheVisitSaysAndSeesChangedKeys) {
  IdList list;
  for (uint32_t id = 1; id <= 30; ++id) list.move_to_back(id, Keys(2 * (id % 4) + 1, 0));
  ZOR::Quill::WalkKeys against;
  std::vector<uint32_t> visited;
  EXPECT_TRUE(list.for_each_candidate(against, [&](uint32_t id) {
    visited.push_back(id);
    if (id == 2) against = Keys(5, 0);  // from now on only IDs with id % 4 == 2
    return id == 14;
  }));
  EXPECT_EQ(visited, (std::vector<uint32_t>{1, 2, 6, 10, 14}));
}

// Random moves and removals on one list, long enough to keep positions and
// key chains and short enough to drop them again, against a plain vector of
// (ID, keys): after every step a walk against random keys visits exactly the
// entries of the vector whose keys the walk's do not rule out, in order. The
// ID a single becomes a list with carries zero keys in the model too.
TEST(CandidateWalkTest, RandomEditsKeepTheWalkEqualToAPlainFilter) {
  std::mt19937 random(20261225);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  auto key = [&] { return pick(4) == 0 ? 0u : 2 * pick(5) + 1; };
  IdList list;
  std::vector<std::pair<uint32_t, ZOR::Quill::WalkKeys>> model;
  uint32_t cases = 0;
  uint32_t failures = 0;
  for (int step = 0; step < 4000; ++step) {
    const uint32_t id = 1 + pick(step < 2000 ? 60 : 12);
    auto at =
        std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
    if (pick(3) == 0) {
      list.remove(id);
      if (at != model.end()) model.erase(at);
    } else {
      const ZOR::Quill::WalkKeys keys = Keys(key(), key());
      list.move_to_back(id, keys);
      if (at != model.end()) model.erase(at);
      model.emplace_back(id, model.empty() ? ZOR::Quill::WalkKeys{} : keys);
    }
    if (model.size() == 1) model[0].second = {};  // a single keeps no keys
    const ZOR::Quill::WalkKeys against = Keys(key(), key());
    std::vector<uint32_t> expected, visited;
    for (const auto& [listed, keys] : model) {
      if (!keys.proves_conflict(against)) expected.push_back(listed);
    }
    list.for_each_candidate(against, [&](uint32_t listed) {
      visited.push_back(listed);
      return false;
    });
    ++cases;
    if (visited != expected) ++failures;
    ASSERT_EQ(visited, expected) << "step " << step;
  }
  std::printf("candidate walk: %u cases, %u failures\n", cases, failures);
}

// The same with tuple digests and agreements, and with a walk whose keys
// change as it goes (as an absorption changes them), to any value: each
// visit of an ID whose number is a multiple of the step's stride sets new
// keys drawn from the ID. The walk must visit exactly what a plain filter
// of the vector, reading the keys afresh at every entry, visits.
TEST(CandidateWalkTest, KeysChangedMidWalkKeepTheWalkEqualToAPlainFilter) {
  std::mt19937 random(20270104);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  auto key = [&] { return pick(4) == 0 ? 0u : 2 * pick(5) + 1; };
  // Digests 8,192 apart share a chain (ZOR::Quill::kDigestBuckets).
  auto digest = [&] {
    return static_cast<uint16_t>(pick(3) == 0 ? 0 : 2 * pick(4) + 1 + 8192 * pick(2));
  };
  auto keys = [&] {
    ZOR::Quill::WalkKeys k = Keys(pick(2) == 0 ? 0 : key(), pick(2) == 0 ? 0 : key());
    k.tuple = {digest(), digest()};
    return k;
  };
  // The keys a walk changes to at ID `id` of step `step`.
  auto changed = [](uint32_t step, uint32_t id) {
    ZOR::Quill::WalkKeys k = Keys((step + id) % 3 == 0 ? 0 : 2 * ((step * id) % 5) + 1,
                                  id % 4 == 0 ? 0 : 2 * ((step + 3 * id) % 5) + 1);
    k.tuple = {static_cast<uint16_t>(
                   (id + step) % 3 == 0 ? 0 : 2 * ((id * 7 + step) % 4) + 1 + 8192 * (id % 2)),
               static_cast<uint16_t>(id % 5 == 0 ? 0 : 2 * ((id + step) % 4) + 1)};
    return k;
  };
  IdList list;
  std::vector<std::pair<uint32_t, ZOR::Quill::WalkKeys>> model;
  uint32_t cases = 0;
  for (uint32_t step = 0; step < 4000; ++step) {
    const uint32_t id = 1 + pick(step < 2000 ? 80 : 14);
    auto at =
        std::find_if(model.begin(), model.end(), [&](const auto& e) { return e.first == id; });
    if (at != model.end()) model.erase(at);
    if (pick(4) == 0) {
      list.remove(id);
    } else {
      const ZOR::Quill::WalkKeys filed = keys();
      list.move_to_back(id, filed);
      model.emplace_back(id, model.empty() ? ZOR::Quill::WalkKeys{} : filed);
    }
    if (model.size() == 1) model[0].second = {};  // a single keeps no keys
    // A proof, now and then, makes a long list chain its digests too, from
    // then on until the list grows short again.
    if (list.is_long() && pick(8) == 0) list.note_uniform(1, "value", true);
    const uint32_t agreed = pick(3);
    const uint32_t stride = 2 + pick(6);
    const ZOR::Quill::WalkKeys start = keys();
    std::vector<uint32_t> expected, visited;
    ZOR::Quill::WalkKeys against = start;
    for (const auto& [listed, filed] : model) {
      if (filed.proves_conflict(against, agreed)) continue;
      expected.push_back(listed);
      if (listed % stride == 0) against = changed(step, listed);
    }
    against = start;
    list.for_each_candidate(
        against,
        [&](uint32_t listed) {
          visited.push_back(listed);
          if (listed % stride == 0) against = changed(step, listed);
          return false;
        },
        agreed);
    ++cases;
    ASSERT_EQ(visited, expected) << "step " << step;
  }
  std::printf("candidate walk, changing keys: %u cases, 0 failures\n", cases);
}

// ---- The tuple digests' proof ----

using ZOR::Quill::Fields::TripleField;
using Position = std::optional<std::string>;
constexpr std::nullopt_t kUnset = std::nullopt;

TripleField Triple(const std::array<Position, 3>& positions) {
  TripleField tuple;
  for (size_t p = 0; p < 3; ++p) {
    if (positions[p]) tuple.elements[p].set_value(*positions[p]);
  }
  return tuple;
}

// The keys a record holding `tuple` carries: a digest per held position of
// the first two, made from the position's hash as get_hashes gives it.
ZOR::Quill::WalkKeys DigestsOf(const TripleField& tuple) {
  ZOR::Quill::WalkKeys keys;
  for (uint32_t p = 0; p < ZOR::Quill::kTupleDigests; ++p) {
    if (!tuple.elements[p].present) continue;
    keys.tuple[p] = ZOR::Quill::WalkKeys::digest_of_hash(tuple.elements[p].value_hash() + p);
  }
  return keys;
}

// A walker and a record that both hold "v" at position `agreed`, as every
// record on a uniform list of that value does.
struct ProofCase {
  const char* name;
  uint32_t agreed;
  std::array<Position, 3> walker;
  std::array<Position, 3> record;
  bool proves;
};

class TupleProofTest : public ::testing::TestWithParam<ProofCase> {};

// The digests prove exactly the conflicts the first position held by both
// below the agreement shows, and never one the priority rule does not find.
TEST_P(TupleProofTest, DigestsProveWhatThePriorityRuleFinds) {
  const ProofCase& c = GetParam();
  const TripleField walker = Triple(c.walker);
  const TripleField record = Triple(c.record);
  ASSERT_EQ(*c.walker[c.agreed], "v");
  ASSERT_EQ(*c.record[c.agreed], "v");
  const bool proves = DigestsOf(record).proves_conflict(DigestsOf(walker), c.agreed);
  EXPECT_EQ(proves, c.proves);
  if (proves) {
    EXPECT_TRUE(walker.conflicts_with(record));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TupleProofTest,
    ::testing::Values(
        ProofCase{
            "FirstDiffersBeforeAgreementOne", 1, {{"a", "v", kUnset}}, {{"b", "v", "c"}}, true},
        ProofCase{"FirstEqualAtOne", 1, {{"a", "v", kUnset}}, {{"a", "v", kUnset}}, false},
        ProofCase{"WalkerLacksFirstAtOne", 1, {{kUnset, "v", "c"}}, {{"a", "v", "d"}}, false},
        ProofCase{"RecordLacksFirstAtOne", 1, {{"a", "v", kUnset}}, {{kUnset, "v", kUnset}}, false},
        ProofCase{"FirstDiffersAtTwo", 2, {{"a", "x", "v"}}, {{"b", "x", "v"}}, true},
        ProofCase{"FirstEqualSecondDiffersAtTwo", 2, {{"a", "x", "v"}}, {{"a", "y", "v"}}, false},
        ProofCase{
            "WalkerLacksFirstSecondDiffersAtTwo", 2, {{kUnset, "x", "v"}}, {{"a", "y", "v"}}, true},
        // The first position held by both agrees: the tuples agree there
        // first, whatever position 0 of one side holds.
        ProofCase{
            "WalkerLacksFirstSecondEqualAtTwo", 2, {{kUnset, "x", "v"}}, {{"a", "x", "v"}}, false},
        ProofCase{
            "RecordLacksFirstSecondDiffersAtTwo", 2, {{"a", "x", "v"}}, {{kUnset, "y", "v"}}, true},
        ProofCase{"NothingHeldByBothAtTwo", 2, {{"a", kUnset, "v"}}, {{kUnset, "y", "v"}}, false},
        ProofCase{"NoPositionBeforeAgreementZero", 0, {{"v", "x", "c"}}, {{"v", "y", "d"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Every walker and record over {unset, "a", "b"} in the positions below the
// agreement (and in the one after it for agreement 1): the digests prove a
// conflict exactly when the first position held by both differs, and the
// priority rule then finds one.
TEST(TupleProofTest, EveryCombinationOfHeldPositions) {
  const Position values[3] = {kUnset, std::string("a"), std::string("b")};
  uint32_t cases = 0;
  uint32_t failures = 0;
  for (uint32_t agreed : {1u, 2u}) {
    for (uint32_t combination = 0; combination < 81; ++combination) {
      std::array<Position, 3> walker, record;
      uint32_t digits = combination;
      for (size_t p = 0; p < 3; ++p) {
        if (p == agreed) continue;
        walker[p] = values[digits % 3];
        digits /= 3;
        record[p] = values[digits % 3];
        digits /= 3;
      }
      walker[agreed] = record[agreed] = std::string("v");
      std::optional<bool> first_differs;
      for (uint32_t j = 0; j < agreed && !first_differs; ++j) {
        if (walker[j] && record[j]) first_differs = *walker[j] != *record[j];
      }
      const TripleField w = Triple(walker);
      const TripleField r = Triple(record);
      const bool proves = DigestsOf(r).proves_conflict(DigestsOf(w), agreed);
      const bool right = proves == first_differs.value_or(false) &&
                         (!proves || (w.conflicts_with(r) && r.conflicts_with(w)));
      ++cases;
      failures += right ? 0 : 1;
      EXPECT_TRUE(right) << "agreement " << agreed << ", combination " << combination;
    }
  }
  std::printf("tuple proof: %u cases, %u failures\n", cases, failures);
}

// ---- A list's UniformValue ----

constexpr uint32_t kLongList = 40;

// A long list of IDs 1..kLongList carrying a proof that position 2 holds "v".
IdList UniformList() {
  IdList list;
  for (uint32_t id = 1; id <= kLongList; ++id) list.move_to_back(id, Keys(2 * id + 1, 0));
  list.note_uniform(2, "v", true);
  return list;
}

struct UniformCase {
  const char* name;
  std::function<void(IdList&)> change;
  bool kept;
};

class UniformValueTest : public ::testing::TestWithParam<UniformCase> {};

TEST_P(UniformValueTest, OnlyRemovalsAndTheKeepingFormKeepIt) {
  IdList list = UniformList();
  ASSERT_NE(list.uniform(), nullptr);
  GetParam().change(list);
  EXPECT_EQ(list.uniform() != nullptr, GetParam().kept);
  if (list.uniform() != nullptr) {
    EXPECT_EQ(list.uniform()->position, 2u);
    EXPECT_EQ(list.uniform()->value, "v");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, UniformValueTest,
    ::testing::Values(
        UniformCase{"Append", [](IdList& l) { l.append(100); }, false},
        UniformCase{"MoveNewIdToBack", [](IdList& l) { l.move_to_back(100, Keys(3, 0)); }, false},
        UniformCase{"MoveListedIdToBack", [](IdList& l) { l.move_to_back(5, Keys(3, 0)); }, false},
        UniformCase{"MoveLastIdToBack", [](IdList& l) { l.move_to_back(kLongList); }, false},
        UniformCase{"AppendLoaded",
                    [](IdList& l) {
                      l.append_loaded(100, Keys(3, 0));
                      l.finish_loading();
                    },
                    false},
        UniformCase{"KeepingMoveOfNewId",
                    [](IdList& l) { l.move_to_back_keeping(100, Keys(3, 0)); }, true},
        UniformCase{"KeepingMoveOfListedId",
                    [](IdList& l) { l.move_to_back_keeping(5, Keys(3, 0)); }, true},
        UniformCase{"Removal", [](IdList& l) { l.remove(7); }, true},
        // Removing more than half leaves holes that are squeezed out, and
        // the list stays long.
        UniformCase{"RemovalsThatSqueeze",
                    [](IdList& l) {
                      for (uint32_t id = 1; id <= 22; ++id) l.remove(id);
                    },
                    true},
        // Short again, the list drops its long index; grown long again, its
        // new index has no proof.
        UniformCase{"ShortAndLongAgain",
                    [](IdList& l) {
                      for (uint32_t id = 1; id <= 34; ++id) l.remove(id);
                      for (uint32_t id = 1; id <= 34; ++id) l.move_to_back_keeping(id, Keys(3, 0));
                    },
                    false},
        UniformCase{"Forgotten", [](IdList& l) { l.forget_uniform(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A walker agrees with the list only where it holds the proof's value at the
// proof's position, and only when the proof holds.
TEST(UniformValueTest, AgreementNeedsTheValueAndAProofThatHolds) {
  IdList list = UniformList();
  auto held = [](std::array<Position, 3> positions) {
    return [positions = std::move(positions)](uint32_t p) -> const std::string* {
      return p < 3 && positions[p] ? &*positions[p] : nullptr;
    };
  };
  EXPECT_EQ(list.agreement(held({{"a", kUnset, "v"}})), 2u);
  EXPECT_EQ(list.agreement(held({{"a", "v", "w"}})), ZOR::Quill::kNoAgreement);
  EXPECT_EQ(list.agreement(held({{"a", "v", kUnset}})), ZOR::Quill::kNoAgreement);
  EXPECT_EQ(list.agreement(held({{"a", "v", "vv"}})), ZOR::Quill::kNoAgreement);
  list.note_uniform(2, "v", false);  // reading the records found one without it
  EXPECT_TRUE(list.matches_uniform(held({{"a", kUnset, "v"}})));
  EXPECT_EQ(list.agreement(held({{"a", kUnset, "v"}})), ZOR::Quill::kNoAgreement);
  IdList short_list;
  for (uint32_t id = 1; id <= 3; ++id) short_list.move_to_back(id);
  EXPECT_FALSE(short_list.is_long());
  EXPECT_EQ(short_list.agreement(held({{"a", kUnset, "v"}})), ZOR::Quill::kNoAgreement);
}

// Every entry of every list of `index` as (hash, ID, keys), hashes
// ascending, each list in its order.
struct Filed {
  uint64_t hash;
  uint32_t id;
  ZOR::Quill::WalkKeys keys;
  bool operator==(const Filed&) const = default;
};
std::vector<Filed> Entries(const HashIndex& index) {
  std::vector<Filed> entries;
  index.for_each([&](uint64_t hash, const IdList& list) {
    list.for_each_entry([&](uint32_t id, const ZOR::Quill::WalkKeys& keys) {
      entries.push_back({hash, id, keys});
    });
  });
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Filed& a, const Filed& b) { return a.hash < b.hash; });
  return entries;
}

// One filing: `id` under `hash` with keys derived from the ID. IDs come in
// record order (a record's hashes together), a repeated hash of one record
// right after itself, as a loader files them.
struct Filing {
  uint64_t hash;
  uint32_t id;
};
ZOR::Quill::WalkKeys KeysOf(uint32_t id) { return Keys(2 * (id % 5) + 1, id % 3 == 0 ? 0 : 7); }

// Rows: list lengths around the size at which a list keeps its positions,
// a hub list, and a record filing one hash twice.
struct BulkCase {
  const char* name;
  std::vector<uint32_t> lengths;  // list k gets IDs 1..lengths[k] in order
  bool repeat;                    // every ID files the hash of list 0 twice
};

std::vector<Filing> Filings(const BulkCase& c) {
  std::vector<Filing> filings;
  const uint32_t records = *std::max_element(c.lengths.begin(), c.lengths.end());
  for (uint32_t id = 1; id <= records; ++id) {
    for (size_t k = 0; k < c.lengths.size(); ++k) {
      if (id > c.lengths[k]) continue;
      filings.push_back({HashAt(k), id});
      if (c.repeat && k == 0) filings.push_back({HashAt(k), id});
    }
  }
  return filings;
}

class BulkFilingTest : public ::testing::TestWithParam<BulkCase> {};

// The bulk-filled index (one by one and in one call) holds the same lists,
// in the same order, with the same keys, as one filed move by move; and it goes on agreeing through
// further moves and removals, which use the position maps and key chains
// that finish_loading built.
TEST_P(BulkFilingTest, EqualsFilingMoveByMove) {
  const std::vector<Filing> filings = Filings(GetParam());
  HashIndex moved, loaded;
  loaded.reserve(filings.size());
  // The first half filed one by one, the rest in one append_all_loaded.
  struct Loadable {
    uint64_t hash;
    uint32_t id;
    ZOR::Quill::WalkKeys keys;
  };
  std::vector<Loadable> rest;
  for (size_t k = 0; k < filings.size(); ++k) {
    const Filing& f = filings[k];
    moved.move_to_back(f.hash, f.id, KeysOf(f.id));
    if (k < filings.size() / 2) {
      loaded.append_loaded(f.hash, f.id, KeysOf(f.id));
    } else {
      rest.push_back({f.hash, f.id, KeysOf(f.id)});
    }
  }
  loaded.append_all_loaded(rest.data(), rest.data() + rest.size());
  loaded.finish_loading();
  ASSERT_EQ(Entries(loaded), Entries(moved));
  // Every ID is looked up in its list's positions: a third moved to the
  // back, a third removed.
  for (uint32_t phase : {1u, 2u}) {
    for (const Filing& f : filings) {
      if (f.id % 3 != phase) continue;
      for (HashIndex* index : {&moved, &loaded}) {
        if (phase == 1) index->move_to_back(f.hash, f.id, KeysOf(f.id + 1));
        if (phase == 2) index->remove(f.hash, f.id);
      }
    }
    ASSERT_EQ(Entries(loaded), Entries(moved)) << "phase " << phase;
  }
  std::mt19937 random(11);
  for (int step = 0; step < 600; ++step) {
    const Filing& f = filings[random() % filings.size()];
    const uint32_t id = random() % 4 == 0 ? 1000 + random() % 50 : f.id;
    const bool removal = random() % 3 == 0;
    for (HashIndex* index : {&moved, &loaded}) {
      if (removal) {
        index->remove(f.hash, id);
      } else {
        index->move_to_back(f.hash, id, KeysOf(id));
      }
    }
    ASSERT_EQ(Entries(loaded), Entries(moved)) << "step " << step;
    const ZOR::Quill::WalkKeys against = KeysOf(f.id + step);
    for (uint64_t hash : {HashAt(0), HashAt(GetParam().lengths.size() - 1)}) {
      std::vector<uint32_t> walked[2];
      int side = 0;
      for (const HashIndex* index : {&moved, &loaded}) {
        const IdList* list = index->find(hash);
        if (list != nullptr) {
          list->for_each_candidate(against, [&](uint32_t listed) {
            walked[side].push_back(listed);
            return false;
          });
        }
        ++side;
      }
      ASSERT_EQ(walked[1], walked[0]) << "walk at step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, BulkFilingTest,
                         ::testing::Values(BulkCase{"Singles", {1, 1, 1}, false},
                                           BulkCase{"AroundIndexedSize", {2, 16, 17, 18}, false},
                                           BulkCase{"Hub", {300, 1, 40, 2}, false},
                                           BulkCase{"RepeatedHash", {60, 3, 1}, true},
                                           BulkCase{"RepeatedOnSingle", {1, 5}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The flat position map against a reference map, with IDs that crowd a few
// home slots so that probe runs are long, wrap around the table's end and
// are cut by erasures.
TEST(IdPositionsTest, AgreesWithReferenceThroughGrowthAndErasure) {
  ZOR::Quill::IdPositions positions;
  std::map<uint32_t, uint32_t> reference;
  std::mt19937 random(5);
  uint32_t cases = 0;
  uint32_t failures = 0;
  for (int step = 0; step < 30000; ++step) {
    // Multiples of 2^16 share their home in every table up to 2^16 slots.
    const uint32_t id = random() % 2 ? 1 + random() % 3000 : (1 + random() % 40) << 16;
    const uint32_t slot = static_cast<uint32_t>(step);
    const bool present = reference.count(id) != 0;
    if (random() % 3 == 0) {
      positions.erase(id);
      reference.erase(id);
    } else if (present) {
      positions.set(id, slot);
      reference[id] = slot;
    } else {
      positions.reserve(1);
      positions.insert(id, slot);
      reference[id] = slot;
    }
    const uint32_t probe = random() % 2 ? id : 1 + random() % 3000;
    const uint32_t expected =
        reference.count(probe) != 0 ? reference[probe] : ZOR::Quill::IdPositions::kAbsent;
    ++cases;
    if (positions.find(probe) != expected) ++failures;
  }
  for (const auto& [id, slot] : reference) {
    ++cases;
    if (positions.find(id) != slot) ++failures;
  }
  std::printf("position map: %u cases, %u failures\n", cases, failures);
  EXPECT_EQ(failures, 0u);
}

// A hash whose home, in a table of any size, is given by the top bits of
// `product`: the inverse of the index's Fibonacci multiplier undoes it.
uint64_t HashWithProduct(uint64_t product) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  uint64_t inverse = kMultiplier;  // Newton's iteration, 6 bits more each step
  for (int k = 0; k < 6; ++k) inverse *= 2 - kMultiplier * inverse;
  return product * inverse;
}

// Filing and removing against a reference map, with hashes that crowd the
// last home slots and a few others, so that probe runs are long, wrap
// around the table's end, and every removal shifts entries back across it.
TEST(HashIndexRemoveTest, RemovalsKeepEveryOtherEntryFindableThroughWrappedRuns) {
  HashIndex index;
  std::map<uint64_t, std::vector<uint32_t>> reference;
  std::mt19937 random(11);
  uint32_t cases = 0;
  uint32_t failures = 0;
  auto some_hash = [&]() {
    const uint64_t k = random() % 48;
    // Products just below 2^64 and just below 2^63 share the last and the
    // middle home slots of every table up to 2^40 slots; the rest spread.
    if (k % 3 == 2) return HashWithProduct(k << 58);
    const uint64_t top = k % 3 == 0 ? 0 : uint64_t{1} << 63;
    return HashWithProduct(top - (k + 1) * (uint64_t{1} << 20));
  };
  for (int step = 0; step < 20000; ++step) {
    const uint64_t hash = some_hash();
    const auto id = static_cast<uint32_t>(1 + random() % 3);
    std::vector<uint32_t>& ids = reference[hash];
    if (random() % 2 == 0) {
      index.remove(hash, id);
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    } else {
      index.move_to_back(hash, id);
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
      ids.push_back(id);
    }
    if (ids.empty()) reference.erase(hash);
    ++cases;
    if (!Holds(index, reference)) ++failures;
  }
  std::printf("removals: %u cases, %u failures\n", cases, failures);
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace QuillTest

namespace QuillTest {
namespace {

// The huge pages a table's storage is advised on are exactly the whole
// 2 MiB-aligned ranges inside it.
TEST(HugePageSpanTest, CoversTheWholeAlignedPagesInside) {
  using ZOR::Quill::huge_page_span;
  constexpr uintptr_t kPage = ZOR::Quill::kHugePageSize;
  struct Case {
    uintptr_t address;
    size_t bytes;
    uintptr_t begin;
    size_t length;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {kPage, kPage - 1, 0, 0},                   // shorter than a page
      {kPage, kPage, kPage, kPage},               // exactly one page
      {kPage + 16, kPage, 0, 0},                  // one page long, not aligned: none whole
      {kPage + 16, 2 * kPage, 2 * kPage, kPage},  // the one whole page inside
      {kPage - 32, 3 * kPage + 64, kPage, 3 * kPage},
      {UINTPTR_MAX - kPage, 2 * kPage, 0, 0},  // would wrap past the address space
  };
  for (const Case& c : cases) {
    const ZOR::Quill::HugePageSpan span = huge_page_span(c.address, c.bytes);
    EXPECT_EQ(span.begin, c.begin) << c.address << " + " << c.bytes;
    EXPECT_EQ(span.length, c.length) << c.address << " + " << c.bytes;
  }
}

}  // namespace
}  // namespace QuillTest
