// What survives a restart, end to end through the host program: IDs,
// aliases and records come back after `quill run` stops and starts again
// (as separate processes and through a "restart" request), with the file
// written directly or through the database manager; `quill dump` and
// `quill verify` read the file the module wrote; a damaged file, or one of
// a newer user version, is kept aside and the module starts empty.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/record_database.h"
#include "quill/entities/concrete_entity.h"
#include "support/quill_process.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"
#include "tarn/hashes.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using QuillTest::ProcessResult;
using QuillTest::ReadFile;
using QuillTest::run_quill;
using QuillTest::WriteFile;

// Entities that make three records, two of which absorb others (1 takes
// alias 2, 5 takes alias 4), in the order they are resolved, with the ID
// each one gets.
const std::vector<std::pair<std::string, uint32_t>> kResolutions = {
    {R"({"field_1":10,"field_2":"alpha"})", 1},
    {R"({"field_4":["x","y"]})", 2},
    {R"({"field_2":"alpha","field_4":["x"]})", 1},
    {R"({"field_3":[7],"field_5":["p",null,"q"]})", 3},
    {R"({"field_6":[["k","v"]]})", 4},
    {R"({"field_2":{"hex":"00ff"}})", 5},
    {R"({"field_6":[["k","v"]],"field_2":{"hex":"00ff"}})", 5},
};

class RestartTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A parameterized test's name holds a '/': the folder is one level, so
    // that TearDown removes all of it.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    data_dir_ = fs::temp_directory_path() /
                (std::string("quill-restart-") +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 std::to_string(GetParam()) + "-" + name);
    fs::remove_all(data_dir_);
  }
  void TearDown() override { fs::remove_all(data_dir_); }

  fs::path db_path() const { return data_dir_ / "quill" / "quill.db"; }

  // `quill run` over `requests`, one response per request, all checked ok
  // unless `expect_ok` is false.
  std::vector<json> Run(const std::vector<std::string>& requests) {
    std::string input;
    for (const auto& request : requests) input += request + "\n";
    std::vector<std::string> args = {"run", "--data-dir", data_dir_.string(), "--check-memory"};
    if (GetParam()) args.push_back("--manager");
    last_ = run_quill(args, input);
    EXPECT_EQ(last_.exit_code, 0) << last_.err;
    std::vector<json> responses;
    std::istringstream lines(last_.out);
    std::string line;
    while (std::getline(lines, line)) responses.push_back(json::parse(line));
    EXPECT_EQ(responses.size(), requests.size()) << last_.out;
    return responses;
  }

  std::vector<json> ResolveAll() {
    std::vector<std::string> requests;
    for (const auto& [entity, id] : kResolutions) {
      requests.push_back(R"({"op":"resolve","entity":)" + entity + "}");
    }
    std::vector<json> responses = Run(requests);
    for (size_t i = 0; i < responses.size() && i < kResolutions.size(); ++i) {
      EXPECT_EQ(responses[i].at("id"), kResolutions[i].second) << kResolutions[i].first;
    }
    return responses;
  }

  // get of IDs 1..6 (6 was never handed out), then count.
  static std::vector<std::string> Queries() {
    std::vector<std::string> requests;
    for (int id = 1; id <= 6; ++id)
      requests.push_back(R"({"op":"get","id":)" + std::to_string(id) + "}");
    requests.push_back(R"({"op":"count"})");
    return requests;
  }

  // The answers that matter: ok, the ID answered, the entity, the count.
  static json Answers(const std::vector<json>& responses) {
    json answers = json::array();
    for (const json& r : responses) {
      json a = {{"ok", r.at("ok")}};
      for (const char* key : {"id", "entity", "count"}) {
        if (r.contains(key)) a[key] = r.at(key);
      }
      answers.push_back(a);
    }
    return answers;
  }

  fs::path data_dir_;
  ProcessResult last_;
};

TEST_P(RestartTest, IdsAliasesAndRecordsComeBackAfterAStop) {
  ResolveAll();
  std::vector<std::string> requests = Queries();
  requests.push_back(R"({"op":"restart"})");
  const std::vector<std::string> again = Queries();
  requests.insert(requests.end(), again.begin(), again.end());
  const std::vector<json> first = Run(requests);
  ASSERT_EQ(first.size(), 2 * again.size() + 1);

  const json before = Answers({first.begin(), first.begin() + again.size()});
  // Aliases answer with the record that absorbed them.
  EXPECT_EQ(before[1].at("id"), 1);
  EXPECT_EQ(before[3].at("id"), 5);
  EXPECT_EQ(before[0].at("entity").at("aliases"), json::array({2}));
  EXPECT_EQ(before[4].at("entity").at("aliases"), json::array({4}));
  EXPECT_EQ(before[5].at("ok"), false);
  EXPECT_EQ(before[6].at("count"), 3);

  const json after_restart = Answers({first.begin() + again.size() + 1, first.end()});
  EXPECT_EQ(after_restart, before);
  EXPECT_EQ(Answers(Run(Queries())), before);  // a new process
}

