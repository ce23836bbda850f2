// `quill find`, `quill explain`, `quill why` and the journal end to end: find
// and explain change no file and foretell what resolve then does, also in a
// full store; the resolve summary counts from the outcomes; the journal
// keeps one line per resolve that changed records, and why tells a record's
// story from it, saying where the journal does not reach.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_bytes.h"
#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using QuillTest::ProcessResult;
using QuillTest::run_quill;

// Every file under a folder with its bytes and time of last change.
using FolderState = std::map<std::string, std::pair<std::string, fs::file_time_type>>;

FolderState folder_state(const fs::path& folder) {
  FolderState state;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    state[entry.path().string()] = {
        entry.is_regular_file() ? QuillTest::ReadFile(entry.path()) : "(folder)",
        fs::last_write_time(entry.path())};
  }
  return state;
}

std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(Json::parse(line));
  return lines;
}

class HostInsightTest : public QuillTest::HostFolderTest {
 protected:
  ProcessResult quill(std::vector<std::string> args, const std::string& input = "") const {
    args.insert(args.begin() + 1, {"--data-dir", data_});
    return run_quill(args, input);
  }
  // Resolves `lines`, from a file: a long input must not wait on the
  // answers' pipe.
  void resolve(const std::string& lines, bool journal = true) const {
    const fs::path file = fs::path(data_).parent_path() / "lines.jsonl";
    QuillTest::WriteFile(file, lines);
    std::vector<std::string> args = {"resolve", file.string()};
    if (journal) args.push_back("--journal");
    const ProcessResult made = quill(args);
    ASSERT_EQ(made.exit_code, 0) << made.err;
  }
  fs::path journal() const { return fs::path(data_) / "quill" / "journal.jsonl"; }
};

// Records 1 ("a", with alias 2 after the third line) and 3 (number 9).
constexpr const char* kBase =
    "{\"field_2\":\"a\"}\n{\"field_4\":[\"x\"]}\n{\"field_2\":\"a\",\"field_4\":[\"x\"]}\n"
    "{\"field_1\":9}\n";

TEST_F(HostInsightTest, FindChangesNoFileAndForetellsResolve) {
  resolve(kBase);
  const FolderState before = folder_state(data_);
  // A match, a new record, and one that absorbs 1 into 3; none touches
  // another's records, so that resolving them in turn gives what find gave
  // for each alone.
  const std::string lines =
      "{\"field_2\":\"a\"}\n{\"field_2\":\"new\"}\n{\"field_2\":\"a\",\"field_1\":9}\n";
  const ProcessResult found = quill({"find", "-"}, lines);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            "{\"ok\":true,\"id\":1,\"outcome\":{\"kind\":\"matched\",\"absorbed\":[],"
            "\"evicted\":[],\"released\":[]}}\n"
            "{\"ok\":true,\"id\":4,\"outcome\":{\"kind\":\"created\",\"absorbed\":[],"
            "\"evicted\":[],\"released\":[]}}\n"
            "{\"ok\":true,\"id\":3,\"outcome\":{\"kind\":\"absorbed\",\"absorbed\":[1],"
            "\"evicted\":[],\"released\":[]}}\n");
  EXPECT_EQ(folder_state(data_), before);

  std::string requests;
  for (const Json& line : json_lines(lines)) {
    requests += Json{{"op", "resolve"}, {"entity", line}}.dump() + "\n";
  }
  const ProcessResult resolved = quill({"run"}, requests);
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  const std::vector<Json> foretold = json_lines(found.out);
  const std::vector<Json> answers = json_lines(resolved.out);
  ASSERT_EQ(answers.size(), foretold.size());
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i]["id"], foretold[i]["id"]) << i;
    EXPECT_EQ(answers[i]["outcome"], foretold[i]["outcome"]) << i;
  }
}

TEST_F(HostInsightTest, ExplainTellsTheDecisionInWordsAndAsJson) {
  resolve(kBase);
  const FolderState before = folder_state(data_);
  const std::string line = "{\"field_2\":\"a\",\"field_1\":9}\n";
  const ProcessResult words = quill({"explain", "-"}, line);
  ASSERT_EQ(words.exit_code, 0) << words.err;
  for (const char* part :
       {"line 1: ID 3 (absorbed)", "field_1 9: held by 1 record", "field_2 \"a\": held by 1 record",
        "record 3: matches", "record 1: absorbed",
        "record 3 is the first without conflict on the deciding list (field_1)",
        "absorbs record 1, tied by field_2 \"a\""}) {
    EXPECT_NE(words.out.find(part), std::string::npos) << part << " in:\n" << words.out;
  }
  const ProcessResult json = quill({"explain", "--json", "-"}, line);
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const Json answer = Json::parse(json.out);
  EXPECT_EQ(answer["trace"]["reason"], "match");
  EXPECT_EQ(answer["trace"]["chosen"], 3);
  EXPECT_EQ(answer["trace"]["walks"][0]["stage"], "decision");
  EXPECT_EQ(answer["trace"]["walks"][0]["visits"][0]["verdict"], "match");
  // A conflict names its field, and a line refused names its line.
  const ProcessResult conflict =
      quill({"explain", "--json", "-"}, "{\"field_2\":\"b\",\"field_4\":[\"x\"]}\n{}\n");
  EXPECT_EQ(conflict.exit_code, 1);
  const std::vector<Json> answers = json_lines(conflict.out);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["trace"]["reason"], "all_conflict");
  EXPECT_EQ(answers[0]["trace"]["walks"][0]["visits"][0]["field"], "field_2");
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_NE(answers[1]["error"].get<std::string>().find("line 2: no field is set"),
            std::string::npos);
  EXPECT_EQ(folder_state(data_), before);
}

