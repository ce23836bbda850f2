// A host whose own global operator new counts its calls never sees the
// module's allocations: the module library keeps its allocation operators to
// itself, with the host's allocator and without one.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "memory_tracker.h"
#include "module_loader.h"
#include "quill/iquill.h"
#include "quill/module_interface.h"
#include "support/temp_files.h"
#include "tarn/path.h"

namespace {

std::atomic<uint64_t> host_news{0};

// Out of line, so that the compiler does not pair malloc and free with the
// operators below.
[[gnu::noinline]] void* counted_allocate(size_t size) {
  host_news.fetch_add(1, std::memory_order_relaxed);
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

[[gnu::noinline]] void release(void* pointer) { std::free(pointer); }

}  // namespace

void* operator new(size_t size) { return counted_allocate(size); }
void* operator new[](size_t size) { return counted_allocate(size); }
void operator delete(void* pointer) noexcept { release(pointer); }
void operator delete[](void* pointer) noexcept { release(pointer); }
void operator delete(void* pointer, size_t) noexcept { release(pointer); }
void operator delete[](void* pointer, size_t) noexcept { release(pointer); }

namespace {

class FakeHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// The whole life cycle of one module object, with no allocation of this
// program's own between the two readings of the counter.
uint64_t host_news_during_lifecycle(QuillTool::ModuleLibrary& library,
                                    ZOR::Module::HostAllocator* allocator) {
  FakeHostServices services;
  int context = 0;
  const uint64_t before = host_news.load();
  ZOR::Module::Interface* module = library.init(allocator);
  if (module == nullptr) return UINT64_MAX;
  bool ok = module->initialize(&services, &context) && module->start();
  auto* service = static_cast<ZOR::Comm::Interfaces::IQuill*>(module->query_interface(26));
  uint32_t count = 1;
  ok = ok && service->get_entity_count(0, count) && count == 0;
  ok = module->stop() && ok;
  delete module;
  library.uninit();
  const uint64_t after = host_news.load();
  return ok ? after - before : UINT64_MAX;
}

TEST(ModuleIsolationTest, HostOperatorNewNeverSeesModuleAllocations) {
  QuillTool::ModuleLibrary library;
  std::string error;
  ASSERT_TRUE(library.load(QUILL_MODULE_PATH, error)) << error;
  const std::filesystem::path dir = QuillTest::MakeTempDir("quill-module-isolation-");
  ASSERT_FALSE(dir.empty());
  Tarn::OS::Path::SetPlaceholderFolder(dir.string().c_str());

  EXPECT_EQ(host_news_during_lifecycle(library, nullptr), 0u) << "without a host allocator";

  QuillTool::MemoryTracker& tracker = QuillTool::MemoryTracker::instance();
  const uint64_t module_allocations = tracker.report().module_allocations;
  EXPECT_EQ(host_news_during_lifecycle(library, &tracker), 0u) << "with the host allocator";
  EXPECT_GT(tracker.report().module_allocations, module_allocations);
  EXPECT_EQ(tracker.report().module_blocks_outstanding, 0u);
  std::filesystem::remove_all(dir);
}

}  // namespace
