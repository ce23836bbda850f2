// The data folder's lock, paths and set-aside files.
#include "data_folder.h"

#include <ostream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include "persistence/persistence_format.h"

namespace QuillTool {
namespace {

namespace fs = std::filesystem;
namespace Format = ZOR::Quill::PersistenceFormat;

// Guards a data folder for one process and finds out what became of its database at start.
// FolderLock::acquire makes the folder, opens the lock file, takes a lock without waiting, and
// only then writes its process id, which a second quill reads for its message. SetAsideFiles notes
// the database and its two possible copies when constructed, and set_aside_as compares those notes
// with the disk, so the object must exist before anything moves the database.
constexpr const char* kLockName = "quill.lock";
constexpr const char* kSetAsideSuffixes[] = {".damaged", ".unread"};

// The holder's process id as the lock file holds it; "unknown" when unread.
std::string holder_text(const std::string& text) {
  // The text "4711\n" gives "4711". When there is no other character, `end` is npos and substr
  // takes the whole text.
  const size_t end = text.find_first_not_of("0123456789");
  const std::string digits = text.substr(0, end);
  return digits.empty() ? std::string("unknown") : digits;
}

std::string in_use_message(const std::string& data_dir, const std::string& holder) {
  return "quill: " + data_dir + " is in use by another quill (pid " + holder_text(holder) + ")";
}

// Creates DIR/quill; a folder DIR that did not exist is announced, since a
// mistyped DIR would otherwise start a new empty database unnoticed.
bool make_folder(const std::string& data_dir, std::ostream& err) {
  std::error_code failure;
  const fs::path folder = utf8_path(data_dir);
  // Has to be asked before create_directories, which makes DIR itself along with DIR/quill. An
  // existing DIR that lacks the subfolder gets it without an announcement.
  const bool existed = fs::exists(folder, failure);
  fs::create_directories(folder / "quill", failure);
  if (failure) {
    err << "quill: error: cannot create the data folder " << data_dir << ": " << failure.message()
        << "\n";
    return false;
  }
  if (!existed) err << "quill: new database in " << data_dir << "\n";
  return true;
}

}  // namespace

fs::path utf8_path(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string database_file(const std::string& data_dir) {
  return utf8_text(utf8_path(data_dir) / Format::kFolderName / Format::kFileName);
}

std::string regular_file_fault(const std::string& path, bool dash_allowed) {
  if (dash_allowed && path == "-") return std::string();
  std::error_code failure;
  const fs::file_status status = fs::status(utf8_path(path), failure);
  // Tested before `failure`, because status() can set the error code for a missing file too, and
  // the system's message would then replace this text. Links are followed, so a dangling link also
  // ends here.
  if (status.type() == fs::file_type::not_found) return "no such file";
  if (failure) return failure.message();
  if (status.type() == fs::file_type::directory) return "is a directory";
  if (status.type() != fs::file_type::regular) return "is not a regular file";
  return std::string();
}

// ---- FolderLock ----

#ifdef _WIN32

FolderLock::~FolderLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

namespace {

// The lock covers one byte far beyond the process id, so that a second
// quill can still read the id while the range is locked.
constexpr DWORD kLockOffset = 0x7FFFFFFF;

std::string read_holder(HANDLE file) {
  char text[32] = {};
  DWORD count = 0;
  OVERLAPPED at{};
  if (!ReadFile(file, text, sizeof(text) - 1, &count, &at)) return std::string();
  return std::string(text, count);
}

}  // namespace

bool FolderLock::acquire(const std::string& data_dir, std::ostream& err) {
  if (!make_folder(data_dir, err)) return false;
  const fs::path path = utf8_path(data_dir) / "quill" / kLockName;
  // Full sharing lets a second quill open the file and get as far as LockFileEx, where it can read
  // the holder's id. OPEN_ALWAYS keeps the content, which still belongs to the holder at this
  // point.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    err << "quill: error: cannot open the lock file " << utf8_text(path) << "\n";
    return false;
  }
  OVERLAPPED range{};
  range.Offset = kLockOffset;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    err << in_use_message(data_dir, read_holder(file)) << "\n";
    CloseHandle(file);
    return false;
  }
  // From here the destructor owns the handle, and closing it releases the lock. The id is written
  // only now, so a quill that failed to lock never overwrites the holder's.
  handle_ = file;
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED at{};
  WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &at);
  // Cuts off what a longer earlier id left behind: "77\n" written over "12345\n" would otherwise
  // stay as "77\n45\n".
  SetFilePointer(file, static_cast<LONG>(pid.size()), nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  return true;
}

#else

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

std::string read_holder(int fd) {
  char text[32] = {};
  const ssize_t count = pread(fd, text, sizeof(text) - 1, 0);
  return count > 0 ? std::string(text, static_cast<size_t>(count)) : std::string();
}

}  // namespace

bool FolderLock::acquire(const std::string& data_dir, std::ostream& err) {
  if (!make_folder(data_dir, err)) return false;
  const std::string path = utf8_text(utf8_path(data_dir) / "quill" / kLockName);
  // No O_TRUNC, since that would wipe the holder's id before the lock is tried. O_CLOEXEC keeps a
  // program started by exec from inheriting the descriptor and with it the lock.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    err << "quill: error: cannot open the lock file " << path << ": " << std::strerror(errno)
        << "\n";
    return false;
  }
  // LOCK_NB returns at once instead of waiting for the holder to exit.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    err << in_use_message(data_dir, read_holder(fd)) << "\n";
    close(fd);
    return false;
  }
  fd_ = fd;
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; a second quill then names no pid.
  }
  return true;
}

#endif

// ---- SetAsideFiles ----

SetAsideFiles::SetAsideFiles(const std::string& data_dir) {
  const fs::path database = utf8_path(database_file(data_dir));
  database_ = look(database);
  for (const char* suffix : kSetAsideSuffixes) {
    fs::path copy = database;
    // `+=` appends to the file name without a separator, giving "quill.db.damaged"; `/` would name
    // a file inside a folder.
    copy += suffix;
    copies_.push_back(look(copy));
  }
}

SetAsideFiles::Seen SetAsideFiles::look(const fs::path& path) {
  Seen seen;
  seen.path = path;
  std::error_code failure;
  seen.existed = fs::exists(path, failure);
  // Time and size keep their defaults for a missing file, so two looks at a missing file compare
  // as the same.
  if (!seen.existed) return seen;
  seen.time = fs::last_write_time(path, failure);
  seen.size = fs::is_regular_file(path, failure) ? fs::file_size(path, failure) : 0;
  return seen;
}

bool SetAsideFiles::same(const Seen& a, const Seen& b) {
  return a.existed == b.existed && a.time == b.time && a.size == b.size;
}

std::string SetAsideFiles::set_aside_as() const {
  if (!database_.existed || look(database_.path).existed) return std::string();
  for (const Seen& copy : copies_) {
    const Seen now = look(copy.path);
    // A copy left by an earlier run looks the same as before and is passed over. If ".damaged" is
    // unchanged and ".unread" is new, the result is the ".unread" path.
    if (now.existed && !same(copy, now)) return utf8_text(copy.path);
  }
  return utf8_text(database_.path);
}

}  // namespace QuillTool
