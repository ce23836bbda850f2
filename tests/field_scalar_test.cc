// PrimitiveField and StringField: presence, value operations, conflicts,
// hashes, text and the byte encoding, including reads of damaged input.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quill/fields/fnv1a.h"
#include "quill/fields/primitive_field.h"
#include "quill/fields/string_field.h"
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

using QuillTest::LogCapture;

// Goes through set_value, which ignores an empty string, so string_field("") returns a field
// without a value. Tests that need a present empty string call present_empty_string() instead.
StringField string_field(const std::string& value) {
  StringField field;
  field.set_value(value);
  return field;
}

// A StringField holding an empty string, which only decoding (or taking the
// value of such a field) can produce.
StringField present_empty_string() {
  StringField field;
  // The bytes are a presence byte of 1 and a four-byte length of 0. The explicit size 5 is needed
  // because a std::string built from the bare literal would stop at the first zero byte and hold
  // only the presence byte.
  EXPECT_TRUE(decode(field, std::string("\x01\0\0\0\0", 5)));
  return field;
}

// Every argument gives a field with a value, 0 included, so numbers need no counterpart to
// present_empty_string().
PrimitiveField number_field(uint32_t value) {
  PrimitiveField field;
  field.set_value(value);
  return field;
}

TEST(Fnv1aTest, KnownAnswers) {
  // With no input bytes the FNV-1a loop never runs, so the result is the 64-bit offset basis
  // itself. The same constant is expected below wherever a present empty string is hashed.
  EXPECT_EQ(fnv1a_64(std::string_view()), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a_64(std::string_view("a")), kHashOfA);
  EXPECT_EQ(fnv1a_64(std::string_view("foobar")), 0x85944171f73967e8ull);
  const char bytes[] = "foobar";
  // The array holds seven bytes because of its terminator. Passing 6 keeps the terminator out, so
  // the result must equal the string_view form above.
  EXPECT_EQ(fnv1a_64(bytes, 6), 0x85944171f73967e8ull);
}

TEST(StringFieldTest, HashesTheBytesOfItsValue) {
  EXPECT_EQ(string_field("a").get_hashes(), HashList{kHashOfA});
  EXPECT_EQ(string_field("foobar").get_hashes(), HashList{0x85944171f73967e8ull});
  // Presence decides whether there is a hash at all: a present empty string gives one entry, the
  // hash of no bytes, while a field without a value gives an empty list.
  EXPECT_EQ(present_empty_string().get_hashes(), HashList{0xcbf29ce484222325ull});
  EXPECT_TRUE(StringField().get_hashes().empty());
}

TEST(PrimitiveFieldTest, HashesItsFourBytesLeastSignificantFirst) {
  // 0x64636261 is stored as the bytes "abcd".
  EXPECT_EQ(number_field(0x64636261).get_hashes(), string_field("abcd").get_hashes());
  // Zero is hashed as four zero bytes. It must not collapse to the hash of empty input.
  EXPECT_EQ(number_field(0).get_hashes(), string_field(std::string(4, '\0')).get_hashes());
  EXPECT_TRUE(PrimitiveField().get_hashes().empty());
}

TEST(PrimitiveFieldTest, ZeroIsAValueLikeAnyOther) {
  const PrimitiveField zero = number_field(0);
  // A field without a value also returns 0 from get_value(), so is_set(), the text and the
  // presence byte in the encoding are what tell a stored zero from no value.
  EXPECT_TRUE(zero.is_set());
  EXPECT_EQ(zero.to_string(), "0");
  EXPECT_EQ(zero.get_value(), 0u);
  EXPECT_EQ(encode(zero), std::string("\x01\0\0\0\0", 5));
}

TEST(PrimitiveFieldTest, TextIsPlainDecimal) {
  // The largest 32-bit value shows that the number is formatted as unsigned; a signed conversion
  // would print -1.
  EXPECT_EQ(number_field(4294967295u).to_string(), "4294967295");
  EXPECT_EQ(number_field(1002).to_string(), "1002");
  EXPECT_EQ(PrimitiveField().to_string(), "");
}