TEST_F(HostInsightTest, RunAnswersFindAndExplainAndResolveCarriesItsOutcome) {
  const ProcessResult run = quill({"run"},
                                  "{\"op\":\"resolve\",\"entity\":{\"field_2\":\"a\"}}\n"
                                  "{\"op\":\"find\",\"entity\":{\"field_2\":\"b\"}}\n"
                                  "{\"op\":\"explain\",\"entity\":{\"field_2\":\"a\"}}\n"
                                  "{\"op\":\"count\"}\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<Json> answers = json_lines(run.out);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["outcome"]["kind"], "created");
  EXPECT_EQ(answers[1]["id"], 2);  // the ID a new record would get
  EXPECT_EQ(answers[1]["outcome"]["kind"], "created");
  EXPECT_EQ(answers[2]["trace"]["chosen"], 1);
  EXPECT_EQ(answers[3]["count"], 1);  // find made nothing
}

TEST_F(HostInsightTest, FindAndSummaryInAFullStore) {
  // Record 1 with alias 2, then records 3..65535: every ID is taken.
  std::string lines = kBase;
  lines.erase(lines.rfind("{\"field_1\":9}"));
  for (uint32_t n = 3; n <= 65535; ++n) lines += "{\"field_1\":" + std::to_string(n) + "}\n";
  resolve(lines, false);
  const FolderState before = folder_state(data_);
  const std::string fresh = "{\"field_2\":\"fresh\"}\n";
  const ProcessResult found = quill({"find", "-"}, fresh);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out,
            "{\"ok\":true,\"id\":1,\"outcome\":{\"kind\":\"created\",\"absorbed\":[],"
            "\"evicted\":[1],\"released\":[2]}}\n");
  const ProcessResult words = quill({"explain", "-"}, fresh);
  EXPECT_NE(words.out.find("evicts 1 (the store is full); releases 2"), std::string::npos)
      << words.out;
  EXPECT_EQ(folder_state(data_), before);

  // Three new records: the first evicts record 1 and takes its ID, the
  // second takes the alias it released, the third evicts record 3.
  const ProcessResult resolved =
      quill({"resolve", "--journal", "-"}, fresh + "{\"field_2\":\"f2\"}\n{\"field_2\":\"f3\"}\n");
  ASSERT_EQ(resolved.exit_code, 0) << resolved.err;
  EXPECT_EQ(resolved.out,
            "{\"ok\":true,\"id\":1}\n{\"ok\":true,\"id\":2}\n{\"ok\":true,\"id\":3}\n");
  EXPECT_NE(
      resolved.err.find("3 lines read: 0 matched an existing record, 3 new records, 0 records "
                        "absorbed, 2 records evicted, 0 failed"),
      std::string::npos)
      << resolved.err;
  const ProcessResult why = quill({"why", "2"});
  EXPECT_EQ(why.exit_code, 0);
  EXPECT_NE(why.out.find("record 2 was created at entry 2"), std::string::npos) << why.out;
}

TEST_F(HostInsightTest, TheJournalTellsEveryMergeAndWhyReadsItBack) {
  resolve(kBase);
  resolve("{\"field_2\":\"a\"}\n");  // a plain match writes no entry
  const std::vector<Json> entries = json_lines(QuillTest::ReadFile(journal()));
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2]["entry"], 3);
  EXPECT_EQ(entries[2]["source"], "resolve");
  EXPECT_EQ(entries[2]["line"], 3);
  EXPECT_EQ(entries[2]["id"], 1);
  EXPECT_EQ(entries[2]["outcome"]["absorbed"], Json::array({2}));
  EXPECT_EQ(entries[2]["ties"],
            Json::parse(R"([{"id":2,"values":[{"field":"field_4","value":"x"}]}])"));
  EXPECT_EQ(entries[2]["entity"]["field_2"], "a");
#ifndef _WIN32
  EXPECT_EQ(fs::status(journal()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  const ProcessResult why = quill({"why", "2"});
  ASSERT_EQ(why.exit_code, 0) << why.err;
  for (const char* part : {"ID 2 is an alias of record 1", "record 1 was created at entry 1",
                           "absorbed record 2 at entry 3", "tied by field_4 \"x\"",
                           "record 2 was created at entry 2"}) {
    EXPECT_NE(why.out.find(part), std::string::npos) << part << " in:\n" << why.out;
  }
  EXPECT_EQ(why.out.find("does not cover"), std::string::npos) << why.out;

  // Records made without --journal: the story says where it does not reach.
  resolve("{\"field_1\":70}\n{\"field_3\":[7]}\n", false);
  resolve("{\"field_1\":70,\"field_3\":[7]}\n");
  const ProcessResult partial = quill({"why", "5"});
  ASSERT_EQ(partial.exit_code, 0) << partial.err;
  EXPECT_NE(partial.out.find("record 4 was made before the journal began"), std::string::npos)
      << partial.out;
  EXPECT_NE(partial.out.find("the journal does not cover the whole past of record 4: records 4 5"),
            std::string::npos)
      << partial.out;
  const ProcessResult unknown = quill({"why", "999"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.out.find("holds nothing of ID 999"), std::string::npos);
}

TEST_F(HostInsightTest, WhyWithoutAJournalIsAUsageError) {
  resolve(kBase, false);
  const ProcessResult why = quill({"why", "1"});
  EXPECT_EQ(why.exit_code, 2);
  EXPECT_NE(why.err.find("--journal"), std::string::npos) << why.err;
}

}  // namespace
