// IQuill operations racing stop: each either completes or is refused, and the
// life-cycle flags are read without a data race.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "module/quill_module.h"
#include "tarn/path.h"

namespace {

class FakeHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// An operation racing stop either completes or is refused; once a thread has
// been refused, it is refused from then on.
TEST(ModuleRaceTest, OperationsRacingStopCompleteOrAreRefused) {
  const auto dir = std::filesystem::temp_directory_path() / "quill-module-race";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Tarn::OS::Path::SetPlaceholderFolder(dir.string().c_str());
  FakeHostServices services;
  int context = 0;
  ZOR::Module::Quill module;
  ASSERT_TRUE(module.initialize(&services, &context));
  ASSERT_TRUE(module.start());
  std::atomic<bool> go{false};
  std::atomic<int> broken{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      bool refused = false;
      for (int i = 0; i < 2000; ++i) {
        uint32_t count = 5;
        const bool ok = module.get_entity_count(0, count);
        if (ok && (refused || count != 0)) broken.fetch_add(1);
        if (!ok && count != 5) broken.fetch_add(1);
        refused = refused || !ok;
      }
    });
  }
  go.store(true);
  std::this_thread::yield();
  EXPECT_TRUE(module.stop());
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(broken.load(), 0);
  uint32_t count = 5;
  EXPECT_FALSE(module.get_entity_count(0, count));
}

}  // namespace
