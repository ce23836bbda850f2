// ListField: folding (update, fill), add and set_values, conflicts, hashes,
// text and the byte encoding of lists of numbers, strings and pairs.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "quill/fields/field_types.h"
#include "support/failing_new.h"
#include "support/field_testing.h"
#include "support/log_capture.h"
#include "tarn/buffer.h"

namespace ZOR::Quill::Fields {
namespace {

using QuillTest::decode;
using QuillTest::encode;
namespace FailingNew = QuillTest::FailingNew;
using QuillTest::ExpectRoundTrip;
using QuillTest::kHashOfA;
using Tarn::Collections::Buffer;

using Slot = std::optional<std::string>;  // nullopt: no value
constexpr std::nullopt_t kNone = std::nullopt;

// Only nullopt leaves the field without a value; 0 is a value like any other number.
PrimitiveField number(std::optional<uint32_t> value) {
  PrimitiveField field;
  if (value) field.set_value(*value);
  return field;
}

// Sets value and present directly instead of calling set_value, so "" gives a field that has a
// value, unlike kNone.
StringField text(Slot value) {
  StringField field;
  if (value) {
    field.value = *value;
    field.present = 1;
  }
  return field;
}

PairField pair(const Slot& first, const Slot& second) {
  PairField field;
  field.elements[0] = text(first);
  field.elements[1] = text(second);
  return field;
}

// Lists are built element by element, as read from storage: no add rules.
UIntListField numbers(const std::vector<std::optional<uint32_t>>& values) {
  UIntListField list;
  for (auto v : values) list.elements.push_back(number(v));
  return list;
}

StringListField strings(const std::vector<Slot>& values) {
  StringListField list;
  for (const Slot& v : values) list.elements.push_back(text(v));
  return list;
}

// `prefix` followed by the decimal digits of `n`.
std::string numbered(const std::string& prefix, uint32_t n) {
  std::string text = prefix;
  text += std::to_string(n);
  return text;
}

PairListField pairs(std::vector<PairField> values) {
  PairListField list;
  list.elements = std::move(values);
  return list;
}

// gtest builds a fresh fixture, and with it a fresh capture, for each test. Cases looped over
// inside one test share the capture, so those that check the log call Clear first.
class ListTest : public testing::Test {
 protected:
  QuillTest::LogCapture log_;  // every test runs with the log captured
};

// One fold: `mine` takes `theirs` through update or fill; the result is
// compared by its text, which shows every element and position.
struct FoldCase {
  const char* name;
  // Factories rather than fields, because each case folds twice and the first fold changes the
  // list it works on.
  std::function<std::unique_ptr<IField>()> mine;
  std::function<std::unique_ptr<IField>()> theirs;
  std::string after_update;
  std::string after_fill;
};

template <typename List>
std::function<std::unique_ptr<IField>()> make(List list) {
  // The list is captured by value and copied again on each call, so what one caller does to its
  // field never reaches the next.
  return [list] { return std::make_unique<List>(list); };
}

TEST_F(ListTest, FoldingMergesMatchesAndAppendsWhatIsNew) {
  const std::vector<FoldCase> cases = {
      {"new numbers go to the end", make(numbers({1, 2})), make(numbers({2, 3})), "[1, 2, 3]",
       "[1, 2, 3]"},
      {"a repeat matches the element just appended", make(numbers({})), make(numbers({5, 5})),
       "[5]", "[5]"},
      {"an element without a value is appended once", make(numbers({1})),
       make(numbers({kNone, kNone})), "[1, ]", "[1, ]"},
      {"an element without a value matches one already there", make(numbers({kNone, 1, kNone})),
       make(numbers({kNone, 2, kNone})), "[, 1, , 2]", "[, 1, , 2]"},
      {"a string without a value matches one already there", make(strings({kNone, "a"})),
       make(strings({"a", kNone})), "[, \"a\"]", "[, \"a\"]"},
      {"a match absorbs every repeat after it", make(numbers({5, 5, 7, 5})), make(numbers({5})),
       "[5, 7]", "[5, 7]"},
      {"strings", make(strings({"a"})), make(strings({"b", "a", ""})), "[\"a\", \"b\", \"\"]",
       "[\"a\", \"b\", \"\"]"},
      {"the matched pair absorbs the one that now shares a string",
       make(pairs({pair("a", kNone), pair(kNone, "b")})), make(pairs({pair("a", "b")})),
       "[{\"a\", \"b\"}]", "[{\"a\", \"b\"}]"},
      {"update overwrites a matched position, fill keeps it", make(pairs({pair("a", "x")})),
       make(pairs({pair("a", "b")})), "[{\"a\", \"b\"}]", "[{\"a\", \"x\"}]"},
      {"fill keeps the held position, so nothing new is shared",
       make(pairs({pair("a", "x"), pair(kNone, "b")})), make(pairs({pair("a", "b")})),
       "[{\"a\", \"b\"}]", "[{\"a\", \"x\"}, {, \"b\"}]"},
      {"fill takes a position the match lacks and absorbs by it",
       make(pairs({pair("a", kNone), pair("c", "b"), pair(kNone, "b")})),
       make(pairs({pair("a", "b")})), "[{\"a\", \"b\"}, {\"c\", \"b\"}]",
       "[{\"a\", \"b\"}, {\"c\", \"b\"}]"},
      {"a sharing but conflicting pair is appended", make(pairs({pair("a", "x")})),
       make(pairs({pair("c", "x")})), "[{\"a\", \"x\"}, {\"c\", \"x\"}]",
       "[{\"a\", \"x\"}, {\"c\", \"x\"}]"},
      {"a conflicting holder of the hash is passed over",
       make(pairs({pair("x", "b"), pair(kNone, "b")})), make(pairs({pair("y", "b")})),
       "[{\"x\", \"b\"}, {\"y\", \"b\"}]", "[{\"x\", \"b\"}, {\"y\", \"b\"}]"},
      // The incoming pair's first hash (a in position 0) is searched before its
      // second, so the later element (a, x) is the match, not (-, b).
      {"hashes are searched in the incoming element's order",
       make(pairs({pair(kNone, "b"), pair("a", "x")})), make(pairs({pair("a", "b")})),
       "[{\"a\", \"b\"}]", "[{, \"b\"}, {\"a\", \"x\"}]"},
      // (a, y) shares a with the match and does not conflict: it is removed and
      // its y is dropped, not folded in.
      {"an absorbed element's values are dropped", make(pairs({pair("a", kNone), pair("a", "y")})),
       make(pairs({pair("a", "b")})), "[{\"a\", \"b\"}]", "[{\"a\", \"b\"}]"},
      {"a sharer that conflicts with the updated match stays",
       make(pairs({pair("a", kNone), pair("c", "b")})), make(pairs({pair("a", "b")})),
       "[{\"a\", \"b\"}, {\"c\", \"b\"}]", "[{\"a\", \"b\"}, {\"c\", \"b\"}]"},
      {"a pair without a value is appended", make(pairs({pair("a", "b")})),
       make(pairs({pair(kNone, kNone)})), "[{\"a\", \"b\"}, {, }]", "[{\"a\", \"b\"}, {, }]"},
      {"a pair without a value matches one already there",
       make(pairs({pair(kNone, kNone), pair("a", "b")})),
       make(pairs({pair(kNone, kNone), pair(kNone, kNone)})), "[{, }, {\"a\", \"b\"}]",
       "[{, }, {\"a\", \"b\"}]"},
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<IField> theirs = c.theirs();
    std::unique_ptr<IField> updated = c.mine();
    updated->update(*theirs);
    EXPECT_EQ(updated->to_string(), c.after_update);
    std::unique_ptr<IField> filled = c.mine();
    filled->fill(*theirs);
    EXPECT_EQ(filled->to_string(), c.after_fill);
  }
}

// The fold exactly as its steps read: for each incoming element, its hashes
// in order, and for each the held elements in order, all hashed afresh. An
// element without a value is appended unless the list holds one already.
template <typename E>
void literal_fold(std::vector<E>& list, const std::vector<E>& incoming, bool use_update) {
  const auto shares = [](const HashList& a, const HashList& b) {
    for (uint64_t h : a) {
      if (std::find(b.begin(), b.end(), h) != b.end()) return true;
    }
    return false;
  };
  const auto holds_one_without_value = [&] {
    return std::any_of(list.begin(), list.end(), [](const E& e) { return e.get_hashes().empty(); });
  };
  for (const E& q : incoming) {
    if (q.get_hashes().empty() && holds_one_without_value()) continue;
    size_t match = list.size();
    for (uint64_t h : q.get_hashes()) {
      for (size_t i = 0; i < list.size() && match == list.size(); ++i) {
        if (shares({h}, list[i].get_hashes()) && !list[i].conflicts_with(q)) match = i;
      }
      if (match != list.size()) break;
    }
    if (match == list.size()) {
      list.push_back(q);
      continue;
    }
    if (use_update) {
      list[match].update(q);
    } else {
      list[match].fill(q);
    }
    const HashList matched = list[match].get_hashes();
    for (size_t i = 0; i < list.size();) {
      if (i != match && shares(matched, list[i].get_hashes()) &&
          !list[i].conflicts_with(list[match])) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < match) --match;
      } else {
        ++i;
      }
    }
  }
}

