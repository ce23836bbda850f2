// QuillTool::ProgressMeter: how far a long `quill resolve` has come, in
// words and as a bar. The rate is measured over the last few seconds, not
// since the start: resolving slows as the store fills, and the time left is
// the rest of the input at the rate of now.
// Thread-safety: none; used from the resolve loop's thread.
#ifndef QUILL_TOOLS_PROGRESS_H_
#define QUILL_TOOLS_PROGRESS_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>

namespace QuillTool {

using Clock = std::chrono::steady_clock;

class ProgressMeter {
 public:
  // `total_bytes`: the input's size; 0 when unknown (standard input), and
  // then there is no percent nor time left.
  ProgressMeter(Clock::time_point began, uint64_t total_bytes);

  // Notes the lines and bytes read by `now`.
  void note(Clock::time_point now, uint64_t lines, uint64_t bytes);

  // Lines per second over the window; the average since the start while
  // the window is shorter than a second.
  double lines_per_second() const;
  // Seconds left at the window's rate of bytes; negative when unknown.
  double seconds_left() const;
  // Percent of the input read; negative when its size is unknown.
  int percent() const;

  // "12,345 lines, 2.1 MiB of 8.0 MiB (26%), 5,120 lines/s, 0:04 left".
  std::string text() const;
  // One terminal line of at most `width` - 1 columns (the last column
  // would wrap on some terminals): " 26% [#####.......] 5,120 lines/s
  // 0:04 left", the bar taking the room the words leave, and dropped, then
  // the words cut, when there is too little.
  std::string bar(size_t width) const;

  static constexpr std::chrono::seconds kWindow{5};

 private:
  struct Sample {
    Clock::time_point at;
    uint64_t lines;
    uint64_t bytes;
  };
  Clock::time_point began_;
  uint64_t total_bytes_;
  std::deque<Sample> samples_;  // the window, oldest first; the last is now
};

// The progress of resolve on standard error: a bar redrawn in place on a
// terminal, from half a second on; plain lines elsewhere, one a second with
// --progress, else one every ten seconds once the run has taken ten. The
// bar is cleared before anything else is written to the terminal.
class ProgressDisplay {
 public:
  ProgressDisplay(bool terminal, bool plain, uint64_t total_bytes);

  // Notes the lines and bytes read so far, and draws when it is time.
  void show(uint64_t lines, uint64_t bytes, std::ostream& err);
  // Clears the bar from the terminal.
  void clear(std::ostream& err);

 private:
  bool terminal_;
  bool every_second_;
  ProgressMeter meter_;
  Clock::time_point began_;
  Clock::time_point last_shown_;
  Clock::time_point last_noted_;
  bool drawn_ = false;
};

// The columns of the terminal on standard error; 80 when it cannot be told.
size_t terminal_width();

// Whether standard error is a terminal.
bool error_is_terminal();

}  // namespace QuillTool

#endif  // QUILL_TOOLS_PROGRESS_H_