TEST_P(RestartTest, NewRecordsAfterARestartGetFreshIds) {
  ResolveAll();
  const std::vector<json> responses = Run({R"({"op":"resolve","entity":{"field_2":"alpha"}})",
                                           R"({"op":"resolve","entity":{"field_2":"brand new"}})"});
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].at("id"), 1);
  EXPECT_EQ(responses[1].at("id"), 6);
}

TEST_P(RestartTest, DumpAndVerifyReadWhatTheModuleWrote) {
  ResolveAll();
  ProcessResult verify = run_quill({"verify", "--data-dir", data_dir_.string()}, "");
  EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.out.rfind("ok: 1 store (type 0): 3 records, 2 aliases;", 0), 0u) << verify.out;

  ProcessResult dump = run_quill({"dump", "--data-dir", data_dir_.string()}, "");
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const json document = json::parse(dump.out);
  ASSERT_EQ(document.at("records").size(), 1u);
  const json& snapshot = document.at("records")[0].at("snapshot");
  EXPECT_EQ(document.at("records")[0].at("key"), 0);
  EXPECT_EQ(snapshot.at("last_id"), 5);
  std::vector<uint32_t> ids;
  for (const json& record : snapshot.at("records")) ids.push_back(record.at("id"));
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 3, 5}));  // least recently stored first
  EXPECT_EQ(snapshot.at("records")[2].at("entity").at("field_2"), json({{"hex", "00ff"}}));
}

std::vector<std::string> KeysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Read in text order: the document, the header in file order, then each
// record, its snapshot and the snapshot's records as they were written.
TEST_P(RestartTest, DumpTextKeepsKeysInTheOrderWritten) {
  ResolveAll();
  ProcessResult dump = run_quill({"dump", "--data-dir", data_dir_.string()}, "");
  ASSERT_EQ(dump.exit_code, 0) << dump.err;
  const auto document = nlohmann::ordered_json::parse(dump.out);
  using Keys = std::vector<std::string>;
  EXPECT_EQ(KeysOf(document), (Keys{"path", "file_size", "header", "records"}));
  EXPECT_EQ(KeysOf(document.at("header")),
            (Keys{"magic", "version", "user_version", "record_count", "flags", "key_size",
                  "keys_offset", "blob_size", "blob_crc", "header_crc"}));
  const auto& record = document.at("records").at(0);
  EXPECT_EQ(KeysOf(record), (Keys{"key", "size", "snapshot"}));
  const auto& snapshot = record.at("snapshot");
  EXPECT_EQ(KeysOf(snapshot),
            (Keys{"type", "version", "max_ids", "field_count", "last_id", "free_ids", "records"}));
  ASSERT_EQ(snapshot.at("records").size(), 3u);
  for (const auto& stored : snapshot.at("records")) {
    EXPECT_EQ(KeysOf(stored), (Keys{"id", "aliases", "entity"}));
    EXPECT_EQ(KeysOf(stored.at("entity")),
              (Keys{"field_1", "field_2", "field_3", "field_4", "field_5", "field_6", "aliases"}));
  }
}

TEST_P(RestartTest, VerifyNamesTheFaultAndItsOffset) {
  ResolveAll();
  std::string bytes = ReadFile(db_path());
  bytes[45] = static_cast<char>(bytes[45] ^ 0x01);  // inside the first block
  WriteFile(db_path(), bytes);
  ProcessResult verify = run_quill({"verify", "--data-dir", data_dir_.string()}, "");
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_NE(verify.out.find("fault at byte 40"), std::string::npos) << verify.out;
  ProcessResult dump = run_quill({"dump", "--data-dir", data_dir_.string()}, "");
  EXPECT_EQ(dump.exit_code, 1);
  EXPECT_NE(dump.err.find("fault at byte"), std::string::npos) << dump.err;
}

