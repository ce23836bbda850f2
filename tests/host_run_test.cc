// `quill run` end to end: the life cycle driven by requests, refusals with
// their log entries, bad lines, the command line, and what survives a restart.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/quill_process.h"

namespace {

using json = nlohmann::json;
using QuillTest::ProcessResult;
using QuillTest::run_quill;

// Feeds request lines to `quill run` in a separate process and checks the one JSON answer that
// each line which is not blank gets. A session begins with the module already started, and when
// the input ends with the module still running, its records are saved. The tests that need saved
// data therefore run twice over the fixture's data directory, which lasts for one test. Answers
// are examined either parsed, for single values, or as raw text, where key order and spacing
// matter. Some tests also run the other commands directly, for command line errors, help and line
// limits.
class HostRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's name keeps the directories of different tests apart. Because that path is the
    // same on each run, leftovers of an interrupted run must be deleted before the test starts.
    data_dir_ = std::filesystem::temp_directory_path() /
                (std::string("quill-host-run-") +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(data_dir_);
  }
  void TearDown() override { std::filesystem::remove_all(data_dir_); }

  // Runs `quill run` over `requests` (one per line) with --check-memory.
  ProcessResult run(const std::vector<std::string>& requests, std::vector<std::string> extra = {}) {
    std::string input;
    // Each request ends in a newline, so requests[i] is input line i + 1, the number that error
    // texts carry. An empty string becomes a blank line.
    for (const auto& request : requests) input += request + "\n";
    std::vector<std::string> args = {"run", "--data-dir", data_dir_.string(), "--check-memory"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_quill(args, input);
  }

  // A line that is not JSON makes json::parse throw and fails the test, so the output is checked
  // for stray text too.
  static std::vector<json> responses(const ProcessResult& result) {
    std::vector<json> parsed;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) parsed.push_back(json::parse(line));
    return parsed;
  }