// Random small lists over a few values, so that matches, conflicts and
// absorptions are frequent; the fold must agree with the literal one.
TEST_F(ListTest, FoldingAgreesWithTheStepsAsWritten) {
  // The fixed seed gives the same trials on each run, so a failure can be repeated.
  std::mt19937 random(20261222);
  // Both kNone and "" are drawn, so that a missing value and an empty string meet in the same
  // lists.
  const Slot values[] = {kNone, "a", "b", "c", ""};
  const auto any_slot = [&] { return values[random() % std::size(values)]; };
  const auto any_pairs = [&] {
    // Sizes run from 0 to 5, so empty lists on either side are covered too.
    std::vector<PairField> list(random() % 6);
    for (PairField& element : list) element = pair(any_slot(), any_slot());
    return list;
  };
  const auto any_numbers = [&] {
    std::vector<PrimitiveField> list(random() % 6);
    for (PrimitiveField& element : list) {
      const uint32_t v = random() % 4;
      // A draw of 0 stands for an element without a value; the draws 1 to 3 are used as they are.
      // With three numbers and up to five elements, repeats are common.
      element = v == 0 ? number(kNone) : number(v);
    }
    return list;
  };
  for (int trial = 0; trial < 3000; ++trial) {
    const bool use_update = trial % 2 == 0;
    {
      PairListField mine = pairs(any_pairs());
      const PairListField theirs = pairs(any_pairs());
      // Copied before the fold below changes mine, so both ways of folding start from the same
      // elements.
      std::vector<PairField> expected = mine.elements;
      // The text is built here, before the fold, so a failure shows the inputs and not the result.
      SCOPED_TRACE(mine.to_string() + (use_update ? " update " : " fill ") + theirs.to_string());
      literal_fold(expected, theirs.elements, use_update);
      use_update ? mine.update(theirs) : mine.fill(theirs);
      // Fatal, so the test stops at the first trial that disagrees instead of reporting thousands.
      ASSERT_EQ(mine.to_string(), pairs(expected).to_string());
    }
    {
      UIntListField mine;
      mine.elements = any_numbers();
      UIntListField theirs;
      theirs.elements = any_numbers();
      std::vector<PrimitiveField> expected = mine.elements;
      SCOPED_TRACE(mine.to_string() + (use_update ? " update " : " fill ") + theirs.to_string());
      literal_fold(expected, theirs.elements, use_update);
      use_update ? mine.update(theirs) : mine.fill(theirs);
      UIntListField expected_list;
      // Assigned directly because numbers() takes optional values, not finished fields, and add
      // would drop repeats and elements without a value.
      expected_list.elements = expected;
      ASSERT_EQ(mine.to_string(), expected_list.to_string());
    }
  }
}