// Runs each case through both ways of passing the argument. An empty argument neither clears a
// held value, as in the "kept" row, nor makes an unset field present.
TEST(StringFieldTest, SetValueIgnoresOnlyTheEmptyString) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no value
    std::string argument;
    std::optional<std::string> after;
  };
  // Built from a count and a character, because converting the literal "\0" to std::string would
  // give an empty string and test the wrong case.
  const std::string zero_byte(1, '\0');  // a one-byte string, not an empty one
  const Case cases[] = {
      {std::nullopt, "", std::nullopt},     {"kept", "", "kept"},
      {std::nullopt, zero_byte, zero_byte}, {"old", "new", "new"},
      {std::nullopt, "new", "new"},
  };
  for (const Case& c : cases) {
    for (bool by_move : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.before.value_or("-") << " <- \"" << c.argument << "\""
                                      << (by_move ? " by move" : " by copy"));
      StringField field = c.before ? string_field(*c.before) : StringField();
      if (by_move) {
        // The case is const, and std::move on a const string yields something that cannot bind to
        // a non-const rvalue reference. The local copy makes a real move possible and leaves
        // c.argument intact for the checks.
        std::string moved = c.argument;
        field.set_value(std::move(moved));
      } else {
        field.set_value(c.argument);
      }
      EXPECT_EQ(field.is_set(), c.after.has_value());
      // get_value() gives "" for a field without a value, so this check means little without the
      // is_set() check before it.
      EXPECT_EQ(field.get_value(), c.after.value_or(""));
    }
  }
}

TEST(StringFieldTest, TextQuotesTheBytesUnescaped) {
  // Inner quotes are written as they are, so the text is for reading and cannot be split back into
  // values reliably.
  EXPECT_EQ(string_field("say \"hi\"").to_string(), "\"say \"hi\"\"");
  // Three value bytes plus two quotes make 5. Both sides need explicit sizes, or the comparison
  // would end at the zero byte.
  EXPECT_EQ(string_field(std::string("a\0b", 3)).to_string(), std::string("\"a\0b\"", 5));
  // Two quotes stand for a present empty string and no text at all for a missing value, so the
  // text keeps the two states apart.
  EXPECT_EQ(present_empty_string().to_string(), "\"\"");
  EXPECT_EQ(StringField().to_string(), "");
}

TEST(StringFieldTest, MoveTakesTheStringAndKeepsTheSourcePresence) {
  StringField source = string_field("moved");
  StringField target(std::move(source));
  EXPECT_EQ(target.get_value(), "moved");
  EXPECT_TRUE(target.is_set());
  // Only the string is moved out and the presence flag stays. The source therefore ends as a
  // present empty string, not as an unset field, and code that reuses it must allow for that.
  EXPECT_TRUE(source.is_set());  // NOLINT(bugprone-use-after-move): the contract says so
  EXPECT_EQ(source.value, "");
}

// Takes another field's value: `op` is "assign", "update" or "fill".
void take_over(IField& field, const IField& other, const std::string& op) {
  if (op == "assign") {
    field.assign(other);
  } else if (op == "update") {
    field.update(other);
  } else {
    // Any word other than the two above lands here, so a further operation needs its own branch
    // before this one.
    field.fill(other);
  }
}

// The three operations differ in how they treat a missing value. assign copies the other side's
// state, absence included; update takes the other value only if there is one; fill takes it only
// if this field has none. With "a" here and nothing there, assign clears the field while update
// and fill keep "a".
TEST(StringFieldTest, AssignUpdateAndFill) {
  struct Case {
    const char* op;
    const char* mine;    // nullptr: no value
    const char* theirs;  // nullptr: no value
    const char* result;  // nullptr: no value
  };
  const Case cases[] = {
      {"assign", "a", nullptr, nullptr},
      {"assign", "a", "b", "b"},
      {"assign", nullptr, "b", "b"},
      {"update", "a", nullptr, "a"},
      {"update", "a", "b", "b"},
      {"update", nullptr, "b", "b"},
      {"fill", "a", "b", "a"},
      {"fill", nullptr, "b", "b"},
      {"fill", nullptr, nullptr, nullptr},
      {"fill", "a", nullptr, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + (c.mine ? c.mine : "-") + " <- " +
                 (c.theirs ? c.theirs : "-"));
    // A null pointer marks "no value" in the table. An empty literal would not do for a present
    // empty string, since string_field("") leaves the field unset; the next test covers that
    // state.
    StringField mine = c.mine ? string_field(c.mine) : StringField();
    const StringField theirs = c.theirs ? string_field(c.theirs) : StringField();
    take_over(mine, theirs, c.op);
    EXPECT_EQ(mine.is_set(), c.result != nullptr);
    EXPECT_EQ(mine.get_value(), c.result ? c.result : "");
  }
}