  // Keeps the raw text for tests that compare whole lines, since parsing would lose key order and
  // spacing.
  static std::vector<std::string> lines_of(const ProcessResult& result) {
    std::vector<std::string> lines;
    std::istringstream in(result.out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // at() throws when "log" is missing, so using this also demands that the response has one, even
  // if empty.
  static std::vector<int> log_levels(const json& response) {
    std::vector<int> levels;
    for (const json& entry : response.at("log")) levels.push_back(entry.at("level").get<int>());
    return levels;
  }

  std::filesystem::path data_dir_;
};

// A refused step has one of two shapes: levels {5} with error false when the module refuses and
// logs it, or no levels with error true when the host refuses by itself.
struct Step {
  const char* request;
  bool ok;
  std::vector<int> levels;  // of the response's log entries
  bool error;               // refused by the host program, with "error"
};

TEST_F(HostRunTest, LifeCycleRequestsFollowTheStateTable) {
  // The order matters, as each step starts from the state the last one left. The module begins
  // started, and a second start or initialize is refused. After stop only initialize works, and
  // after initialize only start does. Restart leaves it started. After destroy there is no module,
  // so the host refuses everything until create, and it refuses a second create too.
  const std::vector<Step> steps = {
      {R"({"op":"module","call":"status"})", true, {}, false},
      {R"({"op":"module","call":"start"})", false, {5}, false},
      {R"({"op":"module","call":"initialize"})", false, {5}, false},
      {R"({"op":"module","call":"stop"})", true, {}, false},
      {R"({"op":"module","call":"status"})", false, {5}, false},
      {R"({"op":"count"})", false, {5}, false},
      {R"({"op":"module","call":"stop"})", false, {5}, false},
      {R"({"op":"module","call":"start"})", false, {5}, false},
      {R"({"op":"module","call":"initialize"})", true, {}, false},
      {R"({"op":"module","call":"status"})", false, {5}, false},
      {R"({"op":"count"})", false, {5}, false},
      {R"({"op":"module","call":"initialize"})", false, {5}, false},
      {R"({"op":"module","call":"start"})", true, {}, false},
      {R"({"op":"module","call":"status"})", true, {}, false},
      {R"({"op":"count","type":0})", true, {}, false},
      {R"({"op":"count","type":1})", false, {5}, false},
      {R"({"op":"restart"})", true, {}, false},
      {R"({"op":"module","call":"destroy"})", true, {}, false},
      {R"({"op":"module","call":"status"})", false, {}, true},
      {R"({"op":"count"})", false, {}, true},
      {R"({"op":"restart"})", false, {}, true},
      {R"({"op":"module","call":"create"})", true, {}, false},
      {R"({"op":"module","call":"create"})", false, {}, true},
      {R"({"op":"module","call":"status"})", false, {5}, false},
      {R"({"op":"module","call":"initialize"})", true, {}, false},
      {R"({"op":"module","call":"start"})", true, {}, false},
  };
  std::vector<std::string> requests;
  for (const Step& step : steps) requests.push_back(step.request);
  const ProcessResult result = run(requests);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> answers = responses(result);
  // The loop indexes both lists together, so a missing answer has to end the test here.
  ASSERT_EQ(answers.size(), steps.size()) << result.out;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(std::to_string(i + 1) + ": " + steps[i].request);
    EXPECT_EQ(answers[i].at("ok"), steps[i].ok) << answers[i];
    EXPECT_EQ(log_levels(answers[i]), steps[i].levels) << answers[i];
    // A refusal carries its reason: the host's, or the module's entries.
    EXPECT_EQ(answers[i].contains("error"), !steps[i].ok) << answers[i];
    // For a module refusal, "error" must be built from the module's own entries, which this prefix
    // marks. Host refusals have no such text.
    if (!steps[i].ok && !steps[i].error) {
      EXPECT_NE(answers[i].at("error").get<std::string>().find("the module refused: "),
                std::string::npos)
          << answers[i];
    }
  }
  // Indexes 14 and 15 are the two count requests with a type, 0 and then 1. A step inserted above
  // them shifts both numbers.
  EXPECT_EQ(answers[14].at("count"), 0);
  EXPECT_FALSE(answers[15].contains("count"));
}

TEST_F(HostRunTest, BadLinesGetErrorsNamingTheLineAndTheRunGoesOn) {
  // Each line but the last fails for its own reason: syntax, not an object, no op, unknown op, an
  // ID below zero, an ID of 2^32 (one more than 32 bits hold), a type of the wrong kind, an
  // unknown call, an unknown key at the top or in the entity, and no entity.
  const std::vector<std::string> requests = {
      "this is not json",
      R"([1,2])",
      R"({"call":"status"})",
      R"({"op":"fly"})",
      R"({"op":"get","id":-1})",
      R"({"op":"get","id":4294967296})",
      R"({"op":"count","type":"zero"})",
      R"({"op":"module","call":"explode"})",
      R"({"op":"count","colour":"red"})",
      R"({"op":"resolve","entity":{"field_7":1}})",
      R"({"op":"resolve"})",
      R"({"op":"count"})",
  };
  const ProcessResult result = run(requests);
  // Refused lines do not change the exit status of `quill run`, whereas `quill resolve` ends with
  // 1 after a failed line.
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> answers = responses(result);
  ASSERT_EQ(answers.size(), requests.size()) << result.out;
  // The bound i + 1 leaves out the last request, which is valid and is checked after the loop.
  for (size_t i = 0; i + 1 < requests.size(); ++i) {
    SCOPED_TRACE(requests[i]);
    EXPECT_EQ(answers[i].at("ok"), false);
    const std::string error = answers[i].at("error").get<std::string>();
    EXPECT_EQ(error.rfind("line " + std::to_string(i + 1) + ": ", 0), 0u) << error;
    // An empty log shows that the host refused the line without an entry from the module.
    EXPECT_TRUE(answers[i].at("log").empty());
  }
  EXPECT_EQ(answers.back().at("ok"), true);
  // The refused resolve requests stored nothing.
  EXPECT_EQ(answers.back().at("count"), 0);
}

TEST_F(HostRunTest, BlankLinesAreSkippedButCountedInLineNumbers) {
  const ProcessResult result = run({"", "   ", R"({"op":"nope"})"});
  const std::vector<json> answers = responses(result);
  ASSERT_EQ(answers.size(), 1u) << result.out;
  EXPECT_EQ(answers[0].at("error").get<std::string>().rfind("line 3: ", 0), 0u);
}

TEST_F(HostRunTest, CommandLineErrorsExitWithStatusTwoAndOneLine) {
  struct Case {
    std::vector<std::string> args;
  };
  // The cases cover unknown options and commands, values that are not numbers or are too large
  // (4294967296 is 2^32), files that do not exist, a missing operand and, last, no arguments at
  // all.
  const std::vector<Case> cases = {
      {{"run", "--no-such-option"}},
      {{"run", "--setting", "256"}},
      {{"run", "--max-line", "x"}},
      {{"resolve", "--max-line", "4294967296", "-"}},
      {{"run", "--module", "/nonexistent/libquill.so", "--data-dir", data_dir_.string()}},
      {{"resolve", "--data-dir", data_dir_.string(), "/nonexistent/entities.jsonl"}},
      {{"resolve"}},
      {{"frobnicate"}},
      {{}},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& arg : c.args) joined += arg + " ";
    SCOPED_TRACE(joined);
    const ProcessResult result = run_quill(c.args, "");
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_TRUE(result.out.empty()) << result.out;
    // This must come before the next check. For an empty string, find gives npos and size() - 1
    // wraps round to the same value, so the comparison would pass.
    ASSERT_FALSE(result.err.empty());
    // The first newline must also be the last character, which means exactly one line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  }
}

// A line longer than --max-line is refused unread, and the run goes on; a
// line of the limit is read.
TEST_F(HostRunTest, ALineLongerThanTheLimitIsRefusedAndTheRunGoesOn) {
  const std::string count = R"({"op":"count"})";  // 14 bytes
  // Trailing spaces bring the lines to 21, 20 and 14 bytes. Only the first exceeds 20, and the
  // newline is not counted.
  const ProcessResult result =
      run({count + std::string(7, ' '), count + std::string(6, ' '), count}, {"--max-line", "20"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Adjacent literals join into one string, so the vector holds three lines, the first of them
  // built from two pieces.
  EXPECT_EQ(lines_of(result),
            (std::vector<std::string>{
                R"({"ok":false,"error":"line 1: the line is longer than 20 bytes (the limit of )"
                R"(--max-line); it was not read","log":[]})",
                R"({"ok":true,"count":0,"log":[]})", R"({"ok":true,"count":0,"log":[]})"}));
  // The same limit in `quill resolve`: the first entity is 17 bytes and is refused, the second is
  // exactly 16 and is read. It gets ID 1, so the refused line took none.
  const ProcessResult resolved =
      run_quill({"resolve", "--data-dir", data_dir_.string(), "--max-line", "16", "-"},
                "{\"field_1\":12345}\n{\"field_1\":1234}\n");
  EXPECT_EQ(resolved.exit_code, 1) << resolved.err;
  EXPECT_EQ(resolved.out,
            "{\"ok\":false,\"error\":\"line 1: the line is longer than 16 bytes (the limit of "
            "--max-line); it was not read\"}\n{\"ok\":true,\"id\":1}\n");
}

TEST_F(HostRunTest, EveryCommandHasHelp) {
  // Looking for --data-dir in the output tells real help text from an empty success.
  for (const char* command : {"run", "resolve", "dump", "verify"}) {
    SCOPED_TRACE(command);
    const ProcessResult result = run_quill({command, "--help"}, "");
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_NE(result.out.find("--data-dir"), std::string::npos) << result.out;
  }
  EXPECT_EQ(run_quill({"--help"}, "").exit_code, 0);
}

TEST_F(HostRunTest, LogOptionEchoesEntriesToStandardError) {
  const std::string refused = R"({"op":"module","call":"start"})";
  // The same refusal runs with and without --log, so the echo can only come from the option.
  const ProcessResult quiet = run({refused});
  EXPECT_EQ(quiet.err.find("quill: level 5"), std::string::npos) << quiet.err;
  const ProcessResult echoed = run({refused}, {"--log"});
  // The source line number comes between this text and the next one checked, and is left out
  // because it changes with edits to the module.
  EXPECT_NE(echoed.err.find("quill: level 5 quill_module.cc:"), std::string::npos) << echoed.err;
  EXPECT_NE(echoed.err.find(" (start): start refused\n"), std::string::npos) << echoed.err;
  // Echoing an entry must not remove it from the response.
  EXPECT_EQ(log_levels(responses(echoed).at(0)), std::vector<int>{5});
}

// JSON text of one entity, spliced into requests. The piece in front of it must be a std::string,
// because two character pointers cannot be added.
const char* kAlice = R"({"field_1":7,"field_2":"alice","field_4":["a","b"]})";

TEST_F(HostRunTest, RecordsSurviveRestartAndANewProcess) {
  // Getting ID 1 after the restart shows that the record went through a save and a load within one
  // process.
  const ProcessResult first = run({
      std::string(R"({"op":"resolve","entity":)") + kAlice + "}",
      R"({"op":"restart"})",
      R"({"op":"get","id":1})",
      R"({"op":"count"})",
  });
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::vector<json> answers = responses(first);
  ASSERT_EQ(answers.size(), 4u) << first.out;
  EXPECT_EQ(answers[0].at("ok"), true) << answers[0];
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[1].at("ok"), true);
  EXPECT_EQ(answers[2].at("ok"), true) << answers[2];
  EXPECT_EQ(answers[2].at("entity").at("field_2"), "alice");
  EXPECT_EQ(answers[3].at("count"), 1);

