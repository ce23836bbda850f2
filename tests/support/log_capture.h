// LogCapture: records the level of every release-log entry written while it
// lives, by installing itself as Tarn::Log::fnLogCallback (and clearing the
// callback when it goes). One capture at a time.
//
//   QuillTest::LogCapture log(21);  // every entry must come from component 21
//   ...call under test...
//   EXPECT_TRUE(log.Saw(5));
//   EXPECT_TRUE(log.SawMessage("database not loaded"));
//
// The levels and message ids live in static vectors that keeps its storage from capture to
// capture: once it has grown, recording a level allocates nothing, so tests
// that make allocations fail can capture the log without disturbing them.
// Thread-safety: entries may be recorded from several threads at once; set
// the capture up, and read levels(), while no entry is being written.
#ifndef QUILL_TESTS_SUPPORT_LOG_CAPTURE_H_
#define QUILL_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tarn/log.h"

namespace QuillTest {

class LogCapture {
 public:
  static constexpr uint32_t kAnyComponent = 0xFFFFFFFFu;

  // Entries from a component other than `component` fail the test, unless it
  // is kAnyComponent.
  explicit LogCapture(uint32_t component = kAnyComponent) {
    Clear();
    levels().reserve(64);
    message_ids().reserve(64);
    expected_component() = component;
    Tarn::Log::fnLogCallback = &Record;
  }
  ~LogCapture() { Tarn::Log::fnLogCallback = nullptr; }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The levels recorded so far, oldest first.
  static std::vector<uint32_t>& levels() {
    static std::vector<uint32_t> recorded;
    return recorded;
  }
  // The message ids (Tarn::Log::Id of the text) recorded so far, oldest first.
  static std::vector<uint32_t>& message_ids() {
    static std::vector<uint32_t> recorded;
    return recorded;
  }
  // Forgets the entries recorded so far.
  static void Clear() {
    levels().clear();
    message_ids().clear();
  }

  bool Saw(uint32_t level) const { return Count(level) != 0; }
  // How many entries were recorded at `level`.
  static size_t Count(uint32_t level) {
    std::lock_guard<std::mutex> lock(mutex());
    return static_cast<size_t>(std::count(levels().begin(), levels().end(), level));
  }
  // Whether an entry with the message `text` was recorded.
  static bool SawMessage(const char* text) {
    std::lock_guard<std::mutex> lock(mutex());
    return std::count(message_ids().begin(), message_ids().end(), Tarn::Log::Id(text)) != 0;
  }
  // Fails the test unless some entry was recorded and every one is at `level`.
  static void ExpectOnlyLevel(uint32_t level) {
    ASSERT_FALSE(levels().empty());
    for (uint32_t recorded : levels()) EXPECT_EQ(recorded, level);
  }

 private:
  static uint32_t& expected_component() {
    static uint32_t component = kAnyComponent;
    return component;
  }
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
  static void Record(const Tarn::Log::Entry& entry) {
    if (expected_component() != kAnyComponent) {
      EXPECT_EQ(entry.component, expected_component());
    }
    std::lock_guard<std::mutex> lock(mutex());
    levels().push_back(entry.level);
    message_ids().push_back(entry.message_id);
  }
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_LOG_CAPTURE_H_
