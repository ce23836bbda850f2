// The data folder's lock, paths and set-aside files.
#include "data_folder.h"

#include <ostream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#endif

#include "quill/database_file.h"
#include "tarn/env.h"

namespace QuillTool {
namespace {

namespace fs = std::filesystem;
namespace Format = ZOR::Quill::PersistenceFormat;

constexpr const char* kLockName = "quill.lock";
constexpr const char* kSetAsideSuffixes[] = {Format::kDamagedSuffix, Format::kUnreadSuffix};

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

std::string lock_refused(const std::string& path, const std::string& why) {
  return "quill: error: the lock file " + path + " " + why +
         "; remove it (only a quill of this user makes it)";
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
  if (status.type() == fs::file_type::not_found) return "no such file";
  if (failure) return failure.message();
  if (status.type() == fs::file_type::directory) return "is a directory";
  if (status.type() != fs::file_type::regular) return "is not a regular file";
  return std::string();
}

namespace {

// Makes the folder `path` for its owner alone when it is missing (on POSIX
// 0700 whatever the umask, on Windows an access list for the owner). True
// when it exists afterwards; else `failure` says why.
bool make_private_folder(const fs::path& path, std::string& failure);

// Creates DIR (its parents as they come, DIR itself private) and DIR/quill;
// `had_database` tells whether a database file was there.
bool make_folder(const std::string& data_dir, std::ostream& err, bool& had_database) {
  std::error_code failure;
  const fs::path folder = utf8_path(data_dir);
  const bool existed = fs::exists(folder, failure);
  had_database =
      fs::symlink_status(folder / Format::kFolderName / Format::kFileName, failure).type() !=
      fs::file_type::not_found;
  std::string why;
  if (!existed && folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), failure);
    if (failure) why = failure.message();
  }
  const bool made = why.empty() && make_private_folder(folder, why) &&
                    make_private_folder(folder / Format::kFolderName, why);
  if (!made) {
    err << "quill: error: cannot create the data folder " << data_dir << ": " << why << "\n";
    return false;
  }
  return true;
}

// A run without a database is announced once it holds the folder, since a
// mistyped DIR would otherwise start a new empty database unnoticed.
void announce_new_database(bool had_database, const std::string& data_dir, std::ostream& err) {
  if (!had_database) err << "quill: new database in " << data_dir << "\n";
}

}  // namespace

// ---- FolderLock ----

#ifdef _WIN32

FolderLock::~FolderLock() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

namespace {

// Makes the folder `path` for its owner alone when it is missing (the access
// list of the base library's files). True when it exists afterwards.
bool make_private_folder(const fs::path& path, std::string& failure) {
  auto* security = static_cast<SECURITY_ATTRIBUTES*>(Tarn::OS::OwnerOnlySecurityAttributes());
  if (CreateDirectoryW(path.c_str(), security) || GetLastError() == ERROR_ALREADY_EXISTS) {
    return true;
  }
  failure = std::system_category().message(static_cast<int>(GetLastError()));
  return false;
}

// Why the open lock file is not one of ours; empty when it is.
std::string lock_file_fault(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return "cannot be examined";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "is a link";
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "is not a regular file";
  if (info.nNumberOfLinks != 1) return "has another name too (a hard link)";
  return std::string();
}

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
  bool had_database = false;
  if (!make_folder(data_dir, err, had_database)) return false;
  const fs::path path = utf8_path(data_dir) / Format::kFolderName / kLockName;
  auto* security = static_cast<SECURITY_ATTRIBUTES*>(Tarn::OS::OwnerOnlySecurityAttributes());
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    err << "quill: error: cannot open the lock file " << utf8_text(path) << "\n";
    return false;
  }
  const std::string fault = lock_file_fault(file);
  if (!fault.empty()) {
    err << lock_refused(utf8_text(path), fault) << "\n";
    CloseHandle(file);
    return false;
  }
  OVERLAPPED range{};
  range.Offset = kLockOffset;
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    err << in_use_message(data_dir, read_holder(file)) << "\n";
    CloseHandle(file);
    return false;
  }
  handle_ = file;
  const std::string pid = std::to_string(GetCurrentProcessId()) + "\n";
  DWORD written = 0;
  OVERLAPPED at{};
  WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, &at);
  SetFilePointer(file, static_cast<LONG>(pid.size()), nullptr, FILE_BEGIN);
  SetEndOfFile(file);
  announce_new_database(had_database, data_dir, err);
  return true;
}

