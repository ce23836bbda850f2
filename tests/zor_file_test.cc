// Files, the file system and the Env seam of the base library, on a fresh
// temporary folder per test.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_files.h"
#include "tarn/env.h"
#include "tarn/file.h"
#include "tarn/file_system.h"
#include "tarn/path.h"

namespace {

namespace fs = std::filesystem;
using Tarn::OS::File;
namespace FileSystem = Tarn::OS::FileSystem;
using QuillTest::ReadFile;
using QuillTest::WriteFile;

// Each test gets its own folder, and TearDown undoes the two process-wide settings a test may
// change, the current Env and the placeholder folder, before deleting that folder. Tests run in
// one process, so a setting left behind would leak into the next one.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("zor_file_test_");
    // A fatal failure in SetUp skips the test body. With an empty dir_, At("a.bin") would yield
    // "/a.bin", a path at the root.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Needed even though a test resets the Env itself: an ASSERT that returns early would leave
    // the global pointing at a RecordingEnv from the finished test's stack.
    Tarn::OS::SetEnv(nullptr);
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    fs::remove_all(dir_);
  }
  // Returns a temporary, so the c_str() taken from it is valid only until the end of the full
  // expression. Use it directly as an argument, and don't store the pointer.
  std::string At(const char* name) const { return dir_.string() + "/" + name; }

  fs::path dir_;
};

TEST_F(FileTest, WriteSeekAndReadBack) {
  File file;
  ASSERT_TRUE(file.Create(At("a.bin").c_str(), false));
  EXPECT_TRUE(file.IsOpen());
  EXPECT_TRUE(file.Write("0123456789", 10, nullptr));
  EXPECT_EQ(file.GetCurrentPosition(), 10u);
  EXPECT_TRUE(file.Seek(0));
  // Two bytes replace "01" and the other eight stay, so the file keeps its length of ten and reads
  // "AB23456789" below.
  EXPECT_TRUE(file.Write("AB", 2, nullptr));  // overwrite in place, as a header rewrite does
  EXPECT_EQ(file.GetCurrentPosition(), 2u);
  EXPECT_TRUE(file.Sync());
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), "AB23456789");

  ASSERT_TRUE(file.OpenRead(At("a.bin").c_str()));
  char out[16] = {};
  // Offset 6 plus 4 bytes lands exactly on the end of the ten-byte file, so the one-byte read that
  // follows has nothing left.
  EXPECT_TRUE(file.Seek(6));
  EXPECT_TRUE(file.Read(out, 4, nullptr));
  EXPECT_EQ(std::string(out, 4), "6789");
  EXPECT_FALSE(file.Read(out, 1, nullptr));  // at the end
  EXPECT_TRUE(file.Seek(0));
  EXPECT_FALSE(file.Read(out, 11, nullptr));  // fewer bytes than asked
  EXPECT_FALSE(file.Write("x", 1, nullptr));  // opened for reading only
}

TEST_F(FileTest, ClosedFileRefusesEverything) {
  File file;
  char byte = 0;
  // Closing a File that never opened anything counts as success, while the other calls on it fail.
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.Read(&byte, 1, nullptr));
  EXPECT_FALSE(file.Write(&byte, 1, nullptr));
  EXPECT_FALSE(file.Seek(0));
  EXPECT_FALSE(file.Sync());
  // The failure value is the largest 64-bit number, because 0 is a real position: that of a newly
  // created file.
  EXPECT_EQ(file.GetCurrentPosition(), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(file.OpenRead(At("missing").c_str()));
  // Create makes the file only. Missing parent folders are an error and are not created on the
  // way.
  EXPECT_FALSE(file.Create(At("no/such/folder/a").c_str(), false));
}

