// The atomic replacement of a file: the folder it syncs, the order of its
// steps, and what each failing step leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fault_env.h"
#include "support/temp_files.h"
#include "tarn/env.h"
#include "tarn/file_replacement.h"
#include "tarn/path.h"

namespace {

namespace fs = std::filesystem;
using QuillTest::FaultEnv;
using QuillTest::ScopedEnv;
using Op = QuillTest::FaultEnv::Op;
using Step = Tarn::OS::FileReplacement::Step;
using Tarn::OS::FileError;
using Tarn::OS::FileReplacement;

// An Env that touches no disk: every step succeeds, and the paths it is
// handed are kept.
class RecordingEnv : public Tarn::OS::EnvWrapper {
 public:
  // Stands in for an open file: reads fail and every other step succeeds, so a replacement runs to
  // its end with no bytes kept.
  class NullFile : public Tarn::OS::FileHandle {
   public:
    bool Read(void*, uint32_t) override { return false; }
    bool Write(const void*, uint32_t) override { return true; }
    uint64_t Position() override { return 0; }
    bool Seek(uint64_t) override { return true; }
    bool Sync() override { return true; }
    bool Close() override { return true; }
  };

  RecordingEnv() : EnvWrapper(Tarn::OS::Env::Default()) {}
  Tarn::OS::FileHandle* Create(const char* path) override {
    created = path;
    // The env keeps no pointer to the handle, so releasing it is up to the caller.
    return new NullFile();
  }
  bool MoveFile(const char* from, const char* to) override {
    moved_from = from;
    moved_to = to;
    return true;
  }
  bool SyncDirectory(const char* path) override {
    synced_folder = path;
    return true;
  }
  bool DeleteFile(const char*) override { return true; }

  std::string created, moved_from, moved_to, synced_folder;
};

TEST(FileReplacementTest, SyncsTheFolderThatHoldsThePath) {
  struct Case {
    const char* path;
    const char* folder;
  };
  const Case cases[] = {
      {"quill.db", "."},
      {"data/quill.db", "data"},
      {"a/b//quill.db", "a/b"},
      {"/quill.db", "/"},
      {"C:\\quill.db", "C:\\"},
      {"C:\\data\\quill.db", "C:\\data"},
      {"${P}/quill.db", "/srv/quill"},
  };
  Tarn::OS::Path::SetPlaceholderFolder("/srv/quill");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingEnv env;
    // Declared after env and before the replacement, so the replacement ends first, then the
    // installation, and the env outlives both.
    ScopedEnv installed(&env);
    FileReplacement replacement;
    ASSERT_TRUE(replacement.Begin(c.path, ".temp"));
    EXPECT_EQ(replacement.Commit(), Step::kNone);
    // The expected names are built from the path the rename received, because the last row is
    // expanded on the way: it arrives as /srv/quill/quill.db, with /srv/quill/quill.db.temp as its
    // temporary file.
    std::string expanded = env.moved_to;
    EXPECT_EQ(env.created, expanded + ".temp");
    EXPECT_EQ(env.moved_from, expanded + ".temp");
    EXPECT_EQ(env.synced_folder, c.folder);
  }
  Tarn::OS::Path::SetPlaceholderFolder(nullptr);
}

class FileReplacementFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("zor_replacement_test_");
    ASSERT_FALSE(dir_.empty());
    path_ = (dir_ / "data.db").string();
    QuillTest::WriteFile(path_, "old");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Begins a replacement of the file by "new" and commits it; gives the
  // step that failed.
  Step Replace(FileReplacement& replacement) {
    if (!replacement.Begin(path_.c_str(), ".temp")) return replacement.failed();
    // The bytes go straight to the handle, so the replacement does not see a failed write by
    // itself; Abandon cleans up and names the step, kWrite in the fault table below.
    if (!replacement.file()->Write("new", 3)) return replacement.Abandon();
    return replacement.Commit();
  }
  bool TempLeft() const { return fs::exists(path_ + ".temp"); }

  fs::path dir_;
  std::string path_;
};

