// The host program keeps its data folder to itself (POSIX): no link in place
// of one of its files is ever written through, what it creates is for its
// owner alone whatever the umask, a folder other users could change is
// refused, the lock belongs to a quill of this user, and the copies of files
// set aside at start rotate.
//
// These tests run as any user, root included: every victim below is a file
// the test itself could write to, so a link followed would show.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using QuillTest::ProcessResult;
using QuillTest::ReadFile;
using QuillTest::run_quill;
using QuillTest::WriteFile;

// Runs quill as a separate process on a data folder the test controls, and judges it from outside
// by its exit code, its two output streams, and the bytes and modes left on disk. Each test starts
// with a good run, so that the folder, the database and the lock exist, then changes something by
// hand, runs quill again and compares. Tests that go through a table or several settings delete
// data_ at the start of each pass, so one case leaves nothing in it for the next. Files that must
// outlive that deletion sit elsewhere under root_.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a link reports its own mode and not that of its target. The mask keeps at most
// 07777, so 0xFFFF for a failed call can never equal an expected mode, and a missing file fails
// the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0xFFFF;
}

class HostPrivateFolderTest : public QuillTest::HostFolderTest {
 protected:
  // Built from data_ at each call and touching nothing on disk, so it is still right after a test
  // deletes and remakes the folder.
  fs::path folder() const { return fs::path(data_) / "quill"; }
  fs::path database() const { return folder() / "quill.db"; }

  // Feeds one JSON line to standard input, which the last argument "-" names. The value is pasted
  // in unescaped, so callers must pass text without quotes or backslashes.
  ProcessResult resolve(const std::string& value, bool manager = false) const {
    std::vector<std::string> args = {"resolve", "--data-dir", data_};
    if (manager) args.push_back("--manager");
    args.push_back("-");
    return run_quill(args, "{\"field_2\":\"" + value + "\"}\n");
  }
};

// ---- Links in place of the files ----

enum class Expect {
  kSaved,        // the run works; the link was replaced, never followed
  kLoadRefused,  // the database link is refused at start and held: exit 1 before any input
  kLockRefused,  // quill refuses to start: exit 2 with the reason
};

// One link to plant and the outcome it must have. The manager flag applies to both runs of the
// case, the one that makes the folder and the one that meets the link.
struct LinkCase {
  const char* file;  // in DIR/quill
  bool hard;         // a hard link, else a symbolic one
  bool manager;
  bool damaged_database;  // quill.db holds bytes that do not load, so it is set aside
  Expect expect;
  const char* message;  // in standard error
};

