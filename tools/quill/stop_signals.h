// SIGINT and SIGTERM during a command that started the module: the first
// one asks the command to stop reading, stop the module (which saves) and
// exit with 128 + the signal's number; a second one exits at once.
// Thread-safety: the handlers only touch an atomic flag, or exit.
#ifndef QUILL_TOOLS_STOP_SIGNALS_H_
#define QUILL_TOOLS_STOP_SIGNALS_H_

namespace QuillTool {

// Installs the handlers. On POSIX they interrupt a blocked read (no
// SA_RESTART), so that a read of standard input ends at the first signal;
// and SIGPIPE is ignored: output whose reader went away fails to write
// (EPIPE), and the command ends as after any failed write, saving first.
void install_stop_signals();

// The number of the first signal received, 0 while none was.
int stop_signal();

// 128 + the signal's number: the exit status after a stop by that signal.
int stop_signal_status(int signal_number);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_STOP_SIGNALS_H_
