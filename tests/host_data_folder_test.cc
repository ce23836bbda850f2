// The host program and its data folder end to end: a save that fails at stop
// is reported and fails the command, an entity too large for the file is
// refused and the session still saves, a database set aside at start is named,
// a new folder is announced, and paths that are not regular files are
// refused.

#include <gtest/gtest.h>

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
using QuillTest::run_quill;

// Each call to a helper here runs the program afresh, so one run can affect the next only through
// what it leaves under data_.
class HostDataFolderTest : public QuillTest::HostFolderTest {
 protected:
  fs::path database() const { return fs::path(data_) / "quill" / "quill.db"; }

  // `command` over the data folder; "resolve" reads standard input.
  ProcessResult start(const std::string& command, const std::string& input) const {
    std::vector<std::string> args = {command, "--data-dir", data_};
    if (command == "resolve") args.push_back("-");
    return run_quill(args, input);
  }

  // Gives -1 when the output holds no count, so a run that failed shows up as a wrong number in
  // the caller's check instead of an exception from stoi.
  int count() const {
    const ProcessResult result = start("run", "{\"op\":\"count\"}\n");
    const size_t at = result.out.find("\"count\":");
    if (at == std::string::npos) return -1;
    // The searched key, with its quotes and colon, is 8 characters long; stoi then stops at the
    // first character after the digits, so "count":1} gives 1.
    return std::stoi(result.out.substr(at + 8));
  }
};

// One line whose entity's record is over the file format's block limit of
// 25 MiB: 27 distinct strings of 1 MiB each.
std::string entity_over_the_block_limit() {
  std::string line = "{\"field_4\":[";
  for (int i = 0; i < 27; ++i) {
    if (i != 0) line += ",";
    // The fill character differs for each string, from 'a' up to '{' at i = 26, and none of them
    // needs escaping inside a JSON string.
    line += "\"" + std::string(1 << 20, static_cast<char>('a' + i)) + "\"";
  }
  return line + "]}";
}

TEST_F(HostDataFolderTest, SaveThatFailsAtStopIsReportedAndExitsOne) {
  struct Case {
    const char* name;
    const char* command;
    const char* then = "";  // run: the request after the resolve whose stop saves
  };
  const char* const stop = R"({"op":"module","call":"stop"})";
  const char* const restart = R"({"op":"restart"})";
  const std::vector<Case> cases = {
      {"run, database path a folder", "run"},
      {"resolve, database path a folder", "resolve"},
      {"run, stop requested, database path a folder", "run", stop},
      {"run, restart, database path a folder", "run", restart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    const std::string entity = "{\"field_2\":\"kept\"}";
    fs::create_directories(database());
    const std::string input =
        std::string(c.command) == "run"
            ? "{\"op\":\"resolve\",\"entity\":" + entity + "}\n" + c.then + "\n"
            : entity + "\n";
    const ProcessResult result = start(c.command, input);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.out.find("\"ok\":true"), std::string::npos) << "the resolve itself worked";
    EXPECT_NE(result.err.find("quill: the database was not saved: "), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("cannot replace the file"), std::string::npos) << result.err;
  }
}

// An entity whose record alone passes the file's limit is refused with the
// reason, and the session, the entity after it included, is saved.
TEST_F(HostDataFolderTest, EntityTooLargeForTheFileIsRefusedAndTheSessionSaves) {
  struct Case {
    const char* name;
    const char* command;
    int exit_code;          // resolve: 1, a line failed
    const char* then = "";  // run: a request after the two resolves
  };
  const std::vector<Case> cases = {
      {"run", "run", 0},
      {"resolve", "resolve", 1},
      {"run, stop requested", "run", 0, R"({"op":"module","call":"stop"})"},
      {"run, restart", "run", 0, R"({"op":"restart"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    ASSERT_EQ(start("resolve", "{\"field_2\":\"kept\"}\n").exit_code, 0);
    std::string input;
    for (const std::string& entity :
         {entity_over_the_block_limit(), std::string(R"({"field_2":"after"})")}) {
      input += std::string(c.command) == "run" ? "{\"op\":\"resolve\",\"entity\":" + entity + "}\n"
                                               : entity + "\n";
    }
    const ProcessResult result = start(c.command, input + c.then + "\n");
    EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    const std::string refused = result.out.substr(0, result.out.find('\n'));
    EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
    EXPECT_NE(refused.find("record too large for the store's file"), std::string::npos) << refused;
    EXPECT_EQ(result.err.find("not saved"), std::string::npos) << result.err;
    EXPECT_EQ(count(), 2) << "the record before and the one after were saved";
  }
}

