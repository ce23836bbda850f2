// What `quill` says to a user, end to end: the messages of bad input, the
// reasons of refusals, --version and unknown commands, the resolve summary
// and progress, get and count, help, and dump's and verify's output.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using QuillTest::ProcessResult;
using QuillTest::run_quill;

// Runs quill through run_quill and compares its exit status, standard output and standard error
// with the wording a user is meant to see. The two helpers put the shared folder data_ on the
// command line, so calls within one test work on one store: a resolve fills it, and a later dump,
// verify or stats reads it back. Expected IDs and counts suppose that the store starts empty, and
// that IDs are given out from 1 in the order of the input lines. Reordering input lines therefore
// changes the numbers expected further down.
class HostMessagesTest : public QuillTest::HostFolderTest {
 protected:
  // Feeds `lines` through standard input, which the closing "-" selects. The options in `extra` go
  // before it, so that "-" stays the last argument.
  ProcessResult resolve(const std::string& lines, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"resolve", "--data-dir", data_};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-");
    return run_quill(args, lines);
  }
  // Takes the command's name as the first element of `args` and inserts the data folder right
  // after it. An empty vector would make begin() + 1 invalid. Standard input is empty.
  ProcessResult command(std::vector<std::string> args) const {
    args.insert(args.begin() + 1, {"--data-dir", data_});
    return run_quill(args, "");
  }
};

TEST_F(HostMessagesTest, BadInputIsNamedInPlainWords) {
  // One bad input and the words it must draw. `args` also decides the expected exit status below,
  // so its length matters and not just its content.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // empty: resolve the input
    std::string input;
    std::string message;
  };
  // The columns can be counted by hand. {"field_1":1} takes 13 characters, so the zero byte after
  // it is column 14. In the nesting case the two objects and the first three arrays make five
  // levels, and the fourth "[" at column 40 opens the sixth. Strings that hold a zero byte pass
  // their length (29 and 15), because construction from a bare literal would stop at that byte.
  const std::vector<Case> cases = {
      {"hex digit", {}, R"({"field_2":{"hex":"zz"}})", "\"hex\" character 0 is not a hex digit"},
      {"odd hex", {}, R"({"field_2":{"hex":"abc"}})", "must hold an even number of hex digits"},
      {"setting", {"run", "--setting", "abc"}, "", "--setting: must be a number"},
      {"setting range", {"run", "--setting", "256"}, "", "--setting: must lie in 0..255"},
      {"beyond 64 bits",
       {},
       R"({"field_1":18446744073709551616})",
       "\"field_1\" must lie in 0..4294967295"},
      {"beyond 32 bits", {}, R"({"field_1":4294967296})", "\"field_1\" must lie in 0..4294967295"},
      {"duplicate key",
       {},
       R"({"field_2":"a","field_2":"b"})",
       "the key \"field_2\" is given twice"},
      {"nested duplicate",
       {"run"},
       R"({"op":"get","id":1,"id":2})",
       "the key \"id\" is given twice"},
      {"zero byte after an entity",
       {},
       std::string("{\"field_1\":1}\0{\"field_2\":\"x\"}", 29),
       "line 1: not valid JSON at column 14: a zero byte (a line ends only at its line feed)"},
      {"zero byte after a request",
       {"run"},
       std::string("{\"op\":\"count\"}\0", 15),
       "line 1: not valid JSON at column 15: a zero byte (a line ends only at its line feed)"},
      {"nested too deep",
       {"run"},
       R"({"op":"resolve","entity":{"field_6":[[[["a"]]]]}})",
       "line 1: not valid JSON at column 40: arrays and objects nested deeper than 5 levels"},
      {"max-line", {"run", "--max-line", "0"}, "", "--max-line: must lie in 1..4294967295"},
      {"reset",
       {"run"},
       R"({"op":"resolve","entity":{"field_2":"a"},"reset":[6]})",
       "\"reset\" names field 6, which does not exist (fields are 0..5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the case is const and the data folder still has to be added.
    std::vector<std::string> args = c.args;
    // Must come before the insertion below, which needs a first element to insert after.
    if (args.empty()) args = {"resolve", "-"};
    args.insert(args.begin() + 1, {"--data-dir", data_});
    const ProcessResult result = run_quill(args, c.input + "\n");
    // A message reaches the user either as plain text on standard error or inside a JSON answer on
    // standard output, where its quotes are escaped. dump() gives the escaped form with a quote at
    // each end, and substr takes those two off. Searching for the plain form alone would miss an
    // answer such as \"hex\" character 0.
    const std::string in_json = nlohmann::json(c.message).dump();  // as a JSON string writes it
    const std::string quoted = in_json.substr(1, in_json.size() - 2);
    EXPECT_TRUE(result.err.find(c.message) != std::string::npos ||
                result.out.find(quoted) != std::string::npos)
        << result.out << result.err;
    // resolve fails on a refused line; run answers it and goes on.
    const int status = c.args.empty() ? 1 : c.args.size() > 1 ? 2 : 0;
    // Three outcomes are told apart by the length of `args`: none is a resolve with a refused line
    // (1), "run" alone answers the bad request and ends normally (0), and "run" with an option is
    // a usage error (2).
    EXPECT_EQ(result.exit_code, status);
  }
}

