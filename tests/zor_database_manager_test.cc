// The file-backed database manager: staging, atomic commit, the grant and
// its errors, in both of its layouts (names as paths; names in a folder).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/temp_files.h"
#include "tarn/database_manager.h"
#include "tarn/env.h"
#include "tarn/path.h"

namespace Tarn::Utils {

// The private operations, as the record database reaches them.
class DatabaseManagerAccess {
 public:
  // Despite its name, this call takes the grant. On true it leaves users raised by one until
  // Release lowers it; on false users is left as it was.
  static bool Grant(DatabaseManager& manager) { return manager.IsSingleThreaded(); }
  // Lowers the count directly, so it must be paired with exactly one successful Grant. After a
  // refused one it would take away a use that was never counted.
  static void Release(DatabaseManager& manager) { manager.users.fetch_sub(1); }
  static void SetReaderFile(DatabaseManager& manager, const char* name) {
    manager.SetReaderFile(String(name, false));
  }
  static void SetWriterFile(DatabaseManager& manager, const char* name) {
    manager.SetWritterFile(String(name, false));
  }
  static bool Commit(DatabaseManager& manager) { return manager.Commit(); }
  static bool Read(DatabaseManager& manager, void* data, uint32_t size) {
    return manager.Read(data, size, nullptr);
  }
  static bool Write(DatabaseManager& manager, const std::string& bytes) {
    return manager.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr);
  }
  static uint64_t Position(DatabaseManager& manager) { return manager.GetCurrentPosition(); }
  static bool Seek(DatabaseManager& manager, uint64_t offset) { return manager.Seek(offset); }
};

}  // namespace Tarn::Utils

namespace {

namespace fs = std::filesystem;
using Access = Tarn::Utils::DatabaseManagerAccess;
using QuillTest::FaultEnv;
using Tarn::Utils::DatabaseManager;
using Tarn::Utils::DatabaseManagerError;
using Op = QuillTest::FaultEnv::Op;

// The same name serves both layouts: as a path it is a file directly in the test's folder, while
// under a folder manager it is just a name for one file inside that folder.
constexpr const char* kName = "${P}/quill.db";

enum class Layout { kPaths, kFolder };

// Recursive, so it also sees files in the folder layout's subfolder. Folders themselves are not
// listed.
std::vector<fs::path> FilesUnder(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  return files;
}

class ManagerTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("zor_manager_test_");
    ASSERT_FALSE(dir_.empty());
    Tarn::OS::Path::SetPlaceholderFolder(dir_.string().c_str());
  }
  void TearDown() override {
    // Some tests end with their local FaultEnv still installed. Clearing the pointer here keeps
    // the next test from reaching an object that no longer exists.
    Tarn::OS::SetEnv(nullptr);
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    fs::remove_all(dir_);
  }

  // Each call builds a separate manager over the same storage, so a test can check through a
  // second one what really reached the disk.
  std::unique_ptr<DatabaseManager> NewManager() const {
    if (GetParam() == Layout::kPaths) return std::make_unique<DatabaseManager>();
    return std::make_unique<DatabaseManager>("${P}/store");
  }

  // One granted use that stores `bytes` under `name`.
  static bool Store(DatabaseManager& manager, const char* name, const std::string& bytes) {
    if (!Access::Grant(manager)) return false;
    Access::SetWriterFile(manager, name);
    // A failed write skips the commit, but the grant is given back either way, so the manager can
    // be used again after a false result.
    bool ok = Access::Write(manager, bytes) && Access::Commit(manager);
    Access::Release(manager);
    return ok;
  }

  // One granted use that reads what is stored under `name`; nullopt when nothing is.
  static std::optional<std::string> Load(DatabaseManager& manager, const char* name) {
    EXPECT_TRUE(Access::Grant(manager));
    Access::SetReaderFile(manager, name);
    std::optional<std::string> content;
    // A null reader is how the manager reports that nothing is stored under the name.
    if (manager.reader != nullptr) {
      // Set before the first read, so that a reader yielding no bytes gives an empty string and
      // not nullopt.
      content.emplace();
      char byte;
      while (Access::Read(manager, &byte, 1)) content->push_back(byte);
    }
    Access::Release(manager);
    return content;
  }

  bool NoStagedFileLeft() const {
    for (const fs::path& file : FilesUnder(dir_)) {
      if (file.extension() == ".staged") return false;
    }
    return true;
  }

  fs::path dir_;
};

