// Memory while the serializer loads a file. Running out of it anywhere in
// a load of a sound file (the index, the slots, the values, a store's
// decoding, the registry) leaves the file either taken in whole or left in
// place and held, never set aside: the next save fails and leaves it, and
// the next load takes it in. And a file whose snapshot holds millions of
// list elements without a value, a few KB compressed, loads into live
// memory bounded by its content bytes.
//
// This program replaces the global allocation operators with ones that can
// fail the Nth allocation, once or from N on, and that count the bytes live
// (support/failing_new.cc), so it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "persistence/serializer.h"
#include "quill/log.h"
#include "support/failing_new.h"
#include "support/log_capture.h"
#include "support/persistence_testing.h"
#include "tarn/coding.h"

namespace QuillTest {
namespace {

namespace fs = std::filesystem;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;

class LoadMemoryTest : public PersistenceTest<> {
 protected:
  LoadMemoryTest() : PersistenceTest("quill_load_memory_") {}

  fs::path file(const char* name) const { return folder_ / "quill" / name; }
};

TEST_F(LoadMemoryTest, MemoryRunningOutAnywhereInTheLoadLeavesTheFileInPlace) {
  const std::string expected = SnapshotOf(FilledStore(100, "r"));
  ASSERT_TRUE(Save(FilledStore(100, "r")));
  const std::string bytes = ReadFile(file("quill.db"));
  uint32_t cases = 0;
  uint32_t failures = 0;
  for (bool from_nth_on : {false, true}) {
    for (long nth = 1;; ++nth) {
      SCOPED_TRACE(testing::Message() << (from_nth_on ? "from allocation " : "allocation ") << nth);
      TypeRegistry registry;
      LogCapture log;
      FailingNew::Arm(nth, from_nth_on);
      Serializer(registry, database()).deserialize(nullptr, false);
      const bool hit = FailingNew::Disarm();
      if (!hit) break;
      ++cases;
      const EntityStore* store = registry.find(0);
      const bool in_place = ReadFile(file("quill.db")) == bytes &&
                            !fs::exists(file("quill.db.unread")) &&
                            !fs::exists(file("quill.db.damaged"));
      const bool taken = store != nullptr && SnapshotOf(*store) == expected;
      const bool held = store == nullptr && log.SawMessage(ZOR::Quill::kHeldNoMemory);
      bool sound = in_place && (taken || held);
      EXPECT_TRUE(sound) << "in place " << in_place << ", taken " << taken << ", held " << held;
      if (held) {
        // Held: the next save fails and leaves the file; the next load takes it in.
        registry.put(0, FilledStore(2, "s"));
        sound = !Serializer(registry, database()).serialize(nullptr) && sound;
        sound = ReadFile(file("quill.db")) == bytes && sound;
        sound = Load() == expected && sound;
        EXPECT_TRUE(sound) << "the hold did not keep the file until the next load";
      }
      if (!sound) ++failures;
    }
  }
  std::printf("load alloc sweep: %u cases, %u failures\n", cases, failures);
  EXPECT_GT(cases, 100u);
}

// A snapshot of one type-0 record (ID 1, field_1 = 7) whose field_3 holds
// `numbers` elements without a value and whose field_6 holds `pairs` pairs
// written with `pair_count` of their two positions, none with a value.
std::string SnapshotOfAbsentElements(uint32_t numbers, uint32_t pairs, uint32_t pair_count) {
  std::string bytes;
  auto number = [&](uint32_t value) {
    char encoded[4];
    Tarn::Coding::EncodeFixed32(reinterpret_cast<uint8_t*>(encoded), value);
    bytes.append(encoded, 4);
  };
  for (uint32_t header : {0u, 1u, 65535u, 6u, 1u, 0u, 1u}) number(header);  // ... F = 0, R = 1
  number(1);                                                                // ID
  number(0);                                                                // no aliases
  bytes.push_back(1);                                                       // field_1: 7
  number(7);
  bytes.push_back(0);  // field_2: none
  number(numbers);     // field_3
  bytes.append(numbers, '\0');
  number(0);  // field_4: empty
  number(3);  // field_5: a triple without a value
  bytes.append(3, '\0');
  number(pairs);  // field_6
  std::string pair;
  for (uint32_t p = 0; p < 4; ++p) pair.push_back(static_cast<char>(p == 0 ? pair_count : 0));
  pair.append(pair_count, '\0');
  bytes.reserve(bytes.size() + uint64_t{pairs} * pair.size());
  for (uint32_t k = 0; k < pairs; ++k) bytes.append(pair);
  return bytes;
}

// Millions of list elements without a value cost the store a few bytes each,
// so the load's live memory stays within a small multiple of the snapshot's
// bytes, whether the snapshot writes its pairs whole or with no position.
TEST_F(LoadMemoryTest, ElementsWithoutAValueLoadIntoMemoryBoundedByTheirBytes) {
  struct Case {
    const char* name;
    uint32_t numbers, pairs, pair_count;
    uint32_t records;  // kept: a record that would not fit the file written again is let go
  };
  const Case cases[] = {
      {"6,000,000 pairs written with no position (36 MB written whole)", 0, 6000000, 0, 0},
      {"25,000,000 numbers", 25000000, 0, 2, 1},
      {"3,000,000 pairs written whole", 0, 3000000, 2, 1},
  };
  constexpr long long kMostBytesPerContentByte = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string snapshot = SnapshotOfAbsentElements(c.numbers, c.pairs, c.pair_count);
    fs::create_directories(file("quill.db").parent_path());
    WriteDatabase(file("quill.db"), {{0, snapshot}});
    {
      TypeRegistry registry;
      FailingNew::StartPeak();
      Serializer(registry, database()).deserialize(nullptr, false);
      const long long peak = FailingNew::PeakBytes();
      const EntityStore* store = registry.find(0);
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(store->record_count(), c.records);
      std::printf("%s: %zu snapshot bytes, %lld bytes at most while loading\n", c.name,
                  snapshot.size(), peak);
      EXPECT_LE(peak, kMostBytesPerContentByte * static_cast<long long>(snapshot.size()));
    }
    fs::remove(file("quill.db"));
  }
}

}  // namespace
}  // namespace QuillTest
