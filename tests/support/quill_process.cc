// Runs the host program with pipes for its three standard streams. The
// streams are served together (poll on POSIX, a reader thread per output on
// Windows) so that neither side blocks on a full pipe.

#include "support/quill_process.h"

#ifdef _WIN32

#include <windows.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace QuillTest {
namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // The first call only measures. An explicit size leaves no terminator in the result, and a size
  // of 0 makes the call fail, which is why empty text returns above.
  const int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

// One argument quoted as CommandLineToArgvW reads it back.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  // Backslashes are held back until the next character is known, since they need doubling only
  // before a quote: a\b keeps its one, while one backslash before a quote becomes 1 * 2 + 1 = 3,
  // the last escaping the quote.
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Doubled so that a trailing backslash does not escape the closing quote: a run of 1 becomes 2.
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

struct PipePair {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  // `child_reads`: the child inherits the read end, else the write end.
  bool open(bool child_reads) {
    // Both ends are created inheritable, then the parent's end is taken out of inheritance. If the
    // child held a copy of the write end of its own input, it would never see end of file.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return false;
    return SetHandleInformation(child_reads ? write_end : read_end, HANDLE_FLAG_INHERIT, 0) != 0;
  }
};

void close_handle(HANDLE& handle) {
  if (handle != nullptr) CloseHandle(handle);
  handle = nullptr;
}

void drain(HANDLE handle, std::string& sink) {
  char chunk[65536];
  DWORD count = 0;
  while (ReadFile(handle, chunk, sizeof(chunk), &count, nullptr) && count > 0) {
    sink.append(chunk, count);
  }
}

}  // namespace

std::string quill_host_path() { return QUILL_HOST_PATH; }

ProcessResult run_quill(const std::vector<std::string>& args, const std::string& input) {
  ProcessResult result{-1, "", ""};
  PipePair in, out, err;
  if (!in.open(true) || !out.open(false) || !err.open(false)) return result;
  std::wstring command = quote(widen(quill_host_path()));
  for (const std::string& arg : args) command += L" " + quote(widen(arg));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in.read_end;
  startup.hStdOutput = out.write_end;
  startup.hStdError = err.write_end;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process) != 0;
  // The parent's copies of the child's ends must go, or the readers below would wait for an end of
  // file that never comes.
  close_handle(in.read_end);
  close_handle(out.write_end);
  close_handle(err.write_end);
  if (started) {
    // The readers start before any input is written: a child that fills an output pipe while input
    // is still being sent would otherwise stop, and the write with it.
    std::thread out_reader(drain, out.read_end, std::ref(result.out));
    std::thread err_reader(drain, err.read_end, std::ref(result.err));
    size_t written = 0;
    while (written < input.size()) {
      DWORD count = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - written, 1 << 20));
      if (!WriteFile(in.write_end, input.data() + written, chunk, &count, nullptr)) break;
      written += count;
    }
    // Gives the child end of file. It must precede the joins, as a child that reads its input to
    // the end keeps its outputs open until then.
    close_handle(in.write_end);
    out_reader.join();
    err_reader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) result.exit_code = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  close_handle(in.write_end);
  close_handle(out.read_end);
  close_handle(err.read_end);
  return result;
}

}  // namespace QuillTest

#else  // POSIX

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QuillTest {
namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int ends[2];
    // Both ends close themselves at exec. The copies that dup2 makes in exec_child lack the flag,
    // so the program keeps these pipes only as its standard streams.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
  }
};

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

[[noreturn]] void exec_child(const std::vector<std::string>& args, Pipe& in, Pipe& out, Pipe& err) {
  dup2(in.read_end, 0);
  dup2(out.write_end, 1);
  dup2(err.write_end, 2);
  std::vector<char*> argv;
  std::string program = quill_host_path();
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  // Reached only when execv failed. _exit leaves out the parent's exit handlers and buffered
  // output, which the fork copied; run_quill then reports exit code 127.
  _exit(127);
}