// A failed call says why in the thread's last file error: the end of the
// file is told apart from a read that cannot be done.
TEST_F(FileTest, LastFileErrorTellsTheEndOfTheFileFromOtherFailures) {
  using Tarn::OS::FileError;
  using Tarn::OS::LastFileError;
  WriteFile(dir_ / "a.bin", "abc");
  File file;
  ASSERT_TRUE(file.OpenRead(At("a.bin").c_str()));
  char out[8] = {};
  // The last error belongs to the thread and outlives the call that set it, so it is cleared
  // first. Otherwise the check for kNone could see a value from earlier.
  Tarn::OS::SetLastFileError(FileError::kNone);
  EXPECT_TRUE(file.Read(out, 3, nullptr));
  EXPECT_EQ(LastFileError(), FileError::kNone);  // success leaves it alone
  EXPECT_FALSE(file.Read(out, 1, nullptr));
  EXPECT_EQ(LastFileError(), FileError::kEndOfFile);
  EXPECT_TRUE(file.Close());

  EXPECT_FALSE(file.OpenRead(At("missing").c_str()));
  EXPECT_EQ(LastFileError(), FileError::kNotFound);
  // The failed OpenRead left the File closed, so this read replaces kNotFound with kOther.
  EXPECT_FALSE(file.Read(out, 1, nullptr));  // nothing open
  EXPECT_EQ(LastFileError(), FileError::kOther);
  EXPECT_FALSE(FileSystem::MoveFile(At("missing").c_str(), At("b").c_str()));
  EXPECT_EQ(LastFileError(), FileError::kNotFound);
#if !defined(_WIN32)
  // A folder opens for reading, but its bytes cannot be read.
  ASSERT_TRUE(file.OpenRead(dir_.string().c_str()));
  // The exact error is left open. What matters is that a failed read of a folder is not mistaken
  // for a file that simply ended.
  EXPECT_FALSE(file.Read(out, 1, nullptr));
  EXPECT_NE(LastFileError(), FileError::kEndOfFile);
  EXPECT_NE(LastFileError(), FileError::kNone);
  // A FIFO is refused at once, without waiting for a writer or a reader.
  ASSERT_EQ(mkfifo(At("fifo").c_str(), 0644), 0);
  EXPECT_FALSE(file.OpenRead(At("fifo").c_str()));
  EXPECT_EQ(LastFileError(), FileError::kOther);
#endif
}

#if !defined(_WIN32)

// What may stand at a path before a file is created or read there, and a
// file of someone else's it could lead to.
struct PathOccupant {
  const char* name;
  // Puts the occupant at `path`. Where it is a link, `victim` is the file that a careless write
  // would reach. The lambdas below capture nothing, which lets them convert to this plain function
  // pointer.
  void (*place)(const fs::path& path, const fs::path& victim);
};