#ifndef _WIN32
TEST_F(HostMessagesTest, AFileThatCannotBeOpenedGivesTheSystemsReason) {
  // A link that points to itself can't be resolved, so opening it fails for whoever runs the test.
  // A file without read permission would still open for root.
  const fs::path loop = root_ / "loop.jsonl";
  fs::create_symlink(loop, loop);
  const ProcessResult result = resolve("", {});
  const ProcessResult refused = run_quill({"resolve", "--data-dir", data_, loop.string()}, "");
  EXPECT_EQ(refused.exit_code, 2);
  // The whole of standard error is compared, so the path, the system's text and the line feed must
  // match exactly, with nothing printed before or after.
  EXPECT_EQ(refused.err,
            "quill: error: " + loop.string() + ": Too many levels of symbolic links\n");
}
#endif

TEST_F(HostMessagesTest, RefusalsGiveTheReason) {
  struct Case {
    std::string request;
    std::string reason;
  };
  // Four entities count as having no field set: an empty object, an empty string, a lone
  // `aliases`, and lists that are empty or hold just null.
  const std::string no_field = "no field is set";
  const std::vector<Case> cases = {
      {R"({"op":"resolve","entity":{}})", no_field},
      {R"({"op":"resolve","entity":{"field_2":""}})", no_field},
      {R"({"op":"resolve","entity":{"aliases":[5]}})", no_field},
      {R"({"op":"resolve","entity":{"field_3":[],"field_4":[null]}})", no_field},
      {R"({"op":"get","id":77})", "the module refused: lookup.cc:"},
      {R"({"op":"count","type":4})", "the module refused: identity_service.cc:"},
  };
  // The requests go to a single run, one per line, so that request i is answered as input line i +
  // 1.
  std::string input;
  for (const Case& c : cases) input += c.request + "\n";
  const ProcessResult result = run_quill({"run", "--data-dir", data_}, input);
  std::vector<nlohmann::json> answers;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) answers.push_back(nlohmann::json::parse(line));
  // Stops the test here on a mismatch, because the loop below indexes `answers` by the position in
  // `cases`.
  ASSERT_EQ(answers.size(), cases.size()) << result.out;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(answers[i].at("ok"), false);
    const std::string line = "line " + std::to_string(i + 1) + ": ";
    // rfind with position 0 tests for a prefix. value() falls back to an empty string, so an
    // answer without "error" fails the expectation instead of throwing.
    EXPECT_EQ(answers[i].value("error", "").rfind(line, 0), 0u) << answers[i];
    EXPECT_NE(answers[i].value("error", "").find(cases[i].reason), std::string::npos) << answers[i];
  }
  // The resolve command must give the same reason, with the line number, as the requests to run
  // did.
  const ProcessResult resolved = resolve("{}\n");
  EXPECT_NE(resolved.out.find("line 1: " + no_field), std::string::npos) << resolved.out;
}

TEST_F(HostMessagesTest, VersionNamesTheBuild) {
  const ProcessResult version = run_quill({"--version"}, "");
  EXPECT_EQ(version.exit_code, 0);
  // Pins the leading "quill 0." and leaves the rest of the number open. The commit and the kind of
  // build vary, so just the words around them are looked for below, while the format and user
  // versions are fixed text and have to be changed here along with the program.
  EXPECT_EQ(version.out.rfind("quill 0.", 0), 0u) << version.out;
  for (const char* part : {" (commit ", " build, ", "\"ZORB\" format version 2, user version 1"}) {
    EXPECT_NE(version.out.find(part), std::string::npos) << part << "\n" << version.out;
  }
}

