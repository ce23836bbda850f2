// quill.dll as a Windows host uses it: loaded with LoadLibraryW and unloaded
// with FreeLibrary, its two exports found by their plain names, every
// allocation of the module routed to the allocator handed to Init (the DLL's
// own allocation operators bind inside the DLL), and zor.dll shared by host
// and module, so the host's log sink and "${P}" folder are the ones the
// module sees.
//
// This program plays the host: its own global allocation operators go to the
// same tracking allocator, which tags every block with the side that
// allocated it and counts releases of pointers it never handed out.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "quill/quill.h"
#include "tarn/log.h"
#include "tarn/path.h"

namespace {

namespace fs = std::filesystem;
using ZOR::Comm::Interfaces::IQuill;
using ZOR::Module::HostAllocator;
using ZOR::Module::HostServices;
using ZOR::Quill::Entities::ConcreteEntity;

enum Side : uint32_t { kHostSide = 1, kModuleSide = 2 };

constexpr uint64_t kLiveMagic = 0x51554C4C4C495645ull;  // "QUILLIVE"
constexpr uint64_t kDeadMagic = 0x5155494C4C444541ull;

// Every block carries a 16-byte header in front of what the caller gets.
struct BlockHeader {
  uint64_t magic;
  uint32_t side;
  uint32_t unused;
};
static_assert(sizeof(BlockHeader) == 16);

// Thread-safe: counters are atomic, blocks come from malloc.
class TrackingAllocator final : public HostAllocator {
 public:
  void* allocate(uint64_t size) override { return allocate_for(kModuleSide, size); }
  void release(void* pointer, uint64_t* info) override {
    if (info == nullptr || *info != 0) bad_info_calls.fetch_add(1);
    release_block(pointer);
  }

  void* allocate_for(Side side, uint64_t size) {
    void* raw = std::malloc(sizeof(BlockHeader) + (size == 0 ? 1 : size));
    if (raw == nullptr) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->magic = kLiveMagic;
    header->side = side;
    (side == kModuleSide ? module_allocations : host_allocations).fetch_add(1);
    (side == kModuleSide ? module_live : host_live).fetch_add(1);
    return header + 1;
  }

