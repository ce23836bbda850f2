// The host program's commands and callbacks when its own storage runs out:
// the host's global allocation operators here fail at a chosen allocation,
// as the tracking allocator does when the system has no storage left. No
// exception may reach the module through a callback (the log sink, the
// fields of the entities the host builds), and `run` stops the module, which
// saves what was answered, before it reports "quill: out of memory".

#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <new>
#include <set>
#include <sstream>
#include <string>

#include "commands.h"
#include "entity_json.h"
#include "host_entity.h"
#include "memory_tracker.h"
#include "module_session.h"
#include "support/temp_files.h"
#include "tarn/log.h"

namespace {

// The allocation (counted from 1 after arming) that fails; 0: none fails.
std::atomic<uint64_t> fail_at{0};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> failed{0};

void arm(uint64_t nth) {
  allocations = 0;
  failed = 0;
  fail_at = nth;
}
void disarm() { fail_at = 0; }

void* tracked_new(size_t size, size_t alignment) noexcept {
  const uint64_t nth = fail_at.load();
  if (nth != 0 && ++allocations == nth) {
    ++failed;
    return nullptr;
  }
  return QuillTool::MemoryTracker::instance().host_allocate(size, alignment);
}

void* throwing_new(size_t size, size_t alignment) {
  void* pointer = tracked_new(size, alignment);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

}  // namespace

void* operator new(size_t size) { return throwing_new(size, alignof(std::max_align_t)); }
void* operator new[](size_t size) { return throwing_new(size, alignof(std::max_align_t)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return tracked_new(size, alignof(std::max_align_t));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return tracked_new(size, alignof(std::max_align_t));
}
void* operator new(size_t size, std::align_val_t alignment) {
  return throwing_new(size, static_cast<size_t>(alignment));
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return throwing_new(size, static_cast<size_t>(alignment));
}
void operator delete(void* pointer) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete[](void* pointer) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete(void* pointer, size_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete[](void* pointer, size_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete(void* pointer, size_t, std::align_val_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}
void operator delete[](void* pointer, size_t, std::align_val_t) noexcept {
  QuillTool::MemoryTracker::instance().host_release(pointer);
}

namespace {

using QuillTool::HostEntity;

// A record's entity as the module would hand it over: strings long enough
// to need storage of their own.
void fill_entity(HostEntity& entity) {
  const std::string a(80, 'a'), s(64, 's'), u(70, 'u');
  QuillTool::JsonDocument document;
  ASSERT_TRUE(document.parse("{\"field_1\":9,\"field_2\":\"" + s +
                             "\",\"field_3\":[1,2],\"field_4\":[\"" + a + "\",\"" + s +
                             "\"],\"field_5\":[\"" + a + "\",\"" + s + "\",null],\"field_6\":[[\"" +
                             u + "\",\"" + a + "\"]]}"))
      << document.error_text();
  std::string error;
  ASSERT_TRUE(QuillTool::entity_from_json(document.root(), entity, error)) << error;
}

// Every operation the module calls on a caller's field.
void use_every_field(const HostEntity& source, HostEntity& target) {
  for (size_t i = 0; i < source.fields.size(); ++i) {
    const auto& from = *source.fields[i];
    auto& to = *target.fields[i];
    to.assign(from);
    to.update(from);
    to.fill(from);
    (void)to.conflicts_with(from);
    (void)to.is_set();
    (void)to.get_hashes();
    (void)to.to_string();
  }
  (void)target.get_field_name(2);
}

TEST(HostCallbacksTest, FieldOperationsAndTheLogSinkNeverThrowWhenStorageRunsOut) {
  HostEntity source;
  fill_entity(source);
  QuillTool::LogSink::instance().install(false);
  uint64_t cases = 0;
  uint64_t escaped = 0;
  for (uint64_t nth = 1;; ++nth) {
    HostEntity target;
    const uint64_t callback_failures = QuillTool::host_callback_failures().load();
    const uint64_t lost = QuillTool::LogSink::instance().lost();
    arm(nth);
    try {
      use_every_field(source, target);
      Tarn::Log::Release(5, 21, "x.cc", "f", "an entry", 1);
    } catch (...) {
      ++escaped;
    }
    disarm();
    QuillTool::LogSink::instance().take_entries();
    ++cases;
    if (failed == 0) break;  // every allocation of the sequence succeeded
    EXPECT_EQ(QuillTool::host_callback_failures().load() - callback_failures +
                  (QuillTool::LogSink::instance().lost() - lost),
              1u)
        << "allocation " << nth << " failed unseen";
  }
  QuillTool::LogSink::instance().uninstall();
  std::cout << "callback sweep: " << cases << " cases, " << escaped << " failures\n";
  EXPECT_EQ(escaped, 0u);
  EXPECT_GT(cases, 10u) << "the sequence allocates";
}

class HostOutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("quill-host-oom-");
    ASSERT_FALSE(dir_.empty());
    options_.module_path = QUILL_MODULE_PATH;
    options_.data_dir = (std::filesystem::path(dir_) / "data").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // `quill run` in this process; "threw" when bad_alloc left the command.
  // The allocation `fail_nth` of the command fails (0: none).
  int run(const std::string& requests, std::string& out, std::string& err, uint64_t fail_nth = 0,
          bool resolve = false) {
    std::istringstream in(requests);
    std::ostringstream out_stream;
    std::ostringstream err_stream;
    out_stream.str(std::string(1 << 16, ' '));  // the streams' own storage is not under test
    err_stream.str(std::string(1 << 12, ' '));
    out_stream.str("");
    err_stream.str("");
    int status = -1;
    bool threw = false;
    arm(fail_nth);
    try {
      status = resolve ? QuillTool::resolve_command(options_, "-", in, out_stream, err_stream)
                       : QuillTool::run_command(options_, in, out_stream, err_stream);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    disarm();
    out = out_stream.str();
    err = threw ? "threw" : err_stream.str();
    return status;
  }

  uint64_t saved_count() {
    std::string out, err;
    run("{\"op\":\"count\"}\n", out, err);
    const size_t at = out.find("\"count\":");
    return at == std::string::npos ? ~0ull : std::stoull(out.substr(at + 8));
  }

  std::string dir_;
  QuillTool::HostOptions options_;
};

// The IDs of the answered resolves in `out`.
std::set<uint64_t> answered_ids(const std::string& out) {
  std::set<uint64_t> ids;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("{\"ok\":true,\"id\":", 0) == 0) ids.insert(std::stoull(line.substr(16)));
  }
  return ids;
}

// How a case run in a child process ended, besides 0 (the run needed fewer
// allocations) and kTerminatedExit.
constexpr int kSoundExit = 40;
constexpr int kUnsoundExit = 41;

constexpr int kTerminatedExit = 43;
std::string frame_file;  // where a terminating child writes its frame

// std::terminate in a child: writes the address (relative to this program)
// of the innermost frame of this program below the unwinder, the function
// that let the exception out, for the parent to name.
[[noreturn]] void on_terminate() {
  void* frames[128];
  const int count = backtrace(frames, 128);
  Dl_info self{};
  dladdr(reinterpret_cast<void*>(&on_terminate), &self);
  uintptr_t offset = 0;
  for (int i = 0; i < count && offset == 0; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fbase != self.dli_fbase) continue;
    if (info.dli_saddr == self.dli_saddr) continue;  // this handler
    // A return address: the call lies just before it.
    offset =
        reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(self.dli_fbase) - 1;
  }
  if (FILE* file = std::fopen(frame_file.c_str(), "w")) {
    std::fprintf(file, "0x%llx\n", static_cast<unsigned long long>(offset));
    std::fclose(file);
  }
  _exit(kTerminatedExit);
}

TEST_F(HostOutOfMemoryTest, RunStopsAndSavesBeforeItReportsOutOfMemory) {
  std::string requests;
  for (int i = 0; i < 6; ++i) {
    requests += "{\"op\":\"resolve\",\"entity\":{\"field_2\":\"device-" + std::to_string(i) +
                "\",\"field_4\":[\"m" + std::to_string(i) + "\"]}}\n";
  }
  // One case per allocation of the run; each in a child process, so that a
  // case that ends the process is seen as such.
  const uint64_t limit = std::getenv("QUILL_SWEEP_FULL") != nullptr ? 1000000 : 5000;
  uint64_t cases = 0;
  uint64_t faults = 0;
  for (uint64_t nth = 1; nth <= limit; ++nth) {
    std::filesystem::remove_all(options_.data_dir);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      frame_file = dir_ + "/frame";
      std::set_terminate(on_terminate);
      std::string out, err;
      const int status = run(requests, out, err, nth);
      const bool reached = failed != 0;
      const bool reported =
          err.find("quill: out of memory\n") != std::string::npos ||
          err.find("failed (out of memory or an I/O error)") != std::string::npos ||
          err.find("quill: the database was not saved") != std::string::npos;
      const bool threw = err == "threw";
      // Out of memory may also leave the command (main reports it), but
      // only once the module was stopped and saved what was answered.
      bool sound = status == 0 || (status == 1 && reported) || threw;
      if (sound && std::filesystem::exists(options_.data_dir)) {
        // What was answered was saved (an answer refused for the host's own
        // failure may have been stored as well).
        const uint64_t saved = saved_count();
        sound = saved != ~0ull && saved >= answered_ids(out).size();
      }
      if (!sound) std::cerr << "allocation " << nth << ": status " << status << ", " << err << out;
      _exit(!reached ? 0 : sound ? kSoundExit : kUnsoundExit);
    }
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0) {
    }
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (code == 0) break;  // the run needed fewer allocations
    ++cases;
    if (code != kSoundExit) {
      ++faults;
      // A child that reached std::terminate names the frame that let the
      // exception out (addr2line -f -C -i -e host_out_of_memory_test OFFSET).
      const std::string frame =
          code == kTerminatedExit
              ? " (std::terminate at " +
                    QuillTest::ReadFile(std::filesystem::path(dir_) / "frame") + ")"
              : "";
      ADD_FAILURE() << "allocation " << nth << ": the case ended with " << code << frame;
    }
  }
  std::cout << "out-of-memory sweep: " << cases << " cases, " << faults << " failures\n";
  EXPECT_GT(cases, 100u);
}

