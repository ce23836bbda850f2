// Memory running out while the serializer loads a sound file: wherever it
// happens (the index, the slots, the values, a store's decoding, the
// registry), the file is either taken in whole or left in place and held,
// never set aside: the next save fails and leaves it, and the next load
// takes it in.
//
// This program replaces the global allocation operators with ones that can
// fail the Nth allocation, once or from N on (support/failing_new.cc), so it
// is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace QuillTest
