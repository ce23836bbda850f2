// The module library loaded at run time exactly as the host program loads it,
// with the host's tracking allocator serving both the module (through Init)
// and this program's own allocation operators (host_operators.cc is linked
// in). Every block the module obtains must come back, no release may name a
// block never handed out, and nothing of the module's may remain once the
// module object is destroyed.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "memory_tracker.h"
#include "module_loader.h"
#include "quill/entities/concrete_entity.h"
#include "quill/iquill.h"
#include "quill/module_interface.h"
#include "support/temp_files.h"
#include "tarn/path.h"

namespace {

using QuillTool::MemoryReport;
using QuillTool::MemoryTracker;
using ZOR::Comm::Interfaces::IQuill;
using ZOR::Quill::Entities::ConcreteEntity;

class FakeHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

class ModuleLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(library_.load(QUILL_MODULE_PATH, error)) << error;
    data_dir_ = QuillTest::MakeTempDir("quill-module-library-");
    ASSERT_FALSE(data_dir_.empty());
    Tarn::OS::Path::SetPlaceholderFolder(data_dir_.string().c_str());
  }
  void TearDown() override { std::filesystem::remove_all(data_dir_); }

  // Init, initialize, start; the IQuill base.
  IQuill* bring_up(ZOR::Module::Interface* module) {
    if (module == nullptr) return nullptr;
    EXPECT_TRUE(module->initialize(&services_, &context_));
    EXPECT_TRUE(module->start());
    return static_cast<IQuill*>(module->query_interface(26));
  }

  QuillTool::ModuleLibrary library_;
  std::filesystem::path data_dir_;
  FakeHostServices services_;
  int context_ = 0;
};

// Entities cross the boundary both ways: the module reads the host's fields
// (and destroys the hash lists they return) and fills the host's entities.
void exercise_service(IQuill& service) {
  ConcreteEntity entity;
  entity.field<0>().set_value(7u);
  entity.field<1>().set_value(std::string("a name long enough to need a heap block"));
  uint32_t id = 0;
  EXPECT_TRUE(service.get_id_for_entity(entity, id, {}));
  EXPECT_NE(id, 0u);
  ConcreteEntity fetched;
  uint32_t lookup = id;
  EXPECT_TRUE(service.get_entity_for_id(lookup, fetched));
  EXPECT_EQ(fetched.field<1>().get_value(), entity.field<1>().get_value());
  uint32_t count = 0;
  EXPECT_TRUE(service.get_entity_count(0, count));
  EXPECT_EQ(count, 1u);
  ConcreteEntity target;
  EXPECT_TRUE(service.merge_entities(target, entity));
}

TEST_F(ModuleLibraryTest, EveryModuleBlockComesBackThroughTheTracker) {
  MemoryTracker& tracker = MemoryTracker::instance();
  const MemoryReport before = tracker.report();
  ZOR::Module::Interface* module = library_.init(&tracker);
  ASSERT_NE(module, nullptr);
  IQuill* service = bring_up(module);
  ASSERT_NE(service, nullptr);
  exercise_service(*service);
  EXPECT_TRUE(module->stop());
  delete module;
  library_.uninit();

  const MemoryReport after = tracker.report();
  EXPECT_GT(after.module_allocations, before.module_allocations);
  EXPECT_EQ(after.module_blocks_outstanding, 0u) << after.faults();
  EXPECT_EQ(after.unknown_releases, before.unknown_releases) << after.faults();
  EXPECT_EQ(after.unzeroed_release_info, 0u);
}

TEST_F(ModuleLibraryTest, ObjectDestroyedWhileRunningLeavesNoModuleBlock) {
  MemoryTracker& tracker = MemoryTracker::instance();
  ZOR::Module::Interface* module = library_.init(&tracker);
  IQuill* service = bring_up(module);
  ASSERT_NE(service, nullptr);
  exercise_service(*service);
  delete module;  // no stop: nothing is saved, everything is released
  library_.uninit();
  EXPECT_EQ(tracker.report().module_blocks_outstanding, 0u) << tracker.report().faults();
  EXPECT_FALSE(std::filesystem::exists(data_dir_ / "quill" / "quill.db"));
}

TEST_F(ModuleLibraryTest, NullAllocatorRunsTheModuleOnMalloc) {
  MemoryTracker& tracker = MemoryTracker::instance();
  const MemoryReport before = tracker.report();
  ZOR::Module::Interface* module = library_.init(nullptr);
  IQuill* service = bring_up(module);
  ASSERT_NE(service, nullptr);
  uint32_t count = 3;
  EXPECT_TRUE(service->get_entity_count(0, count));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(module->stop());
  delete module;
  library_.uninit();
  const MemoryReport after = tracker.report();
  EXPECT_EQ(after.module_allocations, before.module_allocations);
  EXPECT_EQ(after.module_releases, before.module_releases);
}

// An allocator with no storage to give.
class ExhaustedAllocator final : public ZOR::Module::HostAllocator {
 public:
  void* allocate(uint64_t) override {
    ++allocations;
    return nullptr;
  }
  void release(void*, uint64_t*) override { ++releases; }
  int allocations = 0;
  int releases = 0;
};

TEST_F(ModuleLibraryTest, InitWithoutStorageForTheObjectReturnsNull) {
  ExhaustedAllocator exhausted;
  EXPECT_EQ(library_.init(&exhausted), nullptr);
  library_.uninit();
  EXPECT_GE(exhausted.allocations, 1);
  EXPECT_EQ(exhausted.releases, 0);
}

}  // namespace