TEST_F(HostPrivateFolderTest, LinkInPlaceOfAFileIsNeverWrittenThrough) {
  const std::vector<LinkCase> cases = {
      {"quill.db", false, false, false, Expect::kLoadRefused, "a link stands in its place"},
      {"quill.db", true, false, false, Expect::kLoadRefused, "a link stands in its place"},
      {"quill.db", false, true, false, Expect::kLoadRefused, "a link stands in its place"},
      {"quill.db", true, true, false, Expect::kLoadRefused, "a link stands in its place"},
      {"quill.db.temp", false, false, false, Expect::kSaved, ""},
      {"quill.db.temp", true, false, false, Expect::kSaved, ""},
      {"quill.db.staged", false, true, false, Expect::kSaved, ""},
      {"quill.db.staged", true, true, false, Expect::kSaved, ""},
      {"quill.db.damaged", false, false, true, Expect::kSaved, "kept as"},
      {"quill.db.damaged", true, false, true, Expect::kSaved, "kept as"},
      {"quill.lock", false, false, false, Expect::kLockRefused, "quill.lock is a link"},
      {"quill.lock", true, false, false, Expect::kLockRefused, "has another name too"},
  };
  // Outside data_, so the remove_all at the start of each pass takes away the planted link but
  // leaves the victim's folder in place.
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.hard ? ", hard link" : ", symbolic link") +
                 (c.manager ? ", manager" : ""));
    fs::remove_all(data_);
    ASSERT_EQ(resolve("first", c.manager).exit_code, 0);
    // Spoiled only after the good run, so that the second run has a reason to write
    // quill.db.damaged, the very name where the link is waiting.
    if (c.damaged_database) WriteFile(database(), "not a database");
    const fs::path victim = outside / "victim";
    WriteFile(victim, "someone else's file");
    // 0640 differs from the 0600 quill gives its own files, so a change of mode made through the
    // link would show even if the bytes stayed the same.
    fs::permissions(victim, fs::perms(0640));
    const fs::path link = folder() / c.file;
    // Frees the name, since creating a link fails if the name exists. For names the first run did
    // not leave behind, such as quill.db.temp, remove finds nothing and returns false without an
    // error.
    fs::remove(link);
    if (c.hard) {
      fs::create_hard_link(victim, link);
    } else {
      fs::create_symlink(victim, link);
    }

    const ProcessResult result = resolve("second", c.manager);
    EXPECT_EQ(ReadFile(victim), "someone else's file") << result.err;
    EXPECT_EQ(mode_of(victim), 0640u);
    // An empty message is found at position 0, so the rows without one pass here whatever standard
    // error holds.
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    switch (c.expect) {
      case Expect::kSaved:
        EXPECT_EQ(result.exit_code, 0) << result.err;
        // symlink_status does not follow links. With plain status, a database that had become a
        // link to a regular file would pass too.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(database())));
        break;
      case Expect::kLoadRefused:
        EXPECT_EQ(result.exit_code, 1) << result.err;
        EXPECT_NE(result.err.find(database().string() + " could not be read"), std::string::npos)
            << result.err;
        // A hard link is just another name of a regular file, so is_symlink must be false for it
        // and true for a symbolic link.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(link)), !c.hard) << "left as it is";
        // Compares the file reached, not the path: equivalent follows a symbolic link, and two
        // hard links share one inode. A fresh file put in the link's place would fail here.
        EXPECT_TRUE(fs::equivalent(link, victim)) << "left as it is";
        break;
      case Expect::kLockRefused:
        EXPECT_EQ(result.exit_code, 2) << result.err;
        EXPECT_EQ(result.out, "");
        break;
    }
  }
}

// A file the user names to a reader is read as named, through a link or by
// a second name (as backups made with hard links are); the data folder's own
// database is not.
TEST_F(HostPrivateFolderTest, ReadersFollowALinkTheUserNamesButNotOneInTheDataFolder) {
  ASSERT_EQ(resolve("first").exit_code, 0);
  const fs::path backup = root_ / "backup.db";
  fs::copy_file(database(), backup);
  // The name must be free, because each pass below puts a symbolic link there and takes it away
  // again. The data lives on in backup.db.
  fs::remove(database());
  fs::create_hard_link(backup, root_ / "second-name.db");
  fs::create_symlink(backup, root_ / "link.db");
  for (const char* command : {"verify", "stats", "dump"}) {
    for (const char* name : {"second-name.db", "link.db"}) {
      SCOPED_TRACE(std::string(command) + " " + name);
      const ProcessResult named = run_quill({command, (root_ / name).string()}, "");
      EXPECT_EQ(named.exit_code, 0) << named.out << named.err;
    }
    SCOPED_TRACE(command);
    fs::create_symlink(backup, database());
    // The same backup as above, now reached through the folder's own database name, so the refusal
    // comes from where the link stands and not from what it holds.
    const ProcessResult own = run_quill({command, "--data-dir", data_}, "");
    EXPECT_EQ(own.exit_code, 1);
    EXPECT_NE((own.out + own.err).find("a link, not read"), std::string::npos)
        << own.out << own.err;
    fs::remove(database());
  }
}

// ---- Modes ----