// Random long lists, past the lengths that are walked, so that the folds
// look elements up by hash: each fold, add run and conflict test must give
// exactly what the steps as written give. Values come from small pools, so
// that repeats, elements without a value, conflicts and absorptions are
// frequent.
class LongLists {
 public:
  explicit LongLists(uint32_t seed) : random_(seed) {}

  size_t length() { return 20 + random_() % 300; }
  // A slot from a pool of `values` strings; none, one time in `absent`.
  Slot slot(uint32_t values, uint32_t absent) {
    if (random_() % absent == 0) return kNone;
    return numbered("v", random_() % values);
  }

  std::vector<PrimitiveField> numbers(size_t n, uint32_t values) {
    std::vector<PrimitiveField> list;
    for (size_t i = 0; i < n; ++i) {
      const bool absent = random_() % 16 == 0;
      list.push_back(number(absent ? std::optional<uint32_t>() : random_() % values));
    }
    return list;
  }
  std::vector<StringField> strings(size_t n, uint32_t values) {
    std::vector<StringField> list;
    for (size_t i = 0; i < n; ++i) list.push_back(text(slot(values, 16)));
    return list;
  }
  std::vector<PairField> pairs(size_t n, uint32_t values) {
    std::vector<PairField> list;
    for (size_t i = 0; i < n; ++i) list.push_back(pair(slot(values, 3), slot(values / 4 + 1, 3)));
    return list;
  }
  // One list of `E` of length n over about `values` distinct values.
  template <typename E>
  std::vector<E> list(size_t n, uint32_t values) {
    if constexpr (std::is_same_v<E, PrimitiveField>) return numbers(n, values);
    if constexpr (std::is_same_v<E, StringField>) return strings(n, values);
    if constexpr (std::is_same_v<E, PairField>) return pairs(n, values);
  }

 private:
  std::mt19937 random_;
};

template <typename E>
std::string text_of(const std::vector<E>& elements) {
  ListField<E> list;
  list.elements = elements;
  return list.to_string();
}

// `short_incoming`: a few elements folded into a long list, as a record's
// list takes a report's, which the fold walks.
template <typename E>
void ExpectLongFoldsAsWritten(uint32_t seed, bool short_incoming = false) {
  LongLists make(seed);
  for (int trial = 0; trial < 40; ++trial) {
    const bool use_update = trial % 2 == 0;
    // Few values: most incoming elements match; many: most are new.
    const uint32_t values = trial % 4 < 2 ? 12 : 400;
    ListField<E> mine;
    mine.elements = make.template list<E>(trial % 5 == 0 ? 0 : make.length(), values);
    ListField<E> theirs;
    theirs.elements = make.template list<E>(short_incoming ? trial % 6 : make.length(), values);
    std::vector<E> expected = mine.elements;
    literal_fold(expected, theirs.elements, use_update);
    use_update ? mine.update(theirs) : mine.fill(theirs);
    ASSERT_EQ(mine.to_string(), text_of(expected))
        << "trial " << trial << (use_update ? " update" : " fill");
  }
}