// Every usage error is one line: what is wrong in our words, the nearest
// right name where one is near, and where to read more; status 2.
TEST_F(HostMessagesTest, UsageErrorsNameTheNearestRightOneAndPointToHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The tail that the errors of resolve share. It ends in the line feed, so nothing may be
  // appended after it.
  const std::string resolve_help = " (quill resolve --help lists its options)\n";
  // A near miss such as "reslove" gets one suggestion, while "frob" is near nothing and gets the
  // list of commands. The number 4294967296 is the first beyond 32 bits, and "-5" must be read as
  // a bad ID, not as an unknown option.
  const std::vector<Case> cases = {
      {{"reslove", "x"},
       "unknown command \"reslove\"; did you mean \"resolve\"? (quill help lists the commands)\n"},
      {{"frob"},
       "unknown command \"frob\"; the commands are run, resolve, get, count, find, explain, why, "
       "stats, dump, verify "
       "(quill help lists the commands)\n"},
      {{},
       "a command is required; the commands are run, resolve, get, count, find, explain, why, "
       "stats, dump, verify "
       "(quill help explains them)\n"},
      {{"resolve", "--datadir", "ex", "x"},
       "unknown option --datadir; did you mean --data-dir?" + resolve_help},
      {{"resolve", "--progres", "-"},
       "unknown option --progres; did you mean --progress?" + resolve_help},
      {{"resolve", "--frobnicate", "-"}, "unknown option --frobnicate" + resolve_help},
      {{"resolve", "a", "b"}, "unexpected argument \"b\"" + resolve_help},
      {{"resolve"}, "FILE is missing" + resolve_help},
      {{"get", "-5"},
       "ID: must be a whole number 0..4294967295, not \"-5\" (quill get --help lists its "
       "options)\n"},
      {{"get", "4294967296"},
       "ID: must be a whole number 0..4294967295, not \"4294967296\" (quill get --help lists its "
       "options)\n"},
      {{"count", "--type", "x"},
       "--type: must be a whole number 0..4294967295, not \"x\" (quill count --help lists its "
       "options)\n"},
      {{"get", "--data-dir"}, "--data-dir needs a value (quill get --help lists its options)\n"},
      {{"dump", "--sort", "age"},
       "--sort: must be \"id\", not \"age\" (quill dump --help lists its options)\n"},
      {{"run", "x"},
       "unexpected argument \"x\": quill run takes options only (quill run --help lists its "
       "options)\n"},
      {{"help", "reslove"},
       "unknown command \"reslove\"; did you mean \"resolve\"? (quill help lists the commands)\n"},
  };
  for (const Case& c : cases) {
    // The check for empty comes first, since args[0] and back() are undefined on the case without
    // arguments.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " " + c.args.back());
    const ProcessResult result = run_quill(c.args, "");
    EXPECT_EQ(result.exit_code, 2);
    // An error leaves standard output empty, so a program reading the output through a pipe never
    // takes the message for data.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "quill: error: " + c.err);
  }
}

// On Windows too a path that starts with "/" is a path, not an option.
TEST_F(HostMessagesTest, APathThatStartsWithASlashIsNoOption) {
  // Relies on the folder not existing. The message must repeat the path as given, which shows that
  // it was taken as the file to verify.
  const ProcessResult result = run_quill({"verify", "/no-such-folder/quill.db"}, "");
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.err, "quill: error: /no-such-folder/quill.db: no such file\n");
}

TEST_F(HostMessagesTest, HelpCommandPrintsTheHelpOfTheProgramOrOfACommand) {
  const ProcessResult top = run_quill({"help"}, "");
  EXPECT_EQ(top.exit_code, 0);
  // Compares two runs of the program instead of a stored text, so the help can be reworded without
  // touching this line.
  EXPECT_EQ(top.out, run_quill({"--help"}, "").out);
  const ProcessResult get = run_quill({"help", "get"}, "");
  EXPECT_EQ(get.exit_code, 0);
  EXPECT_NE(get.out.find("Usage: quill get [OPTIONS] ID"), std::string::npos) << get.out;
  EXPECT_EQ(get.out, run_quill({"get", "--help"}, "").out);
}

