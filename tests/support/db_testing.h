// Helpers for the record database tests: values as text, and a database's
// records read back in walk order.
#ifndef QUILL_TESTS_SUPPORT_DB_TESTING_H_
#define QUILL_TESTS_SUPPORT_DB_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/record_database.h"
#include "tarn/buffer.h"

namespace QuillTest {

using Database = Tarn::Collections::RecordDatabase<uint32_t>;
using Records = std::vector<std::pair<uint32_t, std::string>>;

// Makes `buffer` a growable buffer holding the bytes of `text`; gives `buffer`.
inline Tarn::Collections::Buffer* NewValue(Tarn::Collections::Buffer& buffer,
                                           const std::string& text) {
  buffer.Create(0, 0xFFFFFFFFu, 100, true, 1);
  buffer.PushBuffer(text.data(), static_cast<uint32_t>(text.size()));
  return &buffer;
}

// The content of `buffer` as a string of bytes.
inline std::string Text(const Tarn::Collections::Buffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Length());
}

// Every record of `db`, oldest first (newest first when asked). The walk must
// visit every record, handing out positions 0, 1, 2, ... in turn.
inline Records Walk(Database& db, bool newest_first = false) {
  Records records;
  uint32_t expected_position = 0;
  bool walked = db.ForEach(
      [&](uint32_t position, uint32_t key, const Tarn::Collections::Buffer& value, void*) {
        EXPECT_EQ(position, expected_position++);
        records.emplace_back(key, Text(value));
        return true;
      },
      nullptr, newest_first);
  EXPECT_TRUE(walked);
  return records;
}

// The state a database keeps private, for tests that look inside it.
class RecordDatabaseTesting {
 public:
  using Slot = Database::Slot;
  static uint32_t Count(const Database& db) { return db.count_; }
  static uint32_t Capacity(const Database& db) { return db.capacity_; }
  static uint32_t Oldest(const Database& db) { return db.oldest_; }
  static uint32_t Newest(const Database& db) { return db.newest_; }
  static uint32_t FreeHead(const Database& db) { return db.free_head_; }
  static uint32_t Flags(const Database& db) { return db.flags_; }
  static const char* Path(const Database& db) { return db.path_; }
  static Tarn::OS::Threading::MutexHandle Mutex(const Database& db) { return db.mutex_; }
  static Database::SearchIndex* Index(const Database& db) { return db.index_.get(); }
  static const Slot* Slots(const Database& db) { return db.slots_.get(); }
  // The slot that holds `key`, found through the index; kNone when none does.
  static uint32_t SlotOf(const Database& db, uint32_t key) {
    return db.index_->GetLocation(key, db.slots_.get());
  }
  static bool Grow(Database& db, uint32_t requested, bool clamp) {
    return db.Grow(requested, clamp);
  }
};

// Puts every record of `records` into `db`, in order, without overwriting.
inline void PutAll(Database& db, const Records& records) {
  for (const auto& [key, value] : records) {
    Tarn::Collections::Buffer buffer;
    ASSERT_TRUE(db.Put(key, *NewValue(buffer, value), false, nullptr)) << key;
  }
}

// `size` bytes from a fixed generator: the same for one seed, and what
// deflate cannot shrink, so a block is as large as its content.
inline std::string PseudoRandom(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return out;
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_DB_TESTING_H_