TEST_F(ListTest, LongFoldsAgreeWithTheStepsAsWritten) {
  ExpectLongFoldsAsWritten<PrimitiveField>(1);
  ExpectLongFoldsAsWritten<StringField>(2);
  ExpectLongFoldsAsWritten<PairField>(3);
}

TEST_F(ListTest, ShortFoldsIntoLongListsAgreeWithTheStepsAsWritten) {
  ExpectLongFoldsAsWritten<PrimitiveField>(4, /*short_incoming=*/true);
  ExpectLongFoldsAsWritten<StringField>(5, /*short_incoming=*/true);
  ExpectLongFoldsAsWritten<PairField>(6, /*short_incoming=*/true);
}

// Pairs that fill, then a long tail of pairs that share nothing with them,
// so that the list is looked up by hash.
std::vector<PairField> with_filler(std::vector<PairField> head, const char* tag) {
  for (uint32_t i = 0; i < 40; ++i) {
    std::string second = tag;
    second += '-';
    head.push_back(pair(numbered(tag, i), numbered(second, i)));
  }
  return head;
}

TEST_F(ListTest, LongListsOfPairsFoldAsWritten) {
  std::vector<PairField> users;  // many pairs that share "corp" and conflict
  for (uint32_t i = 0; i < 200; ++i) users.push_back(pair(numbered("u", i), "corp"));
  std::vector<PairField> some_users;
  for (uint32_t i = 150; i < 400; i += 2) some_users.push_back(pair(numbered("u", i), "corp"));
  struct Case {
    const char* name;
    std::vector<PairField> mine, theirs;
  };
  const Case cases[] = {
      {"pairs that share only a conflicting string are appended, others fold", users,
       with_filler(some_users, "t")},
      {"a match that gains a string is then found by it", with_filler({pair("a", kNone)}, "m"),
       with_filler({pair("a", "b"), pair(kNone, "b"), pair("c", "b")}, "t")},
      {"a match that loses a string is no longer found by it",
       with_filler({pair("a", "b"), pair("x", kNone)}, "m"),
       with_filler({pair("x", "b"), pair("a", "c"), pair(kNone, "b")}, "t")},
      {"an element without a first string matches by its second",
       with_filler({pair("p", "b"), pair(kNone, "b")}, "m"),
       with_filler({pair("q", "b"), pair(kNone, "b"), pair("p", kNone)}, "t")},
  };
  for (const Case& c : cases) {
    for (bool use_update : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (use_update ? ", update" : ", fill"));
      PairListField folded = pairs(c.mine);
      std::vector<PairField> expected = c.mine;
      literal_fold(expected, c.theirs, use_update);
      use_update ? folded.update(pairs(c.theirs)) : folded.fill(pairs(c.theirs));
      EXPECT_EQ(folded.to_string(), text_of(expected));
    }
  }
}

// A number or string field whose hash gives one value, its twin, the hash
// of another: two different values sharing a hash, as FNV-1a gives for
// values too long to name here.
constexpr std::string_view kTwinText = "b-twin";  // hashes as "b"
constexpr uint32_t kTwinNumber = 700001;          // hashes as 1

uint64_t twin_hash(const std::string& value) {
  return fnv1a_64(value == kTwinText ? std::string_view("b") : std::string_view(value));
}
uint64_t twin_hash(uint32_t value) { return fnv1a_64_u32(value == kTwinNumber ? 1 : value); }

template <typename Base>
class Twinned : public Base {
 public:
  uint64_t value_hash() const { return twin_hash(this->value); }
  InlineHashes<1> inline_hashes() const {
    InlineHashes<1> hashes;
    if (this->present) hashes.push(value_hash());
    return hashes;
  }
  void append_hashes(HashList& hashes) const {
    if (this->present) hashes.push_back(value_hash());
  }
  HashList get_hashes() const override {
    HashList hashes;
    append_hashes(hashes);
    return hashes;
  }
};
using TwinText = Twinned<StringField>;
using TwinNumber = Twinned<PrimitiveField>;
using TwinPair = PriorityTupleField<TwinText, 2>;

// Element `code` of a twin case: -1 the value with a twin, -2 its twin, any
// other a value of its own.
constexpr int kOriginal = -1;
constexpr int kTwin = -2;

template <typename E>
E twin_case_element(int code) {
  const auto twin_text = [](int c) {
    TwinText field;
    field.set_value(c == kOriginal ? "b" : c == kTwin ? std::string(kTwinText) : numbered("s", c));
    return field;
  };
  E element;
  if constexpr (std::is_same_v<E, TwinText>) {
    element = twin_text(code);
  } else if constexpr (std::is_same_v<E, TwinNumber>) {
    element.set_value(code == kOriginal ? 1 : code == kTwin ? kTwinNumber : 1000 + code);
  } else {
    // The twins share a hash in the second position only.
    if (code >= 0) element.elements[0] = twin_text(code + 5000);
    element.elements[1] = twin_text(code);
  }
  return element;
}

