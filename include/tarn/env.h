// The file-system layer beneath Tarn::OS::FileSystem and Tarn::OS::File.
// A POSIX and a Windows Env are built in; a test installs an EnvWrapper that
// overrides only the calls it wants to fail. Paths reaching an Env are already
// expanded ("${P}" replaced) and UTF-8.
// Files are private and never followed: Create removes whatever stands at the
// path and makes a new file exclusively, for its owner alone (mode 0600; on
// Windows an access list of the owner where the file system keeps one), and
// CreateDirectory makes a folder for its owner alone (0700). OpenRead refuses
// a link at the path, symbolic or hard (a file with a second name), with
// FileError::kLink: the file it would read is not the one at the path.
// Every Env or FileHandle call that fails records why in the calling thread's
// last file error (LastFileError), as errno does; a call that succeeds leaves
// it as it was.
// Thread-safety: Env implementations are thread-safe; SetEnv is not, call it
// while no file operation runs. The last file error is per thread.
#ifndef TARN_ENV_H_
#define TARN_ENV_H_

#include <cstdint>

#include "tarn/export.h"

// <windows.h> defines these names as macros (the ...A/...W calls); a
// translation unit that included it first would otherwise see differently
// named members. Call the wide-character functions by their W names.
#if defined(_WIN32)
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#endif

namespace Tarn::OS {

// The POSIX modes of what an Env creates: for the owner alone, whatever the
// umask.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// Why a file operation failed.
enum class FileError : uint8_t {
  kNone,       // nothing failed
  kEndOfFile,  // a read asked for bytes beyond the end of the file
  kIo,         // the device or the OS could not do it (EIO and the like)
  kNoSpace,    // the disk or a quota is full
  kNoMemory,   // memory ran out
  kAccess,     // permission denied, read-only
  kNotFound,   // no such file or folder
  kOther,      // anything else (a bad argument, nothing open)
  kLink,       // a link (symbolic, or a second name of a file) stands at the path
};

// The calling thread's last file error, and how an Env sets it.
ZOR_API FileError LastFileError();
ZOR_API void SetLastFileError(FileError error);
// Sets the last file error and gives false: how a failing call ends.
inline bool FailFileCall(FileError error) {
  SetLastFileError(error);
  return false;
}

// An open file. Owned by the File that opened it.
class ZOR_API FileHandle {
 public:
  virtual ~FileHandle();
  // All bytes or false; at the end of the file the last file error is
  // FileError::kEndOfFile.
  virtual bool Read(void* data, uint32_t size) = 0;
  virtual bool Write(const void* data, uint32_t size) = 0;
  virtual uint64_t Position() = 0;
  virtual bool Seek(uint64_t offset) = 0;
  virtual bool Sync() = 0;  // flush to stable storage
  virtual bool Close() = 0;
};

class ZOR_API Env {
 public:
  virtual ~Env();
  virtual bool DirectoryExists(const char* path) = 0;
  virtual bool CreateDirectory(const char* path) = 0;
  virtual bool FileExists(const char* path) = 0;  // a link at the path counts, followed or not
  virtual bool DeleteFile(const char* path) = 0;  // a missing file counts as deleted
  // Replaces `to` atomically when it exists.
  virtual bool MoveFile(const char* from, const char* to) = 0;
  virtual bool SyncDirectory(const char* path) = 0;
  // Caller owns the result; null on failure.
  virtual FileHandle* OpenRead(const char* path) = 0;  // refuses links (kLink)
  // Removes what stands at the path (a file or a link, never followed) and
  // creates a new, empty file there exclusively; fails when something else
  // takes the name meanwhile.
  virtual FileHandle* Create(const char* path) = 0;

  // The platform's Env (never null, lives forever).
  static Env* Default();
};

// Forwards every call to a target Env; derive and override what to change.
class ZOR_API EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env* target) : target_(target) {}
  bool DirectoryExists(const char* path) override { return target_->DirectoryExists(path); }
  bool CreateDirectory(const char* path) override { return target_->CreateDirectory(path); }
  bool FileExists(const char* path) override { return target_->FileExists(path); }
  bool DeleteFile(const char* path) override { return target_->DeleteFile(path); }
  bool MoveFile(const char* from, const char* to) override { return target_->MoveFile(from, to); }
  bool SyncDirectory(const char* path) override { return target_->SyncDirectory(path); }
  FileHandle* OpenRead(const char* path) override { return target_->OpenRead(path); }
  FileHandle* Create(const char* path) override { return target_->Create(path); }
  Env* target() const { return target_; }

 private:
  Env* target_;
};

#if defined(_WIN32)
// The SECURITY_ATTRIBUTES (as a pointer to void, so that this header needs
// no <windows.h>) that the Windows Env creates files and folders with: an
// access list for the process's user alone. Null when the process token or
// the descriptor cannot be had. Lives as long as the process.
ZOR_API void* OwnerOnlySecurityAttributes();
#endif

// The Env every file operation uses; null restores the default.
ZOR_API void SetEnv(Env* env);
ZOR_API Env* CurrentEnv();

}  // namespace Tarn::OS

#endif  // TARN_ENV_H_