// The summary counts what the module's answers tell, each number with the
// noun that agrees with it, and names the first three failed lines.
TEST_F(HostMessagesTest, SummaryCountsAndNamesTheFirstFailedLines) {
  struct Case {
    const char* name;
    std::string lines;
    std::string summary;
  };
  const std::string a = "{\"field_2\":\"host-a\"}\n";
  const std::string bad = "not json\n";
  const std::vector<Case> cases = {
      // The third report ties the first two together: one record absorbs the other.
      {"absorbed",
       a + "{\"field_4\":[\"mac-1\"]}\n{\"field_2\":\"host-a\",\"field_4\":[\"mac-1\"]}\n" + a +
           bad,
       "resolve: 5 lines read: 2 matched an existing record, 2 new records, 1 record absorbed, "
       "0 records evicted, 1 failed (line 5)\nresolve: the store holds 1 record; "},
      {"one line", a,
       "resolve: 1 line read: 0 matched an existing record, 1 new record, 0 records absorbed, "
       "0 records evicted, 0 failed\nresolve: the store holds 1 record; "},
      {"three failed", bad + bad + a + bad,
       "resolve: 4 lines read: 0 matched an existing record, 1 new record, 0 records absorbed, "
       "0 records evicted, 3 failed (lines 1, 2 and 4)\n"},
      {"more failed", bad + a + bad + bad + "\n" + bad + bad,
       "resolve: 6 lines read: 0 matched an existing record, 1 new record, 0 records absorbed, "
       "0 records evicted, 5 failed (lines 1, 3, 4 and 2 more)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);  // each from an empty store
    const ProcessResult result = resolve(c.lines);
    // The expected status is derived from the summary: 0 when it says " 0 failed", otherwise 1.
    // The leading space matters, as "10 failed" also contains "0 failed".
    EXPECT_EQ(result.exit_code, c.summary.find(" 0 failed") == std::string::npos ? 1 : 0);
    // The expected text stops before the figures that depend on timing. Of those, the next line
    // checks only the unit.
    EXPECT_NE(result.err.find(c.summary), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" lines/s\n"), std::string::npos) << result.err;
  }
}

TEST_F(HostMessagesTest, HelpExplainsInPlainWords) {
  const ProcessResult top = run_quill({"--help"}, "");
  EXPECT_EQ(top.exit_code, 0);
  for (const char* text :
       {"run", "resolve", "get", "count", "dump", "verify", "Exit status:", "130", "Examples:"}) {
    EXPECT_NE(top.out.find(text), std::string::npos) << text << "\n" << top.out;
  }
  // The help of run must show a request for each of these operations, written as a user would type
  // it.
  const ProcessResult run = run_quill({"run", "--help"}, "");
  for (const char* op : {"\"resolve\"", "\"get\"", "\"count\"", "\"merge\"", "\"describe\"",
                         "\"module\"", "\"restart\""}) {
    EXPECT_NE(run.out.find(std::string("{\"op\":") + op), std::string::npos) << op;
  }
  EXPECT_NE(run.out.find("The data folder"), std::string::npos) << run.out;
  for (const ProcessResult* help : {&top, &run}) {
    EXPECT_EQ(help->out.find("${P}"), std::string::npos) << help->out;
  }  // The commands that only read promise neither a folder made nor a lock held.
  // The two phrases looked for as absent belong to commands that write. Sharing one description of
  // the data folder between readers and writers would make this fail.
  for (const char* reader : {"stats", "dump", "verify", "get", "count"}) {
    SCOPED_TRACE(reader);
    const std::string help = run_quill({reader, "--help"}, "").out;
    EXPECT_EQ(help.find("made when missing"), std::string::npos) << help;
    EXPECT_EQ(help.find("hold the data folder"), std::string::npos) << help;
    EXPECT_NE(help.find("changes nothing"), std::string::npos) << help;
  }
  // Every example names a file of the repository.
  const std::string examples = top.out.substr(top.out.find("Examples:"));
  size_t named = 0;
  // Walks through the occurrences of "examples/" and cuts each path at the next space or line
  // feed. The heading "Examples:" doesn't match, because of its capital and its colon. A path that
  // ends the text works too: the huge length that results is clamped by substr.
  for (size_t at = examples.find("examples/"); at != std::string::npos;
       at = examples.find("examples/", at + 1)) {
    const std::string path = examples.substr(at, examples.find_first_of(" \n", at) - at);
    EXPECT_TRUE(fs::is_regular_file(fs::path(QUILL_SOURCE_DIR) / path)) << path;
    ++named;
  }
  // Without this the loop above would pass when the help names no example file at all.
  EXPECT_GE(named, 1u) << examples;
}