// The codes first..last, then `tail`.
std::vector<int> run(int first, int last, std::vector<int> tail = {}) {
  std::vector<int> codes;
  for (int c = first; c <= last; ++c) codes.push_back(c);
  codes.insert(codes.end(), tail.begin(), tail.end());
  return codes;
}

// Long folds of lists in which two different values share a hash: each
// must give what the steps as written give, which compare numbers and
// strings by value (so twins are two values) and tuples by their hashes.
template <typename E>
void ExpectTwinsFoldAsWritten() {
  const E original = twin_case_element<E>(kOriginal);
  const E twin = twin_case_element<E>(kTwin);
  ASSERT_EQ(original.get_hashes(), twin.get_hashes());
  ASSERT_NE(original.to_string(), twin.to_string());
  struct Case {
    const char* name;
    std::vector<int> mine, theirs;
  };
  const Case cases[] = {
      {"an incoming twin of a held value", run(0, 39, {kOriginal}),
       run(100, 139, {kTwin, kOriginal})},
      {"a held value and its twin, the value coming in", run(0, 39, {kOriginal, kTwin}),
       run(100, 139, {kOriginal})},
      {"a value and its twin both coming in", run(0, 39), run(100, 119, {kOriginal, kTwin})},
  };
  for (const Case& c : cases) {
    std::vector<E> mine;
    for (int code : c.mine) mine.push_back(twin_case_element<E>(code));
    std::vector<E> theirs;
    for (int code : c.theirs) theirs.push_back(twin_case_element<E>(code));
    for (bool use_update : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (use_update ? ", update" : ", fill"));
      ListField<E> folded;
      folded.elements = mine;
      ListField<E> incoming;
      incoming.elements = theirs;
      std::vector<E> expected = mine;
      literal_fold(expected, theirs, use_update);
      use_update ? folded.update(incoming) : folded.fill(incoming);
      EXPECT_EQ(folded.to_string(), text_of(expected));
    }
  }
}

TEST_F(ListTest, LongFoldsOfValuesSharingAHashAgreeWithTheStepsAsWritten) {
  ExpectTwinsFoldAsWritten<TwinNumber>();
  ExpectTwinsFoldAsWritten<TwinText>();
  ExpectTwinsFoldAsWritten<TwinPair>();
}

template <typename E>
void ExpectLongAddRunsAsWritten(uint32_t seed) {
  LongLists make(seed);
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<E> values = make.template list<E>(make.length(), trial % 2 ? 12 : 400);
    ListField<E> expected;
    for (const E& element : values) expected.add(element);
    ListField<E> by_copy;
    by_copy.elements = make.template list<E>(3, 5);
    by_copy.set_values(values);
    ASSERT_EQ(by_copy.to_string(), expected.to_string()) << "trial " << trial;
    ListField<E> by_move;
    std::vector<E> moved = values;
    by_move.set_values(std::move(moved));
    ASSERT_EQ(by_move.to_string(), expected.to_string()) << "trial " << trial;
  }
}

TEST_F(ListTest, LongSetValuesAgreesWithAddOneByOne) {
  ExpectLongAddRunsAsWritten<PrimitiveField>(4);
  ExpectLongAddRunsAsWritten<StringField>(5);
  ExpectLongAddRunsAsWritten<PairField>(6);
}

// A long set_values that runs out of memory, wherever it does, throws
// std::bad_alloc and leaves the list as it was.
TEST_F(ListTest, LongSetValuesRunningOutOfMemoryLeavesTheListAsItWas) {
  std::vector<StringField> values;
  for (uint32_t i = 0; i < 60; ++i) {
    StringField element;
    element.set_value("a value long enough to allocate " + std::to_string(i % 40));
    values.push_back(element);
  }
  StringListField expected;
  for (const StringField& element : values) expected.add(element);
  for (bool by_move : {false, true}) {
    for (long nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message()
                   << (by_move ? "by move" : "by copy") << ", allocation " << nth);
      StringListField list = strings({"kept", "as", "it was"});
      const std::string before = list.to_string();
      std::vector<StringField> moved = values;
      bool threw = false;
      FailingNew::Arm(nth, false);
      try {
        by_move ? list.set_values(std::move(moved)) : list.set_values(values);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      if (!FailingNew::Disarm()) {
        EXPECT_EQ(list.to_string(), expected.to_string());
        break;
      }
      EXPECT_TRUE(threw);
      EXPECT_EQ(list.to_string(), before);
    }
  }
}

TEST_F(ListTest, LongListsOfPairsConflictAsEveryPairCompared) {
  LongLists make(7);
  int conflicts = 0;
  for (int trial = 0; trial < 200; ++trial) {
    // Pools large enough that about half the trials find no conflict.
    const uint32_t values = 40 + static_cast<uint32_t>(trial) * 40;
    PairListField mine;
    mine.elements = make.pairs(make.length(), values);
    PairListField theirs;
    theirs.elements = make.pairs(make.length(), values);
    bool expected = false;
    for (const PairField& a : mine.elements) {
      for (const PairField& b : theirs.elements) expected = expected || a.conflicts_with(b);
    }
    conflicts += expected ? 1 : 0;
    ASSERT_EQ(mine.conflicts_with(theirs), expected) << "trial " << trial;
    ASSERT_EQ(theirs.conflicts_with(mine), expected) << "trial " << trial;
  }
  EXPECT_GT(conflicts, 20);
  EXPECT_LT(conflicts, 180);
}

