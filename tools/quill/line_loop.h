// The loop over input lines that run and resolve share: each line read
// with its number and answered, until the input ends, a stop signal or the
// answer says no more.
// Thread-safety: none; used from the command's thread.
#ifndef QUILL_TOOLS_LINE_LOOP_H_
#define QUILL_TOOLS_LINE_LOOP_H_

#include <cstdint>
#include <istream>
#include <new>
#include <ostream>
#include <string>
#include <string_view>

#include "commands.h"
#include "module_session.h"
#include "request_handler.h"
#include "stop_signals.h"

namespace QuillTool {

// The status a loop that ended by itself leaves: 128 + the signal's number
// after a stop signal, else `status`.
inline int after_signal(int status) {
  const int signal_number = stop_signal();
  return signal_number == 0 ? status : stop_signal_status(signal_number);
}

// The refusal of a line longer than --max-line.
inline std::string line_too_long(const HostOptions& options) {
  return "the line is longer than " + std::to_string(options.max_line) +
         " bytes (the limit of --max-line); it was not read";
}

// Reads `source` line by line into `answer` (line, its number, whether it
// was longer than `max_line` bytes and cut there), which writes to `out`
// and tells whether to go on, until the input ends, a stop signal, or
// `answer` says no more. Out of memory, and a stream that failed, end the
// loop with a message; returns the status so far.
template <typename Answer>
int answer_lines(std::istream& source, uint64_t max_line, std::ostream& out, std::ostream& err,
                 Answer&& answer) {
  try {
    std::string line;
    bool too_long = false;
    uint64_t number = 0;
    while (stop_signal() == 0 && out.good() &&
           read_bounded_line(source, max_line, line, too_long)) {
      ++number;
      if ((too_long || !is_blank(line)) && !answer(line, number, too_long)) break;
    }
  } catch (const std::bad_alloc&) {
    err << "quill: out of memory\n";
    return kExitFailure;
  }
  if (source.bad() || !out.good()) {
    err << "quill: error: " << (source.bad() ? "reading the input" : "writing the answers")
        << " failed (out of memory or an I/O error)\n";
    return kExitFailure;
  }
  return after_signal(0);
}

}  // namespace QuillTool

#endif  // QUILL_TOOLS_LINE_LOOP_H_
