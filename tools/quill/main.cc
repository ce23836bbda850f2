// quill: the host program. Loads the module library, plays the host (allocator,
// services, log sink, database manager, data folder) and drives the module.
//
//   quill run [options] < requests.jsonl
//   quill resolve [options] FILE|-
//   quill get [options] ID          quill count [options] [--type T]
//   quill find [options] FILE|-     quill explain [options] [--json] FILE|-
//   quill why [--data-dir DIR] ID
//   quill stats [--data-dir DIR] [--json] [FILE]
//   quill dump [--data-dir DIR] [FILE]
//   quill verify [--data-dir DIR] [FILE]

#include <cstdio>
#include <iostream>
#include <iterator>
#include <new>
#include <string>

#include "command_line.h"
#include "commands.h"
#include "host_operators.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

// The commands, in the order the help lists them: one a line.
// clang-format off
constexpr QuillTool::AddCommand kCommands[] = {
    QuillTool::add_run_command,
    QuillTool::add_resolve_command,
    QuillTool::add_get_command,
    QuillTool::add_count_command,
    QuillTool::add_find_command,
    QuillTool::add_explain_command,
    QuillTool::add_why_command,
    QuillTool::add_stats_command,
    QuillTool::add_dump_command,
    QuillTool::add_verify_command,
};
// clang-format on

// The command line, parsed and run; the process exit status.
int run_program(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" on every platform: no CRLF translation of the
  // request and response streams, nor of the messages.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  return QuillTool::run_command_line(argc, argv, kCommands, std::size(kCommands));
}

#ifndef _WIN32
// A standard stream the caller closed is held by a device, so that no file
// the program opens (the lock file, the database) takes its number and
// receives the answers or is read as requests: closed input reads as empty
// (/dev/null), and closed output fails to write (/dev/full), which the
// command reports.
void hold_closed_standard_streams() {
  const char* const kDevices[] = {"/dev/null", "/dev/full", "/dev/full"};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open(kDevices[fd], fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}
#endif

// `status` once standard output is written out: a command that did its
// work but whose output could not be written (a full disk, a closed pipe)
// fails. run and resolve notice a failed write as they go and fail already.
int with_output_written(int status) {
  std::cout.flush();
  const bool written = std::cout.good() && std::fflush(stdout) == 0;
  if (written || status != 0) return status;
  std::fputs("quill: error: writing the output failed\n", stderr);
  return QuillTool::kExitFailure;
}

// Whether a block can be had now, and so an exception thrown.
bool storage_at_hand() {
  void* block = ::operator new(1024, std::nothrow);
  ::operator delete(block);
  return block != nullptr;
}

}  // namespace

// run and resolve catch running out of storage in their loops and stop the
// module (which saves) first; what reaches here comes from setting up the
// command line, from start, or from the report after the stop.
int main(int argc, char** argv) {
  QuillTool::end_static_initialisation();
#ifndef _WIN32
  hold_closed_standard_streams();
#endif
  // With no storage at all, not even std::bad_alloc can be thrown (the C++
  // runtime's reserve for exceptions is taken when it loads): say so before
  // anything could throw. Standard error is unbuffered and needs none.
  if (!storage_at_hand()) {
    std::fputs("quill: out of memory\n", stderr);
    return QuillTool::kExitFailure;
  }
  try {
    return with_output_written(run_program(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fputs("quill: out of memory\n", stderr);
    return QuillTool::kExitFailure;
  }
}