// A pair conflicts with a long list when it differs in its first string from
// any of the pairs sharing its second, not only from the first of them.
TEST_F(ListTest, APairConflictsWithAnyOfTheLongListsPairsSharingItsSecond) {
  PairListField mine = pairs(with_filler({pair("x", "b"), pair("y", "b")}, "m"));
  const PairListField theirs = pairs(with_filler({pair("x", "b")}, "t"));
  EXPECT_TRUE(mine.conflicts_with(theirs));
  EXPECT_TRUE(theirs.conflicts_with(mine));
  mine.elements[1] = pair("x", "b");
  EXPECT_FALSE(mine.conflicts_with(theirs));
}

TEST_F(ListTest, FoldingAListIntoItselfFoldsACopy) {
  UIntListField list = numbers({1, kNone, 1});
  list.update(list);
  EXPECT_EQ(list.to_string(), "[1, ]");
}

TEST_F(ListTest, AFoldLongerThanTheInlineRoomBehavesTheSame) {
  UIntListField mine;
  UIntListField theirs;
  for (uint32_t i = 0; i < 40; ++i) mine.elements.push_back(number(i));
  // Gives 20 to 49 and then 0 to 9. Of these, 20 to 39 and 0 to 9 match held numbers and 40 to 49
  // are appended, so the result is 0 to 49 in order.
  for (uint32_t i = 20; i < 60; ++i) theirs.elements.push_back(number(i % 50));
  mine.update(theirs);
  ASSERT_EQ(mine.elements.size(), 50u);
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(mine.elements[i].value, i);
}

TEST_F(ListTest, AddSkipsElementsWithoutValueAndRepeats) {
  UIntListField list;
  list.add(number(kNone));
  EXPECT_FALSE(list.is_set());
  list.add(number(7));
  // A named const element, so that add is called with an lvalue as well as with temporaries.
  const PrimitiveField seven = number(7);
  list.add(seven);
  list.add(number(0));
  EXPECT_EQ(list.to_string(), "[7, 0]");

  // add skips an element only when its whole hash list equals that of a held one; a single shared
  // hash, enough for a match in a fold, does not count. (-, a) is also new beside (a, -), because
  // the position is part of the hash.
  PairListField pair_list;
  pair_list.add(pair("a", kNone));
  pair_list.add(pair("a", kNone));
  pair_list.add(pair("a", "b"));  // shares a but is not the same hash list
  pair_list.add(pair(kNone, "a"));
  const PairField copy = pair("a", "b");
  pair_list.add(copy);
  pair_list.add(pair(kNone, kNone));
  EXPECT_EQ(pair_list.to_string(), "[{\"a\", }, {\"a\", \"b\"}, {, \"a\"}]");
}

// The old elements go, and the new ones pass the rules of add: of 7, 7, no value, 8 only 7 and 8
// remain.
TEST_F(ListTest, SetValuesReplacesTheListThroughAdd) {
  const std::vector<PrimitiveField> values = {number(7), number(7), number(kNone), number(8)};
  UIntListField by_copy = numbers({1, 2});
  by_copy.set_values(values);
  EXPECT_EQ(by_copy.to_string(), "[7, 8]");
  UIntListField by_move = numbers({1, 2});
  std::vector<PrimitiveField> moved = values;
  by_move.set_values(std::move(moved));
  EXPECT_EQ(by_move.to_string(), "[7, 8]");

  StringListField own = strings({"a", "a", kNone, "b"});
  // The argument refers to the very vector being replaced, so the values must survive the clearing
  // of the list.
  own.set_values(own.elements);  // its own elements, by copy
  EXPECT_EQ(own.to_string(), "[\"a\", \"b\"]");
  EXPECT_EQ(own.get_values().size(), 2u);
}

// Two lists of pairs conflict when an element of one and an element of the other share the second
// string but differ in the first, as (x, b) and (y, b) do, wherever they stand. Sharing only the
// first string is no conflict, and neither is sharing nothing, as with (q, r) and (z, z).
TEST_F(ListTest, OnlyListsOfPairsConflict) {
  EXPECT_FALSE(numbers({1}).conflicts_with(numbers({2})));
  EXPECT_FALSE(strings({"a"}).conflicts_with(strings({"b"})));
  struct Case {
    PairListField mine, theirs;
    bool conflict;
  };
  const Case cases[] = {
      {pairs({pair("a", "b")}), pairs({pair("c", "b")}), true},
      {pairs({pair("a", "b")}), pairs({}), false},
      {pairs({}), pairs({pair("a", "b")}), false},
      {pairs({pair("a", "b")}), pairs({pair("a", "c")}), false},
      {pairs({pair("q", "r"), pair("x", "b")}), pairs({pair("z", "z"), pair("y", "b")}), true},
      {pairs({pair("q", "r"), pair("x", "b")}), pairs({pair("z", "z"), pair("x", "c")}), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mine.conflicts_with(c.theirs), c.conflict)
        << c.mine.to_string() << " vs " << c.theirs.to_string();
  }
}

