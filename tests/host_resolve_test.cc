// `quill resolve` end to end: one answer per entity line, the summary, the
// save at the end, and bad lines.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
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

// Runs `quill resolve` as a separate process over a fresh temporary directory and checks its exit
// status, its JSON answers on standard output and its summary on standard error. Entity lines
// arrive through a named file or, with "-", through standard input. What was saved is checked by a
// second process, `quill run` with a count request, so both must be given the same data directory,
// which the fixture's argument helper ensures. The last test generates enough large records to
// fill the database file and also reads its size through `quill stats`.
class HostResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = QuillTest::MakeTempDir("quill-host-resolve-");
    // A fatal failure here skips the test body. With an empty path, "data" would be relative to
    // the working directory.
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The database gets its own subdirectory, so input files can lie beside it and a test can delete
  // the records alone. Callers append the input operand last.
  std::vector<std::string> host_args(const std::string& command) const {
    return {command, "--data-dir", (dir_ / "data").string(), "--check-memory"};
  }

  // json::parse throws on a line that is not JSON, blank ones included, so parsing also checks
  // that nothing else was printed to standard output.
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
  // The third line repeats only field_2 of the first and adds field_1, so it must match record 1
  // rather than create a third.
  const std::string entities = R"({"field_2":"alice","field_4":["a"]})"
                               "\n"
                               R"({"field_2":"bob"})"
                               "\n"
                               R"({"field_2":"alice","field_1":5})"
                               "\n";
  const std::filesystem::path file = dir_ / "entities.jsonl";
  std::ofstream(file) << entities;

  std::vector<std::string> args = host_args("resolve");
  args.push_back(file.string());
  const ProcessResult result = run_quill(args, "");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The comparison is of raw text, which fixes key order and spacing as well as the IDs 1, 2, 1.
  EXPECT_EQ(result.out, "{\"ok\":true,\"id\":1}\n{\"ok\":true,\"id\":2}\n{\"ok\":true,\"id\":1}\n");
  // The three lines split into 1 matched and 2 new. The expected text stops after "2 records; "
  // and leaves the rest of the line open.
  EXPECT_NE(result.err.find(
                "3 lines read: 1 matched an existing record, 2 new records, 0 records "
                "absorbed, 0 records evicted, 0 failed\nresolve: the store holds 2 records; "),
            std::string::npos)
      << result.err;

  std::vector<std::string> count_args = host_args("run");
  // A new process can know the two records only from the saved file.
  const ProcessResult count = run_quill(count_args, "{\"op\":\"count\"}\n");
  ASSERT_EQ(lines_of(count.out).size(), 1u) << count.out << count.err;
  EXPECT_EQ(lines_of(count.out)[0].at("count"), 2) << "resolve did not save";
}

TEST_F(HostResolveTest, StandardInputWithBadLinesAnswersEachAndFails) {
  std::vector<std::string> args = host_args("resolve");
  args.push_back("-");
  const ProcessResult result = run_quill(
      args, "{\"field_2\":\"carol\"}\nnot json\n{\"field_9\":1}\n{\"field_2\":\"dave\"}\n");
  // One failed line is enough for status 1, though the good lines are resolved.
  EXPECT_EQ(result.exit_code, 1);
  const std::vector<json> answers = lines_of(result.out);
  ASSERT_EQ(answers.size(), 4u) << result.out;
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[1].at("ok"), false);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(answers[1].at("error").get<std::string>().rfind("line 2: ", 0), 0u);
  EXPECT_EQ(answers[2].at("ok"), false);
  EXPECT_EQ(answers[2].at("error").get<std::string>().rfind("line 3: ", 0), 0u);
  // The two refused lines used up no ID: carol has 1 and dave 2.
  EXPECT_EQ(answers[3].at("id"), 2);
  // The text of a refused line: "ok" first, then "error".
  const std::string refused = R"({"ok":false,"error":"line 3: unknown key \"field_9\""})";
  // Key order has to be checked in the raw output, because nlohmann::json sorts the keys of a
  // parsed object.
  EXPECT_NE(result.out.find(refused + "\n"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("4 lines read: 0 matched an existing record, 2 new records, 0 records "
                            "absorbed, 0 records evicted, 2 failed"),
            std::string::npos)
      << result.err;
}