  // The second process is given only field_2. Answering with ID 1 means that the loaded record can
  // be matched as well as counted.
  const ProcessResult second = run({
      std::string(R"({"op":"resolve","entity":{"field_2":"alice"}})"),
      R"({"op":"count"})",
  });
  const std::vector<json> again = responses(second);
  ASSERT_EQ(again.size(), 2u) << second.out << second.err;
  EXPECT_EQ(again[0].at("id"), 1) << "the record was not found after a new start";
  EXPECT_EQ(again[1].at("count"), 1);
}

TEST_F(HostRunTest, DestroyWithoutStopSavesNothing) {
  // Destroying a running module skips the stop, which is the step that saves. The input then ends
  // with no module left, and the exit status is still 0.
  const ProcessResult first = run({
      std::string(R"({"op":"resolve","entity":)") + kAlice + "}",
      R"({"op":"module","call":"destroy"})",
  });
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const ProcessResult second = run({R"({"op":"count"})"});
  const std::vector<json> answers = responses(second);
  ASSERT_EQ(answers.size(), 1u) << second.out;
  // Zero means that alice was lost with the first process.
  EXPECT_EQ(answers[0].at("count"), 0);
}

TEST_F(HostRunTest, ManagerModeSavesAndLoadsThroughTheManager) {
  // The result is not checked here. If this run fails to save, the count in the second one is not
  // 1. Both runs need --manager, so that saving and loading take the same path.
  run({std::string(R"({"op":"resolve","entity":)") + kAlice + "}"}, {"--manager"});
  const ProcessResult second = run({R"({"op":"count"})"}, {"--manager"});
  const std::vector<json> answers = responses(second);
  ASSERT_EQ(answers.size(), 1u) << second.out << second.err;
  EXPECT_EQ(answers[0].at("count"), 1);
}