// add never stores an element without a value, but a list read from storage can hold one, and it
// then counts as set.
TEST_F(ListTest, IsSetCountsElementsNotValues) {
  EXPECT_FALSE(numbers({}).is_set());
  EXPECT_TRUE(numbers({kNone}).is_set());
  EXPECT_TRUE(pairs({pair(kNone, kNone)}).is_set());
}

// Repeats stay in the result and elements without a value add nothing. In a pair the position is
// added to the string's hash, so (-, a) gives only kHashOfA + 1 and (a, a) gives kHashOfA followed
// by kHashOfA + 1.
TEST_F(ListTest, HashesAreEveryElementsHashesInOrder) {
  EXPECT_TRUE(numbers({}).get_hashes().empty());
  EXPECT_TRUE(numbers({kNone}).get_hashes().empty());
  const HashList a_twice = strings({"a", kNone, "a"}).get_hashes();
  EXPECT_EQ(a_twice, (HashList{kHashOfA, kHashOfA}));
  EXPECT_EQ(pairs({pair(kNone, "a"), pair("a", "a")}).get_hashes(),
            (HashList{kHashOfA + 1, kHashOfA, kHashOfA + 1}));
  EXPECT_EQ(numbers({0x61, 2}).get_hashes(),
            (HashList{number(0x61).get_hashes()[0], number(2).get_hashes()[0]}));
}

TEST_F(ListTest, TextJoinsTheElementTexts) {
  EXPECT_EQ(numbers({1, 22}).to_string(), "[1, 22]");
  EXPECT_EQ(strings({"a", "b"}).to_string(), "[\"a\", \"b\"]");
  EXPECT_EQ(numbers({}).to_string(), "[]");
  // A single element without a value prints like an empty list; only from two on does the
  // separator show them. Tests that must tell these apart need is_set or the encoded bytes.
  EXPECT_EQ(numbers({kNone}).to_string(), "[]");
  EXPECT_EQ(numbers({kNone, kNone}).to_string(), "[, ]");
  EXPECT_EQ(pairs({pair("a", kNone)}).to_string(), "[{\"a\", }]");
}

// Unlike set_values, assign does not go through the rules of add: repeats and elements without a
// value are copied as they are.
TEST_F(ListTest, AssignCopiesEveryElement) {
  StringListField list = strings({"x"});
  const StringListField source = strings({"a", kNone, "a"});
  list.assign(source);
  EXPECT_EQ(list.to_string(), "[\"a\", , \"a\"]");
  // Assigning a list to itself must leave it whole, so its elements may not be cleared before they
  // are copied.
  list.assign(list);
  EXPECT_EQ(list.to_string(), "[\"a\", , \"a\"]");
  list.assign(strings({}));
  EXPECT_FALSE(list.is_set());
}

// The count takes four bytes, low byte first. A number or string starts with a byte that is 1 when
// a value follows and 0 when nothing does. So 1, no value, 1 takes 4 + 5 + 1 + 5 = 15 bytes. A
// string puts a four-byte length before its text, and a pair puts its own count of 2 before its
// positions.
TEST_F(ListTest, EncodingIsTheCountThenEachElement) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IField>()> make;
    std::function<std::unique_ptr<IField>()> blank;
    // Built with an explicit length, since the bytes contain zeros at which a plain literal would
    // be cut off.
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", make(numbers({})), make(numbers({})), std::string(4, '\0')},
      // Elements without a value and repeats are stored and read as they are.
      {"numbers", make(numbers({1, kNone, 1})), make(numbers({})),
       std::string("\x03\0\0\0\x01\x01\0\0\0\0\x01\x01\0\0\0", 15)},
      {"strings", make(strings({"a", ""})), make(strings({})),
       std::string("\x02\0\0\0\x01\x01\0\0\0a\x01\0\0\0\0", 15)},
      {"pairs", make(pairs({pair("a", kNone)})), make(pairs({})),
       std::string("\x01\0\0\0\x02\0\0\0\x01\x01\0\0\0a\0", 15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<IField> written = c.make();
    const std::unique_ptr<IField> read = c.blank();
    // A fatal failure inside the helper only leaves the helper; this wrapper ends the test too, so
    // the next check never uses a half-read field.
    ASSERT_NO_FATAL_FAILURE(ExpectRoundTrip(*written, *read, c.bytes));
    EXPECT_EQ(encode(*read), c.bytes);
  }
}

// Reading appends without clearing and without the repeat check of add, so a caller who wants only
// the stored elements must start from an empty list.
TEST_F(ListTest, ReadElementsFollowThoseAlreadyThere) {
  UIntListField list = numbers({9});
  ASSERT_TRUE(decode(list, std::string("\x01\0\0\0\x01\x09\0\0\0", 9)));
  EXPECT_EQ(list.to_string(), "[9, 9]");
}