const PathOccupant kOccupants[] = {
    {"a symbolic link to a file",
     [](const fs::path& p, const fs::path& v) { fs::create_symlink(v, p); }},
    {"a hard link to a file",
     [](const fs::path& p, const fs::path& v) { fs::create_hard_link(v, p); }},
    {"a symbolic link to nothing",
     [](const fs::path& p, const fs::path& v) { fs::create_symlink(v.string() + ".missing", p); }},
    {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
};

// The mode bits of what stands at `path`, not followed.
unsigned ModeOf(const fs::path& path) {
  struct stat info;
  // The mask keeps at most 07777, which is 0xFFF, so 0xFFFF can never be a real mode and a failed
  // lookup cannot match an expected one.
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

TEST_F(FileTest, CreateMakesANewFileAndNeverWritesThroughWhatStoodThere) {
  for (const PathOccupant& occupant : kOccupants) {
    SCOPED_TRACE(occupant.name);
    const fs::path victim = dir_ / "victim";
    const fs::path path = dir_ / "quill.db.temp";
    WriteFile(victim, "someone else's");
    // Set explicitly because the mode WriteFile leaves may depend on the umask, and the check
    // below needs a known starting value.
    fs::permissions(victim, fs::perms(0644));
    occupant.place(path, victim);
    File file;
    ASSERT_TRUE(file.Create(path.string().c_str(), false));
    EXPECT_TRUE(file.Write("new", 3, nullptr));
    EXPECT_TRUE(file.Close());
    EXPECT_EQ(ReadFile(victim), "someone else's");
    EXPECT_EQ(ModeOf(victim), 0644u) << "the victim's mode is untouched";
    // symlink_status does not follow links, so a link left in place would show up here even if its
    // target were a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    // A hard link looks like any regular file, so the type check above cannot detect it. A count
    // of one shows the name no longer shares its file with the victim.
    EXPECT_EQ(fs::hard_link_count(path), 1u);
    EXPECT_EQ(ReadFile(path), "new");
    // Both names must be free again for the next occupant, since creating a link or FIFO fails
    // where something already stands.
    fs::remove(path);
    fs::remove(victim);
  }
}

TEST_F(FileTest, OpenReadRefusesALinkInPlaceOfTheFile) {
  for (const PathOccupant& occupant : kOccupants) {
    // Matched by the text in kOccupants, so renaming that entry would let the FIFO through to the
    // kLink check, which it fails.
    if (std::string(occupant.name) == "a FIFO") continue;  // refused as kOther, above
    SCOPED_TRACE(occupant.name);
    const fs::path victim = dir_ / "victim";
    const fs::path path = dir_ / "quill.db";
    WriteFile(victim, "someone else's");
    occupant.place(path, victim);
    File file;
    Tarn::OS::SetLastFileError(Tarn::OS::FileError::kNone);
    EXPECT_FALSE(file.OpenRead(path.string().c_str()));
    // Hard links are refused with the same error as symbolic ones, so a file that has a second
    // name anywhere does not open here.
    EXPECT_EQ(Tarn::OS::LastFileError(), Tarn::OS::FileError::kLink);
    EXPECT_TRUE(FileSystem::FileExists(path.string().c_str())) << "a link is something there";
    fs::remove(path);
    fs::remove(victim);
  }
  // The counterpart to the loop: an ordinary file must still open, or refusing everything would
  // pass.
  WriteFile(dir_ / "plain", "x");
  File file;
  EXPECT_TRUE(file.OpenRead(At("plain").c_str())) << "a file of one name opens";
}

TEST_F(FileTest, FilesAndFoldersAreMadeForTheOwnerAloneWhateverTheUmask) {
  // A strict umask can hide a wrong mode: 0666 under 077 becomes 0600, but under 022 it becomes
  // 0644 and under 0 it stays 0666. Only the looser masks expose it.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    const mode_t previous = umask(mask);
    File file;
    const bool created = file.Create(At("f").c_str(), false) && file.Close();
    const bool folder = FileSystem::CreateDirectory(At("d").c_str());
    // The umask belongs to the whole process, so it is restored before any ASSERT can leave the
    // test. That is why the results are kept in variables first.
    umask(previous);
    ASSERT_TRUE(created);
    ASSERT_TRUE(folder);
    EXPECT_EQ(ModeOf(dir_ / "f"), 0600u);
    EXPECT_EQ(ModeOf(dir_ / "d"), 0700u);
    fs::remove(dir_ / "f");
    fs::remove(dir_ / "d");
  }
  // A file replaced by a new one is private too, even when the old one was
  // open to everyone.
  WriteFile(dir_ / "g", "old");
  fs::permissions(dir_ / "g", fs::perms(0666));
  File file;
  ASSERT_TRUE(file.Create(At("g").c_str(), false));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ModeOf(dir_ / "g"), 0600u);
}

#endif

TEST_F(FileTest, ReservedArgumentMustBeNull) {
  File file;
  ASSERT_TRUE(file.Create(At("a.bin").c_str(), false));
  int reserved = 0;
  EXPECT_FALSE(file.Write("x", 1, &reserved));
  // The refused write must not move the position either.
  EXPECT_EQ(file.GetCurrentPosition(), 0u);
}

