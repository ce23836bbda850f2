// `quill get` and `quill count` end to end: answers in words (and the
// protocol's response with --json), refusals in words on standard error,
// and a database that is only read: no file of the data folder is written,
// renamed or made, whatever the file holds or lacks.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_bytes.h"
#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using QuillTest::ProcessResult;
using QuillTest::run_quill;

// Every file under a folder with its bytes and time of last change.
struct FileState {
  std::string bytes;
  fs::file_time_type time;
  bool operator==(const FileState& other) const {
    return bytes == other.bytes && time == other.time;
  }
};
using FolderState = std::map<std::string, FileState>;

FolderState folder_state(const fs::path& folder) {
  FolderState state;
  if (!fs::exists(folder)) return state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    FileState file{entry.is_regular_file() ? QuillTest::ReadFile(entry.path()) : "(folder)",
                   fs::last_write_time(entry.path())};
    state.emplace(entry.path().string(), file);
  }
  return state;
}

class HostLookupTest : public QuillTest::HostFolderTest {
 protected:
  fs::path database() const { return fs::path(data_) / "quill" / "quill.db"; }

  // Records 1 ("host-a", alias 2 after the third line absorbs it).
  void resolve_two_into_one() const {
    const ProcessResult made = run_quill({"resolve", "--data-dir", data_, "-"},
                                         "{\"field_2\":\"host-a\"}\n{\"field_4\":[\"mac-1\"]}\n"
                                         "{\"field_2\":\"host-a\",\"field_4\":[\"mac-1\"]}\n");
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  ProcessResult command(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--data-dir", data_});
    return run_quill(args, "");
  }
};

TEST_F(HostLookupTest, AnswersInWordsAndAsTheProtocolWithJson) {
  resolve_two_into_one();
  const std::string entity =
      R"({"field_1":null,"field_2":"host-a","field_3":null,"field_4":["mac-1"],)"
      R"("field_5":null,"field_6":null,"aliases":[2]})";
  const std::string record = "{\"id\":1," + entity.substr(1);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"count"}, "1\n"},
      {{"count", "--type", "0"}, "1\n"},
      {{"get", "1"}, record + "\n"},
      {{"get", "2"}, record + "\n"},  // an alias stands for its record
      {{"count", "--json"}, "{\"ok\":true,\"count\":1,\"log\":[]}\n"},
      {{"get", "--json", "2"}, "{\"ok\":true,\"id\":1,\"entity\":" + entity + ",\"log\":[]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult result = command(c.args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(HostLookupTest, RefusalsAreOneLineOfWordsOnStandardError) {
  resolve_two_into_one();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"get", "9999"}, "quill: no record has ID 9999\n"},
      {{"get", "0"}, "quill: no record has ID 0\n"},
      {{"count", "--type", "4"}, "quill: no store holds entities of type 4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult result = command(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // --json keeps the protocol's response, which names no line: none was read.
  const ProcessResult json = command({"get", "--json", "9999"});
  EXPECT_EQ(json.exit_code, 1);
  const auto answer = nlohmann::json::parse(json.out);
  EXPECT_EQ(answer.at("ok"), false);
  EXPECT_EQ(answer.at("id"), 9999);
  EXPECT_EQ(answer.at("error").get<std::string>().rfind("the module refused: ", 0), 0u) << json.out;
}

// The file's bytes and time, and every other file of the folder, stay as
// they were: no save, no lock file made, nothing set aside.
TEST_F(HostLookupTest, LookupsChangeNoFileOfTheDataFolder) {
  resolve_two_into_one();
  fs::remove(fs::path(data_) / "quill" / "quill.lock");  // as for a database copied in
  const FolderState before = folder_state(data_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a rewrite would show in the time
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"get", "1"},
                                             {"get", "77"},
                                             {"count"},
                                             {"get", "--json", "2"},
                                             {"get", "--check-memory", "1"},
                                             {"count", "--log", "--type", "3"}}) {
    SCOPED_TRACE(args[0] + " " + args.back());
    const ProcessResult result = command(args);
    EXPECT_NE(result.exit_code, 2) << result.err;
    EXPECT_NE(result.exit_code, 3) << result.err;
    EXPECT_TRUE(folder_state(data_) == before) << "a file of the folder changed";
  }
}

TEST_F(HostLookupTest, NoFolderOrNoDatabaseIsAUsageErrorThatMakesNothing) {
  const std::string missing = (root_ / "typo-dir").string();
  const ProcessResult no_folder = run_quill({"get", "--data-dir", missing, "1"}, "");
  EXPECT_EQ(no_folder.exit_code, 2);
  EXPECT_EQ(no_folder.out, "");
  EXPECT_EQ(no_folder.err, "quill: error: no data folder " + missing +
                               "; there is no database to read (run or resolve makes one)\n");
  EXPECT_FALSE(fs::exists(missing));

  fs::create_directories(fs::path(data_) / "quill");
  for (const char* lookup : {"get", "count"}) {
    SCOPED_TRACE(lookup);
    std::vector<std::string> args = {lookup};
    if (args[0] == "get") args.push_back("1");
    const ProcessResult no_file = command(args);
    EXPECT_EQ(no_file.exit_code, 2);
    EXPECT_EQ(no_file.err, "quill: error: no database in " + data_ + " (" + database().string() +
                               " does not exist; run or resolve makes one)\n");
    EXPECT_TRUE(fs::is_empty(fs::path(data_) / "quill")) << "nothing made in the folder";
  }
}

// A file the module cannot take in whole is reported with its cause, the
// lookup fails, and the file stays where it is, byte for byte.
TEST_F(HostLookupTest, ADatabaseThatDoesNotLoadIsReportedAndLeftAsItIs) {
  resolve_two_into_one();
  const std::string bytes = QuillTest::ReadFile(database());
  std::string damaged = bytes;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
  struct Case {
    const char* name;
    std::string bytes;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"damaged", damaged, "fault at byte "},
      {"another version", QuillTest::WithUserVersion(bytes, 2), "user version 2, expected 1"},
      {"cut short", bytes.substr(0, bytes.size() - 5), "fault at byte "},
  };
  const std::string expected = "quill: " + database().string() + " could not be read (";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuillTest::WriteFile(database(), c.bytes);
    const FolderState before = folder_state(data_);
    for (const char* lookup : {"get", "count"}) {
      std::vector<std::string> args = {lookup};
      if (args[0] == "get") args.push_back("1");
      const ProcessResult result = command(args);
      EXPECT_EQ(result.exit_code, 1) << lookup;
      EXPECT_EQ(result.out, "") << lookup;
      EXPECT_EQ(result.err.rfind(expected, 0), 0u) << result.err;
      EXPECT_NE(result.err.find(c.cause), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("; nothing was changed\n"), std::string::npos) << result.err;
      EXPECT_EQ(result.err.find(".cc:"), std::string::npos) << "no source names: " << result.err;
      EXPECT_TRUE(folder_state(data_) == before) << lookup << " changed a file";
    }
  }
}

}  // namespace
