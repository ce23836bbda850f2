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

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_QUILL_PROCESS_H_