// The first run creates the folder and may announce it, so only the second run's error output has
// to be empty.
TEST_F(HostDataFolderTest, SaveThatWorksSaysNothing) {
  const ProcessResult first = start("resolve", "{\"field_2\":\"a\"}\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const ProcessResult second = start("run", "{\"op\":\"count\"}\n");
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "") << "a save that worked, on a folder that exists, prints nothing";
}

TEST_F(HostDataFolderTest, DamagedDatabaseSetAsideAtStartIsNamedWithItsEntries) {
  // An ofstream does not create missing folders, so the parent has to exist before the file is
  // written.
  fs::create_directories(database().parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the program starts.
  std::ofstream(database(), std::ios::binary) << "not a database";
  const ProcessResult result = start("run", "{\"op\":\"count\"}\n");
  // A damaged database does not fail the command: it goes on with an empty store and exits 0.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string copy = database().string() + ".damaged";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(result.err.find("quill: " + database().string() + " did not load and is kept as " +
                            copy + "; the module started empty\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("quill: at start: level 5 "), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("damaged database kept aside"), std::string::npos) << result.err;

  const ProcessResult again = start("run", "{\"op\":\"count\"}\n");
  EXPECT_EQ(again.err.find("did not load"), std::string::npos)
      << "the copy from before is not named again: " << again.err;
}

TEST_F(HostDataFolderTest, DatabaseOfANewerVersionKeptUnreadAtStartIsNamed) {
  ASSERT_EQ(start("resolve", "{\"field_2\":\"kept\"}\n").exit_code, 0);
  const std::string bytes = QuillTest::ReadFile(database());
  ASSERT_GE(bytes.size(), 40u);
  QuillTest::WriteFile(database(), QuillTest::WithUserVersion(bytes, 2));
  const ProcessResult result = start("run", "{\"op\":\"count\"}\n");
  const std::string copy = database().string() + ".unread";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(result.err.find("quill: " + database().string() + " did not load and is kept as " +
                            copy + "; the module started empty\n"),
            std::string::npos)
      << result.err;
}

// A database padded with zeros to 3 GB (sparse: no disk is used) is judged
// at once by every reader: the bytes past its end are a fault.
TEST_F(HostDataFolderTest, DatabasePaddedToGigabytesIsAFaultForEveryReader) {
  ASSERT_EQ(start("resolve", "{\"field_2\":\"kept\"}\n").exit_code, 0);
  const uintmax_t size = fs::file_size(database());
  fs::resize_file(database(), uintmax_t{3} << 30);
  const std::string fault =
      "fault at byte " + std::to_string(size) + ": bytes after the end of the database";
  for (const char* command : {"verify", "stats", "dump"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = run_quill({command, "--data-dir", data_}, "");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE((result.out + result.err).find(fault), std::string::npos) << result.out << result.err;
  }
  const ProcessResult started = start("run", "{\"op\":\"count\"}\n");
  EXPECT_NE(started.out.find("\"count\":0"), std::string::npos) << "nothing was taken in";
  EXPECT_TRUE(fs::exists(database().string() + ".damaged")) << started.err;
}

// Whenever no quill.db was there: a new folder, an empty one, or one whose
// folder "quill" holds no database.
TEST_F(HostDataFolderTest, NewDatabaseIsAnnouncedOnce) {
  for (const char* made : {"", "data", "data/quill"}) {
    SCOPED_TRACE(made);
    fs::remove_all(data_);
    if (*made != '\0') fs::create_directories(root_ / made);
    const ProcessResult first = start("run", "");
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.err, "quill: new database in " + data_ + "\n");
    const ProcessResult second = start("run", "");
    EXPECT_EQ(second.err, "");
  }
}

TEST_F(HostDataFolderTest, PathsThatAreNotRegularFilesAreRefused) {
  const std::string folder = root_.string();
  const std::string missing = (root_ / "missing.jsonl").string();
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"resolve", "--data-dir", data_, folder}, folder + ": is a directory"},
      {{"dump", folder}, folder + ": is a directory"},
      {{"verify", folder}, folder + ": is a directory"},
      {{"resolve", "--data-dir", data_, missing}, missing + ": no such file"},
      {{"verify", missing}, missing + ": no such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    const ProcessResult result = run_quill(c.args, "");
    // A refused path ends the command with 2 and nothing on standard output, for folders and
    // missing files alike.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quill: error: " + c.message + "\n");
  }
  // Checked after the loop, so it covers both resolve cases; it relies on data_ not existing when
  // the test begins.
  EXPECT_FALSE(fs::exists(data_)) << "a refused resolve does not make the data folder";
}

}  // namespace