// A resolve answered false created nothing, in `run` and in `resolve`: the
// answer says what the module did, wherever the host's storage runs out.
// One new entity per command, every allocation of the command failing in
// turn, each case in a child process; the saved store must hold a record
// exactly when the answer was ok.
TEST_F(HostOutOfMemoryTest, AResolveAnsweredFalseCreatedNothing) {
  const std::string entity = "{\"field_2\":\"" + std::string(40, 'n') + "\",\"field_4\":[\"" +
                             std::string(40, 'm') + "\"],\"field_5\":[\"" + std::string(40, 's') +
                             "\",null,\"" + std::string(40, 'v') + "\"]}";
  const struct {
    const char* command;
    std::string input;
    bool resolve;
  } commands[] = {
      {"run", "{\"op\":\"resolve\",\"entity\":" + entity + "}\n", false},
      {"resolve", entity + "\n", true},
  };
  const uint64_t limit = std::getenv("QUILL_SWEEP_FULL") != nullptr ? 1000000 : 5000;
  for (const auto& c : commands) {
    uint64_t cases = 0;
    uint64_t lies = 0;
    for (uint64_t nth = 1; nth <= limit; ++nth) {
      std::filesystem::remove_all(options_.data_dir);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        std::set_terminate([] { _exit(kTerminatedExit); });
        std::string out, err;
        run(c.input, out, err, nth, c.resolve);
        const bool reached = failed != 0;
        const bool answered_false = out.rfind("{\"ok\":false", 0) == 0;
        const bool lie = reached && answered_false && std::filesystem::exists(options_.data_dir) &&
                         saved_count() != 0;
        if (lie) std::cerr << c.command << ", allocation " << nth << ": " << out << err;
        _exit(!reached ? 0 : lie ? kUnsoundExit : kSoundExit);
      }
      int wait_status = 0;
      while (waitpid(child, &wait_status, 0) < 0) {
      }
      const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
      if (code == 0) break;
      ++cases;
      if (code == kUnsoundExit) {
        ++lies;
        ADD_FAILURE() << c.command << ", allocation " << nth
                      << ": answered false, yet its record was saved";
      }
    }
    std::cout << "answer sweep: " << c.command << ": " << cases << " cases, " << lies
              << " failures\n";
    EXPECT_GT(cases, 20u);
  }
}

}  // namespace
