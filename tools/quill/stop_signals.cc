// The stop signals' handlers.
#include "stop_signals.h"

#include <atomic>
#include <csignal>

#ifdef _WIN32
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace QuillTool {
namespace {

// Keeps the number of the first stop signal, 0 while there is none, for the program to poll and
// end in its own time, while a second one ends the process at once.
std::atomic<int> first_signal{0};

void on_stop_signal(int signal_number) {
  int none = 0;
  // Succeeds only while the value is still 0.
  if (!first_signal.compare_exchange_strong(none, signal_number)) {
    _exit(stop_signal_status(signal_number));
  }
#ifdef _WIN32
  std::signal(signal_number, on_stop_signal);  // the handler is reset on each signal
#endif
}

}  // namespace

void install_stop_signals() {
#ifdef _WIN32
  std::signal(SIGINT, on_stop_signal);
  std::signal(SIGTERM, on_stop_signal);
#else
  struct sigaction action = {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Writing to a closed pipe then fails with an error instead of ending the process.
  sigaction(SIGPIPE, &ignore, nullptr);
#endif
}

int stop_signal() { return first_signal.load(); }

// SIGINT, 2, gives 130.
int stop_signal_status(int signal_number) { return 128 + signal_number; }

}  // namespace QuillTool