TEST_F(HostRunTest, EveryRequestKindRunsCleanUnderTheMemoryCheck) {
  // One request of each kind except module and restart, plus a get for an ID that does not exist,
  // all in one process with --check-memory.
  const ProcessResult result = run({
      std::string(R"({"op":"resolve","entity":)") + kAlice + R"(,"reset":[3]})",
      R"({"op":"resolve","entity":{"field_2":"bob","field_3":[1,2,null]}})",
      R"({"op":"get","id":2})",
      R"({"op":"get","id":999})",
      R"({"op":"merge","target":{"field_2":"x"},"source":{"field_1":3}})",
      R"({"op":"describe","entity":{"field_2":"x"}})",
      R"({"op":"count"})",
  });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::vector<json> answers = responses(result);
  ASSERT_EQ(answers.size(), 7u) << result.out;
  EXPECT_EQ(answers[1].at("id"), 2);
  EXPECT_EQ(answers[2].at("entity").at("field_2"), "bob");
  EXPECT_EQ(answers[3].at("ok"), false);
  // A refused get still repeats the ID it was asked for, but has no "entity" key.
  EXPECT_EQ(answers[3].at("id"), 999);
  EXPECT_FALSE(answers[3].contains("entity"));
  EXPECT_EQ(answers[4].at("ok"), true);
  // The target had no field_1, so the merge took it from the source.
  EXPECT_EQ(answers[4].at("entity").at("field_1"), 3);
  // describe lists all six fields, although only field_2 is set.
  EXPECT_EQ(answers[5].at("fields").size(), 6u);
  // Only alice and bob are stored: merge and describe work on the entities in the request and add
  // no record.
  EXPECT_EQ(answers[6].at("count"), 2);
}