TEST_F(HostMessagesTest, DumpOptionsAndVerifyWording) {
  // Line by line: "b" becomes 1, "a" becomes 2, "b" matches 1 again, "m" becomes 3, and the last
  // line ties 2 and 3 together, leaving 3 as an alias of 2.
  ASSERT_EQ(resolve("{\"field_2\":\"b\"}\n{\"field_2\":\"a\"}\n{\"field_2\":\"b\"}\n"
                    "{\"field_4\":[\"m\"]}\n{\"field_2\":\"a\",\"field_4\":[\"m\"]}\n")
                .exit_code,
            0);
  // Record 1 ("b") is the most recent but one; 2 ("a") absorbed 3.
  const ProcessResult compact = command({"dump", "--compact"});
  ASSERT_EQ(compact.exit_code, 0) << compact.err;
  // The first line feed must also be the last character.
  EXPECT_EQ(compact.out.find('\n'), compact.out.size() - 1) << "one line";
  const auto document = nlohmann::json::parse(compact.out);
  EXPECT_EQ(document.at("header").at("magic"), "ZORB");
  // Goes through the file's first record to the snapshot inside it, whose own "records" are the
  // entities. The IDs are returned in printed order, because the order is part of what is tested.
  const auto ids = [](const nlohmann::json& dumped) {
    std::vector<uint32_t> list;
    for (const auto& record : dumped.at("records").at(0).at("snapshot").at("records")) {
      list.push_back(record.at("id").get<uint32_t>());
    }
    return list;
  };
  // The parentheses around the vector are needed: the preprocessor would otherwise take the comma
  // inside the braces as a separator between macro arguments.
  EXPECT_EQ(ids(document), (std::vector<uint32_t>{1, 2})) << "least recent first";
  const auto sorted = nlohmann::json::parse(command({"dump", "--sort", "id"}).out);
  EXPECT_EQ(ids(sorted), (std::vector<uint32_t>{1, 2}));
  const auto one = nlohmann::json::parse(command({"dump", "--id", "3"}).out);
  EXPECT_EQ(ids(one), (std::vector<uint32_t>{2})) << "the record alias 3 stands for";
  // An ID that stands for nothing is a search without result (1), while a wrong option value on
  // the next line is a usage error (2).
  EXPECT_EQ(command({"dump", "--id", "9"}).exit_code, 1);
  EXPECT_EQ(command({"dump", "--sort", "age"}).exit_code, 2);

  const ProcessResult verify = command({"verify"});
  EXPECT_EQ(verify.exit_code, 0);
  // Of the three IDs given out, 1 and 2 are records and 3 is the alias. The prefix ends before the
  // byte count, which this test doesn't fix.
  EXPECT_EQ(verify.out.rfind("ok: 1 store (type 0): 2 records, 1 alias; ", 0), 0u) << verify.out;
  EXPECT_NE(verify.out.find(" bytes (magic, versions, CRCs, "), std::string::npos) << verify.out;
}

}  // namespace

