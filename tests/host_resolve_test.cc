// `quill resolve` end to end: one answer per entity line, the summary, the
// save at the end, and bad lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

using json = nlohmann::json;
using QuillTest::ProcessResult;
using QuillTest::run_quill;

// Drives the program through run_quill and judges it by exit code, standard output and standard
// error. Every test gets its own temporary directory, which holds the input file, if there is one,
// next to the data directory. Answers come back as one JSON object per line and are read with
// lines_of. To learn whether resolve saved its work, a test starts the program again over the same
// data directory and asks for the count.
class HostResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("quill-host-resolve-");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The store goes in a subdirectory, so that entities.jsonl can lie beside it and a test can
  // delete the store alone. Callers append the input argument at the end.
  std::vector<std::string> host_args(const std::string& command) const {
    return {command, "--data-dir", (dir_ / "data").string(), "--check-memory"};
  }

  // json::parse throws on a line that is not JSON, which fails the calling test. Empty text gives
  // an empty vector, so callers assert the size before they index.
  static std::vector<json> lines_of(const std::string& text) {
    std::vector<json> parsed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) parsed.push_back(json::parse(line));
    return parsed;
  }

  std::filesystem::path dir_;
};

TEST_F(HostResolveTest, FileOfEntitiesResolvesMatchesAndSaves) {
  // The third line shares field_2 "alice" with the first, so it is answered with ID 1 again. That
  // gives 3 lines read, 1 matched and 2 new.
  const std::string entities = R"({"field_2":"alice","field_4":["a"]})"
                               "\n"
                               R"({"field_2":"bob"})"
                               "\n"
                               R"({"field_2":"alice","field_1":5})"
                               "\n";
  const std::filesystem::path file = dir_ / "entities.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program opens it.
  std::ofstream(file) << entities;

  std::vector<std::string> args = host_args("resolve");
  args.push_back(file.string());
  const ProcessResult result = run_quill(args, "");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "{\"ok\":true,\"id\":1}\n{\"ok\":true,\"id\":2}\n{\"ok\":true,\"id\":1}\n");
  // Only the start of the summary is compared. The text after "2 records; " is left open.
  EXPECT_NE(result.err.find("3 lines read: 1 matched an existing record, 2 new records, 0 records "
                            "absorbed, 0 failed\nresolve: the store holds 2 records; "),
            std::string::npos)
      << result.err;

  std::vector<std::string> count_args = host_args("run");
  const ProcessResult count = run_quill(count_args, "{\"op\":\"count\"}\n");
  ASSERT_EQ(lines_of(count.out).size(), 1u) << count.out << count.err;
  EXPECT_EQ(lines_of(count.out)[0].at("count"), 2) << "resolve did not save";
}

TEST_F(HostResolveTest, StandardInputWithBadLinesAnswersEachAndFails) {
  std::vector<std::string> args = host_args("resolve");
  args.push_back("-");
  const ProcessResult result = run_quill(
      args, "{\"field_2\":\"carol\"}\nnot json\n{\"field_9\":1}\n{\"field_2\":\"dave\"}\n");
  // One failed line is enough for status 1, even though the lines around it were resolved.
  EXPECT_EQ(result.exit_code, 1);
  const std::vector<json> answers = lines_of(result.out);
  ASSERT_EQ(answers.size(), 4u) << result.out;
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[1].at("ok"), false);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(answers[1].at("error").get<std::string>().rfind("line 2: ", 0), 0u);
  EXPECT_EQ(answers[2].at("ok"), false);
  EXPECT_EQ(answers[2].at("error").get<std::string>().rfind("line 3: ", 0), 0u);
  EXPECT_EQ(answers[3].at("id"), 2);
  // The text of a refused line: "ok" first, then "error".
  const std::string refused = R"({"ok":false,"error":"line 3: unknown key \"field_9\""})";
  EXPECT_NE(result.out.find(refused + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("4 lines read: 0 matched an existing record, 2 new records, 0 records "
                            "absorbed, 2 failed"),
            std::string::npos)
      << result.err;
}

// Lines the JSON reader refuses for what they hold rather than for their
// syntax: each is answered as a failed line, and the lines after it are
// still resolved and saved.
TEST_F(HostResolveTest, NumberBeyondAnyJsonNumberFailsItsLineOnly) {
  // A double ends near 1.8e308, so these numbers are well formed but cannot be held. They stand
  // alone, negative, inside a list and with a capital E.
  const char* const kLines[] = {
      R"({"field_1":1e400})",
      R"({"field_1":-1e400})",
      R"({"field_3":[7,1e999]})",
      R"({"field_2":"x","aliases":[1E+400]})",
  };
  for (const char* bad : kLines) {
    // Without this, erin and fay would still be stored from the previous case, and the count of 2
    // would prove nothing about this run. On the first pass there is nothing to remove, which is
    // no error.
    std::filesystem::remove_all(dir_ / "data");
    std::vector<std::string> args = host_args("resolve");
    args.push_back("-");
    const ProcessResult result = run_quill(
        args, std::string("{\"field_2\":\"erin\"}\n") + bad + "\n{\"field_2\":\"fay\"}\n");
    EXPECT_EQ(result.exit_code, 1) << bad << "\n" << result.err;
    const std::vector<json> answers = lines_of(result.out);
    ASSERT_EQ(answers.size(), 3u) << bad << "\n" << result.out << result.err;
    EXPECT_EQ(answers[1].at("ok"), false) << bad;
    EXPECT_EQ(answers[1].at("error").get<std::string>().rfind("line 2: ", 0), 0u) << bad;
    EXPECT_EQ(answers[2].at("id"), 2) << bad;
    const ProcessResult count = run_quill(host_args("run"), "{\"op\":\"count\"}\n");
    ASSERT_EQ(lines_of(count.out).size(), 1u) << count.out << count.err;
    EXPECT_EQ(lines_of(count.out)[0].at("count"), 2) << bad << ": resolve did not save";
  }
}

}  // namespace