// Lines the JSON reader refuses for what they hold rather than for their
// syntax: each is answered as a failed line, and the lines after it are
// still resolved and saved.
TEST_F(HostResolveTest, NumberBeyondAnyJsonNumberFailsItsLineOnly) {
  // These are well-formed JSON numbers, but a double ends near 1.8e308. They cover a plain field,
  // a negative value, a list element and an alias beside a valid field_2.
  const char* const kLines[] = {
      R"({"field_1":1e400})",
      R"({"field_1":-1e400})",
      R"({"field_3":[7,1e999]})",
      R"({"field_2":"x","aliases":[1E+400]})",
  };
  for (const char* bad : kLines) {
    // Without this, a count of 2 could come from the save of an earlier round and hide a failed
    // one.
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
    // Only erin and fay are stored. In the last case the bad line's valid field_2 must not leave a
    // record either.
    EXPECT_EQ(lines_of(count.out)[0].at("count"), 2) << bad << ": resolve did not save";
  }
}

// One device report: field_1, a host name of 21 bytes and eight addresses
// of 44 bytes in field_4, about 450 snapshot bytes as a record.
std::string DeviceLine(uint32_t device) {
  // Padding to six digits keeps the names, and so the record sizes, equal for each device below
  // 1000000.
  char name[32];
  std::snprintf(name, sizeof(name), "dev-%06u.corp.exampl", device);
  std::string line =
      "{\"field_1\":" + std::to_string(device) + ",\"field_2\":\"" + name + "\",\"field_4\":[";
  for (int k = 0; k < 8; ++k) {
    char address[64];
    // The device number is split into two 16-bit groups, so no two devices share an address.
    // Device 65999 is 0x101cf and gives 0001:01cf, then 65999 % 997 = 197 as 00c5.
    std::snprintf(address, sizeof(address), "fe80:0000:0000:0000:%04x:%04x:00ff:%04x:000%d",
                  device >> 16, device & 0xFFFF, device % 997, k);
    line += std::string(k == 0 ? "" : ",") + "\"" + address + "\"";
  }
  return line + "]}\n";
}

// More devices than the file holds records of their size: the least recent
// ones make room, the session saves, and the next start loads what it kept
// and saves again.
TEST_F(HostResolveTest, DevicesBeyondWhatTheFileHoldsEvictTheLeastRecentAndSave) {
  constexpr uint32_t kDevices = 66000;
  const std::filesystem::path file = dir_ / "devices.jsonl";
  {
    std::ofstream out(file);
    for (uint32_t device = 0; device < kDevices; ++device) out << DeviceLine(device);
  }
  std::vector<std::string> args = host_args("resolve");
  args.push_back(file.string());
  const ProcessResult result = run_quill(args, "");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err.find("not saved"), std::string::npos) << result.err;
  const std::vector<json> answers = lines_of(result.out);
  ASSERT_EQ(answers.size(), kDevices);
  // The ID has to be read from the answer: released IDs are handed out again, so it does not
  // follow from the line number.
  const uint32_t last_id = answers.back().at("id");

  const ProcessResult next = run_quill(
      host_args("run"), "{\"op\":\"count\"}\n{\"op\":\"get\",\"id\":" + std::to_string(last_id) +
                            "}\n{\"op\":\"get\",\"id\":1}\n");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  const std::vector<json> replies = lines_of(next.out);
  ASSERT_EQ(replies.size(), 3u) << next.out;
  const uint32_t kept = replies[0].at("count");
  // The lower bound catches a store that evicts far more than it needs to.
  EXPECT_GT(kept, 50000u);
  EXPECT_LT(kept, 65535u) << "the file holds fewer records of this size than IDs";
  // Devices count from 0, so the last one is 65999.
  EXPECT_EQ(replies[1].at("entity").at("field_1"), kDevices - 1) << "the last device was kept";
  // ID 1, the first device's, was released and handed to a later device.
  EXPECT_NE(replies[2].value("entity", json::object()).value("field_1", 0u), 0u) << next.out;

  const ProcessResult stats =
      run_quill({"stats", "--data-dir", (dir_ / "data").string(), "--json"}, "");
  ASSERT_EQ(stats.exit_code, 0) << stats.err;
  const json store = json::parse(stats.out).at("stores").at(0);
  EXPECT_EQ(store.at("records"), kept);
  EXPECT_LE(store.at("snapshot_bytes").get<uint64_t>(), store.at("snapshot_limit").get<uint64_t>());
  // A record takes about 450 bytes, so a gap under 1000 means that only about two more would have
  // fitted.
  EXPECT_GT(store.at("snapshot_bytes").get<uint64_t>(),
            store.at("snapshot_limit").get<uint64_t>() - 1000)
      << "the store filled its file";
}

}  // namespace
