// The host program's allocation sweep, from outside: `quill run` is started
// with a preloaded malloc (support/alloc_fault_preload.c) that fails its Nth
// allocation, only that one or every one from N on, over a session of about
// 30 requests with a restart in the middle, on a data folder whose quill.db
// holds a few hundred records; directly and with --manager. At every point:
//   - the process exits (no signal) with status 0 or 1;
//   - its working folder, fresh and empty, stays empty, and the data folder
//     holds nothing but quill.db and the lock file;
//   - the saved file is the state after some prefix of the requests answered
//     ok, and holds every one answered ok before the last save that was
//     answered without a failure (the restart's, or the final one when the
//     status is 0); no request answered ok:false or left unanswered changed
//     it; every ID answered ok stands for its entity.
//
// Points are sampled: QUILL_ALLOC_SWEEP_POINTS per case (default 1500; "all"
// for every point), at a stride from a random offset that
// QUILL_ALLOC_SWEEP_SEED fixes (printed). QUILL_ALLOC_SWEEP_JOBS runs that
// many points at a time (default 1). Each case prints its point count, fault
// count and the faults by kind; QUILL_ALLOC_SWEEP_LIST=1 also lists every
// point that found a fault. QUILL_ALLOC_SWEEP_AT=N runs point N alone and
// keeps its folders (job-0/: cwd, data, out, err).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/personality.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Fault kinds that main does not fix yet: counted and printed, but they do
// not fail the sweep. Each entry names what is left to fix.
const std::map<std::string, std::string>& KnownFaults() {
  static const std::map<std::string, std::string> known = {};
  return known;
}

// ---------------------------------------------------------------------------
// The session.

constexpr int kFullRecords = 280;  // "user-I", tagged "base-I"
constexpr int kPairs = 10;         // "pair-P" and the number 5000 + P, apart

// What a request does to the store, as far as the sweep tells.
enum class Effect { kNone, kCreate, kUpdate, kAbsorb, kRestart };

struct Request {
  std::string line;
  Effect effect = Effect::kNone;
  std::string name;     // the field_2 it resolves
  std::string tag;      // the field_4 value it adds (create, update)
  uint32_t number = 0;  // the field_1 it brings (absorb)
};

Request Create(int k) {
  const std::string name = "new-" + std::to_string(k), tag = "created-" + std::to_string(k);
  return {R"({"op":"resolve","entity":{"field_2":")" + name + R"(","field_4":[")" + tag + R"("]}})",
          Effect::kCreate, name, tag, 0};
}

Request Update(int user, int k) {
  const std::string name = "user-" + std::to_string(user), tag = "upd-" + std::to_string(k);
  return {R"({"op":"resolve","entity":{"field_2":")" + name + R"(","field_4":[")" + tag + R"("]}})",
          Effect::kUpdate, name, tag, 0};
}

Request Absorb(int pair) {
  const std::string name = "pair-" + std::to_string(pair);
  const uint32_t number = 5000 + static_cast<uint32_t>(pair);
  return {R"({"op":"resolve","entity":{"field_2":")" + name + R"(","field_1":)" +
              std::to_string(number) + "}}",
          Effect::kAbsorb, name, "", number};
}

Request Plain(const std::string& line) { return {line, Effect::kNone, "", "", 0}; }

std::vector<Request> Session() {
  return {Plain(R"({"op":"count"})"),
          Create(1),
          Update(3, 1),
          Plain(R"({"op":"get","id":5})"),
          Create(2),
          Absorb(0),
          Update(40, 2),
          Create(3),
          Plain(R"({"op":"describe","entity":{"field_2":"x","field_6":[["a","b"]]}})"),
          Absorb(1),
          Create(4),
          Update(77, 3),
          Plain(R"({"op":"get","id":12})"),
          Create(5),
          {R"({"op":"restart"})", Effect::kRestart, "", "", 0},
          Plain(R"({"op":"count"})"),
          Create(6),
          Update(3, 4),
          Absorb(2),
          Plain(R"({"op":"get","id":100})"),
          Create(7),
          Update(150, 5),
          Create(8),
          Plain(R"({"op":"find","entity":{"field_2":"user-9"}})"),
          Absorb(3),
          Create(9),
          Update(220, 6),
          Plain(R"({"op":"get","id":2})"),
          Create(10),
          Plain(R"({"op":"count"})")};
}

