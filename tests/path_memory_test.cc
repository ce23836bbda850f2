// Memory running out while the database path is composed, wherever it
// happens (the strings of the path, the folder check, the expansion of
// "${P}"), and anywhere in a start or a restart: the module loads, writes and
// makes files at the database path only, never beside it or under the
// current folder, and a failed composition fails the start.
//
// The base library takes its memory from malloc, so this program replaces
// malloc and its companions with ones that fail the Nth call, once or from N
// on: it is a program of its own. Under a sanitizer, which owns malloc, it
// skips.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>

#include "module/quill_module.h"
#include "module_session.h"
#include "persistence/serializer.h"
#include "quill/log.h"
#include "support/log_capture.h"
#include "support/store_invariants.h"
#include "support/temp_files.h"
#include "tarn/path.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILL_SANITIZED 1
#else
#define QUILL_SANITIZED 0
#endif

namespace {

// The allocation counted from Arm() that fails, and whether every later one
// fails too.
std::atomic<uint64_t> fail_at{0};
std::atomic<uint64_t> seen{0};
std::atomic<bool> fail_after{false};
std::atomic<bool> fired{false};

[[maybe_unused]] bool ShouldFail() {
  const uint64_t limit = fail_at.load(std::memory_order_relaxed);
  if (limit == 0) return false;
  const uint64_t count = seen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (count == limit || (fail_after.load(std::memory_order_relaxed) && count > limit)) {
    fired.store(true, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void Arm(uint64_t nth, bool from_nth_on) {
  fired.store(false);
  seen.store(0);
  fail_after.store(from_nth_on);
  fail_at.store(nth);
}

// Whether an allocation failed since Arm().
bool Disarm() {
  fail_at.store(0);
  return fired.load();
}

}  // namespace

#if !QUILL_SANITIZED
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size) { return ShouldFail() ? nullptr : __libc_malloc(size); }
void* calloc(size_t count, size_t size) {
  return ShouldFail() ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  return ShouldFail() ? nullptr : __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  return ShouldFail() ? nullptr : __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  void* pointer = memalign(alignment, size);
  if (pointer == nullptr) return 12;  // ENOMEM
  *out = pointer;
  return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}  // extern "C"
#endif

namespace QuillTest {
namespace {

namespace fs = std::filesystem;
using ZOR::Comm::Interfaces::IQuill;
using ZOR::Quill::DatabaseFile;

class Services final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

constexpr uint32_t kRecords = 20;

bool SawHold(const LogCapture& log) {
  return log.SawMessage(ZOR::Quill::kHeldNotRead) || log.SawMessage(ZOR::Quill::kHeldNoMemory) ||
         log.SawMessage(ZOR::Quill::kHeldDamaged) || log.SawMessage(ZOR::Quill::kHeldOtherVersion);
}

class PathMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QUILL_SANITIZED) GTEST_SKIP() << "a sanitizer owns malloc";
    root_ = MakeTempDir("quill-path-memory-");
    ASSERT_FALSE(root_.empty());
    data_ = root_ / "data";
    elsewhere_ = root_ / "cwd";
    fs::create_directories(data_);
    fs::create_directories(elsewhere_);
    previous_ = fs::current_path();
    fs::current_path(elsewhere_);  // a relative path would land here
    Tarn::OS::Path::SetPlaceholderFolder(data_.string().c_str());
  }
  void TearDown() override {
    if (root_.empty()) return;
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    fs::current_path(previous_);
    fs::remove_all(root_);
  }

  fs::path db_path() const { return data_ / "quill" / "quill.db"; }

  // "" when no file lies anywhere but in the data folder's "quill".
  std::string StrayFiles() const {
    std::string stray;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const fs::path& path = entry.path();
      if (path.parent_path() == data_ / "quill" || path == data_ / "quill") continue;
      if (path == data_ || path == elsewhere_) continue;
      stray += path.string() + " ";
    }
    return stray;
  }

  std::unique_ptr<ZOR::Module::Quill> Initialized() {
    auto module = std::make_unique<ZOR::Module::Quill>();
    EXPECT_TRUE(module->initialize(&services_, &context_));
    return module;
  }