TEST_F(FileTest, CreateTruncates) {
  WriteFile(dir_ / "a.bin", "old and long");
  File file;
  // Were the old bytes kept, writing three over the twelve would leave "new and long".
  ASSERT_TRUE(file.Create(At("a.bin").c_str(), true));
  EXPECT_TRUE(file.Write("new", 3, nullptr));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(dir_ / "a.bin"), "new");
}

TEST_F(FileTest, PlaceholderIsExpandedByFilesAndFileSystem) {
  Tarn::OS::Path::SetPlaceholderFolder(dir_.string().c_str());
  EXPECT_TRUE(FileSystem::CreateDirectory("${P}/quill"));
  EXPECT_TRUE(fs::is_directory(dir_ / "quill"));
  File file;
  ASSERT_TRUE(file.Create("${P}/quill/quill.db", false));
  EXPECT_TRUE(file.Write("db", 2, nullptr));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(dir_ / "quill" / "quill.db"), "db");
  EXPECT_TRUE(FileSystem::FileExists("${P}/quill/quill.db"));
  EXPECT_TRUE(FileSystem::MoveFile("${P}/quill/quill.db", "${P}/quill/moved.db"));
  EXPECT_TRUE(FileSystem::SyncDirectory("${P}/quill"));
  EXPECT_TRUE(FileSystem::DeleteFile("${P}/quill/moved.db"));
  EXPECT_FALSE(fs::exists(dir_ / "quill" / "moved.db"));
}

TEST_F(FileTest, PathsAreUtf8) {
  // A hex escape swallows every hex digit after it. The space and the dot end the two sequences
  // here, and a letter from a to f in their place would change the bytes.
  const std::string name = "caf\xC3\xA9 \xE6\x97\xA5.db";  // "café 日.db"
  File file;
  ASSERT_TRUE(file.Create(At(name.c_str()).c_str(), false));
  EXPECT_TRUE(file.Write("u", 1, nullptr));
  EXPECT_TRUE(file.Close());
  // Looked up through std::filesystem, because a wrong conversion shared by Create and FileExists
  // would go unnoticed if only they were compared.
  EXPECT_TRUE(fs::exists(dir_ / fs::path(u8"caf\u00E9 \u65E5.db")));
  EXPECT_TRUE(FileSystem::FileExists(At(name.c_str()).c_str()));
  EXPECT_TRUE(FileSystem::DeleteFile(At(name.c_str()).c_str()));
  EXPECT_FALSE(fs::exists(dir_ / fs::path(u8"caf\u00E9 \u65E5.db")));
}

TEST_F(FileTest, ExistenceTellsFilesFromFolders) {
  WriteFile(dir_ / "file", "x");
  fs::create_directory(dir_ / "folder");
  struct Case {
    const char* name;
    bool is_file, is_folder;
  };
  // Each call answers for its own kind only: a folder is not an existing file, nor a file an
  // existing folder.
  const Case cases[] = {{"file", true, false}, {"folder", false, true}, {"none", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileSystem::FileExists(At(c.name).c_str()), c.is_file);
    EXPECT_EQ(FileSystem::DirectoryExists(At(c.name).c_str()), c.is_folder);
  }
  EXPECT_FALSE(FileSystem::FileExists(nullptr));
}

TEST_F(FileTest, CreateDeleteAndSyncFolders) {
  EXPECT_TRUE(FileSystem::CreateDirectory(At("d").c_str()));
  EXPECT_TRUE(FileSystem::CreateDirectory(At("d").c_str()));  // already there
  WriteFile(dir_ / "f", "x");
  // An existing folder counts as success, but a file of that name does not, so true means a folder
  // is there.
  EXPECT_FALSE(FileSystem::CreateDirectory(At("f").c_str()));    // a file is in the way
  EXPECT_FALSE(FileSystem::CreateDirectory(At("x/y").c_str()));  // one level only

  EXPECT_TRUE(FileSystem::DeleteFile(At("f").c_str()));
  EXPECT_FALSE(fs::exists(dir_ / "f"));
  EXPECT_TRUE(FileSystem::DeleteFile(At("f").c_str()));  // missing counts as deleted

  EXPECT_TRUE(FileSystem::SyncDirectory(At("d").c_str()));
  EXPECT_FALSE(FileSystem::SyncDirectory(At("none").c_str()));
}