namespace {

TEST_F(HostMessagesTest, StatsNamesTheLongestListsWithTheirValues) {
  // Three devices (three host names) behind one (user, domain) pair, two of
  // one model.
  ASSERT_EQ(resolve("{\"field_2\":\"a\",\"field_5\":[\"s1\",null,\"R650\"],\"field_6\":[[\"ci\","
                    "\"CORP\"]]}\n"
                    "{\"field_2\":\"b\",\"field_5\":[\"s2\",null,\"R650\"],\"field_6\":[[\"ci\","
                    "\"CORP\"]]}\n"
                    "{\"field_2\":\"c\",\"field_5\":[\"s3\",null,\"T14\"],\"field_6\":[[\"ci\","
                    "\"CORP\"]]}\n")
                .exit_code,
            0);
  // Shared values in field_5 and field_6 don't merge these three reports: the text must speak of 3
  // records and 0 aliases, unlike a shared field_4 in the tests above.
  const ProcessResult text = command({"stats"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  for (const char* line :
       {"store (type 0): 3 records, 0 aliases, 0 free IDs, last ID 3\n", "  field_2  3\n",
        "  field_5  3\n", "  3 IDs  field_6[0] \"ci\"  (first: record ",
        "  3 IDs  field_6[1] \"CORP\"  (first: record ", "  2 IDs  field_5[2] \"R650\"",
        "capacity: 3 IDs of 65,535 in use, by records and aliases (0.0%)\n", ", written 20",
        "ID lists by length:\n"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
  }
  // The same store read again as JSON, so that the figures can be compared by type and not as
  // printed text.
  const auto json = nlohmann::json::parse(command({"stats", "--json"}).out);
  const auto& store = json.at("stores").at(0);
  EXPECT_EQ(store.at("records"), 3);
  EXPECT_EQ(store.at("fields_set").at("field_6"), 3);
  const auto& longest = store.at("longest_lists");
  // Three values are held by more than one record: "ci" and "CORP" by 3 each, "R650" by 2. The
  // size is asserted because at(2) is read below.
  ASSERT_EQ(longest.size(), 3u) << "values one record holds are left out: " << longest;
  EXPECT_EQ(longest.at(0).at("ids"), 3);
  EXPECT_EQ(longest.at(2).at("ids"), 2);
  EXPECT_EQ(longest.at(2).at("value"), "R650") << "the value itself, not its text";
  // Counted from 0 within the list ["s1",null,"R650"], so the null keeps its place.
  EXPECT_EQ(longest.at(2).at("position"), 2);
  EXPECT_EQ(longest.at(2).at("field"), "field_5");
  EXPECT_EQ(store.at("full"), false);
  EXPECT_EQ(store.at("ids_used"), 3);
  // The store was written moments ago. Ten minutes leave room for a slow machine and still catch a
  // wrong time unit or epoch.
  EXPECT_LT(json.at("age_seconds").get<int64_t>(), 600);
  // Bars by the logarithm of the count: 7 lists of length 1, 1 of length 2,
  // 2 of 3: 40, 14 and 22 marks (a linear scale would draw 40, 5 and 11).
  for (const auto& [range, marks] :
       std::vector<std::pair<std::string, size_t>>{{"            1             7  ", 40},
                                                   {"            2             1  ", 14},
                                                   {"          3-4             2  ", 22}}) {
    // The lists of length 1 are three host names, "s1" to "s3" and "T14", which makes 7. The marks
    // agree with 40 * log(1 + n) / log(1 + 7), rounded up: n = 1 gives 13.3 and so 14, n = 2 gives
    // 21.1 and so 22.
    const size_t at = text.out.find(range);
    ASSERT_NE(at, std::string::npos) << range << "\n" << text.out;
    // `range` includes the two spaces after the count, so `from` is the first mark and the
    // distance to the line feed is the length of the bar. A trailing space would be counted as a
    // mark.
    const size_t from = at + range.size();
    EXPECT_EQ(text.out.find('\n', from) - from, marks) << range;
  }
  EXPECT_EQ(store.at("list_lengths").at(0).at("from"), 1);
  // The snapshot's bytes against what the file holds of one store.
  const uint64_t bytes = store.at("snapshot_bytes");
  const uint64_t limit = store.at("snapshot_limit");
  EXPECT_GT(bytes, 28u);
  // The line built below prints this number without a comma, which suits only values under 1000.
  EXPECT_LT(bytes, 1000u);
  // The limit may fall short of 26,214,400 by less than 65,536 bytes, so the test need not know
  // the exact overhead.
  EXPECT_GT(limit, 0x1900000u - 0x10000u);
  EXPECT_LE(limit, 0x1900000u);
  std::string grouped = std::to_string(limit);
  // Inserts commas from the right: 26214400 has 8 digits, so one goes in at 5 and one at 2, giving
  // 26,214,400. Stopping at 3 or fewer digits avoids a leading comma.
  for (size_t at = grouped.size(); at > 3; at -= 3) grouped.insert(at - 3, ",");
  const std::string line =
      "snapshot: " + std::to_string(bytes) + " of at most " + grouped + " bytes (0.0%)\n";
  EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
}

}  // namespace

namespace {

// A store whose every ID is in use says so: full.
TEST_F(HostMessagesTest, StatsSaysFullWhenEveryIdIsInUse) {
  std::string lines;
  // The values 0 to 65534 are all different, so each line makes a record of its own and all 65,535
  // IDs are taken. The value 0 has to count as set, or one ID would stay free.
  for (uint32_t i = 0; i < 65535; ++i) lines += "{\"field_1\":" + std::to_string(i) + "}\n";
  // From a file: the answers would fill a pipe that standard input waits on.
  const fs::path file = root_ / "numbers.jsonl";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before quill reads it. Binary mode keeps the line feeds unchanged on Windows.
  std::ofstream(file, std::ios::binary) << lines;
  ASSERT_EQ(run_quill({"resolve", "--data-dir", data_, file.string()}, "").exit_code, 0);
  const ProcessResult text = command({"stats"});
  EXPECT_NE(text.out.find("capacity: 65,535 IDs of 65,535 in use, by records and aliases (100.0%); "
                          "full: a new record evicts the least recent one\n"),
            std::string::npos)
      << text.out;
  // With 65,535 different values each list holds one ID, so there is no longest list to name.
  EXPECT_NE(text.out.find("  none: no value is shared by two records\n"), std::string::npos)
      << text.out;
  const auto json = nlohmann::json::parse(command({"stats", "--json"}).out);
  EXPECT_EQ(json.at("stores").at(0).at("full"), true);
}

TEST_F(HostMessagesTest, DumpJsonlPrintsOneRecordALineFilteredByIdOrValue) {
  // The fourth line ties "a" and "m" together, so record 2 absorbs 3 and two records remain.
  // Record 1 alone carries the number 7, which a filter below looks for.
  ASSERT_EQ(resolve("{\"field_2\":\"b\",\"field_1\":7}\n{\"field_2\":\"a\"}\n"
                    "{\"field_4\":[\"m\"]}\n{\"field_2\":\"a\",\"field_4\":[\"m\"]}\n")
                .exit_code,
            0);
  // Record 1 ("b"), and 2 ("a", which absorbed 3).
  const auto lines_of = [](const std::string& out) {
    // Parsing each line by itself proves that a record never spreads over several lines.
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  };
  const std::vector<nlohmann::json> all = lines_of(command({"dump", "--jsonl"}).out);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].at("type"), 0);
  EXPECT_EQ(all[0].at("id"), 1);
  EXPECT_EQ(all[0].at("entity").at("field_2"), "b");
  EXPECT_EQ(all[1].at("id"), 2);
  EXPECT_EQ(all[1].at("entity").at("aliases"), nlohmann::json::array({3}));
  // `ids` also sets the expected status: an empty list means that nothing matched and the command
  // must return 1.
  struct Case {
    std::vector<std::string> filter;
    std::vector<uint32_t> ids;
  };
  // Two filters must both hold: "a" is in record 2 and the ID asks for record 1, so nothing is
  // printed. The argument 7 is text, yet it has to find the JSON number.
  const std::vector<Case> cases = {
      {{"--id", "3"}, {2}},     // an alias stands for its record
      {{"--value", "m"}, {2}},  // a list element
      {{"--value", "7"}, {1}},  // a number
      {{"--value", "a", "--id", "1"}, {}},
      {{"--value", "zz"}, {}},
  };
  for (const Case& c : cases) {
    // The last argument differs from case to case, so it is enough to name the one that failed.
    SCOPED_TRACE(c.filter.back());
    std::vector<std::string> args = {"dump", "--jsonl"};
    args.insert(args.end(), c.filter.begin(), c.filter.end());
    const ProcessResult result = command(args);
    EXPECT_EQ(result.exit_code, c.ids.empty() ? 1 : 0) << result.err;
    std::vector<uint32_t> ids;
    for (const nlohmann::json& line : lines_of(result.out)) ids.push_back(line.at("id"));
    EXPECT_EQ(ids, c.ids);
  }
}

}  // namespace
