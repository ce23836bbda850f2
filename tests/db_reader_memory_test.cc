// The readers of a database file take memory by its blocks, never by its
// size: the verifier and the loader stream the file. Measured by the largest
// single allocation made while they read, seen through the allocator itself
// (the sanitizers' allocation hooks, or glibc's malloc wrapped in this
// program), so that zor's buffers, zlib and the standard library all count.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>

#include "db/db_verifier.h"
#include "db/record_database.h"
#include "support/db_testing.h"
#include "support/temp_files.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' hook (sanitizer/allocator_interface.h, which not
// every compiler ships): called with every block handed out.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
#define QUILL_ALLOCATIONS_SEEN_BY_SANITIZER 1
#elif defined(__GLIBC__) && !defined(_WIN32)
#define QUILL_ALLOCATIONS_SEEN_BY_GLIBC 1
#endif

namespace {

std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};

[[maybe_unused]] void note(size_t size) {
  if (!watching.load(std::memory_order_relaxed)) return;
  size_t seen = largest.load(std::memory_order_relaxed);
  while (size > seen && !largest.compare_exchange_weak(seen, size)) {
  }
}

// While watching, an allocation above this fails at once (glibc only): a
// reader that sizes memory by the file then fails fast instead of taking
// gigabytes of a shared machine.
[[maybe_unused]] constexpr size_t kRefusedAbove = size_t{256} << 20;

}  // namespace

#if defined(QUILL_ALLOCATIONS_SEEN_BY_GLIBC)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);

void* malloc(size_t size) noexcept {
  note(size);
  if (watching.load(std::memory_order_relaxed) && size > kRefusedAbove) return nullptr;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  const size_t total = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
  note(total);
  if (watching.load(std::memory_order_relaxed) && total > kRefusedAbove) return nullptr;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) noexcept {
  note(size);
  if (watching.load(std::memory_order_relaxed) && size > kRefusedAbove) return nullptr;
  return __libc_realloc(pointer, size);
}
}
#elif defined(QUILL_ALLOCATIONS_SEEN_BY_SANITIZER)
namespace {
void on_malloc(const volatile void*, size_t size) { note(size); }
void on_free(const volatile void*) {}
const int hooks_installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
}  // namespace
#endif

namespace {

namespace fs = std::filesystem;
using QuillTest::Database;
using QuillTest::Records;
namespace Flags = Tarn::Collections::DatabaseFlags;

constexpr uint64_t kThreeGiB = uint64_t{3} << 30;

// The largest allocation made while `read` runs.
template <typename Read>
size_t largest_allocation_of(Read read) {
  largest.store(0);
  watching.store(true);
  try {
    read();
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "the reader ran out of memory";
  }
  watching.store(false);
  return largest.load();
}

class ReaderMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(QUILL_ALLOCATIONS_SEEN_BY_GLIBC) && !defined(QUILL_ALLOCATIONS_SEEN_BY_SANITIZER)
    GTEST_SKIP() << "this C runtime offers no way to see every allocation";
#endif
    dir_ = QuillTest::MakeTempDir("reader_memory_test_");
    ASSERT_FALSE(dir_.empty());
    path_ = (fs::path(dir_) / "quill.db").string();
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void save(const Records& records) const {
    Database db;
    ASSERT_TRUE(db.Open(path_.c_str(), 16, 0xFFFFFFFFu, 100,
                        Flags::SearchBinary | Flags::NoLoadOnOpen, 1, 0, nullptr, 1, 0xFFFFFFFFu,
                        nullptr));
    QuillTest::PutAll(db, records);
    ASSERT_TRUE(db.Save());
  }

  // Opens the file as the module's load does; the load's failure.
  Tarn::Collections::LoadFailure load() const {
    Database db;
    db.Open(path_.c_str(), 1024, 0xFFFFFFFFu, 100,
            Flags::SearchBinary | Flags::ExactUserVersion | Flags::SkipBadRecords |
                Flags::NoSaveOnClose,
            1, 0, nullptr, 1, 0xFFFFFFFFu, nullptr);
    return db.last_load_failure();
  }

  std::string dir_;
  std::string path_;
};

TEST_F(ReaderMemoryTest, DatabasePaddedToThreeGigabytesIsReadInLittleMemory) {
  save({{0, std::string(100, 'v')}});
  const uint64_t database_size = fs::file_size(path_);
  fs::resize_file(path_, kThreeGiB);  // sparse: the padding costs no disk

  Tarn::Collections::DB::VerifyResult verified;
  const size_t verify_peak = largest_allocation_of(
      [&] { verified = Tarn::Collections::DB::VerifyDatabaseFile(path_.c_str()); });
  EXPECT_FALSE(verified.ok);
  EXPECT_EQ(verified.fault_offset, database_size) << verified.fault;
  EXPECT_NE(verified.fault.find("after the end of the database"), std::string::npos)
      << verified.fault;
  EXPECT_EQ(verified.file_size, kThreeGiB);
  EXPECT_GT(verify_peak, 0u) << "no allocation was seen: the measure itself is broken";
  EXPECT_LT(verify_peak, size_t{1} << 20) << "the verifier sized memory by the file";

  Tarn::Collections::LoadFailure failure = Tarn::Collections::LoadFailure::kNone;
  const size_t load_peak = largest_allocation_of([&] { failure = load(); });
  EXPECT_EQ(failure, Tarn::Collections::LoadFailure::kContent);
  EXPECT_LT(load_peak, size_t{1} << 20) << "the loader sized memory by the file";
}

TEST_F(ReaderMemoryTest, VerifierMemoryFollowsTheLargestBlockNotTheFile) {
  // Six values of 3 MiB: each fills a values block of its own.
  constexpr size_t kValueSize = size_t{3} << 20;
  Records records;
  for (uint32_t key = 1; key <= 6; ++key)
    records.emplace_back(key, QuillTest::PseudoRandom(kValueSize, key));
  save(records);
  const uint64_t size = fs::file_size(path_);
  ASSERT_GT(size, 6 * kValueSize);

  uint32_t visited = 0;
  Tarn::Collections::DB::VerifyResult verified;
  const size_t peak = largest_allocation_of([&] {
    verified = Tarn::Collections::DB::VerifyDatabaseFile(
        path_.c_str(), nullptr, [&](uint32_t, const uint8_t*, uint32_t length) {
          if (length == kValueSize) ++visited;
        });
  });
  ASSERT_TRUE(verified.ok) << verified.fault;
  EXPECT_EQ(visited, 6u);
  EXPECT_EQ(verified.values_blocks, 6u);
  // A work buffer grows by doubling while a block arrives: at most twice a
  // block, and far below the file.
  EXPECT_GE(peak, kValueSize) << "a block's content was not seen: the measure itself is broken";
  EXPECT_LE(peak, 2 * kValueSize) << "more than a block's worth at once";
  EXPECT_LT(peak, size / 4);
}

}  // namespace
