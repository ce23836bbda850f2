// The POSIX Env: open/read/write/lseek/fsync/rename/mkdir/stat. Every
// failure sets the last file error from errno. Nothing is opened through a
// symbolic link (O_NOFOLLOW), and what is created is made with the private
// modes and then set to them exactly (fchmod), since the umask only removes
// bits.
// Thread-safety: stateless; a handle belongs to one thread at a time.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <new>

#include "tarn/env.h"
#include "zor/malloc_allocator.h"

namespace Tarn::OS {

namespace {

constexpr uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;

FileError FromErrno(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FileError::kNoSpace;
    case ENOMEM:
      return FileError::kNoMemory;
    case EACCES:
    case EPERM:
    case EROFS:
      return FileError::kAccess;
    case ENOENT:
    case ENOTDIR:
      return FileError::kNotFound;
    case ELOOP:  // O_NOFOLLOW met a symbolic link
      return FileError::kLink;
    case EINVAL:
    case EBADF:
    case EISDIR:
    case EEXIST:
      return FileError::kOther;
    default:
      return FileError::kIo;
  }
}

// Records errno as the last file error; gives false.
bool FailFromErrno() { return FailFileCall(FromErrno(errno)); }

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether `fd` is a regular file of one name or a folder; false with the
// file error set otherwise: kOther for a FIFO, a socket or a device (whose
// reads or writes may never end), kLink for a file that has another name too
// (a hard link in place of the path).
bool IsFileOrFolder(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return FailFromErrno();
  if (S_ISDIR(info.st_mode)) return true;
  if (!S_ISREG(info.st_mode)) return FailFileCall(FileError::kOther);
  return info.st_nlink <= 1 || FailFileCall(FileError::kLink);
}

// Sets the mode of what `fd` opened exactly, past the umask.
bool SetMode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 || FailFromErrno(); }

bool MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) || FailFromErrno();
}

bool SyncDescriptor(int fd) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result == 0 || FailFromErrno();
}

class PosixFileHandle final : public FileHandle, public zor::MallocAllocated {
 public:
  using zor::MallocAllocated::operator new;
  using zor::MallocAllocated::operator delete;

  explicit PosixFileHandle(int fd) : fd_(fd) {}
  ~PosixFileHandle() override { Close(); }

  bool Read(void* data, uint32_t size) override {
    if (fd_ < 0 || (data == nullptr && size != 0)) return FailFileCall(FileError::kOther);
    uint8_t* out = static_cast<uint8_t*>(data);
    while (size > 0) {
      ssize_t got = ::read(fd_, out, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return FailFromErrno();
      if (got == 0) return FailFileCall(FileError::kEndOfFile);
      out += got;
      size -= static_cast<uint32_t>(got);
    }
    return true;
  }

  bool Write(const void* data, uint32_t size) override {
    if (fd_ < 0 || (data == nullptr && size != 0)) return FailFileCall(FileError::kOther);
    const uint8_t* in = static_cast<const uint8_t*>(data);
    while (size > 0) {
      ssize_t put = ::write(fd_, in, size);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return FailFromErrno();
      if (put == 0) return FailFileCall(FileError::kIo);
      in += put;
      size -= static_cast<uint32_t>(put);
    }
    return true;
  }

  uint64_t Position() override {
    if (fd_ < 0) {
      FailFileCall(FileError::kOther);
      return kNoPosition;
    }
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0) return static_cast<uint64_t>(at);
    FailFromErrno();
    return kNoPosition;
  }

  bool Seek(uint64_t offset) override {
    if (fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX))
      return FailFileCall(FileError::kOther);
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0 || FailFromErrno();
  }

  bool Sync() override { return fd_ >= 0 ? SyncDescriptor(fd_) : FailFileCall(FileError::kOther); }

  // The descriptor is released even when close reports an error.
  bool Close() override {
    if (fd_ < 0) return true;
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 || FailFromErrno();
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  bool DirectoryExists(const char* path) override {
    struct stat info;
    if (path == nullptr) return FailFileCall(FileError::kOther);
    if (::stat(path, &info) != 0) return FailFromErrno();
    return S_ISDIR(info.st_mode) || FailFileCall(FileError::kNotFound);
  }

  // A folder that exists already is left as it is.
  bool CreateDirectory(const char* path) override {
    if (path == nullptr) return FailFileCall(FileError::kOther);
    if (::mkdir(path, kPrivateFolderMode) != 0) {
      if (errno != EEXIST) return FailFromErrno();
      return DirectoryExists(path);
    }
    const int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return FailFromErrno();
    const bool set = SetMode(fd, kPrivateFolderMode);
    ::close(fd);
    return set;
  }

  // lstat: a link at the path is a file that exists, whatever it points to.
  bool FileExists(const char* path) override {
    struct stat info;
    if (path == nullptr) return FailFileCall(FileError::kOther);
    if (::lstat(path, &info) != 0) return FailFromErrno();
    return !S_ISDIR(info.st_mode) || FailFileCall(FileError::kOther);
  }

  bool DeleteFile(const char* path) override {
    if (path == nullptr) return FailFileCall(FileError::kOther);
    return ::unlink(path) == 0 || errno == ENOENT || FailFromErrno();
  }

  bool MoveFile(const char* from, const char* to) override {
    if (from == nullptr || to == nullptr) return FailFileCall(FileError::kOther);
    return ::rename(from, to) == 0 || FailFromErrno();
  }

  bool SyncDirectory(const char* path) override {
    if (path == nullptr) return FailFileCall(FileError::kOther);
    int fd = OpenRetrying(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return FailFromErrno();
    bool synced = SyncDescriptor(fd);
    bool closed = ::close(fd) == 0 || FailFromErrno();
    return closed && synced;
  }

  FileHandle* OpenRead(const char* path) override { return Open(path, O_RDONLY); }

  // The name is freed first (unlink never follows a link), then taken with
  // O_EXCL: a link or a file that appears in between makes the open fail, and
  // nothing that stood at the path is ever written through.
  FileHandle* Create(const char* path) override {
    if (path == nullptr) {
      FailFileCall(FileError::kOther);
      return nullptr;
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
      FailFromErrno();
      return nullptr;
    }
    return Open(path, O_RDWR | O_CREAT | O_EXCL);
  }

 private:
  // Only a regular file of one name (or a folder, whose reads fail) is
  // opened: a FIFO in its place would make the open wait for a writer, so the
  // open does not block, and the descriptor is made blocking once it is known
  // to be a file. A file this open creates gets the private mode exactly.
  static FileHandle* Open(const char* path, int flags) {
    if (path == nullptr) {
      FailFileCall(FileError::kOther);
      return nullptr;
    }
    int fd = OpenRetrying(path, flags | O_NONBLOCK | O_NOFOLLOW, kPrivateFileMode);
    if (fd < 0) {
      FailFromErrno();
      return nullptr;
    }
    const bool created = (flags & O_CREAT) != 0;
    if (!IsFileOrFolder(fd) || !MakeBlocking(fd) || (created && !SetMode(fd, kPrivateFileMode))) {
      ::close(fd);
      return nullptr;
    }
    FileHandle* handle = new PosixFileHandle(fd);
    if (handle == nullptr) {
      ::close(fd);
      FailFileCall(FileError::kNoMemory);
    }
    return handle;
  }
};

}  // namespace

Env* Env::Default() {
  // Constructed once in static storage and never destroyed, so file
  // operations stay valid during static destruction.
  alignas(PosixEnv) static unsigned char storage[sizeof(PosixEnv)];
  static Env* env = new (storage) PosixEnv();
  return env;
}

}  // namespace Tarn::OS