TEST(StringFieldTest, ThePresentEmptyStringIsTakenOverAsAValue) {
  const StringField empty = present_empty_string();
  for (const char* op : {"assign", "update", "fill"}) {
    SCOPED_TRACE(op);
    StringField field;
    take_over(field, empty, op);
    EXPECT_TRUE(field.is_set());
    // The hash is checked because get_value() would return "" for an unset field as well.
    EXPECT_EQ(field.get_hashes(), HashList{0xcbf29ce484222325ull});
  }
  StringField held = string_field("x");
  // Replaces "x" by the empty string, so update does not share set_value's rule of ignoring empty
  // strings.
  held.update(empty);
  EXPECT_TRUE(held.is_set());
  EXPECT_EQ(held.get_value(), "");
}

// One field is carried through all the steps, so their order matters: each expectation depends on
// the state left by the calls before it.
TEST(PrimitiveFieldTest, AssignUpdateAndFill) {
  PrimitiveField field = number_field(7);
  field.fill(number_field(8));
  EXPECT_EQ(field.get_value(), 7u);
  field.update(PrimitiveField());
  EXPECT_EQ(field.get_value(), 7u);
  field.update(number_field(9));
  EXPECT_EQ(field.get_value(), 9u);
  // Assigning an unset field clears the 9. The fill with 3 below succeeds only because of this; on
  // a field that still held 9 it would change nothing.
  field.assign(PrimitiveField());
  EXPECT_FALSE(field.is_set());
  EXPECT_EQ(field.get_value(), 0u);
  field.fill(number_field(3));
  EXPECT_EQ(field.get_value(), 3u);
}

TEST(StringFieldTest, ConflictsOnlyWhenBothHoldDifferentValues) {
  struct Case {
    const char* mine;
    const char* theirs;
    bool conflict;
  };
  // The pair "ab" and "abc" checks that a shared prefix is not taken for equality, and "abc"
  // against "abd" that strings of equal length are compared to the last byte.
  const Case cases[] = {
      {nullptr, nullptr, false}, {"a", nullptr, false}, {nullptr, "a", false},
      {"a", "a", false},         {"ab", "abc", true},   {"abc", "abd", true},
  };
  for (const Case& c : cases) {
    const StringField mine = c.mine ? string_field(c.mine) : StringField();
    const StringField theirs = c.theirs ? string_field(c.theirs) : StringField();
    EXPECT_EQ(mine.conflicts_with(theirs), c.conflict)
        << (c.mine ? c.mine : "-") << " vs " << (c.theirs ? c.theirs : "-");
  }
  // Bytes after a zero byte count.
  EXPECT_TRUE(
      string_field(std::string("a\0b", 3)).conflicts_with(string_field(std::string("a\0c", 3))));
  EXPECT_TRUE(present_empty_string().conflicts_with(string_field("a")));
}

TEST(PrimitiveFieldTest, ConflictsOnlyWhenBothHoldDifferentValues) {
  // A stored 0 takes part in the comparison like any other number and is not treated as a missing
  // value.
  EXPECT_TRUE(number_field(0).conflicts_with(number_field(1)));
  EXPECT_FALSE(number_field(0).conflicts_with(number_field(0)));
  EXPECT_FALSE(number_field(0).conflicts_with(PrimitiveField()));
  EXPECT_FALSE(PrimitiveField().conflicts_with(number_field(0)));
}