// A file the start does not take in: the module starts empty, and the stop
// writes a new file. Without a manager the old one is kept aside, damaged
// content as quill.db.damaged and a newer user version (a newer build wrote
// it) as quill.db.unread; through a manager both are only logged.
TEST_P(RestartTest, FileNotTakenInStartsEmptyAndIsKeptAside) {
  auto damage = [](std::string& bytes) { bytes[0] = 'X'; };
  auto newer = [](std::string& bytes) {
    Tarn::Coding::EncodeFixed32(reinterpret_cast<uint8_t*>(bytes.data()) + 8, 2);
    Tarn::Coding::EncodeFixed32(reinterpret_cast<uint8_t*>(bytes.data()) + 36,
                                Tarn::Hashes::CRC32::Compute(bytes.data(), 36));
  };
  const struct {
    const char* name;
    void (*change)(std::string&);
    const char* kept_as;
  } cases[] = {{"damaged", damage, "quill.db.damaged"}, {"newer", newer, "quill.db.unread"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_dir_);
    ResolveAll();
    std::string bytes = ReadFile(db_path());
    c.change(bytes);
    WriteFile(db_path(), bytes);
    const std::vector<json> responses = Run({R"({"op":"count"})"});
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].at("count"), 0);
    const fs::path kept = data_dir_ / "quill" / c.kept_as;
    if (GetParam()) {
      EXPECT_FALSE(fs::exists(kept));
    } else {
      EXPECT_EQ(ReadFile(kept), bytes);
    }
    EXPECT_NE(ReadFile(db_path()), bytes);
    ProcessResult verify = run_quill({"verify", "--data-dir", data_dir_.string()}, "");
    EXPECT_EQ(verify.exit_code, 0) << verify.out;  // the empty store the stop wrote
  }
}

INSTANTIATE_TEST_SUITE_P(FileAndManager, RestartTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Manager") : std::string("File");
                         });

// Snapshots that the file's own checks accept but that do not make a store.
class VerifySnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = QuillTest::MakeTempDir("quill-verify-");
    ASSERT_FALSE(folder_.empty());
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void Append32(std::string& bytes, uint32_t value) {
    char encoded[4];
    Tarn::Coding::EncodeFixed32(reinterpret_cast<uint8_t*>(encoded), value);
    bytes.append(encoded, 4);
  }

  // A snapshot of records without field values, under the given IDs.
  static std::string Snapshot(const std::vector<uint32_t>& ids) {
    std::string bytes;
    for (uint32_t n : {0u, 1u, 0xFFFFu, 6u, 9u, 0u}) Append32(bytes, n);
    Append32(bytes, static_cast<uint32_t>(ids.size()));
    ZOR::Quill::Entities::ConcreteEntity empty;
    Tarn::Collections::Buffer fields(true);
    EXPECT_TRUE(fields.Create(64, 0xFFFFFFFFu, 100, true, 1));
    for (const auto& field : empty.fields) EXPECT_TRUE(field->serialize(fields));
    for (uint32_t id : ids) {
      Append32(bytes, id);
      Append32(bytes, 0);
      bytes.append(reinterpret_cast<const char*>(fields.Data()), fields.Length());
    }
    return bytes;
  }

  // Writes a database file holding `value` under `key`; gives its path.
  std::string WriteDatabase(uint32_t key, const std::string& value) {
    const std::string path = (folder_ / "quill.db").string();
    Tarn::Collections::RecordDatabase<uint32_t> database;
    EXPECT_TRUE(
        database.Open(path.c_str(), 1, 1, 100, 0x20301, 1, 0, nullptr, 1, 0xFFFFFFFF, nullptr));
    Tarn::Collections::Buffer buffer(true);
    EXPECT_TRUE(buffer.Create(64, 0xFFFFFFFFu, 100, true, 1));
    EXPECT_NE(buffer.PushBuffer(value.data(), static_cast<uint32_t>(value.size())),
              Tarn::Collections::Buffer::kFailed);
    EXPECT_TRUE(database.Put(key, buffer, true, nullptr));
    EXPECT_TRUE(database.Close());
    return path;
  }

  fs::path folder_;
};

TEST_F(VerifySnapshotTest, EverySnapshotIsDecodedAndChecked) {
  const struct {
    const char* name;
    uint32_t key;
    std::string value;
    std::string expected;  // the start of verify's output
  } cases[] = {
      {"Valid", 0, Snapshot({1, 2}), "ok: 1 store (type 0): 2 records, 0 aliases;"},
      {"RepeatedId", 0, Snapshot({1, 1}), "fault: record 0: snapshot, at byte "},
      {"Truncated", 0, Snapshot({1, 2}).substr(0, 40), "fault: record 0: snapshot, at byte "},
      {"BytesAfterLastRecord", 0, Snapshot({1}) + "x",
       "fault: record 0: snapshot, at byte " + std::to_string(Snapshot({1}).size()) + " of its " +
           std::to_string(Snapshot({1}).size() + 1)},
      {"KeyIsNotTheType", 3, Snapshot({1}), "fault: record 3: holds a snapshot of type 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = WriteDatabase(c.key, c.value);
    const ProcessResult verify = run_quill({"verify", path}, "");
    EXPECT_EQ(verify.exit_code, std::string(c.name) == "Valid" ? 0 : 1);
    EXPECT_EQ(verify.out.rfind(c.expected, 0), 0u) << verify.out;
    for (const char* command : {"dump", "stats"}) {
      const ProcessResult other = run_quill({command, path}, "");
      EXPECT_EQ(other.exit_code, verify.exit_code) << command << ": " << other.err;
    }
  }
}

}  // namespace