TEST_F(HostPrivateFolderTest, FolderAndFilesAreForTheOwnerAloneWhateverTheUmask) {
  // A mask of 0 removes no bits and 022 removes only write for group and others, so neither could
  // turn a laxer creation mode into 0600 or 0700. The trace prints the mask in decimal, 18 for
  // 022.
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    for (const bool manager : {false, true}) {
      SCOPED_TRACE(std::to_string(mask) + (manager ? ", manager" : ""));
      fs::remove_all(data_);
      // The mask belongs to the whole process and is inherited by the quill runs started below.
      const mode_t previous = umask(mask);
      const ProcessResult first = resolve("first", manager);
      // A database the owner left open to all is replaced by a private one.
      fs::permissions(database(), fs::perms(0644));
      const ProcessResult second = resolve("second", manager);
      // A database that does not load is set aside: the copy stays private.
      std::fstream(database(), std::ios::in | std::ios::out | std::ios::binary) << "XXXX";
      const ProcessResult third = resolve("third", manager);
      // Restored before the first ASSERT, which would return from the test at once and leave the
      // changed mask to the tests that follow.
      umask(previous);
      ASSERT_EQ(first.exit_code, 0) << first.err;
      ASSERT_EQ(second.exit_code, 0) << second.err;
      ASSERT_EQ(third.exit_code, 0) << third.err;
      EXPECT_EQ(mode_of(data_), 0700u) << "a data folder quill made";
      EXPECT_EQ(mode_of(folder()), 0700u);
      EXPECT_EQ(mode_of(database()), 0600u);
      EXPECT_EQ(mode_of(folder() / "quill.lock"), 0600u);
      if (!manager) {  // through a manager the damaged file is only logged
        EXPECT_EQ(mode_of(folder() / "quill.db.damaged"), 0600u);
      }
    }
  }
}

TEST_F(HostPrivateFolderTest, LockFileLeftOpenToOthersIsMadePrivate) {
  ASSERT_EQ(resolve("first").exit_code, 0);
  fs::permissions(folder() / "quill.lock", fs::perms(0666));
  ASSERT_EQ(resolve("second").exit_code, 0);
  EXPECT_EQ(mode_of(folder() / "quill.lock"), 0600u);
}

// ---- Folders other users could change ----

TEST_F(HostPrivateFolderTest, FolderOtherUsersCouldChangeIsRefused) {
  struct Case {
    const char* name;
    bool quill_folder;  // the folder DIR/quill, else DIR
    // A plain function pointer, so the lambdas in the table capture nothing and work only from the
    // path they are given. They return void because ASSERT_EQ needs that.
    void (*open_up)(const fs::path& folder);
    const char* fault;
    const char* fix;
  };
  const std::vector<Case> cases = {
      {"DIR writable by all", false, [](const fs::path& f) { fs::permissions(f, fs::perms(0777)); },
       "can be written by other users (mode 0777)", "chmod go-w"},
      {"DIR writable by its group", false,
       [](const fs::path& f) { fs::permissions(f, fs::perms(0770)); },
       "can be written by other users (mode 0770)", "chmod go-w"},
      {"DIR/quill writable by all", true,
       [](const fs::path& f) { fs::permissions(f, fs::perms(01777)); },
       "can be written by other users (mode 1777)", "chmod go-w"},
      {"DIR owned by another user", false,
       [](const fs::path& f) { ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0); },
       "is owned by another user (uid 65534)", "chown"},
      {"DIR/quill owned by another user", true,
       [](const fs::path& f) { ASSERT_EQ(chown(f.c_str(), kNobody, kNobody), 0); },
       "is owned by another user (uid 65534)", "chown"},
      {"DIR/quill a link to a folder elsewhere", true,
       [](const fs::path& f) {
         // Two levels up from DIR/quill is the folder that holds DIR, so the moved folder is out
         // of reach of remove_all(data_). That is why each pass clears "elsewhere" separately.
         const fs::path elsewhere = f.parent_path().parent_path() / "elsewhere";
         fs::rename(f, elsewhere);
         fs::create_directory_symlink(elsewhere, f);
       },
       "is a link", "make it a folder of its own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "elsewhere");
    fs::remove_all(data_);
    ASSERT_EQ(resolve("first").exit_code, 0);
    // Taken before the folder is changed, as the bytes to compare with after the refused run. In
    // the link case the later read reaches the same database through the link.
    const std::string before = ReadFile(database());
    const fs::path opened = c.quill_folder ? folder() : fs::path(data_);
    if (getuid() != 0 && std::string(c.fix) == "chown") continue;  // needs root to give away
    c.open_up(opened);
    const ProcessResult result = resolve("second");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    // Includes the full path, so a refusal that blamed DIR when DIR/quill is at fault, or the
    // other way round, would not match.
    EXPECT_NE(result.err.find("quill: error: the data folder " + opened.string() + " " + c.fault),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find(c.fix), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(database()), before) << "nothing was loaded or saved";
  }
}

