// The progress of a long resolve: the meter's rate over the last seconds and
// the time left from it, the bar cut to a width, and (on POSIX) the bar on a
// pseudo-terminal of 50 columns: never wider than the terminal, redrawn in
// place, and cleared before the summary.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "progress.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/quill_process.h"
#include "support/temp_files.h"
#endif

namespace {

using QuillTool::Clock;
using QuillTool::ProgressMeter;
using std::chrono::milliseconds;

// A meter fed at `rates` (lines per second, 100 bytes a line), one rate for
// each five seconds, sampled every 100 ms.
ProgressMeter fed(const std::vector<uint64_t>& rates, uint64_t total_bytes) {
  const Clock::time_point began{};
  ProgressMeter meter(began, total_bytes);
  uint64_t lines = 0;
  int64_t at = 0;
  for (uint64_t rate : rates) {
    for (int step = 0; step < 50; ++step) {
      at += 100;
      lines += rate / 10;
      meter.note(began + milliseconds(at), lines, lines * 100);
    }
  }
  return meter;
}

TEST(ProgressMeterTest, RateAndTimeLeftComeFromTheLastSeconds) {
  // 1,000 lines/s for 5 s, then 100 lines/s for 5 s: 5,500 lines, 550,000
  // bytes of 1,550,000. The average since the start would say 550 lines/s.
  const ProgressMeter meter = fed({1000, 100}, 1'550'000);
  EXPECT_NEAR(meter.lines_per_second(), 100.0, 1.0);
  EXPECT_EQ(meter.percent(), 35);
  // 1,000,000 bytes left at 10,000 bytes/s.
  EXPECT_NEAR(meter.seconds_left(), 100.0, 1.0);
  EXPECT_NE(meter.text().find("5,500 lines, 0.5 MiB of 1.5 MiB (35%), 100 lines/s, 1:40 left"),
            std::string::npos)
      << meter.text();
}

TEST(ProgressMeterTest, UnknownSizeHasNeitherPercentNorTimeLeft) {
  const ProgressMeter meter = fed({200}, 0);
  EXPECT_LT(meter.percent(), 0);
  EXPECT_LT(meter.seconds_left(), 0);
  EXPECT_EQ(meter.text().find('%'), std::string::npos) << meter.text();
  EXPECT_EQ(meter.text().find("left"), std::string::npos) << meter.text();
}

TEST(ProgressMeterTest, TheBarFitsEveryWidth) {
  const ProgressMeter meter = fed({1000, 100}, 1'550'000);
  for (size_t width : {0, 1, 10, 30, 50, 80, 200}) {
    SCOPED_TRACE(width);
    const std::string bar = meter.bar(width);
    EXPECT_LE(bar.size(), width == 0 ? 0 : width - 1) << bar;
    if (width >= 50) {
      EXPECT_EQ(bar.rfind("resolve  35% [", 0), 0u) << bar;
      EXPECT_NE(bar.find("] 100 lines/s, 1:40 left"), std::string::npos) << bar;
      EXPECT_EQ(bar.size(), width - 1) << "the bar takes the room the words leave";
    }
  }
}

#ifndef _WIN32
// Runs `quill resolve -` with standard error on a pseudo-terminal of
// `columns`, feeding `lines` in three parts half a second apart; returns all
// the terminal received, line ends as written ("\r\n" made "\n").
std::string resolve_on_terminal(unsigned short columns, const std::string& lines,
                                const std::string& data_dir) {
  int master = -1;
  int slave = -1;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return "openpty failed";
  int input[2];
  if (pipe(input) != 0) return "pipe failed";
  const std::string host = QuillTest::quill_host_path();
  const pid_t child = fork();
  if (child == 0) {
    dup2(input[0], 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(slave, 2);
    close(input[1]);
    close(master);
    execl(host.c_str(), host.c_str(), "resolve", "--data-dir", data_dir.c_str(), "-",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  close(input[0]);
  std::string seen;
  const auto drain = [&](int timeout_ms) {
    pollfd ready{master, POLLIN, 0};
    char buffer[4096];
    while (poll(&ready, 1, timeout_ms) > 0) {
      const ssize_t got = read(master, buffer, sizeof(buffer));
      if (got <= 0) return false;
      seen.append(buffer, static_cast<size_t>(got));
      timeout_ms = 0;
    }
    return true;
  };
  const size_t part = lines.size() / 3;
  for (int i = 0; i < 3; ++i) {
    const std::string chunk = lines.substr(i * part, i == 2 ? std::string::npos : part);
    if (write(input[1], chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
    for (int wait = 0; wait < 7; ++wait) drain(100);
  }
  close(input[1]);
  while (drain(1000)) {
  }
  int status = 0;
  waitpid(child, &status, 0);
  close(master);
  std::string text;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == '\r' && i + 1 < seen.size() && seen[i + 1] == '\n') continue;
    text.push_back(seen[i]);
  }
  return text;
}

TEST(ProgressBarTerminalTest, BarFitsTheTerminalIsRedrawnInPlaceAndCleared) {
  const std::string root = QuillTest::MakeTempDir("quill-progress-");
  ASSERT_FALSE(root.empty());
  const std::string data = root + "/data";
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "{\"field_2\":\"host-" + std::to_string(i) + "\"}\n";
  const std::string seen = resolve_on_terminal(50, lines, data);
  std::filesystem::remove_all(root);
  const std::string clear = "\r\x1b[K";
  const size_t summary = seen.find("resolve: 3,000 lines read");
  ASSERT_NE(summary, std::string::npos) << seen;
  // Each drawing: "\r", the bar, "\x1b[K" (erase the rest of the line).
  size_t drawings = 0;
  for (size_t at = seen.find("\rresolve "); at != std::string::npos && at < summary;
       at = seen.find("\rresolve ", at + 1)) {
    const size_t end = seen.find("\x1b[K", at);
    ASSERT_NE(end, std::string::npos);
    EXPECT_LE(end - at - 1, 49u) << "wider than the terminal: " << seen.substr(at + 1, end - at);
    EXPECT_EQ(seen.substr(at + 1, end - at - 1).find('\n'), std::string::npos);
    ++drawings;
  }
  EXPECT_GE(drawings, 1u) << "a run of more than half a second draws the bar: " << seen;
  // Cleared at the end: the summary follows the clearing at once.
  EXPECT_EQ(seen.rfind(clear, summary), summary - clear.size()) << seen;
}

// Off a terminal, --progress prints a plain line a second; without it a run
// this short prints none. A run of one line and less than a second prints
// none either way: its first line would tell nothing.
TEST(ProgressPlainLinesTest, OneLineASecondWithTheOptionOnly) {
  const std::string root = QuillTest::MakeTempDir("quill-progress-");
  ASSERT_FALSE(root.empty());
  const std::string line = "{\"field_2\":\"a\"}\n";
  for (const bool option : {true, false}) {
    SCOPED_TRACE(option ? "--progress" : "no option");
    std::vector<std::string> args = {"resolve", "--data-dir", root + "/data", "-"};
    if (option) args.insert(args.begin() + 1, "--progress");
    QuillTest::RunningQuill quill(args);
    ASSERT_TRUE(quill.started());
    ASSERT_TRUE(quill.write(line));
    ASSERT_TRUE(quill.wait_for_lines(1, 60));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_TRUE(quill.write(line + line));
    const QuillTest::ProcessResult result = quill.finish();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const size_t at = result.err.find("resolve: 2 lines, 0.0 MiB, ");
    EXPECT_EQ(at != std::string::npos, option) << result.err;
    if (option) {
      EXPECT_NE(result.err.find(" lines/s\n", at), std::string::npos) << result.err;
    }
    EXPECT_EQ(result.err.find('\r'), std::string::npos) << "no terminal: plain lines";
    EXPECT_EQ(result.err.find("resolve: 1 line,"), std::string::npos) << result.err;
  }
  std::filesystem::remove_all(root);
}
#endif

}  // namespace