TEST_F(FileReplacementFaultTest, CommitWritesSyncsClosesRenamesThenSyncsTheFolder) {
  FaultEnv env;
  ScopedEnv installed(&env);
  FileReplacement replacement;
  EXPECT_EQ(Replace(replacement), Step::kNone);
  // The order carries the guarantee: the bytes are synced before the rename gives them the real
  // name, and the folder is synced last because the rename is a change to the folder.
  const std::vector<Op> expected = {Op::kOpen,  Op::kWrite,  Op::kSync,
                                    Op::kClose, Op::kRename, Op::kFolderSync};
  EXPECT_EQ(env.journal(), expected);
  EXPECT_EQ(QuillTest::ReadFile(path_), "new");
  EXPECT_FALSE(TempLeft());
  EXPECT_TRUE(replacement.synced());
  EXPECT_TRUE(replacement.closed());
  EXPECT_EQ(replacement.error(), FileError::kNone);
}

// Each failing step is named with its file error; before the rename the
// file keeps its old bytes, and no temporary file is left in any case.
TEST_F(FileReplacementFaultTest, EachFailedStepIsReportedAndLeavesNoTemporaryFile) {
  struct Case {
    Op fault;
    Step step;
    const char* content;
  };
  // Only the folder sync fails after the rename, so it is the one row where the new bytes are
  // already in place.
  const Case cases[] = {
      {Op::kOpen, Step::kCreate, "old"},   {Op::kWrite, Step::kWrite, "old"},
      {Op::kSync, Step::kSync, "old"},     {Op::kClose, Step::kClose, "old"},
      {Op::kRename, Step::kRename, "old"}, {Op::kFolderSync, Step::kFolderSync, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultEnv::Name(c.fault));
    // Puts the old bytes back, so no row depends on what the one before it left.
    QuillTest::WriteFile(path_, "old");
    FaultEnv env;
    env.Arm(c.fault, 1, FileError::kNoSpace);
    ScopedEnv installed(&env);
    FileReplacement replacement;
    EXPECT_EQ(Replace(replacement), c.step);
    EXPECT_EQ(replacement.failed(), c.step);
    EXPECT_EQ(replacement.error(), FileError::kNoSpace);
    // Closing and deleting the temporary file come after the failure and must not overwrite its
    // reason.
    EXPECT_EQ(Tarn::OS::LastFileError(), FileError::kNoSpace);
    // Relies on the steps being declared in the order they run: a failed sync gives false, a
    // failed close or anything later gives true.
    EXPECT_EQ(replacement.synced(), c.step > Step::kSync);
    // A failed write or sync leaves an open handle, which the cleanup closes. After a failed
    // create there was nothing to close, and after a failed close the flag stays false.
    EXPECT_EQ(replacement.closed(),
              c.step > Step::kClose || c.step == Step::kWrite || c.step == Step::kSync);
    EXPECT_TRUE(replacement.temp_removed());
    EXPECT_EQ(replacement.file(), nullptr);
    EXPECT_EQ(QuillTest::ReadFile(path_), c.content);
    EXPECT_FALSE(TempLeft());
  }
}

TEST_F(FileReplacementFaultTest, TemporaryFileThatCannotBeRemovedIsReported) {
  // The armed open fault also leaves a temporary file on disk, so a create that reports failure
  // still needs the removal.
  for (Op fault : {Op::kOpen, Op::kRename}) {
    SCOPED_TRACE(FaultEnv::Name(fault));
    FaultEnv env;
    env.Arm(fault, 1);
    env.Arm(Op::kRemove, 1);
    ScopedEnv installed(&env);
    FileReplacement replacement;
    EXPECT_NE(Replace(replacement), Step::kNone);
    EXPECT_FALSE(replacement.temp_removed());
    EXPECT_EQ(replacement.error(), FileError::kIo);
    EXPECT_TRUE(TempLeft());
    EXPECT_EQ(QuillTest::ReadFile(path_), "old");
    // Cleared by hand, or the next row would find this file and pass its TempLeft check without
    // having made one.
    fs::remove(path_ + ".temp");
  }
}

TEST_F(FileReplacementFaultTest, UnfinishedReplacementIsAbandonedAtItsEnd) {
  {
    // No env is installed, so this runs on the real disk. Neither Commit nor Abandon is called;
    // the destructor at the closing brace has to remove the temporary file.
    FileReplacement replacement;
    ASSERT_TRUE(replacement.Begin(path_.c_str(), ".temp"));
    ASSERT_TRUE(replacement.file()->Write("new", 3));
    EXPECT_TRUE(TempLeft());
  }
  EXPECT_FALSE(TempLeft());
  EXPECT_EQ(QuillTest::ReadFile(path_), "old");
}

}  // namespace
