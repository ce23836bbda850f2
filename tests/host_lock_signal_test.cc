// The host program as a running process (POSIX): one quill at a time holds a
// data folder, a stop signal saves what was done before it exits, output
// whose reader went away ends the command after saving, and a start requested
// while it runs reports what it set aside.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_fixture.h"
#include "support/quill_process.h"
#include "support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using QuillTest::ProcessResult;
using QuillTest::run_quill;
using QuillTest::RunningQuill;

class HostLockSignalTest : public QuillTest::HostFolderTest {
 protected:
  std::vector<std::string> args(const std::string& command) const {
    std::vector<std::string> list = {command, "--data-dir", data_};
    if (command == "resolve") list.push_back("-");
    return list;
  }

  // One entity per line for resolve, wrapped in a resolve request for run.
  static std::string entity_line(const std::string& command, int i) {
    const std::string entity = "{\"field_2\":\"host-" + std::to_string(i) + "\"}";
    return command == "run" ? "{\"op\":\"resolve\",\"entity\":" + entity + "}\n" : entity + "\n";
  }

  std::string count_output() const { return run_quill(args("run"), "{\"op\":\"count\"}\n").out; }
};

TEST_F(HostLockSignalTest, SecondQuillOnAFolderInUseExitsTwoNamingTheHolder) {
  for (const char* holder_command : {"run", "resolve"}) {
    SCOPED_TRACE(holder_command);
    RunningQuill holder(args(holder_command));
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(holder.write(entity_line(holder_command, 1)));
    ASSERT_TRUE(holder.wait_for_lines(1, 60)) << "the first quill did not answer";
    for (const char* second : {"run", "resolve"}) {
      const ProcessResult refused = run_quill(args(second), entity_line(second, 2));
      EXPECT_EQ(refused.exit_code, 2) << second;
      EXPECT_EQ(refused.out, "") << second;
      EXPECT_EQ(refused.err, "quill: " + data_ + " is in use by another quill (pid " +
                                 std::to_string(holder.pid()) + ")\n")
          << second;
    }
    if (std::string(holder_command) == "resolve") {  // the run before saved a database to read
      const ProcessResult reader = run_quill({"count", "--data-dir", data_}, "");
      EXPECT_EQ(reader.exit_code, 2);
      EXPECT_EQ(reader.err, "quill: " + data_ + " is in use by another quill (pid " +
                                std::to_string(holder.pid()) + ")\n");
    }
    EXPECT_EQ(holder.finish().exit_code, 0);
  }
  EXPECT_NE(count_output().find("\"count\":1"), std::string::npos)
      << "only the holder's entity was saved";
  EXPECT_EQ(run_quill(args("run"), "").exit_code, 0) << "the lock ends with its holder";
}

TEST_F(HostLockSignalTest, StopSignalSavesWhatWasDoneAndExitsWithItsStatus) {
  struct Case {
    const char* command;
    int signal_number;
    int status;
  };
  const std::vector<Case> cases = {
      {"resolve", SIGINT, 130},
      {"resolve", SIGTERM, 143},
      {"run", SIGINT, 130},
      {"run", SIGTERM, 143},
  };
  int saved = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.signal_number));
    RunningQuill quill(args(c.command));
    ASSERT_TRUE(quill.started());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(quill.write(entity_line(c.command, saved + i)));
    ASSERT_TRUE(quill.wait_for_lines(3, 60)) << "no answers before the signal";
    quill.send_signal(c.signal_number);  // standard input stays open
    const ProcessResult result = quill.finish();
    EXPECT_EQ(result.exit_code, c.status) << result.err;
    if (std::string(c.command) == "resolve") {
      EXPECT_NE(result.err.find("resolve: interrupted after line 3; lines after it were not "
                                "resolved\nresolve: 3 lines read: "),
                std::string::npos)
          << result.err;
    }
    saved += 3;
    EXPECT_NE(count_output().find("\"count\":" + std::to_string(saved)), std::string::npos)
        << "the entities resolved before the signal were not saved";
  }
}

