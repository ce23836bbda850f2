// Runs the host program for end-to-end tests.
// Thread-safety: run_quill may be called from one thread at a time.
#ifndef QUILL_TESTS_SUPPORT_QUILL_PROCESS_H_
#define QUILL_TESTS_SUPPORT_QUILL_PROCESS_H_

#include <string>
#include <vector>

namespace QuillTest {

struct ProcessResult {
  int exit_code;  // -1 when the program could not be run or did not exit normally
  std::string out;
  std::string err;
};

// Runs build/bin/quill (path from the compile definition QUILL_HOST_PATH) with
// `args`, feeding `input` on stdin; waits for it to exit.
ProcessResult run_quill(const std::vector<std::string>& args, const std::string& input);

// The path of the host program under test.
std::string quill_host_path();

#ifndef _WIN32
// A host program started with pipes and driven step by step: write to its
// standard input, wait for output, signal it, then finish it.
// Thread-safety: one thread drives an object.
class RunningQuill {
 public:
  explicit RunningQuill(const std::vector<std::string>& args);
  RunningQuill(const RunningQuill&) = delete;
  RunningQuill& operator=(const RunningQuill&) = delete;
  // Kills the program when it still runs.
  ~RunningQuill();

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // False when the program no longer takes input.
  bool write(const std::string& text);
  // Reads standard output until it holds `lines` full lines or `seconds`
  // pass; true when it does.
  bool wait_for_lines(size_t lines, int seconds);
  void send_signal(int number);
  // Closes standard input, reads both outputs to their end and waits.
  ProcessResult finish();

 private:
  void read_available(int timeout_ms);
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  ProcessResult result_{-1, "", ""};
};
#endif

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_QUILL_PROCESS_H_