// Feeds `input` and collects both outputs until the child closes them.
void serve(const std::string& input, int& in_fd, int& out_fd, int& err_fd, ProcessResult& result) {
  size_t written = 0;
  if (input.empty()) close_fd(in_fd);
  char chunk[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out_fd >= 0) fds[out_index = count++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[err_index = count++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[in_index = count++] = {in_fd, POLLOUT, 0};
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, int& fd, std::string& sink) {
      // Any event leads to a read, as a hang-up may come without POLLIN; the read then returns 0
      // and the stream is closed.
      if (index < 0 || fds[index].revents == 0) return;
      ssize_t n = read(fd, chunk, sizeof(chunk));
      if (n > 0) {
        sink.append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close_fd(fd);
      }
    };
    drain(out_index, out_fd, result.out);
    drain(err_index, err_fd, result.err);
    if (in_index >= 0 && fds[in_index].revents != 0) {
      ssize_t n = write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Closing after the last byte gives the child end of file; a lasting error such as EPIPE
      // also ends the feeding.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) close_fd(in_fd);
    }
  }
  close_fd(in_fd);
}

}  // namespace

std::string quill_host_path() { return QUILL_HOST_PATH; }

ProcessResult run_quill(const std::vector<std::string>& args, const std::string& input) {
  ProcessResult result{-1, "", ""};
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return result;
  signal(SIGPIPE, SIG_IGN);  // the child may exit before taking all its input
  pid_t child = fork();
  if (child < 0) return result;
  if (child == 0) exec_child(args, in, out, err);
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  serve(input, in.write_end, out.read_end, err.read_end, result);
  int status = 0;
  // Comes after serve, as a child blocked on unread output would never exit.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal leaves the -1 in place.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

RunningQuill::RunningQuill(const std::vector<std::string>& args) {
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) return;
  signal(SIGPIPE, SIG_IGN);
  pid_ = fork();
  if (pid_ == 0) exec_child(args, in, out, err);
  close_fd(in.read_end);
  close_fd(out.write_end);
  close_fd(err.write_end);
  in_ = in.write_end;
  out_ = out.read_end;
  err_ = err.read_end;
}

RunningQuill::~RunningQuill() {
  // An exit code of -1 means finish() has not run. A program already waited for is not signalled,
  // as its process ID may belong to another by then.
  if (pid_ > 0 && result_.exit_code == -1) {
    kill(pid_, SIGKILL);
    finish();
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

bool RunningQuill::write(const std::string& text) {
  size_t written = 0;
  while (in_ >= 0 && written < text.size()) {
    const ssize_t n = ::write(in_, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    written += static_cast<size_t>(n);
  }
  return in_ >= 0;
}

// One poll of both outputs, appending what they hold.
void RunningQuill::read_available(int timeout_ms) {
  // poll skips negative descriptors and reports no events for them, so a closed output needs no
  // case of its own.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return;
  char chunk[65536];
  int* ends[2] = {&out_, &err_};
  std::string* sinks[2] = {&result_.out, &result_.err};
  for (int i = 0; i < 2; ++i) {
    if (*ends[i] < 0 || fds[i].revents == 0) continue;
    const ssize_t n = read(*ends[i], chunk, sizeof(chunk));
    if (n > 0) {
      sinks[i]->append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(*ends[i]);
    }
  }
}

bool RunningQuill::wait_for_lines(size_t lines, int seconds) {
  // Each round polls for up to 100 ms, so 3 seconds give 30 rounds. Lines are counted over all
  // output since the start, not since the last call.
  for (int waited = 0; waited < seconds * 10; ++waited) {
    size_t count = 0;
    for (char c : result_.out) count += c == '\n' ? 1 : 0;
    if (count >= lines) return true;
    if (out_ < 0 && err_ < 0) return false;
    read_available(100);
  }
  return false;
}

void RunningQuill::send_signal(int number) {
  // Without the test, a pid_ of -1 would make kill signal every process it may reach.
  if (pid_ > 0) kill(pid_, number);
}

ProcessResult RunningQuill::finish() {
  // A program that reads its input to the end would otherwise keep its outputs open, and the loop
  // below would not finish.
  close_fd(in_);
  while (out_ >= 0 || err_ >= 0) read_available(-1);
  int status = 0;
  while (pid_ > 0 && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -2, since the destructor takes -1 for a program not yet finished.
  result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  return result_;
}

}  // namespace QuillTest

#endif