INSTANTIATE_TEST_SUITE_P(Layouts, ManagerTest, ::testing::Values(Layout::kPaths, Layout::kFolder),
                         [](const auto& info) {
                           return info.param == Layout::kPaths ? "Paths" : "Folder";
                         });

TEST_P(ManagerTest, NothingStoredGivesNoReader) {
  auto manager = NewManager();
  EXPECT_EQ(Load(*manager, kName), std::nullopt);
  // Load took and returned one grant, so a count other than 0 would mean that the missing content
  // upset the balance.
  EXPECT_EQ(manager->users.load(), 0);
}

TEST_P(ManagerTest, StagedContentIsInvisibleUntilCommit) {
  auto manager = NewManager();
  ASSERT_TRUE(Store(*manager, kName, "old"));

  // This grant stays held during the check below, which therefore needs a manager of its own: a
  // Load through this one would be refused.
  ASSERT_TRUE(Access::Grant(*manager));
  Access::SetWriterFile(*manager, kName);
  ASSERT_TRUE(Access::Write(*manager, "new content"));
  // Observers live only for their read: on Windows an open reader would
  // block the replacing rename.
  EXPECT_EQ(Load(*NewManager(), kName), "old");
  ASSERT_TRUE(Access::Commit(*manager));
  Access::Release(*manager);

  EXPECT_EQ(Load(*manager, kName), "new content");
  manager.reset();
  EXPECT_EQ(Load(*NewManager(), kName), "new content");  // survives the manager
  EXPECT_TRUE(NoStagedFileLeft());
}

TEST_P(ManagerTest, RewrittenHeaderKeepsLastBytesAtEachPosition) {
  auto manager = NewManager();
  ASSERT_TRUE(Access::Grant(*manager));
  Access::SetWriterFile(*manager, kName);
  ASSERT_TRUE(Access::Write(*manager, "HHHHbody"));
  EXPECT_EQ(Access::Position(*manager), 8u);
  ASSERT_TRUE(Access::Seek(*manager, 0));
  ASSERT_TRUE(Access::Write(*manager, "hhhh"));
  EXPECT_EQ(Access::Position(*manager), 4u);
  // The commit comes with the position at 4 of 8 bytes. The result must still end in "body", so
  // committing does not cut the content at the current position.
  ASSERT_TRUE(Access::Commit(*manager));
  Access::Release(*manager);
  EXPECT_EQ(Load(*manager, kName), "hhhhbody");
}

TEST_P(ManagerTest, UncommittedContentIsDropped) {
  auto manager = NewManager();
  ASSERT_TRUE(Store(*manager, kName, "kept"));
  ASSERT_TRUE(Access::Grant(*manager));
  Access::SetWriterFile(*manager, kName);
  ASSERT_TRUE(Access::Write(*manager, "abandoned"));
  // Release only lowers the count and does not touch the staged file. That is why the check for
  // leftovers comes after the next Load and not right here.
  Access::Release(*manager);
  EXPECT_EQ(Load(*manager, kName), "kept");  // a new use drops the staged content
  EXPECT_TRUE(NoStagedFileLeft());

  ASSERT_TRUE(Access::Grant(*manager));
  Access::SetWriterFile(*manager, kName);
  ASSERT_TRUE(Access::Write(*manager, "abandoned"));
  Access::Release(*manager);
  manager.reset();  // so does the manager's end
  EXPECT_TRUE(NoStagedFileLeft());
  EXPECT_EQ(Load(*NewManager(), kName), "kept");
}

TEST_P(ManagerTest, StreamDirectionIsEnforced) {
  auto manager = NewManager();
  EXPECT_FALSE(Access::Commit(*manager));  // nothing staged
  ASSERT_TRUE(Store(*manager, kName, "data"));

  ASSERT_TRUE(Access::Grant(*manager));
  // Content was stored first, so the write and the commit below are tried against a reader that is
  // really open.
  Access::SetReaderFile(*manager, kName);
  EXPECT_FALSE(Access::Write(*manager, "x"));
  EXPECT_FALSE(Access::Commit(*manager));
  // Switches direction within the same grant. The reader must be gone afterwards, or the read
  // below could still return the old content.
  Access::SetWriterFile(*manager, kName);
  char byte;
  EXPECT_FALSE(Access::Read(*manager, &byte, 1));
  EXPECT_EQ(manager->reader, nullptr);
  Access::Release(*manager);
}