std::string SessionText() {
  std::string text;
  for (const Request& request : Session()) text += request.line + "\n";
  return text;
}

// The lines `quill resolve` makes the base file of.
std::string BaseLines() {
  std::string text;
  for (int i = 1; i <= kFullRecords; ++i) {
    text += R"({"field_2":"user-)" + std::to_string(i) + R"(","field_4":["base-)" +
            std::to_string(i) + "\"]}\n";
  }
  for (int p = 0; p < kPairs; ++p) {
    text += R"({"field_2":"pair-)" + std::to_string(p) + "\"}\n";
    text += R"({"field_1":)" + std::to_string(5000 + p) + "}\n";
  }
  return text;
}

// ---------------------------------------------------------------------------
// Processes.

struct Exit {
  bool signaled = false;
  int code = -1;  // the signal, or the exit status
};

// Runs `args` in `cwd` with the extra environment `env`, standard input from
// `in_path` and the outputs to `out_path` and `err_path`.
Exit RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                const fs::path& cwd, const fs::path& in_path, const fs::path& out_path,
                const fs::path& err_path) {
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "QUILL_", 6) != 0 && std::strncmp(*entry, "LD_PRELOAD=", 11) != 0)
      environment.emplace_back(*entry);
  }
  std::vector<char*> argv, envp;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const std::string cwd_text = cwd.string(), in_text = in_path.string(),
                    out_text = out_path.string(), err_text = err_path.string();
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(in_text.c_str(), O_RDONLY);
    const int out = open(out_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || chdir(cwd_text.c_str()) != 0) _exit(126);
    // The same addresses every run, so that a point allocates as it did
    // before: the host's allocator makes its tables by address.
    personality(ADDR_NO_RANDOMIZE);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Exit exit;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return exit;
  exit.signaled = WIFSIGNALED(status);
  exit.code = exit.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
  return exit;
}

// ---------------------------------------------------------------------------
// The saved store, as `quill dump` decodes it.

struct Record {
  std::optional<uint32_t> number;
  std::optional<std::string> name;
  std::set<std::string> tags;
  std::set<uint32_t> aliases;
  bool operator==(const Record&) const = default;
};
using Store = std::map<uint32_t, Record>;

std::optional<Store> StoreOfDump(const std::string& text) {
  const json dump = json::parse(text, nullptr, false);
  if (dump.is_discarded() || !dump.contains("records")) return std::nullopt;
  Store store;
  for (const json& record : dump["records"]) {
    if (record.value("key", ~0u) != 0 || !record.contains("snapshot")) return std::nullopt;
    for (const json& item : record["snapshot"]["records"]) {
      Record& r = store[item["id"].get<uint32_t>()];
      const json& entity = item["entity"];
      if (entity["field_1"].is_number()) r.number = entity["field_1"].get<uint32_t>();
      if (entity["field_2"].is_string()) r.name = entity["field_2"].get<std::string>();
      if (entity["field_4"].is_array()) {
        for (const json& tag : entity["field_4"]) {
          if (tag.is_string()) r.tags.insert(tag.get<std::string>());
        }
      }
      for (const json& alias : item["aliases"]) r.aliases.insert(alias.get<uint32_t>());
    }
  }
  return store;
}

std::optional<uint32_t> IdNamed(const Store& store, const std::string& name) {
  for (const auto& [id, record] : store) {
    if (record.name == name) return id;
  }
  return std::nullopt;
}

