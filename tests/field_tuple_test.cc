// PriorityTupleField: the priority rule, position-salted hashes, text, value
// operations and the byte encoding of pairs and triples.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill/fields/field_types.h"
#include "support/field_testing.h"
#include "support/log_capture.h"
#include "tarn/buffer.h"

namespace ZOR::Quill::Fields {
namespace {

using QuillTest::decode;
using QuillTest::encode;
using QuillTest::ExpectRoundTrip;
using QuillTest::kHashOfA;
using Tarn::Collections::Buffer;

// One position of a tuple as written in a case: a string, or nullopt for no value.
using Slot = std::optional<std::string>;
// Marks a position without a value, which is not the same as "": an empty string in a case makes
// the position present.
constexpr std::nullopt_t kNone = std::nullopt;

// Builds the state of each position directly, so a case can mix missing positions, empty strings
// and ordinary values freely.
template <size_t N>
PriorityTupleField<StringField, N> tuple(const std::array<Slot, N>& slots) {
  PriorityTupleField<StringField, N> field;
  for (size_t p = 0; p < N; ++p) {
    if (!slots[p]) continue;
    // Written to the members and not through set_value, which would ignore "" and leave the
    // position unset. Value and presence must be set together here, as nothing else links them.
    field.elements[p].value = *slots[p];
    field.elements[p].present = 1;
  }
  return field;
}

// The size is given explicitly because it cannot be deduced from a braced list.
PairField pair(const Slot& first, const Slot& second) { return tuple<2>({first, second}); }
TripleField triple(const Slot& first, const Slot& second, const Slot& third) {
  return tuple<3>({first, second, third});
}

class TupleTest : public testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so tests never see each other's entries.
  // Loops within one test share this log and have to clear it themselves.
  QuillTest::LogCapture log_;  // every test runs with the log captured
};

// Expects the first position where both sides hold the same value to decide. The pair conflicts if
// an earlier position holds different values on both sides; with no agreement at all there is no
// conflict. For ("x", "b") and ("y", "b"), position 1 agrees and position 0 differs, so they
// conflict. With position 0 missing on one side nothing contradicts the match.
TEST_F(TupleTest, PriorityRuleForPairs) {
  struct Case {
    PairField mine, theirs;
    bool conflict;
  };
  const Case cases[] = {
      {pair("a", "b"), pair("a", "c"), false},  // agree in position 0
      {pair("x", "b"), pair("y", "b"), true},   // agree in 1, 0 differs
      {pair("x", "b"), pair(kNone, "b"), false},
      {pair("x", "b"), pair("y", "c"), false},  // agree nowhere
      {pair(kNone, kNone), pair(kNone, kNone), false},
      {pair("a", kNone), pair("a", kNone), false},
      {pair("", "b"), pair("x", "b"), true},  // a present empty string is a value
      {pair("x", "b"), pair(kNone, kNone), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mine.to_string() + " vs " + c.theirs.to_string());
    EXPECT_EQ(c.mine.conflicts_with(c.theirs), c.conflict);
    // The rule has to be symmetric, so each case is also asked the other way round.
    EXPECT_EQ(c.theirs.conflicts_with(c.mine), c.conflict);
  }
}

TEST_F(TupleTest, PriorityRuleForTriples) {
  struct Case {
    TripleField mine, theirs;
    bool conflict;
  };
  // In the second row position 0 is missing on one side, but "y" against "v" at position 1 still
  // contradicts the agreement on "z". In the third row both earlier positions are missing on one
  // side, so nothing does. Differences after the first agreement do not count, as the fourth and
  // sixth rows show.
  const Case cases[] = {
      {triple("x", "y", "z"), triple("w", "v", "z"), true},
      {triple(kNone, "y", "z"), triple("w", "v", "z"), true},
      {triple(kNone, kNone, "z"), triple("w", "v", "z"), false},
      {triple("a", "y", "z"), triple("a", "v", "w"), false},
      {triple("x", "y", "z"), triple("w", "y", "z"), true},   // first agreement at 1
      {triple("x", "y", "q"), triple("x", "v", "z"), false},  // first agreement at 0
      {triple("x", "y", "z"), triple("w", "v", "u"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mine.to_string() + " vs " + c.theirs.to_string());
    EXPECT_EQ(c.mine.conflicts_with(c.theirs), c.conflict);
    EXPECT_EQ(c.theirs.conflicts_with(c.mine), c.conflict);
  }
}

TEST_F(TupleTest, HashesAreSaltedByPosition) {
  struct Case {
    TripleField field;
    HashList hashes;
  };
  // The position index is added to the hash of the element, so "a" hashes differently in each
  // position. Missing positions add no entry but still count for the index: a lone "a" in the
  // middle gives kHashOfA + 1, not kHashOfA.
  const Case cases[] = {
      {triple(kNone, kNone, kNone), {}},
      {triple("a", kNone, kNone), {kHashOfA}},
      {triple(kNone, "a", kNone), {kHashOfA + 1}},
      {triple("a", "a", "a"), {kHashOfA, kHashOfA + 1, kHashOfA + 2}},
      {triple(kNone, "", "a"), {0xcbf29ce484222325ull + 1, kHashOfA + 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field.get_hashes(), c.hashes) << c.field.to_string();
  }
  EXPECT_EQ(pair(kNone, "a").get_hashes(), HashList{kHashOfA + 1});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(pair("a", "a").get_hashes(), (HashList{kHashOfA, kHashOfA + 1}));
}

TEST_F(TupleTest, TextWritesEveryPosition) {
  // A missing position writes nothing, but its separator stays, so the place of each value can
  // still be seen. A present empty string shows as two quotes instead.
  EXPECT_EQ(pair("a", kNone).to_string(), "{\"a\", }");
  EXPECT_EQ(pair(kNone, kNone).to_string(), "{, }");
  EXPECT_EQ(triple(kNone, kNone, kNone).to_string(), "{, , }");
  EXPECT_EQ(triple("", "b\"", kNone).to_string(), "{\"\", \"b\"\", }");
}

TEST_F(TupleTest, IsSetWhenAnyPositionHasAValue) {
  EXPECT_FALSE(triple(kNone, kNone, kNone).is_set());
  EXPECT_TRUE(triple(kNone, kNone, "z").is_set());
  // Presence counts, not content: a single empty string is enough to make the tuple set.
  EXPECT_TRUE(pair("", kNone).is_set());
}

TEST_F(TupleTest, AssignUpdateAndFillWorkPositionByPosition) {
  struct Case {
    const char* op;
    PairField mine, theirs;
    std::string result;
  };
  // Each position follows the rule of a single field on its own. Filling (missing, "x") from ("c",
  // "b") takes "c" but keeps "x", and assigning (missing, "c") to ("a", "b") clears position 0.
  const Case cases[] = {
      {"update", pair("a", kNone), pair(kNone, "b"), "{\"a\", \"b\"}"},
      {"update", pair("a", "x"), pair("c", "b"), "{\"c\", \"b\"}"},
      {"fill", pair("a", "x"), pair("c", "b"), "{\"a\", \"x\"}"},
      {"fill", pair(kNone, "x"), pair("c", "b"), "{\"c\", \"x\"}"},
      {"assign", pair("a", "b"), pair(kNone, "c"), "{, \"c\"}"},
  };
  // Copied on purpose, since the operation changes c.mine and the table is const.
  for (Case c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.mine.to_string() + " <- " + c.theirs.to_string());
    // The name is a C string, and comparing it with == directly would compare pointers rather than
    // characters.
    if (std::string(c.op) == "update") {
      c.mine.update(c.theirs);
    } else if (std::string(c.op) == "fill") {
      c.mine.fill(c.theirs);
    } else {
      c.mine.assign(c.theirs);
    }
    EXPECT_EQ(c.mine.to_string(), c.result);
  }
}

TEST_F(TupleTest, SetValueTakesEveryPositionAsItIs) {
  const PairField::Elements argument = pair("", kNone).elements;
  PairField by_copy = pair("a", "b");
  // Replaces the whole array: "" overwrites "a" and the missing position clears "b". This differs
  // from StringField::set_value, which ignores an empty string.
  by_copy.set_value(argument);
  PairField by_move = pair("a", "b");
  PairField::Elements moved = argument;
  by_move.set_value(std::move(moved));
  for (const PairField* field : {&by_copy, &by_move}) {
    EXPECT_TRUE(field->elements[0].is_set());
    EXPECT_EQ(field->elements[0].value, "");
    EXPECT_FALSE(field->elements[1].is_set());
    EXPECT_EQ(field->to_string(), "{\"\", }");
  }
  // Kept as a value because the pair it comes from is a temporary that is gone after this
  // statement.
  const PairField::Elements copy = pair("p", kNone).get_value();
  EXPECT_EQ(copy[0].value, "p");
  EXPECT_FALSE(copy[1].is_set());
}

TEST_F(TupleTest, EncodingIsTheCountThenEachPosition) {
  struct Case {
    std::string name;
    std::function<std::unique_ptr<IField>()> make;
    std::function<std::unique_ptr<IField>()> blank;
    std::string bytes;
  };
  auto new_pair = [] { return std::make_unique<PairField>(); };
  auto new_triple = [] { return std::make_unique<TripleField>(); };
  // The count takes four bytes, least significant first, and each position follows in the
  // StringField encoding. ("a", missing) is 4 + 6 + 1 = 11 bytes; the triple with "a\0b" and "" is
  // 4 + 1 + 8 + 5 = 18.
  const std::vector<Case> cases = {
      {"new pair", new_pair, new_pair, std::string("\x02\0\0\0\0\0", 6)},
      {"new triple", new_triple, new_triple, std::string("\x03\0\0\0\0\0\0", 7)},
      {"(a, -)", [] { return std::make_unique<PairField>(pair("a", kNone)); }, new_pair,
       std::string("\x02\0\0\0\x01\x01\0\0\0a\0", 11)},
      {"(-, a\\0b, \"\")",
       [] { return std::make_unique<TripleField>(triple(kNone, std::string("a\0b", 3), "")); },
       new_triple, std::string("\x03\0\0\0\0\x01\x03\0\0\0a\0b\x01\0\0\0\0", 18)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<IField> written = c.make();
    const std::unique_ptr<IField> read = c.blank();
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(*written, *read, c.bytes));
    EXPECT_EQ(read->get_hashes(), written->get_hashes());
  }
}

TEST_F(TupleTest, AShortCountFillsOnlyTheFirstPositions) {
  TripleField read = triple(kNone, "keep1", "keep2");
  // The stored count is 1, so only position 0 is read. Positions beyond the count keep what they
  // held and are not cleared.
  ASSERT_TRUE(decode(read, std::string("\x01\0\0\0\x01\x01\0\0\0a", 10)));
  EXPECT_EQ(read.to_string(), "{\"a\", \"keep1\", \"keep2\"}");
  TripleField none = triple("x", kNone, kNone);
  // A count of 0 is valid input: the read succeeds and changes nothing, so "x" remains.
  ASSERT_TRUE(decode(none, std::string("\0\0\0\0", 4)));
  EXPECT_EQ(none.to_string(), "{\"x\", , }");
}

TEST_F(TupleTest, AStoredPositionWithoutValueClearsIt) {
  PairField read = pair("old", "old");
  // Position 0 has presence byte 0 and loses its "old". Position 1 is present with length 0 and
  // becomes "", whereas a StringField decoded by itself from those same five bytes keeps the value
  // it held.
  ASSERT_TRUE(decode(read, std::string("\x02\0\0\0\0\x01\0\0\0\0", 10)));
  EXPECT_FALSE(read.elements[0].is_set());
  EXPECT_TRUE(read.elements[1].is_set());
  EXPECT_EQ(read.elements[1].value, "");
}

// A failed read logs at level 5 (the element's entry and the tuple's own) and
// keeps the positions read completely before the failure.
TEST_F(TupleTest, DamagedInputFailsTheRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string after;  // the text of the tuple, which started as ("p", "q")
  };
  // A count above 2 is refused before any position changes, even when bytes for the positions
  // follow. In the last row position 0 is read completely, as missing, and then "ab" falls short
  // of its length 3, so position 1 keeps "q".
  const std::vector<Case> cases = {
      {"no count", std::string("\x02\0\0", 3), "{\"p\", \"q\"}"},
      {"count above N", std::string("\x03\0\0\0\0\0\0", 7), "{\"p\", \"q\"}"},
      {"count 2^32-1", std::string("\xff\xff\xff\xff\0\0", 6), "{\"p\", \"q\"}"},
      {"second position missing", std::string("\x02\0\0\0\x01\x01\0\0\0a", 10), "{\"a\", \"q\"}"},
      {"second string short", std::string("\x02\0\0\0\0\x01\x03\0\0\0ab", 12), "{, \"q\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the entries of the previous case, which would otherwise count in this one's check.
    log_.Clear();
    PairField read = pair("p", "q");
    EXPECT_FALSE(decode(read, c.bytes));
    EXPECT_EQ(read.to_string(), c.after);
    log_.ExpectOnlyLevel(5);
  }
}

TEST_F(TupleTest, AFullBufferFailsTheWrite) {
  // ("a", "b") needs 4 + 6 + 6 = 16 bytes. Limit 0 leaves no room for the count, 4 stops at the
  // first presence byte, 5 at the first length, and 10 after the whole first position.
  for (uint32_t limit : {0u, 4u, 5u, 10u}) {
    SCOPED_TRACE(limit);
    log_.Clear();
    Buffer out;
    ASSERT_TRUE(out.Create(0, limit, 1, false, 1));
    EXPECT_FALSE(pair("a", "b").serialize(out));
    log_.ExpectOnlyLevel(5);
  }
}

}  // namespace
}  // namespace ZOR::Quill::Fields