// ---- The lock ----

TEST_F(HostPrivateFolderTest, LockHeldByAProcessThatIsNoQuillIsNamedAsSuch) {
  ASSERT_EQ(resolve("first").exit_code, 0);
  const std::string lock = (folder() / "quill.lock").string();
  // Close-on-exec matters here: a flock lock belongs to the open file, so a quill that inherited
  // this descriptor would share the test's own lock. Reading access is enough for an exclusive
  // flock.
  const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const ProcessResult result = resolve("second");
  // Releases the lock, as this is the only descriptor for it. Done before the checks.
  close(fd);
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_NE(
      result.err.find("quill: " + data_ + " is locked by process " + std::to_string(getpid())),
      std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(", which is not a quill of this user\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("pid " + ReadFile(lock).substr(0, ReadFile(lock).find('\n'))),
            std::string::npos)
      << "the pid the lock file still names, of a quill long gone, is not the holder";
}

TEST_F(HostPrivateFolderTest, LockFileThatIsNotOursIsRefused) {
  struct Case {
    const char* name;
    void (*replace)(const fs::path& lock);
    const char* fault;
  };
  const std::vector<Case> cases = {
      {"owned by another user",
       [](const fs::path& l) { ASSERT_EQ(chown(l.c_str(), kNobody, kNobody), 0); },
       "belongs to another user (uid 65534)"},
      {"a folder",
       [](const fs::path& l) {
         fs::remove(l);
         fs::create_directory(l);
       },
       "cannot open the lock file"},
      {"a FIFO",
       [](const fs::path& l) {
         fs::remove(l);
         // Opening a FIFO can block until something opens its other end, so this case also shows
         // that quill ends with an error and does not wait.
         ASSERT_EQ(mkfifo(l.c_str(), 0600), 0);
       },
       "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    ASSERT_EQ(resolve("first").exit_code, 0);
    if (getuid() != 0 && std::string(c.name) == "owned by another user") continue;
    c.replace(folder() / "quill.lock");
    const ProcessResult result = resolve("second");
    EXPECT_EQ(result.exit_code, 2) << result.err;
    EXPECT_NE(result.err.find(c.fault), std::string::npos) << result.err;
  }
}

// ---- Set-aside copies ----

TEST_F(HostPrivateFolderTest, ThreeSetAsidesInARowKeepThreeCopies) {
  // A way to make the database unusable and the suffix its copy must get. spoil returns the bytes
  // to write, which the test keeps to recognise the copy later.
  struct Kind {
    const char* suffix;
    std::string (*spoil)(const std::string& database, int round);
  };
  const std::vector<Kind> kinds = {
      {".damaged",
       [](const std::string&, int round) { return "damaged " + std::to_string(round); }},
      {".unread",
       [](const std::string& bytes, int) { return QuillTest::WithUserVersion(bytes, 2); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.suffix);
    fs::remove_all(data_);
    const std::string copy = database().string() + kind.suffix;
    std::vector<std::string> set_aside;
    // Four rounds for three places: after round 2 the plain name holds round 2 and ".1" round 1;
    // after round 3 round 1 is in ".2"; round 4 pushes it out. The checks below count from 0, so
    // set_aside[3] is round 4.
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(round);
      ASSERT_EQ(resolve("round " + std::to_string(round)).exit_code, 0);
      set_aside.push_back(kind.spoil(ReadFile(database()), round));
      WriteFile(database(), set_aside.back());
      const ProcessResult result = resolve("again");
      EXPECT_EQ(result.exit_code, 0) << result.err;
      // The semicolon ends the name, so a message naming a numbered copy such as ".1" would not
      // match: the newest copy must get the plain name in every round.
      EXPECT_NE(result.err.find("is kept as " + copy + ";"), std::string::npos) << result.err;
    }
    EXPECT_EQ(ReadFile(copy), set_aside[3]);
    EXPECT_EQ(ReadFile(copy + ".1"), set_aside[2]);
    EXPECT_EQ(ReadFile(copy + ".2"), set_aside[1]);
    EXPECT_FALSE(fs::exists(copy + ".3"));
  }
}

}  // namespace