// The database damaged between a requested stop and start: the start sets it
// aside and says so on standard error, as the command's first start does.
TEST_F(HostLockSignalTest, RequestedStartReportsTheDatabaseItSetAside) {
  RunningQuill quill(args("run"));
  ASSERT_TRUE(quill.started());
  ASSERT_TRUE(quill.write(entity_line("run", 1) + "{\"op\":\"module\",\"call\":\"stop\"}\n"));
  ASSERT_TRUE(quill.wait_for_lines(2, 60)) << "no answer to the stop";
  const fs::path database = fs::path(data_) / "quill" / "quill.db";
  std::ofstream(database, std::ios::binary | std::ios::trunc) << "not a database";
  ASSERT_TRUE(
      quill.write("{\"op\":\"module\",\"call\":\"initialize\"}\n"
                  "{\"op\":\"module\",\"call\":\"start\"}\n"));
  ASSERT_TRUE(quill.wait_for_lines(4, 60)) << "no answer to the start";
  const ProcessResult result = quill.finish();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const std::string copy = database.string() + ".damaged";
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_NE(result.err.find("quill: " + database.string() + " did not load and is kept as " + copy +
                            "; the module started empty\n"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("quill: at start: level 5 "), std::string::npos) << result.err;
}

// The exit status of quill with `args`, standard input from `input`,
// standard output `out_fd` (closed here), standard error into `err`; an
// empty `input` or an `out_fd` of -1 starts it with that stream closed.
int run_with_output(const std::vector<std::string>& args, const fs::path& input, int out_fd,
                    const fs::path& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.empty()) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  }
  if (out_fd < 0) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> words = {QuillTest::quill_host_path()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd >= 0) close(out_fd);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Standard output a pipe whose read end is closed.
int run_with_closed_output(const std::vector<std::string>& args, const fs::path& input,
                           const fs::path& err) {
  int out[2];
  if (pipe(out) != 0) return -1;
  close(out[0]);
  return run_with_output(args, input, out[1], err);
}

// A reader that goes away (`quill resolve ... | head -1`) is no reason to
// lose what was resolved: the failed write ends the command, which saves.
TEST_F(HostLockSignalTest, OutputWhoseReaderWentAwayEndsTheCommandAfterSaving) {
  for (const char* command : {"run", "resolve"}) {
    SCOPED_TRACE(command);
    fs::remove_all(data_);
    const fs::path input = root_ / "input.jsonl";
    const fs::path err = root_ / "err.txt";
    {
      std::ofstream lines(input);
      for (int i = 0; i < 2000; ++i) lines << entity_line(command, i);
    }
    EXPECT_EQ(run_with_closed_output(args(command), input, err), 1)
        << "killed by SIGPIPE (141) instead of ending after its save";
    EXPECT_NE(QuillTest::ReadFile(err).find("writing the answers failed"), std::string::npos)
        << QuillTest::ReadFile(err);
    const std::string count = count_output();
    EXPECT_EQ(count.find("\"count\":0"), std::string::npos) << "nothing was saved: " << count;
    EXPECT_NE(count.find("\"count\":"), std::string::npos) << count;
  }
}

// A command whose output cannot be written did not do what it was asked.
TEST_F(HostLockSignalTest, OutputThatCannotBeWrittenFailsTheCommand) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(run_quill(args("resolve"), entity_line("resolve", 1)).exit_code, 0);
  const fs::path input = root_ / "empty.jsonl";
  const fs::path err = root_ / "err.txt";
  std::ofstream{input};
  const std::vector<std::vector<std::string>> commands = {{"get", "1"}, {"count"},  {"dump"},
                                                          {"stats"},    {"verify"}, {"--version"}};
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    std::vector<std::string> words = command;
    if (command[0] != "--version") words.insert(words.end(), {"--data-dir", data_});
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    EXPECT_EQ(run_with_output(words, input, full, err), 1);
    EXPECT_EQ(QuillTest::ReadFile(err), "quill: error: writing the output failed\n");
  }
}

// A standard stream closed by the caller is not taken over by a file quill
// opens: the lock file keeps the holder's id, closed input reads as empty,
// and answers that cannot be written fail the command.
TEST_F(HostLockSignalTest, ClosedStandardStreamsAreNotTakenByTheLockFile) {
  const fs::path requests = root_ / "requests.jsonl";
  const fs::path out = root_ / "out.txt";
  const fs::path err = root_ / "err.txt";
  std::ofstream(requests) << entity_line("run", 1);
  const fs::path lock = fs::path(data_) / "quill" / "quill.lock";
  const struct {
    const char* name;
    fs::path input;
    bool output_closed;
    int status;
  } cases[] = {{"input closed", fs::path(), false, 0}, {"output closed", requests, true, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int out_fd = c.output_closed ? -1 : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(run_with_output(args("run"), c.input, out_fd, err), c.status)
        << QuillTest::ReadFile(err);
    const std::string holder = QuillTest::ReadFile(lock);
    EXPECT_TRUE(!holder.empty() && holder.find_first_not_of("0123456789\n") == std::string::npos)
        << "the lock file holds: " << holder;
    if (!c.output_closed) {
      EXPECT_EQ(QuillTest::ReadFile(out), "") << "an answer to a request read from the lock file";
    }
  }
}

}  // namespace