TEST_F(FileTest, MoveReplacesAnExistingTarget) {
  WriteFile(dir_ / "quill.db", "old content");
  WriteFile(dir_ / "quill.db.temp", "new");
#if !defined(_WIN32)
  // A replacing rename, not delete-and-copy: the old file stays whole for
  // whoever still has it open. (Windows refuses to replace an open file.)
  File reader;
  ASSERT_TRUE(reader.OpenRead(At("quill.db").c_str()));
#endif

  ASSERT_TRUE(FileSystem::MoveFile(At("quill.db.temp").c_str(), At("quill.db").c_str()));
  EXPECT_EQ(ReadFile(dir_ / "quill.db"), "new");
  EXPECT_FALSE(fs::exists(dir_ / "quill.db.temp"));
#if !defined(_WIN32)
  // Exactly the length of "old content", with no room for a terminator, so the string below is
  // built with an explicit length.
  char out[11];
  EXPECT_TRUE(reader.Read(out, 11, nullptr));
  EXPECT_EQ(std::string(out, 11), "old content");
  EXPECT_TRUE(reader.Close());
#endif

  EXPECT_FALSE(FileSystem::MoveFile(At("missing").c_str(), At("quill.db").c_str()));
  // A failed move must leave the target as it was, not remove it beforehand.
  EXPECT_EQ(ReadFile(dir_ / "quill.db"), "new");
}

// Records the paths that reach the Env and fails the calls it is told to.
class RecordingEnv : public Tarn::OS::EnvWrapper {
 public:
  RecordingEnv() : EnvWrapper(Tarn::OS::Env::Default()) {}
  Tarn::OS::FileHandle* Create(const char* path) override {
    // Recorded before the failure flag is looked at, so refused calls appear in the list too. The
    // string copies the characters and does not depend on the caller's pointer.
    paths.push_back(path);
    return fail_create ? nullptr : EnvWrapper::Create(path);
  }
  bool MoveFile(const char* from, const char* to) override {
    paths.push_back(from);
    paths.push_back(to);
    return fail_move ? false : EnvWrapper::MoveFile(from, to);
  }

  std::vector<std::string> paths;
  bool fail_create = false;
  bool fail_move = false;
};

TEST_F(FileTest, OperationsGoThroughTheCurrentEnv) {
  RecordingEnv env;
  // SetEnv is given the address of a local, so `env` has to stay alive until the Env is reset at
  // the end of the test.
  Tarn::OS::SetEnv(&env);
  EXPECT_EQ(Tarn::OS::CurrentEnv(), &env);
  Tarn::OS::Path::SetPlaceholderFolder(dir_.string().c_str());

  File file;
  ASSERT_TRUE(file.Create("${P}/a", false));
  EXPECT_TRUE(file.Close());
  env.fail_move = true;
  EXPECT_FALSE(FileSystem::MoveFile("${P}/a", "${P}/b"));
  EXPECT_TRUE(fs::exists(dir_ / "a"));
  env.fail_create = true;
  EXPECT_FALSE(file.Create("${P}/c", false));
  EXPECT_FALSE(fs::exists(dir_ / "c"));

  // One entry from the first Create, two from the refused move (source, then target) and one from
  // the refused Create.
  const std::vector<std::string> expected = {At("a"), At("a"), At("b"), At("c")};
  EXPECT_EQ(env.paths, expected);  // expanded before they reach the Env

  Tarn::OS::SetEnv(nullptr);
  EXPECT_EQ(Tarn::OS::CurrentEnv(), Tarn::OS::Env::Default());
  // fail_create is still set on `env`, so this succeeds only if the call no longer goes through
  // it.
  EXPECT_TRUE(file.Create("${P}/c", false));
}

}  // namespace
