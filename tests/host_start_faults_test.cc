// What each failure at start gives the commands that start the module (run,
// resolve, get, count), run in this process over the real module. The file
// layer, which the module reaches through the base library this process
// shares, fails the reads or writes of quill.db: a start that cannot read
// the file holds it in place, and the command exits 1 before it reads any
// input, answering nothing from the empty stores the module runs on; a
// restart whose save failed keeps what was answered. A module whose Init has
// no object (out of memory) ends the command with status 1.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "commands.h"
#include "module_session.h"
#include "support/fault_env.h"
#include "support/temp_files.h"

namespace QuillTest {
namespace {

namespace fs = std::filesystem;
using QuillTool::HostOptions;

// What one command printed and returned.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

std::string ResolveLine(const std::string& name) {
  return "{\"op\":\"resolve\",\"entity\":{\"field_2\":\"" + name + "\"}}\n";
}

class HostStartFaultsTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = MakeTempDir("quill-start-faults-");
    ASSERT_FALSE(dir_.empty());
    options_.module_path = QUILL_MODULE_PATH;
    options_.data_dir = (fs::path(dir_) / "data").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  Ran Run(const std::string& requests) {
    return Capture([&](std::ostream& out, std::ostream& err) {
      std::istringstream in(requests);
      return QuillTool::run_command(options_, in, out, err);
    });
  }
  Ran Resolve(const std::string& lines) {
    return Capture([&](std::ostream& out, std::ostream& err) {
      std::istringstream in(lines);
      return QuillTool::resolve_command(options_, "-", in, out, err);
    });
  }
  // `quill get --json ID`.
  Ran Get(uint32_t id) {
    return Capture([&](std::ostream& out, std::ostream& err) {
      return QuillTool::get_command(options_, id, true, out, err);
    });
  }
  // `quill count`.
  Ran Count() {
    return Capture([&](std::ostream& out, std::ostream& err) {
      return QuillTool::count_command(options_, 0, false, out, err);
    });
  }

  // The saved record count, as a later `quill count` finds it.
  std::string SavedCount() {
    const Ran ran = Count();
    EXPECT_EQ(ran.status, 0) << ran.err;
    return ran.out.substr(0, ran.out.find('\n'));
  }

  fs::path Database() const { return fs::path(options_.data_dir) / "quill" / "quill.db"; }

 protected:
  std::string dir_;
  HostOptions options_;