// A failed read logs at level 5 and keeps the elements read completely.
TEST_F(ListTest, DamagedInputFailsTheRead) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<IField>()> blank;
    std::string bytes;
    // The list's text after the failed read. With a count of 3 over the bytes of two elements, it
    // shows the 1 and the element without a value.
    std::string after;
  };
  const std::vector<Case> cases = {
      {"no count", make(numbers({})), std::string("\x01\0\0", 3), "[]"},
      {"count above the elements", make(numbers({})), std::string("\x03\0\0\0\x01\x01\0\0\0\0", 10),
       "[1, ]"},
      {"count 2^32-1 over no bytes", make(numbers({})), std::string("\xff\xff\xff\xff", 4), "[]"},
      {"count 2^32-1 over one element", make(strings({})),
       std::string("\xff\xff\xff\xff\x01\x01\0\0\0a", 10), "[\"a\"]"},
      {"element cut inside its bytes", make(strings({})),
       std::string("\x02\0\0\0\x01\x01\0\0\0a\x01\x02\0\0\0b", 16), "[\"a\"]"},
      {"pair count above two", make(pairs({})),
       std::string("\x02\0\0\0\x02\0\0\0\0\0\x03\0\0\0\0\0\0", 17), "[{, }]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the entries of the previous case, so the check at the end of the loop sees only this
    // read.
    log_.Clear();
    std::unique_ptr<IField> read = c.blank();
    EXPECT_FALSE(decode(*read, c.bytes));
    EXPECT_EQ(read->to_string(), c.after);
    log_.ExpectOnlyLevel(5);
  }
}

// A bogus count does not size the allocation: with a megabyte left and a
// count of 2^32 - 1, a read whose first element fails has set aside room for
// only a few elements, not for one per remaining byte.
TEST_F(ListTest, AHugeCountDoesNotSizeTheAllocation) {
  // After the count come the byte that announces a value and a string length of 0xfffffff0, far
  // more than the megabyte that follows, so the very first element fails.
  std::string bytes("\xff\xff\xff\xff\x01\xf0\xff\xff\xff", 9);
  bytes.resize(bytes.size() + (1 << 20), 'x');
  StringListField read;
  EXPECT_FALSE(decode(read, bytes));
  EXPECT_TRUE(read.elements.empty());
  // One slot per remaining byte would be over a million, so the bound leaves ample room for a
  // modest first reservation and still catches that.
  EXPECT_LE(read.elements.capacity(), 1024u);
}

// Every byte of an encoding is needed: each shorter prefix fails the read, for
// every kind, and the whole encoding reads back.
TEST_F(ListTest, EveryTruncationOfAnEncodingFails) {
  TripleField triple;
  triple.elements[0] = text("first");
  // The explicit length keeps the zero byte inside the string, so the text is five bytes long and
  // does not end at "th".
  triple.elements[2] = text(std::string("th\0rd", 5));
  const std::vector<
      std::pair<std::function<std::unique_ptr<IField>()>, std::function<std::unique_ptr<IField>()>>>
      kinds = {
          {make(number(77)), make(PrimitiveField())},
          {make(text("some bytes")), make(StringField())},
          {make(triple), make(TripleField())},
          {make(numbers({1, kNone, 3})), make(UIntListField())},
          {make(strings({"a", kNone, ""})), make(StringListField())},
          {make(pairs({pair("a", kNone), pair(kNone, kNone), pair("b", "c")})),
           make(PairListField())},
      };
  for (const auto& [written, blank] : kinds) {
    const std::string bytes = encode(*written());
    SCOPED_TRACE(written()->to_string());
    // Starts at 0, so even an input of no bytes must fail. A new blank field is made for each
    // prefix because a failed read can leave elements behind in a list.
    for (size_t length = 0; length < bytes.size(); ++length) {
      EXPECT_FALSE(decode(*blank(), bytes.substr(0, length))) << "prefix of " << length;
    }
    const std::unique_ptr<IField> read = blank();
    ASSERT_TRUE(decode(*read, bytes));
    // Encoding the result again also catches differences the text would hide, such as a lone
    // element without a value.
    EXPECT_EQ(encode(*read), bytes);
  }
}

// The whole encoding needs 4 + 2 * (1 + 4 + 2) = 18 bytes, so each limit stops the write at
// another place: 0 before the count, 4 right after it, 9 between the first string's length and its
// text, and 14 inside the second string's length.
TEST_F(ListTest, AFullBufferFailsTheWrite) {
  for (uint32_t limit : {0u, 4u, 9u, 14u}) {
    SCOPED_TRACE(limit);
    log_.Clear();
    Buffer out;
    ASSERT_TRUE(out.Create(0, limit, 1, false, 1));
    EXPECT_FALSE(strings({"ab", "cd"}).serialize(out));
    log_.ExpectOnlyLevel(5);
  }
}

}  // namespace
}  // namespace ZOR::Quill::Fields