TEST_P(ManagerTest, GrantIsRefusedWhileTheStreamIsInUse) {
  auto manager = NewManager();
  ASSERT_TRUE(Access::Grant(*manager));
  EXPECT_EQ(manager->users.load(), 1);
  EXPECT_FALSE(Access::Grant(*manager));
  // A refused attempt must not leave the count at 2, since the single Release below would then
  // bring it only to 1 and the next grant would fail.
  EXPECT_EQ(manager->users.load(), 1);
  Access::Release(*manager);
  EXPECT_TRUE(Access::Grant(*manager));
  Access::Release(*manager);
  EXPECT_EQ(manager->users.load(), 0);
}

// Refuses through the virtual hook that the manager consults when a grant is asked for, even
// though nobody else is using the stream.
class RefusingManager : public DatabaseManager {
 protected:
  bool Grant() override { return false; }
};

TEST(ManagerGrantTest, RefusedGrantCountsNothing) {
  RefusingManager manager;
  EXPECT_FALSE(Access::Grant(manager));
  EXPECT_EQ(manager.users.load(), 0);
}

TEST_P(ManagerTest, BadNamesRaiseWithAMessage) {
  auto manager = NewManager();
  // Starts empty and is cleared again before the second attempt, so a non-empty value proves that
  // the handler ran and that the error carried text.
  std::string message;
  try {
    Access::SetReaderFile(*manager, "");
    ADD_FAILURE() << "empty name accepted";
  } catch (const DatabaseManagerError& error) {
    message = error.what();
  }
  EXPECT_NE(message, "");

  // The place the content would go is blocked by a regular file.
  std::ofstream(dir_ / "store") << "x";
  std::ofstream(dir_ / "blocker") << "x";
  // With paths, "blocker" is a file where a folder is needed. With a folder, the file "store" sits
  // where the manager's own folder belongs, so even the ordinary name fails. This relies on the
  // manager not having made that folder yet.
  const char* blocked = GetParam() == Layout::kPaths ? "${P}/blocker/quill.db" : kName;
  message.clear();
  try {
    Access::SetWriterFile(*manager, blocked);
    ADD_FAILURE() << "unwritable name accepted";
  } catch (const DatabaseManagerError& error) {
    message = error.what();
  }
  EXPECT_NE(message, "");
  EXPECT_EQ(manager->reader, nullptr);
}

// A write step that fails drops the staged file at once, so nothing is left
// behind whatever the writer does next; a staged file made by an open whose
// handle was lost is removed too.
TEST_P(ManagerTest, FailedWriteStepOrLostHandleLeavesNoStagedFile) {
  for (Op op : {Op::kWrite, Op::kSeek}) {
    SCOPED_TRACE(FaultEnv::Name(op));
    Tarn::OS::SetEnv(nullptr);
    auto manager = NewManager();
    ASSERT_TRUE(Store(*manager, kName, "previous"));
    FaultEnv env;
    Tarn::OS::SetEnv(&env);
    ASSERT_TRUE(Access::Grant(*manager));
    Access::SetWriterFile(*manager, kName);
    ASSERT_TRUE(Access::Write(*manager, "part"));
    // Armed only after "part" was written, so the staged file already exists and holds bytes when
    // the step fails.
    env.Arm(op, 1);
    EXPECT_FALSE(op == Op::kWrite ? Access::Write(*manager, "more") : Access::Seek(*manager, 0));
    EXPECT_TRUE(NoStagedFileLeft());
    env.Disarm();
    // The fault is gone, yet the stream must stay unusable until a new use. Otherwise a commit
    // could replace "previous" with content that lacks the failed step.
    EXPECT_FALSE(Access::Write(*manager, "after"));
    EXPECT_FALSE(Access::Commit(*manager));
    Access::Release(*manager);
    Tarn::OS::SetEnv(nullptr);
    EXPECT_EQ(Load(*manager, kName), "previous");
  }
  auto manager = NewManager();
  FaultEnv env;
  env.Arm(Op::kOpen, 1);  // the staged file is made, its handle lost
  Tarn::OS::SetEnv(&env);
  ASSERT_TRUE(Access::Grant(*manager));
  EXPECT_THROW(Access::SetWriterFile(*manager, kName), DatabaseManagerError);
  Access::Release(*manager);
  EXPECT_TRUE(NoStagedFileLeft());
}

TEST_P(ManagerTest, CommitSyncsRenamesThenSyncsTheFolder) {
  FaultEnv env;
  // Installed before the manager is built, so the journal covers everything the manager does, and
  // any extra recorded step would break the comparison.
  Tarn::OS::SetEnv(&env);
  auto manager = NewManager();
  ASSERT_TRUE(Store(*manager, kName, "data"));
  // The order matters: syncing before the rename keeps the final name from pointing at content
  // that a crash could lose, and syncing the folder last makes the rename itself durable.
  const std::vector<Op> expected = {Op::kOpen,  Op::kWrite,  Op::kSync,
                                    Op::kClose, Op::kRename, Op::kFolderSync};
  EXPECT_EQ(env.journal(), expected);
}

