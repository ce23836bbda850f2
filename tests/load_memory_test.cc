// Memory while the serializer loads a file. Running out of it anywhere in
// a load of a sound file (the index, the slots, the values, a store's
// decoding, the registry) leaves the file either taken in whole or left in
// place and held, never set aside: the next save fails and leaves it, and
// the next load takes it in. And a file whose snapshot holds millions of list elements without a
// value, a few KB compressed, loads into live memory bounded by its content bytes.
//
// This program replaces the global allocation operators with ones that can
// fail the Nth allocation, once or from N on, and that count the bytes
// live, so it is a program of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "persistence/persistence_format.h"
#include "persistence/serializer.h"
#include "support/log_capture.h"
#include "support/persistence_testing.h"
#include "tarn/coding.h"

namespace {

// The allocation counted from Arm() that fails, and whether every later one
// fails too.
std::atomic<long> fail_at{0};
std::atomic<long> seen{0};
std::atomic<bool> fail_after{false};
std::atomic<bool> fired{false};
// Bytes handed out and not yet released, and the most of them since a test
// last set it.
std::atomic<int64_t> live_bytes{0};
std::atomic<int64_t> peak_bytes{0};

// Each block starts with its size, kHeader bytes ahead of what the caller
// gets.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t size) {
  long limit = fail_at.load(std::memory_order_relaxed);
  if (limit > 0) {
    long count = seen.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == limit || (fail_after.load(std::memory_order_relaxed) && count > limit)) {
      fired.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  const int64_t now = live_bytes.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(block) + kHeader;
}

void* AllocateOrThrow(size_t size) {
  void* pointer = Allocate(size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

void Release(void* pointer) {
  if (pointer == nullptr) return;
  void* block = static_cast<char*>(pointer) - kHeader;
  live_bytes.fetch_sub(static_cast<int64_t>(*static_cast<size_t*>(block)));
  std::free(block);
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow(size); }
void* operator new[](size_t size) { return AllocateOrThrow(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

namespace QuillTest {
namespace {

namespace fs = std::filesystem;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;

// Fails allocations from Arm() to Disarm(): the Nth once, or every one from N on.
void Arm(long nth, bool from_nth_on) {
  fired.store(false);
  seen.store(0);
  fail_after.store(from_nth_on);
  fail_at.store(nth);
}
bool Disarm() {
  fail_at.store(0);
  return fired.load();
}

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
      Arm(nth, from_nth_on);
      Serializer(registry, database()).deserialize(nullptr, false);
      const bool hit = Disarm();
      if (!hit) break;
      ++cases;
      const EntityStore* store = registry.find(0);
      const bool in_place = ReadFile(file("quill.db")) == bytes &&
                            !fs::exists(file("quill.db.unread")) &&
                            !fs::exists(file("quill.db.damaged"));
      const bool taken = store != nullptr && SnapshotOf(*store) == expected;
      const bool held =
          store == nullptr && log.SawMessage(ZOR::Quill::PersistenceFormat::kHeldNoMemory);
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
  };
  const Case cases[] = {
      {"6,000,000 pairs written with no position", 0, 6000000, 0},
      {"25,000,000 numbers", 25000000, 0, 2},
      {"3,000,000 pairs written whole", 0, 3000000, 2},
  };
  constexpr int64_t kMostBytesPerContentByte = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string snapshot = SnapshotOfAbsentElements(c.numbers, c.pairs, c.pair_count);
    fs::create_directories(file("quill.db").parent_path());
    WriteDatabase(file("quill.db"), {{0, snapshot}});
    {
      TypeRegistry registry;
      const int64_t before = live_bytes.load();
      peak_bytes.store(before);
      Serializer(registry, database()).deserialize(nullptr, false);
      const int64_t peak = peak_bytes.load() - before;
      const EntityStore* store = registry.find(0);
      ASSERT_NE(store, nullptr);
      EXPECT_EQ(store->record_count(), 1u);
      std::printf("%s: %zu snapshot bytes, %lld bytes at most while loading\n", c.name,
                  snapshot.size(), static_cast<long long>(peak));
      EXPECT_LE(peak, kMostBytesPerContentByte * static_cast<int64_t>(snapshot.size()));
    }
    fs::remove(file("quill.db"));
  }
}

}  // namespace
}  // namespace QuillTest