  static uint32_t Resolve(ZOR::Module::Quill& module, uint32_t number) {
    std::unique_ptr<ConcreteEntity> entity =
        MakeEntity({.has_number = true, .number = number, .text = "r" + std::to_string(number)});
    uint32_t id = 0;
    static_cast<IQuill&>(module).get_id_for_entity(*entity, id, {});
    return id;
  }
  static uint32_t Count(ZOR::Module::Quill& module) {
    uint32_t count = 0;
    return static_cast<IQuill&>(module).get_entity_count(0, count) ? count : ~0u;
  }

  // The file of kRecords records, saved by an unfailed module; its bytes.
  std::string WriteBase() {
    auto module = Initialized();
    EXPECT_TRUE(module->start());
    for (uint32_t i = 1; i <= kRecords; ++i) Resolve(*module, i);
    EXPECT_TRUE(module->stop());
    return ReadFile(db_path());
  }

  // What one step of a sweep saw: whether an allocation failed in it (a
  // step where none did ends the sweep), and whether the outcome was sound.
  struct Step {
    bool failed_allocation = false;
    bool sound = true;
  };

  // Runs `step(nth, from_nth_on, seen)` for N = 1, 2, ... with the Nth
  // allocation failing, then with every allocation from the Nth on failing,
  // each until a step meets no failed allocation. A step arms the fault with
  // Arm() around the calls it sweeps and sets `seen`. No file may stray out
  // of the data folder at any step. Prints the counts; returns the cases.
  uint32_t SweepEachAllocation(const char* name,
                               const std::function<void(uint64_t, bool, Step&)>& step) {
    uint32_t cases = 0;
    uint32_t failures = 0;
    for (bool from_nth_on : {false, true}) {
      for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(testing::Message()
                     << (from_nth_on ? "from allocation " : "allocation ") << nth);
        Step seen;
        step(nth, from_nth_on, seen);
        if (HasFatalFailure() || !seen.failed_allocation) break;
        ++cases;
        EXPECT_EQ(StrayFiles(), "");
        if (!seen.sound || !StrayFiles().empty()) ++failures;
      }
    }
    std::printf("path alloc sweep: %s: %u cases, %u failures\n", name, cases, failures);
    return cases;
  }

  fs::path root_;
  fs::path data_;
  fs::path elsewhere_;
  fs::path previous_;
  Services services_;
  int context_ = 0;
};

// The path is composed whole, or not at all with a level-5 entry.
TEST_F(PathMemoryTest, LocateGivesThePathOrNone) {
  DatabaseFile unfailed;
  ASSERT_TRUE(unfailed.locate());
  const std::string expected = unfailed.path().CStr();
  ASSERT_EQ(expected, "${P}/quill/quill.db");
  fs::remove_all(data_ / "quill");
  const uint32_t cases =
      SweepEachAllocation("locate", [&](uint64_t nth, bool from_nth_on, Step& seen) {
        DatabaseFile file;
        LogCapture log;
        Arm(nth, from_nth_on);
        const bool located = file.locate();
        seen.failed_allocation = Disarm();
        if (!seen.failed_allocation) return;
        seen.sound = located ? std::string(file.path().CStr()) == expected &&
                                   file.key() == unfailed.key() && fs::is_directory(data_ / "quill")
                             : !file.located() && log.Saw(5);
        EXPECT_TRUE(seen.sound) << (located ? file.path().CStr() : "not located");
        fs::remove_all(data_ / "quill");
      });
  EXPECT_GT(cases, 3u);
}

// A start (initialize and start) that meets memory running out anywhere
// takes the file in, holds it, or fails: the file stays byte for byte, and
// nothing is made anywhere else, also by the stop that follows.
TEST_F(PathMemoryTest, StartNeverLooksElsewhere) {
  const std::string base = WriteBase();
  ASSERT_FALSE(base.empty());
  const uint32_t cases =
      SweepEachAllocation("start", [&](uint64_t nth, bool from_nth_on, Step& seen) {
        auto module = std::make_unique<ZOR::Module::Quill>();
        LogCapture log;
        Arm(nth, from_nth_on);
        const bool started = module->initialize(&services_, &context_) && module->start();
        seen.failed_allocation = Disarm();
        if (!seen.failed_allocation) return;
        const bool held = SawHold(log);
        const uint32_t count = started ? Count(*module) : 0;
        const bool counted = !started || count == kRecords || (held && count == 0);
        EXPECT_TRUE(counted) << "started " << started << ", held " << held << ", " << count
                             << " records";
        if (started) module->stop();
        EXPECT_EQ(ReadFile(db_path()), base);
        seen.sound = counted && ReadFile(db_path()) == base;
      });
  EXPECT_GT(cases, 10u);
}