TEST_P(ManagerTest, FailedCommitKeepsThePreviousContent) {
  struct Case {
    Op fault;
    bool replaced;  // the rename already happened when the fault came
  };
  // A failed folder sync comes after the rename, so the commit returns false although "next" is
  // already in place. A false result therefore does not prove that the old content is still there.
  const Case cases[] = {{Op::kSync, false}, {Op::kRename, false}, {Op::kFolderSync, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultEnv::Name(c.fault));
    Tarn::OS::SetEnv(nullptr);
    auto manager = NewManager();
    ASSERT_TRUE(Store(*manager, kName, "previous"));
    FaultEnv env;
    env.Arm(c.fault, 1);
    Tarn::OS::SetEnv(&env);
    EXPECT_FALSE(Store(*manager, kName, "next"));
    // Uninstalled before the round ends, because env is destroyed before the manager, which was
    // declared earlier.
    Tarn::OS::SetEnv(nullptr);
    EXPECT_EQ(Load(*manager, kName), c.replaced ? "next" : "previous");
    EXPECT_TRUE(NoStagedFileLeft());
  }
}

TEST(ManagerLayoutTest, PathNamesAreTheStoredFiles) {
  const fs::path dir = QuillTest::MakeTempDir("zor_manager_layout_paths_");
  ASSERT_FALSE(dir.empty());
  Tarn::OS::Path::SetPlaceholderFolder(dir.string().c_str());
  DatabaseManager manager;
  ASSERT_TRUE(Access::Grant(manager));
  Access::SetWriterFile(manager, "${P}/quill.db");
  ASSERT_TRUE(Access::Write(manager, "bytes"));
  ASSERT_TRUE(Access::Commit(manager));
  Access::Release(manager);
  // Read around the manager, which shows that the file holds exactly the written bytes with
  // nothing added.
  EXPECT_EQ(QuillTest::ReadFile(dir / "quill.db"), "bytes");
  Tarn::OS::Path::SetPlaceholderFolder(nullptr);
  fs::remove_all(dir);
}

TEST(ManagerLayoutTest, FolderNamesAreDistinctAndStayInside) {
  const fs::path dir = QuillTest::MakeTempDir("zor_manager_layout_folder_");
  ASSERT_FALSE(dir.empty());
  auto owned = std::make_unique<DatabaseManager>((dir / "store").string().c_str());
  DatabaseManager& manager = *owned;
  // The first three would collide if a slash simply became an underscore, or if it were
  // percent-encoded while a percent sign was left alone. The dot names and "../escape" would leave
  // the folder or name a folder if used as paths.
  const char* names[] = {"a/b", "a_b", "a%2Fb", "..", "../escape", "${P}/quill.db", "."};
  for (const char* name : names) {
    ASSERT_TRUE(Access::Grant(manager));
    Access::SetWriterFile(manager, name);
    // Each name is its own content, and all are written before any is read. If "a/b" and "a_b"
    // shared a file, reading "a/b" would return "a_b".
    ASSERT_TRUE(Access::Write(manager, name));
    ASSERT_TRUE(Access::Commit(manager));
    Access::Release(manager);
  }
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Access::Grant(manager));
    Access::SetReaderFile(manager, name);
    ASSERT_NE(manager.reader, nullptr);
    std::string content(std::char_traits<char>::length(name), '\0');
    EXPECT_TRUE(Access::Read(manager, content.data(), static_cast<uint32_t>(content.size())));
    EXPECT_EQ(content, name);
    char extra;
    // The buffer was exactly as long as the name, so one more byte must not exist: after the 3
    // bytes of "a/b", a fourth read fails.
    EXPECT_FALSE(Access::Read(manager, &extra, 1));
    Access::Release(manager);
  }
  size_t inside = 0;
  // Walks the parent of the store folder, so a file that got out through ".." would be found here.
  for (const fs::path& file : FilesUnder(dir)) {
    EXPECT_EQ(file.parent_path(), dir / "store") << file;
    ++inside;
  }
  // Seven names must give seven files: a collision would give fewer, a leftover staged file more.
  EXPECT_EQ(inside, std::size(names));
  owned.reset();  // closes its stream: Windows keeps an open file in its folder
  fs::remove_all(dir);
}

}  // namespace