 private:
  static Ran Capture(const std::function<int(std::ostream&, std::ostream&)>& command) {
    std::ostringstream out;
    std::ostringstream err;
    Ran ran;
    ran.status = command(out, err);
    ran.out = out.str();
    ran.err = err.str();
    return ran;
  }
};

// Each command that starts the module, with input it must not get to.
struct StartingCommand {
  const char* name;
  std::function<Ran(HostStartFaultsTest&)> run;
};

void PrintTo(const StartingCommand& command, std::ostream* out) { *out << command.name; }

class HeldDatabaseTest : public HostStartFaultsTest,
                         public ::testing::WithParamInterface<StartingCommand> {
 protected:
  Ran RunCommand() { return GetParam().run(*this); }
};

// How the first read of quill.db fails, and the cause the command names.
struct ReadFault {
  const char* name;
  Tarn::OS::FileError error;
  const char* cause;
};

constexpr ReadFault kReadFaults[] = {
    {"an I/O error", Tarn::OS::FileError::kIo, "(a read failed)"},
    {"memory running out", Tarn::OS::FileError::kNoMemory, "(memory ran out while it loaded)"},
};

// The first read of quill.db fails, twice in a row, directly and through the
// host's database manager: each time the command exits 1 before it answers
// anything, names the file and the cause, and leaves the file byte for byte
// where it was; the next start loads it.
TEST_P(HeldDatabaseTest, FailedReadAtStartHoldsTheFileAndTheCommandEndsBeforeAnyInput) {
  ASSERT_EQ(Run(ResolveLine("a") + ResolveLine("b")).status, 0);
  const std::string bytes = ReadFile(Database());
  ASSERT_FALSE(bytes.empty());
  const std::string expected = "quill: " + Database().string() + " could not be read ";
  for (const bool manager : {false, true}) {
    options_.manager = manager;
    for (const ReadFault& fault : kReadFaults) {
      SCOPED_TRACE(testing::Message() << fault.name << (manager ? ", through the manager" : ""));
      for (int attempt = 0; attempt < 2; ++attempt) {
        FaultEnv env;
        env.Arm(FaultEnv::Op::kRead, 1, fault.error);
        Ran ran;
        {
          ScopedEnv installed(&env);
          ran = RunCommand();
        }
        EXPECT_TRUE(env.fired());
        EXPECT_EQ(ran.status, 1) << ran.err;
        EXPECT_EQ(ran.out, "");
        EXPECT_NE(ran.err.find(expected + fault.cause + "; nothing was changed\n"),
                  std::string::npos)
            << ran.err;
        EXPECT_EQ(ReadFile(Database()), bytes);
        EXPECT_FALSE(fs::exists(Database().string() + ".unread"));
      }
    }
  }
  EXPECT_EQ(SavedCount(), "2");
}

INSTANTIATE_TEST_SUITE_P(
    EveryStartingCommand, HeldDatabaseTest,
    ::testing::Values(
        StartingCommand{"run", [](HostStartFaultsTest& t) { return t.Run(ResolveLine("c")); }},
        StartingCommand{"resolve",
                        [](HostStartFaultsTest& t) { return t.Resolve("{\"field_2\":\"c\"}\n"); }},
        StartingCommand{"get", [](HostStartFaultsTest& t) { return t.Get(1); }},
        StartingCommand{"count", [](HostStartFaultsTest& t) { return t.Count(); }}),
    [](const ::testing::TestParamInfo<StartingCommand>& info) {
      return std::string(info.param.name);
    });

// A restart whose start cannot read the file answers false, and the run
// answers nothing after it: the stop before it saved what was answered.
TEST_F(HostStartFaultsTest, RestartThatHoldsTheFileEndsTheRun) {
  FaultEnv env;
  env.Arm(FaultEnv::Op::kRead, 1);  // no file yet: the first read is the restart's
  Ran ran;
  {
    ScopedEnv installed(&env);
    ran = Run(ResolveLine("a") + "{\"op\":\"restart\"}\n" + ResolveLine("b"));
  }
  EXPECT_TRUE(env.fired());
  EXPECT_EQ(ran.status, 1);
  std::istringstream lines(ran.out);
  std::string first, second, third;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_EQ(first.rfind("{\"ok\":true,\"id\":1", 0), 0u) << ran.out;
  EXPECT_EQ(second.rfind("{\"ok\":false", 0), 0u) << ran.out;
  EXPECT_NE(second.find("database held in place"), std::string::npos) << second;
  EXPECT_FALSE(std::getline(lines, third)) << "answered after the hold: " << third;
  EXPECT_NE(ran.err.find("could not be read (a read failed); nothing was changed"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(SavedCount(), "1");
}

// A restart whose save fails keeps the stores in memory instead of loading
// the older file: the answers before it stay, the next IDs follow them, and
// the last stop saves them all. The run exits 1 for the failed save.
TEST_F(HostStartFaultsTest, RestartWhoseSaveFailedKeepsWhatWasAnswered) {
  ASSERT_EQ(Run(ResolveLine("a")).status, 0);
  FaultEnv env;
  env.Arm(FaultEnv::Op::kWrite, 1);  // the restart's save
  Ran ran;
  {
    ScopedEnv installed(&env);
    ran = Run(ResolveLine("b") + "{\"op\":\"restart\"}\n" + ResolveLine("c") + ResolveLine("b"));
  }
  EXPECT_TRUE(env.fired());
  EXPECT_EQ(ran.status, 1);
  EXPECT_NE(ran.err.find("quill: the database was not saved"), std::string::npos) << ran.err;
  EXPECT_NE(ran.out.find("{\"ok\":true,\"id\":3"), std::string::npos) << ran.out;
  EXPECT_EQ(SavedCount(), "3");
  const Ran b = Get(2);
  EXPECT_NE(b.out.find("\"field_2\":\"b\""), std::string::npos) << b.out;
}

// Init without a module object means its storage could not be had: the
// command ends as out of memory does, with status 1.
TEST_F(HostStartFaultsTest, InitWithoutAnObjectIsOutOfMemory) {
  options_.module_path = QUILL_NULL_MODULE_PATH;
  const Ran ran = Run(ResolveLine("a"));
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("quill: out of memory\n"), std::string::npos) << ran.err;
}

}  // namespace
}  // namespace QuillTest
