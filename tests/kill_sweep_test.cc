// Kills during a save, end to end: a child `quill run` over a data folder
// whose quill.db holds a store of 60,000 records resolves one more entity
// and is killed with SIGKILL at a random moment of the save that its stop
// makes. After each kill, quill.db is the old file or the new one byte for
// byte, and it verifies. Rounds alternate between saving to the file and
// saving through the database manager. QUILL_KILL_ROUNDS sets the number of
// rounds (default 100). POSIX only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db_verifier.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStoreRecords = 60000;
constexpr int kDefaultRounds = 100;
const char kNewEntityRequest[] =
    R"({"op":"resolve","entity":{"field_1":4000000000,"field_2":"newcomer"}})";

int Rounds() {
  const char* text = std::getenv("QUILL_KILL_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : kDefaultRounds;
}

fs::path DbPath(const fs::path& data_dir) { return data_dir / "quill" / "quill.db"; }

// A `quill run` child with pipes to its standard input and output.
// Invariant: pid_ > 0 exactly while the child has not been waited for.
class QuillChild {
 public:
  QuillChild() = default;
  QuillChild(const QuillChild&) = delete;
  QuillChild& operator=(const QuillChild&) = delete;
  ~QuillChild() {
    CloseInput();
    if (output_ >= 0) close(output_);
    if (pid_ > 0) Kill();
  }

  bool Start(const fs::path& data_dir, bool manager) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return false;
    }
    std::vector<std::string> args = {QuillTest::quill_host_path(), "run", "--data-dir",
                                     data_dir.string()};
    if (manager) args.push_back("--manager");
    pid_ = fork();
    if (pid_ == 0) ExecChild(args, to_child, from_child);
    close(to_child[0]);
    close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
    return pid_ > 0;
  }

  bool WriteLine(const std::string& text) {
    const std::string line = text + "\n";
    return write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // One line of the child's output, without its newline; false at its end.
  bool ReadLine(std::string* line) {
    line->clear();
    char byte = 0;
    while (read(output_, &byte, 1) == 1) {
      if (byte == '\n') return true;
      line->push_back(byte);
    }
    return false;
  }

  // End of input: the child stops the module, which saves.
  void CloseInput() {
    if (input_ >= 0) close(input_);
    input_ = -1;
  }

  // True when the child has exited (it is then waited for).
  bool Exited() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

  // Exit status, or -1 when the child did not exit normally.
  int Wait() {
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = 0;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  void Kill() {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
  }

 private:
  [[noreturn]] static void ExecChild(const std::vector<std::string>& args, int to_child[2],
                                     int from_child[2]) {
    dup2(to_child[0], STDIN_FILENO);
    dup2(from_child[1], STDOUT_FILENO);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    std::FILE* null_err = std::freopen("/dev/null", "w", stderr);
    (void)null_err;
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int status_ = 0;
};

// Runs the child up to its save: the resolve is answered, then input ends.
// Gives the moment the save began, or nothing when the child failed first.
bool RunUpToTheSave(QuillChild& child, const fs::path& data_dir, bool manager,
                    Clock::time_point* save_start) {
  std::string response;
  if (!child.Start(data_dir, manager) || !child.WriteLine(kNewEntityRequest) ||
      !child.ReadLine(&response)) {
    ADD_FAILURE() << "quill run gave no response over " << data_dir;
    return false;
  }
  const json answer = json::parse(response);
  EXPECT_TRUE(answer.at("ok").get<bool>()) << response;
  EXPECT_EQ(answer.at("id"), kStoreRecords + 1) << response;
  *save_start = Clock::now();
  child.CloseInput();
  return true;
}

// The folder that holds the old file: a store of kStoreRecords records made
// by `quill resolve` from a generated file of distinct entities.
fs::path MakeOldStore(const fs::path& root) {
  std::string entities;
  for (uint32_t i = 1; i <= kStoreRecords; ++i) {
    entities += R"({"field_1":)" + std::to_string(i) + R"(,"field_2":"entity )" +
                std::to_string(i) + "\"}\n";
  }
  const fs::path input = root / "entities.jsonl";
  QuillTest::WriteFile(input, entities);
  fs::path data_dir = root / "old";
  QuillTest::ProcessResult made =
      QuillTest::run_quill({"resolve", "--data-dir", data_dir.string(), input.string()}, "");
  EXPECT_EQ(made.exit_code, 0) << made.err;
  fs::remove(input);
  return data_dir;
}

// `quill verify` of the folder's file, and a start over it that counts the
// records: the file loads as a store of `records` records.
void ExpectLoads(const fs::path& data_dir, uint32_t records) {
  QuillTest::ProcessResult verified =
      QuillTest::run_quill({"verify", "--data-dir", data_dir.string()}, "");
  EXPECT_EQ(verified.exit_code, 0) << verified.out << verified.err;
  QuillTest::ProcessResult counted =
      QuillTest::run_quill({"run", "--data-dir", data_dir.string()}, "{\"op\":\"count\"}\n");
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  EXPECT_EQ(json::parse(counted.out).at("count"), records) << counted.out;
}

// The inode of the file at `path`, or 0 when there is none.
ino_t InodeOf(const fs::path& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Polls the file at `path` until `deadline` or the child's exit, noting in
// *replaced_after how long after `save_start` a file of another inode took
// its place (a rename over it). Gives whether the child has exited.
bool WatchUntil(QuillChild& child, const fs::path& path, ino_t old_inode,
                Clock::time_point save_start, Clock::time_point deadline,
                std::optional<Clock::duration>* replaced_after) {
  while (Clock::now() < deadline) {
    if (child.Exited()) return true;
    if (!*replaced_after && InodeOf(path) != old_inode) *replaced_after = Clock::now() - save_start;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return child.Exited();
}

// One save per mode, not killed: the new file's bytes, and how long after
// the end of input the new file took the old one's place (the save proper;
// the rest until the child exits is the module's teardown).
struct Reference {
  std::string new_bytes;
  Clock::duration replaced_after{};
};

Reference MakeReference(const fs::path& old_dir, const fs::path& dir, bool manager) {
  Reference reference;
  fs::copy(old_dir, dir, fs::copy_options::recursive);
  const ino_t old_inode = InodeOf(DbPath(dir));
  QuillChild child;
  Clock::time_point save_start;
  if (!RunUpToTheSave(child, dir, manager, &save_start)) return reference;
  std::optional<Clock::duration> replaced;
  WatchUntil(child, DbPath(dir), old_inode, save_start, Clock::time_point::max(), &replaced);
  EXPECT_TRUE(replaced.has_value()) << "the save did not replace quill.db by a rename";
  EXPECT_EQ(child.Wait(), 0);
  reference.replaced_after = replaced.value_or(Clock::duration::zero());
  reference.new_bytes = QuillTest::ReadFile(DbPath(dir));
  return reference;
}

// When kills are due: at a random moment from the end of input to a quarter
// past the file's replacement, as last seen. The pace of the machine may
// change while the sweep runs (other tests run beside it): a round that sees
// the replacement moves the estimate a quarter of the way to what it saw, and
// eight rounds in a row that all end before it stretch it by a quarter.
class KillWindow {
 public:
  explicit KillWindow(Clock::duration replaced_after) : replaced_after_(replaced_after) {}

  Clock::duration Draw(std::mt19937& random) const {
    std::uniform_int_distribution<Clock::rep> moment(0, replaced_after_.count() * 5 / 4);
    return Clock::duration(moment(random));
  }
  void Saw(Clock::duration replaced_after) {
    replaced_after_ = (replaced_after_ * 3 + replaced_after) / 4;
    unseen_ = 0;
  }
  void Missed() {
    if (++unseen_ < 8) return;
    replaced_after_ = replaced_after_ * 5 / 4;
    unseen_ = 0;
  }
  Clock::duration replaced_after() const { return replaced_after_; }

 private:
  Clock::duration replaced_after_;
  int unseen_ = 0;
};

struct Tally {
  int cases = 0;
  int failures = 0;
  int old_file = 0;
  int new_file = 0;
  int exited_first = 0;  // the child had finished before its kill was due
};

class KillSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = QuillTest::MakeTempDir("quill-kill-sweep-");
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { fs::remove_all(root_); }

  // One round: copy the old folder, run up to the save, kill at a moment the
  // mode's window draws, and check what is left. A start over a folder whose
  // save was cut short is checked once per mode.
  void KillRound(bool manager, std::mt19937& random, Tally& tally) {
    const fs::path dir = root_ / "round";
    fs::remove_all(dir);
    fs::copy(old_dir_, dir, fs::copy_options::recursive);
    const ino_t old_inode = InodeOf(DbPath(dir));
    const Clock::duration delay = windows_[manager].Draw(random);
    bool exited_first = false;
    {
      QuillChild child;
      Clock::time_point save_start;
      if (!RunUpToTheSave(child, dir, manager, &save_start)) {
        ++tally.failures;
        return;
      }
      std::optional<Clock::duration> replaced;
      exited_first =
          WatchUntil(child, DbPath(dir), old_inode, save_start, save_start + delay, &replaced);
      if (!exited_first) child.Kill();
      if (replaced) {
        windows_[manager].Saw(*replaced);
      } else {
        windows_[manager].Missed();
      }
    }
    ++tally.cases;
    tally.exited_first += exited_first ? 1 : 0;
    const std::string bytes = QuillTest::ReadFile(DbPath(dir));
    const bool is_old = bytes == old_bytes_;
    const bool is_new = bytes == reference_[manager].new_bytes;
    tally.old_file += is_old ? 1 : 0;
    tally.new_file += is_new ? 1 : 0;
    const auto verified = Tarn::Collections::DB::VerifyDatabase(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    if (!(is_old || is_new) || !verified.ok) {
      ++tally.failures;
      ADD_FAILURE() << "after a kill " << std::chrono::duration<double>(delay).count()
                    << " s into the save" << (manager ? " (manager)" : "") << ": quill.db of "
                    << bytes.size() << " bytes is neither file; verify: " << verified.fault;
    }
    if (!exited_first && !restart_checked_[manager]) {
      restart_checked_[manager] = true;
      ExpectLoads(dir, is_new ? kStoreRecords + 1 : kStoreRecords);
    }
  }

  fs::path root_;
  fs::path old_dir_;
  std::string old_bytes_;
  Reference reference_[2];
  std::vector<KillWindow> windows_;
  bool restart_checked_[2] = {false, false};
};

TEST_F(KillSweepTest, FileIsTheOldOrTheNewOneAfterAKillDuringTheSave) {
  old_dir_ = MakeOldStore(root_);
  old_bytes_ = QuillTest::ReadFile(DbPath(old_dir_));
  ASSERT_FALSE(old_bytes_.empty());
  ExpectLoads(old_dir_, kStoreRecords);
  for (bool manager : {false, true}) {
    reference_[manager] =
        MakeReference(old_dir_, root_ / ("reference" + std::to_string(manager)), manager);
    ASSERT_FALSE(reference_[manager].new_bytes.empty());
    ASSERT_NE(reference_[manager].new_bytes, old_bytes_);
  }
  ExpectLoads(root_ / "reference0", kStoreRecords + 1);
  EXPECT_EQ(reference_[true].new_bytes, reference_[false].new_bytes);
  windows_ = {KillWindow(reference_[false].replaced_after),
              KillWindow(reference_[true].replaced_after)};

  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  Tally tally;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    KillRound(/*manager=*/round % 2 == 1, random, tally);
  }
  std::printf(
      "kill sweep: %d cases, %d failures (old file %d, new file %d, exited before the kill %d; "
      "file replaced about %.0f ms into the save, %.0f ms through the manager; seed %u)\n",
      tally.cases, tally.failures, tally.old_file, tally.new_file, tally.exited_first,
      std::chrono::duration<double, std::milli>(windows_[0].replaced_after()).count(),
      std::chrono::duration<double, std::milli>(windows_[1].replaced_after()).count(), seed);
  EXPECT_EQ(tally.cases, rounds);
  EXPECT_EQ(tally.failures, 0);
  // The kills must land in the save, not only before or after it.
  EXPECT_LT(tally.exited_first, rounds);
}

}  // namespace