std::optional<uint32_t> IdNumbered(const Store& store, uint32_t number) {
  for (const auto& [id, record] : store) {
    if (record.number == number) return id;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The judge.

struct Answer {
  bool ok = false;
  std::optional<uint32_t> id;
  bool failed_save = false;  // a level-5 entry in its log
};

// Whether the file shows the effect of `request`, and it holds in `base`
// (the base file's store, which the effect is applied to).
bool Applied(const Request& request, const Store& file) {
  switch (request.effect) {
    case Effect::kCreate: {
      const auto id = IdNamed(file, request.name);
      return id && file.at(*id).tags.count(request.tag) != 0;
    }
    case Effect::kUpdate: {
      const auto id = IdNamed(file, request.name);
      return id && file.at(*id).tags.count(request.tag) != 0;
    }
    case Effect::kAbsorb: {
      const auto id = IdNamed(file, request.name);
      return id && file.at(*id).number == request.number;
    }
    default:
      return false;
  }
}

// `base` with the effects of `requests` (those applied), the created
// records under the IDs `file` gives them, and absorptions as `file` made
// them (the survivor is whichever record the entity met first).
Store Expected(const Store& base, const std::vector<const Request*>& applied, const Store& file) {
  Store store = base;
  for (const Request* request : applied) {
    if (request->effect == Effect::kCreate) {
      const uint32_t id = *IdNamed(file, request->name);
      store[id] = Record{std::nullopt, request->name, {request->tag}, {}};
    } else if (request->effect == Effect::kUpdate) {
      store[*IdNamed(base, request->name)].tags.insert(request->tag);
    } else if (request->effect == Effect::kAbsorb) {
      const uint32_t named = *IdNamed(base, request->name);
      const uint32_t numbered = *IdNumbered(base, request->number);
      const uint32_t survivor = *IdNamed(file, request->name);
      const uint32_t absorbed = survivor == named ? numbered : named;
      Record merged{request->number, request->name, {}, {absorbed}};
      store.erase(named);
      store.erase(numbered);
      store[survivor] = merged;
    }
  }
  return store;
}

struct PointResult {
  bool reached = false;             // an allocation failed
  std::vector<std::string> faults;  // kinds
  std::string detail;               // of the first fault
};

class Judge {
 public:
  Judge(const std::vector<Request>& session, const Store& base) : session_(session), base_(base) {}

  // `none_granted`: every allocation of the process failed.
  void Check(const Exit& exit, bool none_granted, const std::string& out, const std::string& err,
             const std::optional<Store>& file, PointResult& result) const {
    if (exit.signaled) {
      Fault(result,
            std::string("killed by ") + sigabbrev_np(exit.code) +
                (none_granted ? " with no allocation ever granted" : ""),
            err);
    } else if (exit.code != 0 && exit.code != 1) {
      Fault(result, "exit status " + std::to_string(exit.code), err);
    }
    if (!file) {
      Fault(result, "quill.db missing or unreadable", err);
      return;
    }
    std::vector<std::optional<Answer>> answers;
    if (!ReadAnswers(out, answers)) Fault(result, "an answer that is not JSON", out);
    CheckFile(exit, answers, *file, result);
  }

 private:
  static void Fault(PointResult& result, const std::string& kind, const std::string& detail) {
    if (result.faults.empty()) result.detail = kind + ": " + detail.substr(0, 600);
    result.faults.push_back(kind);
  }

  bool ReadAnswers(const std::string& out, std::vector<std::optional<Answer>>& answers) const {
    answers.assign(session_.size(), std::nullopt);
    std::istringstream lines(out);
    std::string line;
    size_t index = 0;
    while (std::getline(lines, line)) {
      const json answer = json::parse(line, nullptr, false);
      if (answer.is_discarded() || !answer.is_object() || index >= session_.size()) return false;
      Answer a;
      a.ok = answer.value("ok", false);
      if (answer.contains("id") && answer["id"].is_number()) a.id = answer["id"].get<uint32_t>();
      if (answer.contains("log")) {
        for (const json& entry : answer["log"]) a.failed_save |= entry.value("level", 0) >= 5;
      }
      answers[index++] = a;
    }
    return true;
  }

  void CheckFile(const Exit& exit, const std::vector<std::optional<Answer>>& answers,
                 const Store& file, PointResult& result) const {
    std::vector<const Request*> applied;
    size_t must_hold = 0;  // requests before the last save answered without failure
    bool gap = false;      // an acknowledged change missing from the file so far
    std::string prefix_fault;
    std::set<uint32_t> created;  // the IDs answered to creations
    for (size_t i = 0; i < session_.size(); ++i) {
      const Request& request = session_[i];
      const std::optional<Answer>& answer = answers[i];
      const bool acknowledged = answer && answer->ok;
      if (request.effect == Effect::kRestart && acknowledged && !answer->failed_save) must_hold = i;
      if (request.effect == Effect::kNone || request.effect == Effect::kRestart) continue;
      const bool in_file = Applied(request, file);
      if (in_file) applied.push_back(&request);
      if (in_file && !answer) Fault(result, "a change saved without an answer", request.line);
      if (in_file && answer && !answer->ok)
        Fault(result, "a change saved though answered ok:false", request.line);
      if (acknowledged && !in_file) gap = true;
      if (acknowledged && in_file && gap) prefix_fault = request.line;
      if (acknowledged) CheckAnswerId(request, *answer, file, in_file, result);
      if (acknowledged && request.effect == Effect::kCreate && answer->id &&
          !created.insert(*answer->id).second) {
        Fault(result, "an ID answered to two new entities", request.line);
      }
    }
    if (!exit.signaled && exit.code == 0) must_hold = session_.size();
    for (size_t i = 0; i < must_hold; ++i) {
      const std::optional<Answer>& answer = answers[i];
      if (answer && answer->ok && session_[i].effect != Effect::kNone &&
          session_[i].effect != Effect::kRestart && !Applied(session_[i], file)) {
        Fault(result,
              exit.code == 0 && !exit.signaled ? "an answered change lost (status 0)"
                                               : "an answered change lost before a save",
              session_[i].line);
        break;
      }
    }
    if (!prefix_fault.empty())
      Fault(result, "the file is not a prefix of the answered changes", prefix_fault);
    if (Expected(base_, applied, file) != file) {
      bool base_lost = false;
      for (const auto& [id, record] : base_)
        base_lost |= !IdNamed(file, record.name.value_or("")) && record.name.has_value();
      Fault(result, base_lost ? "base records lost" : "the file holds changes nobody asked for",
            std::to_string(file.size()) + " records");
    }
  }

  // An answered ID stands for the entity of the request: the created record
  // (never a base record's ID), the updated record, or one of the pair.
  void CheckAnswerId(const Request& request, const Answer& answer, const Store& file, bool in_file,
                     PointResult& result) const {
    if (!answer.id) {
      Fault(result, "an ok answer without an ID", request.line);
      return;
    }
    const uint32_t id = *answer.id;
    bool right = false;
    if (request.effect == Effect::kCreate) {
      right = base_.count(id) == 0 && (!in_file || IdNamed(file, request.name) == id);
    } else if (request.effect == Effect::kUpdate) {
      right = IdNamed(base_, request.name) == id;
    } else if (request.effect == Effect::kAbsorb) {
      right = IdNamed(base_, request.name) == id || IdNumbered(base_, request.number) == id;
    }
    if (!right) Fault(result, "an answered ID that stands for another entity", request.line);
  }

  const std::vector<Request>& session_;
  const Store& base_;
};

// ---------------------------------------------------------------------------
// The sweep.

struct Case {
  const char* name;
  bool from_on;
  bool manager;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

uint64_t EnvCount(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  if (std::strcmp(text, "all") == 0) return 0;
  return std::strtoull(text, nullptr, 10);
}

// About a third of the points of each case: the four cases take a few
// minutes of one core.
constexpr uint64_t kDefaultPoints = 1500;

class HostAllocSweepTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    root_ = QuillTest::MakeTempDir("quill-host-alloc-sweep-");
    ASSERT_FALSE(root_.empty());
    QuillTest::WriteFile(root_ / "session.jsonl", SessionText());
    QuillTest::WriteFile(root_ / "base.jsonl", BaseLines());
    fs::create_directories(root_ / "base-cwd");
    const Exit made =
        RunProgram({QUILL_HOST_PATH, "resolve", "--data-dir", BaseDir().string(),
                    (root_ / "base.jsonl").string()},
                   {}, root_ / "base-cwd", "/dev/null", root_ / "base.out", root_ / "base.err");
    ASSERT_EQ(made.code, 0) << QuillTest::ReadFile(root_ / "base.err");
    base_file_ = QuillTest::ReadFile(BaseDir() / "quill" / "quill.db");
    const std::optional<Store> base = DumpOf(BaseDir(), root_ / "base-cwd");
    ASSERT_TRUE(base.has_value());
    base_ = *base;
    ASSERT_EQ(base_.size(), static_cast<size_t>(kFullRecords + 2 * kPairs));
  }
  void TearDown() override {
    if (EnvCount("QUILL_ALLOC_SWEEP_AT", 0) == 0) {
      fs::remove_all(root_);
    } else {
      std::printf("kept %s\n", root_.string().c_str());
    }
  }

  fs::path BaseDir() const { return root_ / "base"; }

  std::optional<Store> DumpOf(const fs::path& data_dir, const fs::path& cwd) const {
    const fs::path out = cwd.parent_path() / "dump.out", err = cwd.parent_path() / "dump.err";
    const Exit dumped =
        RunProgram({QUILL_HOST_PATH, "dump", "--compact", "--data-dir", data_dir.string()}, {}, cwd,
                   "/dev/null", out, err);
    if (dumped.signaled || dumped.code != 0) return std::nullopt;
    return StoreOfDump(QuillTest::ReadFile(out));
  }

  // One run of the session with allocation `nth` failing (0: none); gives
  // the allocations it made.
  PointResult RunPoint(const Case& c, uint64_t nth, const fs::path& dir, uint64_t* made) const {
    PointResult result;
    fs::remove_all(dir);
    const fs::path cwd = dir / "cwd", data = dir / "data";
    fs::create_directories(cwd);
    fs::create_directories(data / "quill");
    QuillTest::WriteFile(data / "quill" / "quill.db", base_file_);
    std::vector<std::string> args = {QUILL_HOST_PATH, "run", "--data-dir", data.string()};
    if (c.manager) args.push_back("--manager");
    const fs::path count_file = dir / "count";
    std::vector<std::string> env = {"LD_PRELOAD=" QUILL_ALLOC_FAULT_PRELOAD,
                                    "QUILL_ALLOC_COUNT_FILE=" + count_file.string(),
                                    "QUILL_FAIL_ALLOC_AT=" + std::to_string(nth)};
    if (c.from_on) env.push_back("QUILL_FAIL_ALLOC_FROM_ON=1");
    const Exit exit = RunProgram(args, env, cwd, root_ / "session.jsonl", dir / "out", dir / "err");
    unsigned long long allocations = 0, failures = 0;
    const std::string counted = QuillTest::ReadFile(count_file);
    const bool has_count = std::sscanf(counted.c_str(), "%llu %llu", &allocations, &failures) == 2;
    if (made != nullptr) *made = allocations;
    // Without a count the process ended without its exit handlers: failed
    // allocations may have ended it.
    result.reached = nth != 0 && (!has_count || failures != 0);
    if (!result.reached && nth != 0) return result;
    const std::string err = QuillTest::ReadFile(dir / "err");
    CheckFolders(cwd, data, err, result);
    Judge(session_, base_)
        .Check(exit, c.from_on && nth == 1, QuillTest::ReadFile(dir / "out"), err,
               DumpOf(data, cwd), result);
    return result;
  }

  static void CheckFolders(const fs::path& cwd, const fs::path& data, const std::string& err,
                           PointResult& result) {
    if (!fs::is_empty(cwd)) {
      result.faults.push_back("a file outside the data folder");
      if (result.detail.empty()) result.detail = fs::directory_iterator(cwd)->path().string();
    }
    const std::set<fs::path> ours = {data / "quill", data / "quill" / "quill.db",
                                     data / "quill" / "quill.lock"};
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
      if (ours.count(entry.path()) != 0) continue;
      result.faults.push_back("a stray file " + fs::relative(entry.path(), data).string());
      if (result.detail.empty()) result.detail = entry.path().string() + ": " + err;
    }
  }

  std::vector<uint64_t> Points(uint64_t total, uint64_t* seed_out) const {
    const uint64_t only = EnvCount("QUILL_ALLOC_SWEEP_AT", 0);
    if (only != 0) return {only};
    const uint64_t wanted = EnvCount("QUILL_ALLOC_SWEEP_POINTS", kDefaultPoints);
    // One seed for every case of the run.
    static const uint64_t seed = EnvCount(
        "QUILL_ALLOC_SWEEP_SEED",
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) %
            1000000);
    *seed_out = seed;
    const uint64_t stride = wanted == 0 || wanted >= total ? 1 : (total + wanted - 1) / wanted;
    std::mt19937_64 random(seed);
    std::vector<uint64_t> points;
    for (uint64_t n = 1 + random() % stride; n <= total; n += stride) points.push_back(n);
    return points;
  }

  fs::path root_;
  std::string base_file_;
  Store base_;
  const std::vector<Request> session_ = Session();
};