// The text of each response: "ok" first, then the keys of the request kind,
// then "log"; entities as field_1..field_6 then aliases, describe fields as
// name, set, text, hashes.
TEST_F(HostRunTest, ResponseTextWritesOkThenTheRequestsKeysThenLog) {
  // The request is a std::string because the first one is put together at run time. The response
  // is the entire output line.
  struct Case {
    std::string request;
    const char* response;
  };
  const std::vector<Case> cases = {
      {std::string(R"({"op":"resolve","entity":)") + kAlice + "}",
       R"({"ok":true,"id":1,"outcome":{"kind":"created","absorbed":[],"evicted":[],)"
       R"("released":[]},"log":[]})"},
      {R"({"op":"get","id":1})",
       R"({"ok":true,"id":1,"entity":{"field_1":7,"field_2":"alice","field_3":null,)"
       R"("field_4":["a","b"],"field_5":null,"field_6":null,"aliases":[]},"log":[]})"},
      {R"({"op":"count"})", R"({"ok":true,"count":1,"log":[]})"},
      {R"({"op":"merge","target":{"field_6":[["k",null]],"aliases":[4]},"source":{"field_1":3}})",
       R"({"ok":true,"entity":{"field_1":3,"field_2":null,"field_3":null,"field_4":null,)"
       R"("field_5":null,"field_6":[["k",null]],"aliases":[4]},"log":[]})"},
      {R"({"op":"describe","entity":{"field_2":"x"}})",
       R"({"ok":true,"fields":[{"name":"field_1","set":false,"text":"","hashes":[]},)"
       R"({"name":"field_2","set":true,"text":"\"x\"","hashes":["0xaf63f54c86021707"]},)"
       R"({"name":"field_3","set":false,"text":"[]","hashes":[]},)"
       R"({"name":"field_4","set":false,"text":"[]","hashes":[]},)"
       R"({"name":"field_5","set":false,"text":"{, , }","hashes":[]},)"
       R"({"name":"field_6","set":false,"text":"[]","hashes":[]}],"log":[]})"},
      {R"({"op":"module","call":"status"})", R"({"ok":true,"log":[]})"},
      {R"({"op":"restart"})", R"({"ok":true,"log":[]})"},
      {R"({"op":"fly"})", R"({"ok":false,"error":"line 8: unknown op \"fly\"","log":[]})"},
  };
  std::vector<std::string> requests;
  for (const Case& c : cases) requests.push_back(c.request);
  const ProcessResult result = run(requests);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = lines_of(result);
  ASSERT_EQ(lines.size(), cases.size()) << result.out;
  // Equality of whole lines also catches a key that was added, dropped or moved.
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(lines[i], cases[i].response) << cases[i].request;
  }
}

// `line` with the digits after each of "file", "function", "message" and
// "line", and after a source file's name in a text (which vary with the
// build), replaced by '#'.
std::string MaskLogNumbers(std::string line) {
  for (const char* key : {"\"file\":", "\"function\":", "\"message\":", "\"line\":", ".cc:"}) {
    const std::string tag = key;
    // The search goes on one character after the last match. A replacement changes only text
    // behind the tag, so that position stays valid although the line may get shorter.
    for (size_t at = line.find(tag); at != std::string::npos; at = line.find(tag, at + 1)) {
      size_t begin = at + tag.size();
      size_t end = begin;
      while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
      // Without digits after the tag nothing is replaced, so a value that is missing or not a
      // number shows up as a mismatch.
      if (end > begin) line.replace(begin, end - begin, "#");
    }
  }
  return line;
}

TEST_F(HostRunTest, LogEntryTextWritesLevelFileFunctionMessageLine) {
  // Two refusals from different source files: a start while the module is already running, and a
  // get for an unknown ID.
  const ProcessResult result =
      run({R"({"op":"module","call":"start"})", R"({"op":"get","id":999})"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = lines_of(result);
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // The beginning that both log entries share. The level stays a literal 5, and only the masked
  // numbers are open.
  const std::string entry = R"({"level":5,"file":#,"function":#,"message":#,"line":#,"text":)";
  EXPECT_EQ(MaskLogNumbers(lines[0]),
            R"({"ok":false,"error":"line 1: the module refused: quill_module.cc:# (start): start )"
            R"(refused","log":[)" +
                entry + R"("quill_module.cc:# (start): start refused"}]})");
  // For a get, "id" stands between "ok" and "error". The error repeats the text of the log entry
  // behind the line number and "the module refused: ".
  EXPECT_EQ(MaskLogNumbers(lines[1]),
            R"({"ok":false,"id":999,"error":"line 2: the module refused: lookup.cc:# )"
            R"((get_entity_for_id): ID is not known","log":[)" +
                entry + R"("lookup.cc:# (get_entity_for_id): ID is not known"}]})");
}

}  // namespace
