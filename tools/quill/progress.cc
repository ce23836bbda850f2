// The progress of a long resolve: the meter, its words and bar, and when
// they are drawn.
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "text.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace QuillTool {
namespace {

constexpr auto kBarDelay = std::chrono::milliseconds(500);
constexpr auto kBarInterval = std::chrono::milliseconds(200);
constexpr auto kSampleInterval = std::chrono::milliseconds(100);
constexpr auto kPlainInterval = std::chrono::seconds(1);
constexpr auto kQuietInterval = std::chrono::seconds(10);  // plain lines without --progress
constexpr size_t kShortestBar = 10;

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// "1.5 MiB"
std::string size_text(uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

// "1:05 left"; "" when unknown.
std::string left_text(double seconds) {
  if (seconds < 0) return std::string();
  const auto whole = static_cast<uint64_t>(seconds + 0.5);
  char text[48];
  if (whole >= 3600) {
    std::snprintf(text, sizeof(text), "%llu:%02llu:%02llu left",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned long long>(whole / 60 % 60),
                  static_cast<unsigned long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof(text), "%llu:%02llu left",
                  static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
  }
  return text;
}

}  // namespace

ProgressMeter::ProgressMeter(Clock::time_point began, uint64_t total_bytes)
    : began_(began), total_bytes_(total_bytes) {
  samples_.push_back({began, 0, 0});
}

void ProgressMeter::note(Clock::time_point now, uint64_t lines, uint64_t bytes) {
  samples_.push_back({now, lines, bytes});
  while (samples_.size() > 2 && samples_[1].at <= now - kWindow) samples_.pop_front();
}

double ProgressMeter::lines_per_second() const {
  const Sample& last = samples_.back();
  const Sample& first = samples_.front();
  double span = seconds_between(first.at, last.at);
  if (span >= 1.0) return static_cast<double>(last.lines - first.lines) / span;
  span = seconds_between(began_, last.at);
  return span > 0 ? static_cast<double>(last.lines) / span : 0.0;
}

double ProgressMeter::seconds_left() const {
  if (total_bytes_ == 0) return -1;
  const Sample& last = samples_.back();
  const Sample& first = samples_.front();
  double span = seconds_between(first.at, last.at);
  uint64_t read = last.bytes - first.bytes;
  if (span < 1.0) {
    span = seconds_between(began_, last.at);
    read = last.bytes;
  }
  if (span <= 0 || read == 0) return -1;
  const uint64_t left = total_bytes_ - std::min(last.bytes, total_bytes_);
  return static_cast<double>(left) * span / static_cast<double>(read);
}

int ProgressMeter::percent() const {
  if (total_bytes_ == 0) return -1;
  const uint64_t done = std::min(samples_.back().bytes, total_bytes_);
  return static_cast<int>(done * 100 / total_bytes_);
}

std::string ProgressMeter::text() const {
  const Sample& last = samples_.back();
  std::string text = with_thousands(last.lines) + (last.lines == 1 ? " line, " : " lines, ") +
                     size_text(last.bytes);
  if (total_bytes_ != 0) {
    text += " of " + size_text(total_bytes_) + " (" + std::to_string(percent()) + "%)";
  }
  text += ", " + with_thousands(static_cast<uint64_t>(lines_per_second())) + " lines/s";
  const std::string left = left_text(seconds_left());
  if (!left.empty()) text += ", " + left;
  return text;
}

std::string ProgressMeter::bar(size_t width) const {
  const size_t room = width > 1 ? width - 1 : 0;
  const Sample& last = samples_.back();
  std::string head = "resolve ";
  std::string tail = " " + with_thousands(static_cast<uint64_t>(lines_per_second())) + " lines/s";
  const std::string left = left_text(seconds_left());
  if (!left.empty()) tail += ", " + left;
  std::string line;
  if (total_bytes_ == 0) {
    line = head + with_thousands(last.lines) + (last.lines == 1 ? " line," : " lines,") + tail;
  } else {
    char percent_text[8];
    std::snprintf(percent_text, sizeof(percent_text), "%3d%% ", percent());
    head += percent_text;
    const size_t words = head.size() + tail.size() + 2;  // and the brackets
    if (room >= words + kShortestBar) {
      const size_t inner = room - words;
      const size_t filled = inner * static_cast<size_t>(percent()) / 100;
      line = head + "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]" + tail;
    } else {
      line = head + with_thousands(last.lines) + " lines," + tail;
    }
  }
  if (line.size() > room) line.resize(room);
  return line;
}

ProgressDisplay::ProgressDisplay(bool terminal, bool plain, uint64_t total_bytes)
    : terminal_(terminal),
      every_second_(plain),
      meter_(Clock::now(), total_bytes),
      began_(Clock::now()),
      last_shown_(began_),
      last_noted_(began_) {}

void ProgressDisplay::show(uint64_t lines, uint64_t bytes, std::ostream& err) {
  const Clock::time_point now = Clock::now();
  if (now - last_noted_ < kSampleInterval) return;
  last_noted_ = now;
  meter_.note(now, lines, bytes);
  if (terminal_) {
    if (now - began_ < kBarDelay || (drawn_ && now - last_shown_ < kBarInterval)) return;
    last_shown_ = now;
    err << "\r" << meter_.bar(terminal_width()) << "\x1b[K" << std::flush;
    drawn_ = true;
    return;
  }
  const auto interval = every_second_ ? kPlainInterval : kQuietInterval;
  if (now - last_shown_ < interval) return;
  last_shown_ = now;
  err << "resolve: " << meter_.text() << "\n" << std::flush;
}

void ProgressDisplay::clear(std::ostream& err) {
  if (!drawn_) return;
  err << "\r\x1b[K" << std::flush;
  drawn_ = false;
}

size_t terminal_width() {
#ifdef _WIN32
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
    return static_cast<size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col != 0) return size.ws_col;
#endif
  const char* columns = std::getenv("COLUMNS");
  const long parsed = columns != nullptr ? std::strtol(columns, nullptr, 10) : 0;
  return parsed > 0 ? static_cast<size_t>(parsed) : 80;
}

bool error_is_terminal() {
#ifdef _WIN32
  return _isatty(2) != 0;
#else
  return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace QuillTool