TEST_P(HostAllocSweepTest, NothingAnsweredIsLost) {
  const Case& c = GetParam();
  for (const auto& [kind, why] : KnownFaults()) {
    std::printf("known fault kind, not failing this sweep: %s (%s)\n", kind.c_str(), why.c_str());
  }
  uint64_t total = 0;
  const PointResult unfailed = RunPoint(c, 0, root_ / "unfailed", &total);
  ASSERT_TRUE(unfailed.faults.empty()) << unfailed.detail;
  ASSERT_GT(total, 1000u) << "the session allocates";
  uint64_t seed = 0;
  const std::vector<uint64_t> points = Points(total, &seed);
  const uint64_t jobs = std::max<uint64_t>(1, EnvCount("QUILL_ALLOC_SWEEP_JOBS", 1));

  const bool list_all = EnvCount("QUILL_ALLOC_SWEEP_LIST", 0) != 0;
  std::mutex mutex;
  std::map<std::string, uint64_t> kinds;
  uint64_t cases = 0, faulty = 0, unexpected = 0, reported = 0;
  std::atomic<size_t> next{0};
  auto work = [&](uint64_t job) {
    const fs::path dir = root_ / ("job-" + std::to_string(job));
    for (size_t i = next++; i < points.size(); i = next++) {
      const PointResult result = RunPoint(c, points[i], dir, nullptr);
      std::lock_guard<std::mutex> lock(mutex);
      if (!result.reached) continue;
      ++cases;
      if (result.faults.empty()) continue;
      ++faulty;
      bool known = true;
      for (const std::string& kind :
           std::set<std::string>(result.faults.begin(), result.faults.end())) {
        ++kinds[kind];
        known = known && KnownFaults().count(kind) != 0;
      }
      if (list_all) {
        std::printf("  %s, allocation %llu: %s\n", c.name,
                    static_cast<unsigned long long>(points[i]), result.detail.c_str());
      }
      if (!known) {
        ++unexpected;
        if (++reported <= 10) {
          ADD_FAILURE() << c.name << ", allocation " << points[i] << ": " << result.detail;
        }
      }
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t job = 0; job < jobs; ++job) workers.emplace_back(work, job);
  for (std::thread& worker : workers) worker.join();

  std::printf(
      "host alloc sweep: %s: %llu cases, %llu failures (%llu of a known kind; %llu "
      "allocations, %zu points, QUILL_ALLOC_SWEEP_SEED=%llu repeats them)\n",
      c.name, static_cast<unsigned long long>(cases), static_cast<unsigned long long>(faulty),
      static_cast<unsigned long long>(faulty - unexpected), static_cast<unsigned long long>(total),
      points.size(), static_cast<unsigned long long>(seed));
  for (const auto& [kind, count] : kinds) {
    const auto known = KnownFaults().find(kind);
    std::printf("  %llu x %s%s\n", static_cast<unsigned long long>(count), kind.c_str(),
                known == KnownFaults().end() ? "" : (" (known: " + known->second + ")").c_str());
  }
  EXPECT_EQ(unexpected, 0u);
  EXPECT_GT(cases, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sessions, HostAllocSweepTest,
                         ::testing::Values(Case{"only the Nth fails, direct", false, false},
                                           Case{"only the Nth fails, --manager", false, true},
                                           Case{"from the Nth on, direct", true, false},
                                           Case{"from the Nth on, --manager", true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.from_on ? "FromNthOn" : "OnlyNth") +
                                  (info.param.manager ? "Manager" : "Direct");
                         });

}  // namespace
