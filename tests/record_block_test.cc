// The record block codec, checked against the field classes themselves:
// their serialize gives the bytes a block must hold, their deserialize what
// the scan must accept, and their get_hashes the hashes read from a block.
#include "store/record_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "support/log_capture.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace QuillTest {
namespace {

namespace Codec = ZOR::Quill::RecordCodec;
namespace Fields = ZOR::Quill::Fields;
using Bytes = std::vector<uint8_t>;
using ZOR::Quill::RecordBlock;
using ZOR::Quill::RecordBlockPtr;
using ZOR::Quill::Entities::ConcreteEntity;
using HashList = Codec::HashList;
using IEntity = Codec::IEntity;

constexpr uint32_t kLogRefused = 5;

// ---- the oracle: the field classes' own encoding ----

void Append32(Bytes& bytes, uint32_t value) {
  uint8_t encoded[4];
  Tarn::Coding::EncodeFixed32(encoded, value);
  bytes.insert(bytes.end(), encoded, encoded + 4);
}

// What field.serialize writes.
Bytes SerializedField(const Fields::IField& field) {
  Tarn::Collections::Buffer out(true);
  EXPECT_TRUE(out.Create(256, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_TRUE(field.serialize(out));
  return Bytes(out.Data(), out.Data() + out.Length());
}

// What fields[0..5]->serialize write, back to back.
Bytes SerializedFields(const IEntity& entity) {
  Bytes bytes;
  for (const auto& field : entity.fields) {
    const Bytes encoded = SerializedField(*field);
    bytes.insert(bytes.end(), encoded.begin(), encoded.end());
  }
  return bytes;
}

// The record as the snapshot writes it: id, alias count, aliases, fields.
Bytes SerializedRecord(uint32_t id, const IEntity& entity) {
  Bytes bytes;
  Append32(bytes, id);
  Append32(bytes, static_cast<uint32_t>(entity.aliases.size()));
  for (uint32_t alias : entity.aliases) Append32(bytes, alias);
  const Bytes fields = SerializedFields(entity);
  bytes.insert(bytes.end(), fields.begin(), fields.end());
  return bytes;
}

Bytes BlockBytes(const RecordBlock& block) {
  return Bytes(block.bytes(), block.bytes() + block.size());
}

struct Deserialized {
  bool ok = false;
  size_t consumed = 0;
  std::unique_ptr<ConcreteEntity> entity = std::make_unique<ConcreteEntity>();
};

// Reads the six fields from `bytes` into a fresh entity, as the loader did.
Deserialized Deserialize(const Bytes& bytes) {
  Deserialized result;
  Tarn::Collections::StreamBuffer in(bytes.data(), bytes.size());
  result.ok = true;
  for (auto& field : result.entity->fields) {
    if (!field->deserialize(in)) {
      result.ok = false;
      break;
    }
  }
  result.consumed = bytes.size() - in.Remaining();
  return result;
}

// Field by field text and aliases, which is what "equal entities" means here.
void ExpectSameEntity(const IEntity& actual, const IEntity& expected) {
  EXPECT_EQ(actual.aliases, expected.aliases);
  for (uint32_t f = 0; f < Codec::kFields; ++f) {
    EXPECT_EQ(actual.fields[f]->to_string(), expected.fields[f]->to_string()) << "field " << f;
  }
}

// scan_fields over an exactly sized heap copy of `bytes`, so that a read past
// the end is a heap overflow the address sanitizer reports.
size_t Scan(const Bytes& bytes, bool& canonical, Codec::FieldHashes* hashes) {
  auto exact = std::make_unique<uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  return Codec::scan_fields(exact.get(), bytes.size(), canonical, hashes);
}

// ---- random entities ----

// Calls filler.Fill on each field of `entity`, in field order.
template <typename Filler>
void FillFields(Filler& filler, ConcreteEntity& entity) {
  [&]<size_t... N>(std::index_sequence<N...>) { (filler.Fill(entity.field<N>()), ...); }
  (std::make_index_sequence<Codec::kFields>());
}

class RandomEntities {
 public:
  explicit RandomEntities(uint32_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_);
  }
  uint32_t Number() { return Below(4) == 0 ? Below(3) : static_cast<uint32_t>(rng_()); }

  // Empty, short, or long; any bytes, zero bytes among them.
  std::string Text() {
    const uint32_t pick = Below(8);
    const uint32_t length = pick == 0 ? 0 : pick == 7 ? 200 + Below(400) : 1 + Below(12);
    std::string text(length, '\0');
    for (char& c : text) c = Below(5) == 0 ? '\0' : static_cast<char>(Below(256));
    return text;
  }

  // Present or not; an absent one may still hold a stale value, which its
  // encoding leaves out.
  template <typename T>
  void Fill(Fields::BaseField<T>& field) {
    field.present = Below(3) != 0 ? 1 : 0;
    if constexpr (std::is_same_v<T, std::string>) {
      field.value = field.present || Below(2) == 0 ? Text() : std::string();
    } else {
      field.value = Number();
    }
  }

  template <typename F, size_t N>
  void Fill(Fields::PriorityTupleField<F, N>& field) {
    for (F& element : field.elements) Fill(element);
  }

  template <typename E>
  void Fill(Fields::ListField<E>& field) {
    const uint32_t pick = Below(6);
    const uint32_t count = pick == 0 ? 0 : pick == 5 ? 30 + Below(40) : Below(5);
    field.elements.resize(count);
    for (E& element : field.elements) Fill(element);
  }

  std::unique_ptr<ConcreteEntity> Entity() {
    auto entity = std::make_unique<ConcreteEntity>();
    const uint32_t aliases = Below(4) == 0 ? Below(40) : Below(3);
    for (uint32_t k = 0; k < aliases; ++k) entity->aliases.push_back(Number());
    FillFields(*this, *entity);
    return entity;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

uint32_t CaseCount(uint32_t fallback) {
  const char* text = std::getenv("QUILL_RECORD_SWEEP_CASES");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<uint32_t>(std::atoi(text)) : fallback;
}

// ---- encode, decode, hashes against the field classes ----

// One entity through every operation, each checked against the field
// classes. `reused` is decoded into again and again, records of every size.
void CheckAgainstFieldClasses(const ConcreteEntity& entity, uint32_t id, ConcreteEntity& reused) {
  const Bytes expected = SerializedRecord(id, entity);

  const RecordBlockPtr block = Codec::encode(id, entity);
  ASSERT_EQ(BlockBytes(*block), expected);
  EXPECT_EQ(block->id(), id);
  ASSERT_EQ(block->alias_count(), entity.aliases.size());
  for (uint32_t k = 0; k < block->alias_count(); ++k) EXPECT_EQ(block->alias(k), entity.aliases[k]);

  Codec::decode(*block, reused);
  ExpectSameEntity(reused, entity);
  EXPECT_EQ(BlockBytes(*Codec::encode(id, reused)), expected);

  Codec::FieldHashes from_block;
  Codec::field_hashes(*block, from_block);
  for (uint32_t f = 0; f < Codec::kFields; ++f) {
    const HashList hashes = entity.fields[f]->get_hashes();
    EXPECT_EQ(from_block[f], hashes) << "field " << f;
    HashList appended = {7};  // appends after what the list holds
    Codec::append_hashes(entity, f, appended);
    appended.erase(appended.begin());
    EXPECT_EQ(appended, hashes) << "field " << f;
  }

  // The fields alone, with bytes after them that are not theirs.
  Bytes fields = SerializedFields(entity);
  const size_t length = fields.size();
  fields.push_back(0x55);
  bool canonical = false;
  Codec::FieldHashes scanned;
  ASSERT_EQ(Scan(fields, canonical, &scanned), length);
  EXPECT_TRUE(canonical);
  EXPECT_EQ(scanned, from_block);

  const RecordBlockPtr copied =
      Codec::copy(expected.data(), static_cast<uint32_t>(expected.size()));
  EXPECT_EQ(BlockBytes(*copied), expected);
}

// The failed checks of the running test so far.
int FailedParts() {
  const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i)
    failed += result->GetTestPartResult(i).failed();
  return failed;
}

TEST(RecordBlockTest, RandomEntitiesMatchTheFieldClasses) {
  RandomEntities random(20261225);
  ConcreteEntity reused;
  const uint32_t cases = CaseCount(1500);
  uint32_t failures = 0;
  for (uint32_t n = 0; n < cases; ++n) {
    SCOPED_TRACE("entity " + std::to_string(n));
    const auto entity = random.Entity();
    const int before = FailedParts();
    CheckAgainstFieldClasses(*entity, random.Number(), reused);
    failures += FailedParts() != before ? 1 : 0;
  }
  std::printf("record codec entities: %u cases, %u failures\n", cases, failures);
}

// A field holds the module's empty string, a present empty string and zero
// bytes: decode into a used entity must leave nothing of its old values.
TEST(RecordBlockTest, DecodeReplacesEveryValueOfAUsedEntity) {
  ConcreteEntity used;
  used.aliases = {1, 2, 3, 4};
  used.field<0>().set_value(9);
  used.field<1>().set_value(std::string("old value"));
  used.field<2>().elements.resize(5);
  used.field<3>().elements.resize(3);
  for (auto& element : used.field<3>().elements) element.set_value(std::string(50, 'x'));
  used.field<4>().elements[2].set_value(std::string("z"));
  used.field<5>().elements.resize(2);

  ConcreteEntity record;
  record.aliases = {77};
  record.field<1>().present = 1;  // present, empty
  record.field<3>().elements.resize(1);
  record.field<3>().elements[0].set_value(std::string("a\0b", 3));
  record.field<4>().elements[0].set_value(std::string("p"));

  Codec::decode(*Codec::encode(5, record), used);
  ExpectSameEntity(used, record);
  EXPECT_EQ(used.field<1>().to_string(), "\"\"");
  EXPECT_EQ(used.field<4>().to_string(), "{\"p\", , }");
}

// ---- append_hashes on fields of other classes ----

// Same encoding as the module's classes, other hashes: only a call of
// get_hashes gives these.
struct OtherString : Fields::StringField {
  HashList get_hashes() const override { return {1, 2, value_hash()}; }
};
struct OtherStringList : Fields::StringListField {
  HashList get_hashes() const override { return {3}; }
};

TEST(RecordBlockTest, AppendHashesCallsGetHashesForOtherClasses) {
  struct Case {
    const char* name;
    uint32_t field;
    std::unique_ptr<Fields::IField> (*make)();
  };
  const Case cases[] = {
      {"SubclassOfTheString", 1,
       [] {
         auto field = std::make_unique<OtherString>();
         field->set_value(std::string("a"));
         return std::unique_ptr<Fields::IField>(std::move(field));
       }},
      {"SubclassOfTheList", 3,
       [] {
         auto field = std::make_unique<OtherStringList>();
         field->elements.resize(2);
         field->elements[1].set_value(std::string("b"));
         return std::unique_ptr<Fields::IField>(std::move(field));
       }},
      // A module class, but not the one of field number 0.
      {"ModuleClassOfAnotherNumber", 0,
       [] {
         auto field = std::make_unique<Fields::StringField>();
         field->set_value(std::string("c"));
         return std::unique_ptr<Fields::IField>(std::move(field));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConcreteEntity entity;
    entity.fields[c.field] = c.make();
    HashList appended = {7};
    Codec::append_hashes(entity, c.field, appended);
    HashList expected = {7};
    const HashList own = entity.fields[c.field]->get_hashes();
    expected.insert(expected.end(), own.begin(), own.end());
    EXPECT_EQ(appended, expected);
  }
}

// ---- scan_fields ----

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes bytes;
  for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

// The five fields after field 0, each without a value: 00, 00 00 00 00 ...
const Bytes kNoNumber = {0x00};
const Bytes kNoString = {0x00};
const Bytes kNoList = {0, 0, 0, 0};
const Bytes kNewTriple = {3, 0, 0, 0, 0, 0, 0};

TEST(RecordBlockTest, ScanReadsWhatDeserializeReads) {
  struct Case {
    const char* name;
    Bytes bytes;
    size_t length;  // 0: does not read
    bool canonical;
  };
  const Bytes tail = Concat({kNoList, kNoList, kNewTriple, kNoList});
  const Case cases[] = {
      {"AllAbsent", Concat({kNoNumber, kNoString, tail}), 21, true},
      {"PresentEmptyString", Concat({kNoNumber, {1, 0, 0, 0, 0}, tail}), 25, true},
      {"PresenceTwo", Concat({{2, 1, 0, 0, 0}, kNoString, tail}), 25, false},
      {"AbsentWithPresenceZeroOnly", Concat({kNoNumber, {0}, tail, {9}}), 21, true},
      {"TripleOfTwo", Concat({kNoNumber, kNoString, kNoList, kNoList, {2, 0, 0, 0, 0, 0}, kNoList}),
       20, false},
      {"TripleOfFour",
       Concat({kNoNumber, kNoString, kNoList, kNoList, {4, 0, 0, 0, 0, 0, 0, 0}, kNoList}), 0,
       false},
      {"PairOfNoneInList",
       Concat({kNoNumber, kNoString, kNoList, kNoList, kNewTriple, {1, 0, 0, 0, 0, 0, 0, 0}}), 25,
       false},
      {"StringLongerThanInput", Concat({kNoNumber, {1, 9, 0, 0, 0, 'a'}, tail}), 0, false},
      {"ListCountBeyondInput",
       Concat({kNoNumber, kNoString, {0xFF, 0xFF, 0xFF, 0xFF}, kNoList, kNewTriple, kNoList}), 0,
       false},
      {"LastFieldShort", Concat({kNoNumber, kNoString, kNoList, kNoList, kNewTriple, {0, 0, 0}}), 0,
       false},
      {"Empty", {}, 0, false},
  };
  LogCapture log(21);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Deserialized oracle = Deserialize(c.bytes);
    ASSERT_EQ(oracle.ok, c.length != 0) << "the table disagrees with deserialize";
    if (oracle.ok) {
      ASSERT_EQ(oracle.consumed, c.length) << "the table disagrees with deserialize";
    }
    LogCapture::Clear();
    bool canonical = !c.canonical;
    EXPECT_EQ(Scan(c.bytes, canonical, nullptr), c.length);
    EXPECT_EQ(canonical, c.canonical);
    EXPECT_FALSE(log.Saw(kLogRefused)) << "the loader's field readers log a refusal";
  }
}

// Bytes near valid records: the fields of random entities with bytes
// changed, cut off, put in or taken out, and plain random bytes.
class Mutations {
 public:
  explicit Mutations(uint32_t seed) : random_(seed) {}

  Bytes Next() {
    Bytes bytes = SerializedFields(*random_.Entity());
    const uint32_t changes = 1 + random_.Below(3);
    for (uint32_t i = 0; i < changes; ++i) Mutate(bytes);
    return bytes;
  }

 private:
  void Mutate(Bytes& bytes) {
    const auto at = [&] {
      return bytes.empty() ? 0 : random_.Below(static_cast<uint32_t>(bytes.size()));
    };
    switch (random_.Below(7)) {
      case 0:  // a presence byte or count byte out of the writer's range
        if (!bytes.empty()) bytes[at()] = static_cast<uint8_t>(random_.Below(6));
        break;
      case 1:
        if (!bytes.empty()) bytes[at()] = static_cast<uint8_t>(random_.Below(256));
        break;
      case 2:
        bytes.resize(at());
        break;
      case 3:
        bytes.insert(bytes.begin() + at(), static_cast<uint8_t>(random_.Below(4)));
        break;
      case 4:
        if (!bytes.empty()) bytes.erase(bytes.begin() + at());
        break;
      case 5:  // a large count
        if (bytes.size() >= 4) {
          const uint32_t where = random_.Below(static_cast<uint32_t>(bytes.size() - 3));
          Tarn::Coding::EncodeFixed32(bytes.data() + where, random_.Number());
        }
        break;
      default:
        bytes.resize(random_.Below(40));
        for (uint8_t& b : bytes)
          b = static_cast<uint8_t>(random_.Below(4) == 0 ? random_.Below(256) : random_.Below(4));
        break;
    }
  }

  RandomEntities random_;
};

TEST(RecordBlockTest, ScanSweepAgreesWithDeserialize) {
  Mutations mutations(4242);
  LogCapture log(21);  // keeps the refusals of both readers out of the output
  const uint32_t cases = CaseCount(6000);
  uint32_t failures = 0;
  uint32_t accepted = 0;
  uint32_t non_canonical = 0;
  for (uint32_t n = 0; n < cases; ++n) {
    const Bytes bytes = mutations.Next();
    const Deserialized oracle = Deserialize(bytes);
    bool canonical = false;
    Codec::FieldHashes hashes;
    const size_t length = Scan(bytes, canonical, &hashes);
    bool canonical_alone = !canonical;
    const size_t length_alone = Scan(bytes, canonical_alone, nullptr);
    bool ok = (length != 0) == oracle.ok && length_alone == length;
    if (ok && oracle.ok) {
      ++accepted;
      non_canonical += canonical ? 0 : 1;
      const Bytes read(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(oracle.consumed));
      const bool same = SerializedFields(*oracle.entity) == read;
      ok = length == oracle.consumed && canonical == same && canonical_alone == canonical;
      for (uint32_t f = 0; f < Codec::kFields; ++f) {
        ok = ok && hashes[f] == oracle.entity->fields[f]->get_hashes();
      }
      if (ok) {
        // A canonical record is copied as it is; any other is written as
        // encode writes what deserialize read.
        Bytes record;
        Append32(record, 1);
        Append32(record, 0);
        record.insert(record.end(), read.begin(), read.end());
        const RecordBlockPtr block =
            canonical ? Codec::copy(record.data(), static_cast<uint32_t>(record.size()))
                      : Codec::canonical_copy(record.data(), 8);
        const RecordBlockPtr encoded = Codec::encode(1, *oracle.entity);
        ok = Bytes(block->bytes(), block->bytes() + block->size()) ==
             Bytes(encoded->bytes(), encoded->bytes() + encoded->size());
        Codec::FieldHashes from_block;
        Codec::field_hashes(*block, from_block);
        ConcreteEntity decoded;
        Codec::decode(*block, decoded);
        ok = ok && from_block == hashes &&
             SerializedFields(decoded) == SerializedFields(*oracle.entity);
      }
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "case " << n << ": deserialize " << oracle.ok << "/" << oracle.consumed
                    << ", scan " << length << " canonical " << canonical;
    }
    if (n % 512 == 0) LogCapture::Clear();
  }
  std::printf("record scan sweep: %u cases, %u failures (%u accepted, %u of them not canonical)\n",
              cases, failures, accepted, non_canonical);
  EXPECT_EQ(failures, 0u);
  // The sweep is only worth something if it reaches both kinds of accepted input.
  EXPECT_GT(accepted - non_canonical, cases / 20);
  EXPECT_GT(non_canonical, cases / 50);
}

// ---- conflicts read in place, against the field classes ----

// `b` as a near copy of `a`: each value kept, replaced or dropped, so that
// values agree and differ in every pattern the conflict rules tell apart.
class NearCopies {
 public:
  explicit NearCopies(RandomEntities& random) : random_(random) {}

  std::unique_ptr<ConcreteEntity> Of(const ConcreteEntity& a) {
    auto b = std::make_unique<ConcreteEntity>();
    Near(b->field<0>(), a.field<0>());
    Near(b->field<1>(), a.field<1>());
    Near(b->field<2>(), a.field<2>());
    Near(b->field<3>(), a.field<3>());
    Near(b->field<4>(), a.field<4>());
    Near(b->field<5>(), a.field<5>());
    return b;
  }

 private:
  template <typename T>
  void Near(Fields::BaseField<T>& b, const Fields::BaseField<T>& a) {
    switch (random_.Below(3)) {
      case 0:
        b.present = a.present;
        b.value = a.value;
        break;
      case 1:
        random_.Fill(b);
        break;
      default:
        b.present = 0;
    }
  }

  template <typename F, size_t N>
  void Near(Fields::PriorityTupleField<F, N>& b, const Fields::PriorityTupleField<F, N>& a) {
    for (size_t p = 0; p < N; ++p) Near(b.elements[p], a.elements[p]);
  }

  template <typename E>
  void Near(Fields::ListField<E>& b, const Fields::ListField<E>& a) {
    b.elements.clear();
    const uint32_t count = random_.Below(4);
    for (uint32_t k = 0; k < count; ++k) {
      b.elements.emplace_back();
      if (!a.elements.empty()) {
        Near(b.elements.back(),
             a.elements[random_.Below(static_cast<uint32_t>(a.elements.size()))]);
      } else {
        random_.Fill(b.elements.back());
      }
    }
  }

  RandomEntities& random_;
};

bool OracleConflicts(const ConcreteEntity& a, const ConcreteEntity& b, uint64_t fields) {
  for (uint32_t f = 0; f < Codec::kFields; ++f) {
    if (((fields >> f) & 1) != 0 && a.fields[f]->conflicts_with(*b.fields[f])) return true;
  }
  return false;
}

RecordBlockPtr CopyOf(const RecordBlock& block) { return Codec::copy(block.bytes(), block.size()); }

// The same copy, marked where scan_fields found the fields, as a load makes
// it.
RecordBlockPtr ScannedCopyOf(const RecordBlock& block) {
  const uint32_t head = 8 + 4 * block.alias_count();
  bool canonical = false;
  Codec::FieldStarts starts{};
  const size_t length =
      Codec::scan_fields(block.bytes() + head, block.size() - head, canonical, nullptr, &starts);
  EXPECT_EQ(head + length, block.size());
  return Codec::copy(block.bytes(), block.size(), head, starts);
}

// Calls check(n, a, b, random) for `cases` pairs of a random entity a and a
// near copy b of it, drawn from `seed`.
template <typename Check>
void ForEachNearPair(uint32_t seed, uint32_t cases, Check check) {
  RandomEntities random(seed);
  NearCopies near(random);
  for (uint32_t n = 0; n < cases; ++n) {
    const auto a = random.Entity();
    const auto b = near.Of(*a);
    check(n, *a, *b, random);
  }
}

TEST(RecordBlockTest, ConflictsInPlaceAgreeWithTheFieldClasses) {
  const uint32_t cases = CaseCount(4000);
  uint32_t failures = 0;
  uint32_t conflicting = 0;
  ForEachNearPair(
      1225, cases,
      [&](uint32_t n, const ConcreteEntity& a, const ConcreteEntity& b, RandomEntities& random) {
        const uint64_t fields = random.Below(2) == 0 ? 0x3F : random.Below(64);
        const RecordBlockPtr a_block = Codec::encode(1, a);
        const RecordBlockPtr b_block = Codec::encode(2, b);
        const RecordBlockPtr b_copy = CopyOf(*b_block);  // marked by copy, not by encode
        const bool expected = OracleConflicts(a, b, fields);
        const bool reversed = OracleConflicts(b, a, fields);
        conflicting += expected ? 1 : 0;
        const bool agree = Codec::conflicts(a, *b_block, fields) == expected &&
                           Codec::conflicts(a, *b_copy, fields) == expected &&
                           Codec::conflicts(b, *a_block, fields) == reversed;
        if (!agree) {
          ++failures;
          ADD_FAILURE() << "case " << n << ", fields " << fields << ": " << a.fields[4]->to_string()
                        << " / " << b.fields[4]->to_string();
        }
      });
  std::printf("record conflicts in place: %u cases (%u conflicting), %u failures\n", cases,
              conflicting, failures);
  EXPECT_GT(conflicting, cases / 10);
  EXPECT_LT(conflicting, cases - cases / 10);
}

// Long lists of pairs, past the lengths compared pair by pair: the record's
// pairs are checked against the entity's kept by hash, and must conflict
// exactly as comparing every pair of one with every pair of the other says.
TEST(RecordBlockTest, LongListsOfPairsConflictInPlaceAsEveryPairCompared) {
  std::mt19937 random(4421);
  auto slot = [&](uint32_t values) {
    std::string value;
    if (random() % 3 != 0) {
      value = "v";
      value += std::to_string(random() % values);
    }
    return value;
  };
  uint32_t conflicting = 0;
  const uint32_t cases = 200;
  for (uint32_t n = 0; n < cases; ++n) {
    // Pools large enough that about half the cases find no conflict.
    const uint32_t values = 40 + n * 40;
    ConcreteEntity a;
    ConcreteEntity b;
    for (ConcreteEntity* entity : {&a, &b}) {
      for (uint32_t k = 20 + random() % 300; k > 0; --k) {
        Fields::PairField& pair = entity->field<5>().elements.emplace_back();
        const std::string first = slot(values);
        const std::string second = slot(values / 4 + 1);
        if (!first.empty()) pair.elements[0].set_value(first);
        if (!second.empty()) pair.elements[1].set_value(second);
      }
    }
    bool expected = false;
    for (const Fields::PairField& x : a.field<5>().elements) {
      for (const Fields::PairField& y : b.field<5>().elements)
        expected = expected || x.conflicts_with(y);
    }
    conflicting += expected ? 1 : 0;
    ASSERT_EQ(Codec::conflicts(a, *Codec::encode(2, b), 0x3F), expected) << "case " << n;
    ASSERT_EQ(Codec::conflicts(b, *Codec::encode(1, a), 0x3F), expected) << "case " << n;
  }
  EXPECT_GT(conflicting, cases / 10);
  EXPECT_LT(conflicting, cases - cases / 10);
}

// Two fields hold the same values exactly when they encode alike, and they
// then give the same hashes.
TEST(RecordBlockTest, SameValuesIsEqualEncodingAndGivesEqualHashes) {
  const uint32_t cases = CaseCount(2000);
  uint32_t failures = 0;
  uint32_t same = 0;
  ForEachNearPair(
      2512, cases,
      [&](uint32_t n, const ConcreteEntity& a, const ConcreteEntity& b, RandomEntities&) {
        for (uint32_t f = 0; f < Codec::kFields; ++f) {
          const bool expected = SerializedField(*a.fields[f]) == SerializedField(*b.fields[f]);
          const bool actual = Codec::same_values(a, b, f);
          same += actual ? 1 : 0;
          if (actual == expected &&
              (!actual || a.fields[f]->get_hashes() == b.fields[f]->get_hashes())) {
            continue;
          }
          ++failures;
          ADD_FAILURE() << "case " << n << ", field " << f << ": " << a.fields[f]->to_string()
                        << " / " << b.fields[f]->to_string();
        }
      });
  std::printf("same values: %u fields (%u the same), %u failures\n", cases * Codec::kFields, same,
              failures);
  EXPECT_GT(same, cases);
  EXPECT_LT(same, cases * Codec::kFields - cases);
}

// Strings of every length up to past the inline comparison, against the same
// bytes, one byte changed at each position in turn, and one byte longer: as
// field_2 and as a tuple's first position (the second one agreeing, so that
// only the first decides).
TEST(RecordBlockTest, ConflictsSeeEveryByteOfAString) {
  uint32_t cases = 0;
  uint32_t failures = 0;
  auto check = [&](const std::string& mine, const std::string& theirs) {
    ConcreteEntity a, b;
    a.field<1>().set_value(mine);
    b.field<1>().set_value(theirs);
    for (ConcreteEntity* entity : {&a, &b}) {
      const std::string& text = entity == &a ? mine : theirs;
      entity->field<4>().elements[0].set_value(text);
      entity->field<4>().elements[1].set_value(std::string("same"));
    }
    const RecordBlockPtr block = Codec::encode(2, b);
    for (uint64_t fields : {uint64_t{1} << 1, uint64_t{1} << 4}) {
      ++cases;
      if (Codec::conflicts(a, *block, fields) != OracleConflicts(a, b, fields)) {
        ++failures;
        ADD_FAILURE() << "length " << mine.size() << " against " << theirs.size() << ", fields "
                      << fields;
      }
    }
  };
  for (uint32_t length = 0; length <= 48; ++length) {
    std::string text(length, '\0');
    for (uint32_t k = 0; k < length; ++k) text[k] = static_cast<char>('a' + k % 26);
    check(text, text);
    check(text, text + "x");
    for (uint32_t at = 0; at < length; ++at) {
      std::string changed = text;
      changed[at] = static_cast<char>(changed[at] ^ 0x20);
      check(text, changed);
    }
  }
  std::printf("string conflicts in place: %u cases, %u failures\n", cases, failures);
}

// A block keeps where its tuple fields start, or that they start too far for
// a mark, whether encoded, copied or copied where a scan found its fields; a check that starts at a
// tuple field reads it from its mark, or steps to it without one. Each row places the tuple fields
// further out.
struct MarkCase {
  const char* name;
  uint32_t aliases;
  uint32_t host_length;  // field_2's length
};

class RecordMarkTest : public ::testing::TestWithParam<MarkCase> {};

TEST_P(RecordMarkTest, ChecksFromTheTupleFieldsAgreeWithTheFieldClasses) {
  const MarkCase& c = GetParam();
  ConcreteEntity b;
  for (uint32_t k = 0; k < c.aliases; ++k) b.aliases.push_back(k + 10);
  b.field<1>().set_value(std::string(c.host_length, 'h'));
  Fields::PrimitiveField number;
  number.set_value(3);
  b.field<2>().add(number);
  b.field<4>().elements[0].set_value(std::string("serial"));
  b.field<4>().elements[2].set_value(std::string("model"));
  Fields::PairField pair;
  pair.elements[0].set_value(std::string("ip"));
  pair.elements[1].set_value(std::string("10.0.0.1"));
  b.field<5>().add(pair);

  // Offsets in the record of fields 4 and 5.
  size_t offset = 8 + 4 * size_t{c.aliases};
  for (uint32_t f = 0; f < 4; ++f) offset += SerializedField(*b.fields[f]).size();
  const size_t offsets[2] = {offset, offset + SerializedField(*b.fields[4]).size()};

  // `a` against b: agreeing or not on the serial, then on the pair's key.
  std::vector<std::unique_ptr<ConcreteEntity>> as;
  for (const char* serial : {"serial", "other"}) {
    for (const char* address : {"10.0.0.1", "10.0.0.2"}) {
      auto a = std::make_unique<ConcreteEntity>();
      a->field<4>().elements[0].set_value(std::string(serial));
      a->field<4>().elements[2].set_value(std::string("model"));
      Fields::PairField its;
      its.elements[0].set_value(std::string("ip"));
      its.elements[1].set_value(std::string(address));
      a->field<5>().add(its);
      as.push_back(std::move(a));
    }
  }
  const RecordBlockPtr encoded = Codec::encode(7, b);
  const RecordBlockPtr copied = CopyOf(*encoded);
  const RecordBlockPtr scanned = ScannedCopyOf(*encoded);
  for (const RecordBlock* block : {encoded.get(), copied.get(), scanned.get()}) {
    for (uint32_t m = 0; m < RecordBlock::kMarks; ++m) {
      const uint32_t expected = offsets[m] < RecordBlock::kUnmarked
                                    ? static_cast<uint32_t>(offsets[m])
                                    : RecordBlock::kUnmarked;
      EXPECT_EQ(block->mark(m), expected) << "mark " << m;
    }
    for (const auto& a : as) {
      for (uint64_t fields : {uint64_t{0x30}, uint64_t{0x20}, uint64_t{0x3F}}) {
        EXPECT_EQ(Codec::conflicts(*a, *block, fields), OracleConflicts(*a, b, fields))
            << "fields " << fields << ": " << a->fields[4]->to_string() << " "
            << a->fields[5]->to_string();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Offsets, RecordMarkTest,
                         ::testing::Values(MarkCase{"Near", 0, 4},
                                           MarkCase{"AfterManyAliases", 3000, 4},
                                           MarkCase{"PairFieldPastAMark", 0, 65'500},
                                           MarkCase{"BothPastAMark", 20'000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a record updated with its own values ----

// Entities whose values come from tiny pools, their list elements put in
// directly, so that lists hold repeated values, elements without a value,
// and pairs that share a position with and without conflicting.
class PooledEntities {
 public:
  explicit PooledEntities(uint32_t seed) : rng_(seed) {}

  std::unique_ptr<ConcreteEntity> Entity() {
    auto entity = std::make_unique<ConcreteEntity>();
    FillFields(*this, *entity);
    return entity;
  }

  template <typename T>
  void Fill(Fields::BaseField<T>& field) {
    field.present = Below(4) != 0 ? 1 : 0;
    if constexpr (std::is_same_v<T, std::string>) {
      field.value = field.present ? std::string(1, static_cast<char>('a' + Below(3))) : "";
    } else {
      field.value = Below(3);
    }
  }
  template <typename F, size_t N>
  void Fill(Fields::PriorityTupleField<F, N>& field) {
    for (F& element : field.elements) Fill(element);
  }
  template <typename E>
  void Fill(Fields::ListField<E>& field) {
    field.elements.resize(Below(5));
    for (E& element : field.elements) Fill(element);
  }

 private:
  uint32_t Below(uint32_t bound) {
    return std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng_);
  }

  std::mt19937 rng_;
};

// Whatever updates_to_itself promises, the field classes' own update of a
// copy with the entity must bear out: the copy still encodes as the entity,
// which holds_fields then sees. Both outcomes must be common.
TEST(RecordBlockTest, UpdatingWithItselfLeavesWhatUpdatesToItselfPromises) {
  const uint32_t cases = CaseCount(4000);
  PooledEntities pooled(3107);
  uint32_t promised = 0;
  uint32_t changed = 0;
  uint32_t failures = 0;
  std::vector<uint8_t> scratch;
  for (uint32_t n = 0; n < cases; ++n) {
    const auto entity = pooled.Entity();
    ConcreteEntity updated;
    Codec::decode(*Codec::encode(1, *entity), updated);
    for (uint32_t f = 0; f < Codec::kFields; ++f) updated.fields[f]->update(*entity->fields[f]);
    const bool unchanged = SerializedFields(updated) == SerializedFields(*entity);
    const bool promise = Codec::updates_to_itself(*entity);
    promised += promise ? 1 : 0;
    changed += unchanged ? 0 : 1;
    Codec::encode_fields(*entity, scratch);
    const bool held = Codec::holds_fields(*Codec::encode(2, updated), scratch);
    if ((promise && !unchanged) || held != unchanged) {
      ++failures;
      ADD_FAILURE() << "case " << n << ": " << entity->fields[2]->to_string() << " "
                    << entity->fields[3]->to_string() << " " << entity->fields[5]->to_string();
    }
  }
  std::printf("self update: %u cases (%u promised unchanged, %u changed), %u failures\n", cases,
              promised, changed, failures);
  EXPECT_GT(promised, cases / 10);
  EXPECT_GT(changed, cases / 10);
}

// The lists a promise must leave out, and ones it may make.
TEST(RecordBlockTest, UpdatesToItselfOnlyWhereEachElementMatchesItself) {
  auto pair = [](const char* first, const char* second) {
    Fields::PairField element;
    if (*first != '\0') element.elements[0].set_value(std::string(first));
    if (*second != '\0') element.elements[1].set_value(std::string(second));
    return element;
  };
  struct Case {
    const char* name;
    std::vector<Fields::PairField> pairs;
    bool valueless_text;
    bool expected;
  };
  const Case cases[] = {
      {"no lists", {}, false, true},
      {"pairs apart", {pair("a", "b"), pair("c", "d")}, false, true},
      {"pairs agreeing first", {pair("a", "b"), pair("a", "c")}, false, false},
      {"pairs agreeing second after a difference", {pair("a", "b"), pair("x", "b")}, false, true},
      {"pair with a gap agreeing first", {pair("a", ""), pair("a", "b")}, false, false},
      {"a pair without a value", {pair("", "")}, false, true},
      {"pairs without a value around one apart",
       {pair("", ""), pair("a", "b"), pair("", "")},
       false,
       true},
      {"a string without a value", {}, true, true},
  };
  for (const Case& c : cases) {
    ConcreteEntity entity;
    entity.field<5>().elements = c.pairs;
    if (c.valueless_text) entity.field<3>().elements.emplace_back();
    EXPECT_EQ(Codec::updates_to_itself(entity), c.expected) << c.name;
  }
}

TEST(RecordBlockTest, ModuleEntityIsExactlyTheModuleClass) {
  struct Derived : ConcreteEntity {};
  ConcreteEntity plain;
  EXPECT_TRUE(Codec::is_module_entity(plain));
  Derived derived;
  EXPECT_FALSE(Codec::is_module_entity(derived));
  struct OtherString : Fields::StringField {};
  ConcreteEntity replaced;
  replaced.fields[1] = std::make_unique<OtherString>();
  EXPECT_FALSE(Codec::is_module_entity(replaced));
}

}  // namespace
}  // namespace QuillTest