// Byte-exact encodings, written and read back.
TEST(ScalarEncodingTest, WritesAndReadsTheDocumentedBytes) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IField>()> make;   // the field written
    std::function<std::unique_ptr<IField>()> blank;  // a new field to read into
    std::string bytes;
  };
  auto number = [](uint32_t v) {
    // The inner lambda captures v by value because it runs after the outer call has returned; a
    // reference would dangle. The text helper below does the same.
    return [v] { return std::make_unique<PrimitiveField>(number_field(v)); };
  };
  auto text = [](const std::string& v) {
    return [v] { return std::make_unique<StringField>(string_field(v)); };
  };
  auto new_number = [] { return std::make_unique<PrimitiveField>(); };
  auto new_string = [] { return std::make_unique<StringField>(); };
  // Numbers and lengths are written least significant byte first, so 0x01020304 becomes 04 03 02
  // 01 after the presence byte. The literals are split before "ab" because a hex escape takes
  // every hex digit that follows, and "\x00ab" would be read as one escape. The factories keep the
  // cases copyable, which filling a vector from an initializer list requires and unique_ptr
  // members would prevent.
  const std::vector<Case> cases = {
      {"new number", new_number, new_number, std::string("\x00", 1)},
      {"zero", number(0), new_number, std::string("\x01\x00\x00\x00\x00", 5)},
      {"0x01020304", number(0x01020304), new_number, "\x01\x04\x03\x02\x01"},
      {"new string", new_string, new_string, std::string("\x00", 1)},
      {"empty string", [] { return std::make_unique<StringField>(present_empty_string()); },
       new_string, std::string("\x01\x00\x00\x00\x00", 5)},
      {"ab", text("ab"), new_string,
       std::string("\x01\x02\x00\x00\x00"
                   "ab",
                   7)},
      {"zero byte inside", text(std::string("a\0b", 3)), new_string,
       std::string("\x01\x03\x00\x00\x00"
                   "a\0b",
                   8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<IField> written = c.make();
    const std::unique_ptr<IField> read = c.blank();
    // A fatal failure inside a helper only returns from that helper. The macro also ends this
    // test, so the checks below do not run on a field that was not read properly.
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(*written, *read, c.bytes));
    EXPECT_EQ(read->is_set(), written->is_set());
    EXPECT_EQ(read->get_hashes(), written->get_hashes());
  }
}

TEST(StringFieldTest, AStringWithZeroBytesRoundTripsUnchanged) {
  // The size is 1 + 4 + 1 + 3 + 2 + 5 + 1 = 17 bytes, with zero bytes at the start, in the middle,
  // doubled and at the end.
  const std::string value("\0lead\0mid\0\0trail\0", 17);
  StringField read;
  ASSERT_TRUE(decode(read, encode(string_field(value))));
  EXPECT_EQ(read.get_value(), value);
  EXPECT_EQ(read.get_hashes(), string_field(value).get_hashes());
}

TEST(ScalarEncodingTest, AnyNonZeroPresenceByteMeansPresent) {
  PrimitiveField number;
  ASSERT_TRUE(decode(number, std::string("\x7f\x05\x00\x00\x00", 5)));
  EXPECT_TRUE(number.is_set());
  EXPECT_EQ(number.get_value(), 5u);
  StringField text;
  ASSERT_TRUE(decode(text, std::string("\xff\x01\x00\x00\x00"
                                       "z",
                                       6)));
  EXPECT_EQ(text.get_value(), "z");
  // The presence byte is not preserved: 0xff was read, but writing the field again gives 1.
  // Encodings that decode to the same value can therefore differ in their bytes.
  EXPECT_EQ(encode(text), std::string("\x01\x01\x00\x00\x00"
                                      "z",
                                      6));
}

