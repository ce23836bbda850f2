// IQuill operations racing stop: each either completes or is refused, and the
// life-cycle flags are read without a data race.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "module/quill_module.h"
#include "quill/entities/concrete_entity.h"
#include "support/temp_files.h"
#include "tarn/path.h"

namespace {

class FakeHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// An operation racing stop either completes or is refused; once a thread has
// been refused, it is refused from then on. Readers and writers race the
// save; what the save wrote is loaded again, missing at most the one
// operation per thread that was under way when the flags were cleared.
TEST(ModuleRaceTest, OperationsRacingStopCompleteOrAreRefused) {
  const std::filesystem::path dir = QuillTest::MakeTempDir("quill-module-race-");
  ASSERT_FALSE(dir.empty());
  Tarn::OS::Path::SetPlaceholderFolder(dir.string().c_str());
  FakeHostServices services;
  int context = 0;
  ZOR::Module::Quill module;
  ASSERT_TRUE(module.initialize(&services, &context));
  ASSERT_TRUE(module.start());

  constexpr int kReaders = 2;
  constexpr int kWriters = 2;
  std::atomic<bool> go{false};
  std::atomic<int> broken{0};
  std::atomic<uint32_t> resolved{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kReaders; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      bool refused = false;
      for (int i = 0; i < 2000; ++i) {
        uint32_t count = 12345;
        const bool ok = module.get_entity_count(0, count);
        if (ok && refused) broken.fetch_add(1);
        if (!ok && count != 12345) broken.fetch_add(1);
        refused = refused || !ok;
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      bool refused = false;
      for (int i = 0; i < 300; ++i) {
        ZOR::Quill::Entities::ConcreteEntity entity;
        entity.field<1>().set_value("writer " + std::to_string(t) + " entity " + std::to_string(i));
        uint32_t id = 0;
        const bool ok = module.get_id_for_entity(entity, id, {});
        if (ok && (refused || id == 0)) broken.fetch_add(1);
        if (!ok && id != 0) broken.fetch_add(1);
        if (ok) resolved.fetch_add(1);
        refused = refused || !ok;
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(module.stop());
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(broken.load(), 0);
  uint32_t count = 5;
  EXPECT_FALSE(module.get_entity_count(0, count));

  ASSERT_TRUE(module.initialize(&services, &context));
  ASSERT_TRUE(module.start());
  ASSERT_TRUE(module.get_entity_count(0, count));
  EXPECT_LE(count, resolved.load());
  EXPECT_GE(count + kWriters, resolved.load());
  std::filesystem::remove_all(dir);
}

}  // namespace