bool FolderLock::acquire_shared(const std::string& data_dir, std::ostream& err) {
  const fs::path path = utf8_path(data_dir) / Format::kFolderName / kLockName;
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    if (why == ERROR_FILE_NOT_FOUND || why == ERROR_PATH_NOT_FOUND) return true;
    err << "quill: error: cannot open the lock file " << utf8_text(path) << "\n";
    return false;
  }
  const std::string fault = lock_file_fault(file);
  if (!fault.empty()) {
    err << lock_refused(utf8_text(path), fault) << "\n";
    CloseHandle(file);
    return false;
  }
  OVERLAPPED range{};
  range.Offset = kLockOffset;
  if (!LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    err << in_use_message(data_dir, read_holder(file)) << "\n";
    CloseHandle(file);
    return false;
  }
  handle_ = file;
  return true;
}

#else

FolderLock::~FolderLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// Makes the folder `path` for its owner alone when it is missing: 0700
// whatever the umask. True when it exists afterwards.
bool make_private_folder(const fs::path& path, std::string& failure) {
  const std::string text = utf8_text(path);
  if (mkdir(text.c_str(), Tarn::OS::kPrivateFolderMode) == 0) {
    if (chmod(text.c_str(), Tarn::OS::kPrivateFolderMode) == 0) return true;
  } else if (errno == EEXIST) {
    return true;
  }
  failure = std::strerror(errno);
  return false;
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why other users could change what the folder `path` holds, with the fix;
// empty when they cannot. A folder is ours when this user or root owns it
// and no one else may write into it. `link_allowed`: `path` may be a
// symbolic link to such a folder.
std::string folder_fault(const std::string& path, bool link_allowed) {
  struct stat info;
  if (!link_allowed && lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    return "is a link; quill keeps nothing outside the data folder: make it a folder of its own";
  }
  if (stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "is not a folder";
  if (info.st_uid != geteuid() && info.st_uid != 0) {
    return "is owned by another user (uid " + std::to_string(info.st_uid) +
           "); run quill as that user, or give the folder to this one: chown " +
           std::to_string(geteuid()) + " " + path;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "can be written by other users (mode " + octal_mode(info.st_mode) +
           "); make it private: chmod go-w " + path;
  }
  return std::string();
}

// Refuses a data folder, or its folder "quill", that another user owns or
// may write into, as ssh's StrictModes does: such a user could put a link or
// a file of their own in place of the database.
bool folders_are_private(const std::string& data_dir, std::ostream& err) {
  const std::string quill_folder = utf8_text(utf8_path(data_dir) / Format::kFolderName);
  for (const auto& [path, link_allowed] : {std::pair{data_dir, true}, {quill_folder, false}}) {
    const std::string fault = folder_fault(path, link_allowed);
    if (!fault.empty()) {
      err << "quill: error: the data folder " << path << " " << fault << "\n";
      return false;
    }
  }
  return true;
}

// Why the open lock file `fd` is not a lock file of ours; empty when it is
// (its mode is then made 0600 where `make_private`).
std::string lock_file_fault(int fd, bool make_private) {
  struct stat info;
  if (fstat(fd, &info) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return "is not a regular file";
  if (info.st_uid != geteuid()) {
    return "belongs to another user (uid " + std::to_string(info.st_uid) + ")";
  }
  if (info.st_nlink != 1) return "has another name too (a hard link)";
  if (make_private && (info.st_mode & 07777) != Tarn::OS::kPrivateFileMode &&
      fchmod(fd, Tarn::OS::kPrivateFileMode) != 0) {
    return std::string("cannot be made private: ") + std::strerror(errno);
  }
  return std::string();
}

std::string read_holder(int fd) {
  char text[32] = {};
  const ssize_t count = pread(fd, text, sizeof(text) - 1, 0);
  return count > 0 ? std::string(text, static_cast<size_t>(count)) : std::string();
}

// The process that holds the flock on `fd`'s file, as /proc/locks names it;
// 0 when it cannot be told.
long lock_holder(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return 0;
  char file[64];
  std::snprintf(file, sizeof(file), "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    if (kind == "FLOCK" && where == file) return std::strtol(pid.c_str(), nullptr, 10);
  }
  return 0;
}

// The program process `pid` runs ("" when it cannot be read, as for a
// process of another user), and whether it runs as this user.
std::string program_of(long pid, bool& ours) {
  const std::string proc = "/proc/" + std::to_string(pid);
  struct stat info;
  ours = stat(proc.c_str(), &info) == 0 && info.st_uid == geteuid();
  char target[4096];
  const ssize_t length = readlink((proc + "/exe").c_str(), target, sizeof(target) - 1);
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Names who holds the lock on `fd`: another quill of this user by its pid,
// anything else as what it is.
std::string holder_message(const std::string& data_dir, int fd) {
  const std::string written = read_holder(fd);
  long pid = lock_holder(fd);
  if (pid == 0) pid = std::strtol(holder_text(written).c_str(), nullptr, 10);
  if (pid == 0) return "quill: " + data_dir + " is locked by a process that cannot be told";
  bool ours = false;
  const std::string program = program_of(pid, ours);
  if (ours && fs::path(program).filename() == "quill") {
    return in_use_message(data_dir, std::to_string(pid));
  }
  return "quill: " + data_dir + " is locked by process " + std::to_string(pid) +
         (program.empty() ? std::string() : " (" + program + ")") +
         ", which is not a quill of this user";
}

// What open_and_lock gives when the lock file is missing and its flags do not
// make it.
constexpr int kNoLockFile = -2;

// Opens the lock file of `data_dir` with `open_flags`, checks it and takes
// `lock_op` on it: the descriptor, kNoLockFile, or -1 with the reason written
// to `err`.
int open_and_lock(const std::string& data_dir, int open_flags, int lock_op, std::ostream& err) {
  const std::string path = utf8_text(utf8_path(data_dir) / Format::kFolderName / kLockName);
  const int fd = open(path.c_str(), open_flags, Tarn::OS::kPrivateFileMode);
  if (fd < 0) {
    if (errno == ENOENT && (open_flags & O_CREAT) == 0) return kNoLockFile;
    err << (errno == ELOOP
                ? lock_refused(path, "is a link")
                : "quill: error: cannot open the lock file " + path + ": " + std::strerror(errno))
        << "\n";
    return -1;
  }
  const std::string fault = lock_file_fault(fd, (open_flags & O_ACCMODE) == O_RDWR);
  if (!fault.empty()) {
    err << lock_refused(path, fault) << "\n";
    close(fd);
    return -1;
  }
  if (flock(fd, lock_op | LOCK_NB) != 0) {
    err << holder_message(data_dir, fd) << "\n";
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool FolderLock::acquire(const std::string& data_dir, std::ostream& err) {
  bool had_database = false;
  if (!make_folder(data_dir, err, had_database) || !folders_are_private(data_dir, err)) {
    return false;
  }
  const int fd =
      open_and_lock(data_dir, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_EX, err);
  if (fd < 0) return false;
  fd_ = fd;
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds without the id; a second quill then names no pid.
  }
  announce_new_database(had_database, data_dir, err);
  return true;
}

bool FolderLock::acquire_shared(const std::string& data_dir, std::ostream& err) {
  if (!folders_are_private(data_dir, err)) return false;
  // No lock file: no quill has held the folder, so none holds it now.
  const int fd =
      open_and_lock(data_dir, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_SH, err);
  if (fd == kNoLockFile) return true;
  if (fd < 0) return false;
  fd_ = fd;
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