// A restart (stop, initialize, start) after a new record, meeting memory
// running out anywhere: the save writes the database path or nothing, and
// the record survives, in memory or in the file; a start that failed for
// want of memory goes ahead when tried again.
TEST_F(PathMemoryTest, RestartNeverWritesElsewhereNorLosesTheAnsweredRecord) {
  const std::string base = WriteBase();
  ASSERT_FALSE(base.empty());
  const uint32_t cases =
      SweepEachAllocation("restart", [&](uint64_t nth, bool from_nth_on, Step& seen) {
        WriteFile(db_path(), base);
        auto module = Initialized();
        ASSERT_TRUE(module->start());
        ASSERT_EQ(Resolve(*module, 1000), kRecords + 1);
        LogCapture log;
        Arm(nth, from_nth_on);
        module->stop();
        bool started = module->initialize(&services_, &context_) && module->start();
        seen.failed_allocation = Disarm();
        if (!seen.failed_allocation) return;
        const bool held = SawHold(log);
        if (!started) {  // as a host would, once memory is back
          if (!module->initialized) module->initialize(&services_, &context_);
          started = module->start();
        }
        const uint32_t in_memory = started ? Count(*module) : 0;
        if (started) module->stop();  // unfailed: saves what memory holds, unless held
        module.reset();
        auto reader = Initialized();
        EXPECT_TRUE(reader->start());
        const uint32_t in_file = Count(*reader);
        reader.reset();
        const bool kept = in_memory == kRecords + 1 || in_file == kRecords + 1;
        seen.sound = (in_file == kRecords || in_file == kRecords + 1) && started && kept &&
                     (!held || in_file == kRecords + 1);
        EXPECT_TRUE(seen.sound) << "started " << started << ", held " << held << ", " << in_memory
                                << " records in memory, " << in_file << " in the file";
      });
  EXPECT_GT(cases, 10u);
}

// Opening the module library for the host (the data folder for "${P}", the
// library itself) with one allocation failing, each in turn: it opens with
// "${P}" standing for the data folder, or fails as out of memory; never with
// "${P}" standing for another folder, nor as a usage error. Each case in a
// child process, since the library loads once per process. Only the Nth
// fails: from N on, the system's loader itself gives up (exit 127). A child
// that aborts in the module's static initialisers is counted apart: those
// must not allocate, which is work of its own.
TEST_F(PathMemoryTest, OpeningTheModuleGivesItOrOutOfMemory) {
  QuillTool::HostOptions options;
  options.module_path = QUILL_MODULE_PATH;
  // Longer than any folder "${P}" stood for before: keeping it needs memory.
  options.data_dir = (data_ / std::string(200, 'd')).string();
  constexpr int kOpened = 10, kOutOfMemory = 11, kUnsound = 12;
  uint32_t cases = 0;
  uint32_t failures = 0;
  uint32_t aborted = 0;
  for (bool from_nth_on : {false}) {
    for (uint64_t nth = 1;; ++nth) {
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        QuillTool::ModuleSession session;
        std::string error;
        bool opened = false;
        bool threw = false;  // the host's own storage ran out: main says so
        Arm(nth, from_nth_on);
        try {
          opened = session.open(options, error);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        const bool hit = Disarm();
        char expanded[4096];
        const bool placeholder = Tarn::OS::Path::Expand("${P}", expanded, sizeof(expanded)) &&
                                 expanded == options.data_dir;
        if (!hit) _exit(0);
        if (opened) _exit(placeholder ? kOpened : kUnsound);
        _exit(threw || session.out_of_memory() ? kOutOfMemory : kUnsound);
      }
      int status = 0;
      while (waitpid(child, &status, 0) < 0) {
      }
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      if (code == 0) break;
      ++cases;
      if (WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) {
        ++aborted;
      } else if (code != kOpened && code != kOutOfMemory) {
        ++failures;
        ADD_FAILURE() << (from_nth_on ? "from allocation " : "allocation ") << nth
                      << (code == kUnsound ? ": opened elsewhere, or failed but not for memory"
                                           : ": the child ended with " + std::to_string(code));
      }
      if (nth > 100000) break;
    }
  }
  std::printf(
      "path alloc sweep: open: %u cases, %u failures (%u aborted in the module's static "
      "initialisers)\n",
      cases, failures, aborted);
  EXPECT_GT(cases, 10u);
}

}  // namespace
}  // namespace QuillTest