TEST(StringFieldTest, AStoredEmptyStringKeepsTheValueHeld) {
  StringField field = string_field("held");
  // A stored length of 0 leaves the string in the field untouched. present_empty_string() gets its
  // empty value from the same five bytes only because its field starts out empty.
  ASSERT_TRUE(decode(field, std::string("\x01\x00\x00\x00\x00", 5)));
  EXPECT_TRUE(field.is_set());
  EXPECT_EQ(field.get_value(), "held");
}

// Each read fails, logs at level 5, and leaves what was read before the
// failure: the presence byte once it was read, the old value otherwise.
TEST(ScalarEncodingTest, TruncatedInputFailsAndKeepsWhatWasRead) {
  struct Case {
    const char* name;
    bool string_kind;
    std::string bytes;
    bool present_after;
  };
  // The last two rows announce 2^32-1 and 2^31 bytes, the second as 00 00 00 80 with nothing after
  // it. Such lengths must end in a failed read, like the plain short string above them.
  const std::vector<Case> cases = {
      {"number: nothing", false, "", false},
      {"number: presence only", false, "\x01", true},
      {"number: half a value", false, "\x01\x02\x03", true},
      {"string: nothing", true, "", false},
      {"string: presence only", true, "\x01", true},
      {"string: half a length", true, std::string("\x01\x02\x00", 3), true},
      {"string: short bytes", true,
       std::string("\x01\x05\x00\x00\x00"
                   "abcd",
                   9),
       true},
      {"string: length 2^32-1", true,
       std::string("\x01\xff\xff\xff\xff"
                   "ab",
                   7),
       true},
      {"string: length 2^31", true, std::string("\x01\x00\x00\x00\x80", 5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so that entries from an earlier case cannot satisfy or spoil the
    // check below.
    LogCapture log;
    std::unique_ptr<IField> field;
    if (c.string_kind) {
      field = std::make_unique<StringField>();
    } else {
      field = std::make_unique<PrimitiveField>();
    }
    EXPECT_FALSE(decode(*field, c.bytes));
    log.ExpectOnlyLevel(5);
    EXPECT_EQ(field->is_set(), c.present_after);
    // The fields start out new, so the old value is 0 or the empty string. For "half a value" two
    // of the four bytes are there, yet the text stays "0": a partial number never reaches the
    // field.
    EXPECT_EQ(field->to_string(), c.present_after ? (c.string_kind ? "\"\"" : "0") : "");
  }
}

TEST(StringFieldTest, AFailedReadLeavesTheOldValue) {
  StringField field;
  // Sets the string directly and leaves the field unset, so that the is_set() check below can only
  // be met by the presence byte that was read.
  field.value = "old";
  // The length says 4 but only three bytes follow. The field then counts as present while still
  // holding "old", so a caller must not use its value after a failed read as if it came from the
  // input.
  EXPECT_FALSE(decode(field, std::string("\x01\x04\x00\x00\x00"
                                         "new",
                                         8)));
  EXPECT_TRUE(field.is_set());
  EXPECT_EQ(field.value, "old");
}

// A buffer that cannot grow past `limit` bytes makes the write fail at each
// step of the encoding.
TEST(ScalarEncodingTest, AFullBufferFailsTheWrite) {
  struct Case {
    uint32_t limit;
    bool string_kind;
  };
  // A number takes 5 bytes, so limit 4 stops inside its value. The string "abcd" takes 1 + 4 + 4 =
  // 9: limit 0 stops at the presence byte, 4 inside the length and 7 inside the characters.
  const Case cases[] = {{0, false}, {4, false}, {0, true}, {4, true}, {7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "limit " << c.limit << (c.string_kind ? " string" : " number"));
    LogCapture log;
    Buffer out;
    ASSERT_TRUE(out.Create(0, c.limit, 1, false, 1));
    const PrimitiveField number = number_field(1);
    const StringField text = string_field("abcd");
    // The two field types have no common type that the conditional operator could find by itself.
    // Casting one side to the base lets both bind as references, without a copy.
    const IField& field = c.string_kind ? static_cast<const IField&>(text) : number;
    EXPECT_FALSE(field.serialize(out));
    log.ExpectOnlyLevel(5);
  }
}

}  // namespace
}  // namespace ZOR::Quill::Fields