  // Kept out of line: inlined into a container's release, the read of the
  // header before the block looks to the compiler like a read before the
  // container's array.
  [[gnu::noinline]] void release_block(void* pointer) {
    if (pointer == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(pointer) - 1;
    if (header->magic != kLiveMagic) {  // not ours, or released before
      foreign_releases.fetch_add(1);
      return;
    }
    header->magic = kDeadMagic;
    (header->side == kModuleSide ? module_live : host_live).fetch_sub(1);
    std::free(header);
  }

  std::atomic<int64_t> module_allocations{0};
  std::atomic<int64_t> host_allocations{0};
  std::atomic<int64_t> module_live{0};
  std::atomic<int64_t> host_live{0};
  std::atomic<int64_t> foreign_releases{0};
  std::atomic<int64_t> bad_info_calls{0};
};

// Constructed on first use, never destroyed: this program's own operators use
// it from before main until after the last static destructor.
TrackingAllocator& tracker() {
  alignas(TrackingAllocator) static unsigned char storage[sizeof(TrackingAllocator)];
  static TrackingAllocator* instance = new (storage) TrackingAllocator();
  return *instance;
}

}  // namespace

// The host side's global allocation operators, routed as a real host routes them.
void* operator new(size_t size) {
  void* p = tracker().allocate_for(kHostSide, size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return tracker().allocate_for(kHostSide, size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return tracker().allocate_for(kHostSide, size);
}
void operator delete(void* p) noexcept { tracker().release_block(p); }
void operator delete[](void* p) noexcept { tracker().release_block(p); }
void operator delete(void* p, size_t) noexcept { tracker().release_block(p); }
void operator delete[](void* p, size_t) noexcept { tracker().release_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { tracker().release_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { tracker().release_block(p); }

namespace {

class FakeHostServices final : public HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

std::atomic<int> module_log_entries{0};
void CountModuleEntry(const Tarn::Log::Entry& entry) {
  if (entry.component == 21) module_log_entries.fetch_add(1);
}

std::wstring ModulePath() {
  std::wstring exe(MAX_PATH, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
  exe.resize(length);
  // <build>/tests/x.exe -> <build>/bin/quill.dll
  return (fs::path(exe).parent_path().parent_path() / L"bin" / L"quill.dll").wstring();
}

// The library as a host holds it: loaded, its two exports looked up.
struct LoadedModule {
  HMODULE library = nullptr;
  ZOR::Module::InitFunction init = nullptr;
  ZOR::Module::UninitFunction uninit = nullptr;
};

LoadedModule LoadModule() {
  LoadedModule m;
  m.library = LoadLibraryW(ModulePath().c_str());
  if (m.library != nullptr) {
    m.init = reinterpret_cast<ZOR::Module::InitFunction>(
        reinterpret_cast<void*>(GetProcAddress(m.library, ZOR::Module::kInitName)));
    m.uninit = reinterpret_cast<ZOR::Module::UninitFunction>(
        reinterpret_cast<void*>(GetProcAddress(m.library, ZOR::Module::kUninitName)));
  }
  return m;
}

// Unloads the library; true when it is gone from the process.
bool UnloadModule(LoadedModule& m) {
  if (m.library == nullptr) return true;
  const bool freed = FreeLibrary(m.library) != 0;
  m = LoadedModule();
  return freed && GetModuleHandleW(L"quill.dll") == nullptr;
}

// A fresh "${P}" folder per test, with the module library loaded for the
// test and unloaded after it.
class WindowsModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Load());
    folder_ =
        fs::temp_directory_path() / (L"quill-module-" + std::to_wstring(GetCurrentProcessId()) +
                                     L"-" + std::to_wstring(GetTickCount64()) + L"-\u00e9");
    ASSERT_TRUE(fs::create_directories(folder_));
    Tarn::OS::Path::SetPlaceholderFolder(Utf8(folder_.wstring()).c_str());
  }
  void TearDown() override {
    EXPECT_TRUE(UnloadModule(module_)) << "quill.dll still loaded after FreeLibrary";
    Tarn::Log::fnLogCallback = nullptr;
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  void Load() {
    module_ = LoadModule();
    ASSERT_NE(module_.library, nullptr) << "LoadLibraryW failed, error " << GetLastError();
    ASSERT_NE(module_.init, nullptr);
    ASSERT_NE(module_.uninit, nullptr);
  }
  const LoadedModule& module_library() const { return module_; }

  static std::string Utf8(const std::wstring& wide) {
    int count = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(count), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), count, nullptr, nullptr);
    out.resize(static_cast<size_t>(count - 1));
    return out;
  }

  // Init, initialize and start with `allocator`; null on any failure.
  ZOR::Module::Interface* StartModule(HostAllocator* allocator) {
    ZOR::Module::Interface* object = module_library().init(allocator);
    if (object == nullptr) return nullptr;
    if (!object->initialize(&services_, &context_) || !object->start()) {
      delete object;
      module_library().uninit();
      return nullptr;
    }
    return object;
  }

  static IQuill* Service(ZOR::Module::Interface* object) {
    return static_cast<IQuill*>(object->query_interface(IQuill::kInterfaceNumber));
  }

  // Stops (saves), destroys and releases the module as a host does.
  void StopModule(ZOR::Module::Interface* object) {
    EXPECT_TRUE(object->stop());
    delete object;
    module_library().uninit();
  }

  LoadedModule module_;
  fs::path folder_;
  FakeHostServices services_;
  int context_ = 0;
};

TEST_F(WindowsModuleTest, EveryModuleBlockGoesToTheHostAllocatorAndComesBack) {
  TrackingAllocator& t = tracker();
  const int64_t foreign_before = t.foreign_releases.load();
  const int64_t module_before = t.module_allocations.load();

  ZOR::Module::Interface* object = module_library().init(&t);
  ASSERT_NE(object, nullptr);
  EXPECT_GT(t.module_allocations.load(), module_before);  // the object itself, at least
  ASSERT_TRUE(object->initialize(&services_, &context_));
  ASSERT_TRUE(object->start());

  ConcreteEntity entity;
  entity.field<1>().set_value(std::string("workstation-\u00e9"));
  entity.field<0>().set_value(42u);
  uint32_t id = 0;
  ASSERT_TRUE(Service(object)->get_id_for_entity(entity, id, {}));
  EXPECT_EQ(id, 1u);

  StopModule(object);
  EXPECT_EQ(t.module_live.load(), 0) << "module blocks left after the object was destroyed";
  EXPECT_EQ(t.foreign_releases.load(), foreign_before) << "a release of a block never handed out";
  EXPECT_EQ(t.bad_info_calls.load(), 0) << "release's 64-bit value was not zeroed";
}

TEST_F(WindowsModuleTest, NullAllocatorRunsTheModuleOnMalloc) {
  TrackingAllocator& t = tracker();
  const int64_t module_before = t.module_allocations.load();
  const int64_t foreign_before = t.foreign_releases.load();

  ZOR::Module::Interface* object = StartModule(nullptr);
  ASSERT_NE(object, nullptr);
  ConcreteEntity entity;
  entity.field<1>().set_value(std::string("malloc-only"));
  uint32_t id = 0;
  EXPECT_TRUE(Service(object)->get_id_for_entity(entity, id, {}));
  EXPECT_EQ(id, 1u);
  StopModule(object);

  EXPECT_EQ(t.module_allocations.load(), module_before);
  EXPECT_EQ(t.foreign_releases.load(), foreign_before);
}

TEST_F(WindowsModuleTest, RecordsSurviveARestartInTheHostsPlaceholderFolder) {
  TrackingAllocator& t = tracker();
  const std::string name = "host-\u65e5\u672c";
  uint32_t first_id = 0;
  {
    ZOR::Module::Interface* object = StartModule(&t);
    ASSERT_NE(object, nullptr);
    ConcreteEntity entity;
    entity.field<1>().set_value(name);
    ASSERT_TRUE(Service(object)->get_id_for_entity(entity, first_id, {}));
    StopModule(object);
  }
  // zor.dll is shared: the "${P}" folder this program set is where the module wrote.
  EXPECT_TRUE(fs::is_regular_file(folder_ / L"quill" / L"quill.db"));
  EXPECT_FALSE(fs::exists(folder_ / L"quill" / L"quill.db.temp"));

  ZOR::Module::Interface* object = StartModule(&t);
  ASSERT_NE(object, nullptr);
  ConcreteEntity loaded;
  uint32_t id = first_id;
  ASSERT_TRUE(Service(object)->get_entity_for_id(id, loaded));
  EXPECT_EQ(id, first_id);
  EXPECT_EQ(loaded.field<1>().get_value(), name);
  uint32_t count = 0;
  ASSERT_TRUE(Service(object)->get_entity_count(0, count));
  EXPECT_EQ(count, 1u);
  StopModule(object);
  EXPECT_EQ(t.module_live.load(), 0);
}

// Every round unloads the library and loads it afresh: its static state is
// built again at each load and torn down at each unload without a fault, and
// the records written before an unload are there after the next load.
TEST_F(WindowsModuleTest, LibraryUnloadsAndLoadsAgainKeepingItsRecords) {
  TrackingAllocator& t = tracker();
  const int64_t foreign_before = t.foreign_releases.load();
  for (uint32_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ZOR::Module::Interface* object = StartModule(&t);
    ASSERT_NE(object, nullptr);
    uint32_t count = 0;
    ASSERT_TRUE(Service(object)->get_entity_count(0, count));
    EXPECT_EQ(count, round - 1);
    ConcreteEntity entity;
    entity.field<0>().set_value(round);
    uint32_t id = 0;
    ASSERT_TRUE(Service(object)->get_id_for_entity(entity, id, {}));
    EXPECT_EQ(id, round);
    StopModule(object);
    EXPECT_EQ(t.module_live.load(), 0);
    ASSERT_TRUE(UnloadModule(module_)) << "quill.dll still loaded after FreeLibrary";
    ASSERT_NO_FATAL_FAILURE(Load());
  }
  EXPECT_EQ(t.foreign_releases.load(), foreign_before);
}

TEST_F(WindowsModuleTest, ModuleLogsThroughTheHostsSinkInZorDll) {
  Tarn::Log::fnLogCallback = &CountModuleEntry;
  const int before = module_log_entries.load();
  ZOR::Module::Interface* object = module_library().init(&tracker());
  ASSERT_NE(object, nullptr);
  EXPECT_FALSE(object->start());  // refused before initialize: one entry
  EXPECT_GT(module_log_entries.load(), before);
  delete object;
  module_library().uninit();
}

}  // namespace
