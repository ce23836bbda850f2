// The Windows Env: wide-character Win32 file calls on UTF-8 paths converted
// to UTF-16. Replacing a file is MoveFileExW(MOVEFILE_REPLACE_EXISTING |
// MOVEFILE_WRITE_THROUGH); a folder is synced by FlushFileBuffers on a handle
// opened with FILE_FLAG_BACKUP_SEMANTICS (refused on some file systems, which
// then count as synced: the write-through rename already reached the disk).
// Every failure sets the last file error from GetLastError.
// Files and folders are made for their owner alone: created with an access
// list (a protected DACL) that grants the user of the process every right
// and nobody else any, where the process token and the file system allow it
// (else with the folder's inherited list). Create deletes what stands at the
// path (a link itself, never its target) and then creates with CREATE_NEW;
// OpenRead opens the reparse point itself and refuses it, or a file with a
// second name, with FileError::kLink.
// Thread-safety: the access list is built once, under the C++ runtime's
// guard of a function-local static; a handle belongs to one thread at a time.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// <windows.h> first: these need its types.
#include <sddl.h>

// The Env methods share their names with these <windows.h> macros.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

#include <cstdint>
#include <new>

#include "tarn/env.h"
#include "zor/malloc_allocator.h"

namespace Tarn::OS {

namespace {

constexpr uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;
constexpr DWORD kMaxChunk = 1u << 30;

using WString =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, zor::MallocAllocator<wchar_t>>;

FileError FromWindowsError(DWORD error) {
  switch (error) {
    case ERROR_HANDLE_EOF:
      return FileError::kEndOfFile;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return FileError::kNoSpace;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return FileError::kNoMemory;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return FileError::kAccess;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FileError::kNotFound;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_HANDLE:
      return FileError::kOther;
    default:
      return FileError::kIo;
  }
}

// Records GetLastError() as the last file error; gives false.
bool FailFromLastError() { return FailFileCall(FromWindowsError(GetLastError())); }

// UTF-8 -> UTF-16; false on null, invalid UTF-8 or memory shortage.
bool Widen(const char* path, WString* out) {
  if (path == nullptr) return FailFileCall(FileError::kOther);
  try {
    out->clear();
    if (*path == '\0') return FailFileCall(FileError::kOther);
    int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (count <= 0) return FailFileCall(FileError::kOther);
    out->resize(static_cast<size_t>(count));
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, out->data(), count) != count) {
      return FailFileCall(FileError::kOther);
    }
    out->resize(static_cast<size_t>(count - 1));  // drop the terminator
    return true;
  } catch (...) {
    return FailFileCall(FileError::kNoMemory);
  }
}

DWORD Attributes(const char* path) {
  WString wide;
  if (!Widen(path, &wide) || wide.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  return GetFileAttributesW(wide.c_str());
}

// The security descriptor of what this Env creates: a protected DACL with
// one entry, full access for the process's user (inherited by what a folder
// holds). Null when the token or the descriptor cannot be had.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    alignas(TOKEN_USER) unsigned char user[256];
    DWORD length = 0;
    wchar_t* sid = nullptr;
    if (GetTokenInformation(token, TokenUser, user, sizeof(user), &length) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid)) {
      WString text = L"D:P(A;OICI;FA;;;";
      text += sid;
      text += L")";
      LocalFree(sid);
      PSECURITY_DESCRIPTOR descriptor = nullptr;
      if (ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                               &descriptor, nullptr)) {
        attributes_.nLength = sizeof(attributes_);
        attributes_.lpSecurityDescriptor = descriptor;
        attributes_.bInheritHandle = FALSE;
        ready_ = true;
      }
    }
    CloseHandle(token);
  }
  // Lives as long as the process: the descriptor is never freed.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

SECURITY_ATTRIBUTES* OwnerOnly() {
  try {
    static OwnerOnlySecurity security;
    return security.attributes();
  } catch (...) {
    return nullptr;
  }
}

// Whether the open `handle` is a plain file of one name (or a folder); false
// with FileError::kLink for a reparse point (a symbolic link or junction,
// opened itself) or a file with a second name.
bool IsPlainFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return FailFromLastError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return FailFileCall(FileError::kLink);
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1) {
    return FailFileCall(FileError::kLink);
  }
  return true;
}

class WindowsFileHandle final : public FileHandle, public zor::MallocAllocated {
 public:
  using zor::MallocAllocated::operator new;
  using zor::MallocAllocated::operator delete;

  explicit WindowsFileHandle(HANDLE handle) : handle_(handle) {}
  ~WindowsFileHandle() override { Close(); }

  bool Read(void* data, uint32_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE || (data == nullptr && size != 0)) {
      return FailFileCall(FileError::kOther);
    }
    uint8_t* out = static_cast<uint8_t*>(data);
    while (size > 0) {
      DWORD chunk = size < kMaxChunk ? size : kMaxChunk;
      DWORD got = 0;
      if (!ReadFile(handle_, out, chunk, &got, nullptr)) return FailFromLastError();
      if (got == 0) return FailFileCall(FileError::kEndOfFile);
      out += got;
      size -= got;
    }
    return true;
  }

  bool Write(const void* data, uint32_t size) override {
    if (handle_ == INVALID_HANDLE_VALUE || (data == nullptr && size != 0)) {
      return FailFileCall(FileError::kOther);
    }
    const uint8_t* in = static_cast<const uint8_t*>(data);
    while (size > 0) {
      DWORD chunk = size < kMaxChunk ? size : kMaxChunk;
      DWORD put = 0;
      if (!WriteFile(handle_, in, chunk, &put, nullptr)) return FailFromLastError();
      if (put == 0) return FailFileCall(FileError::kIo);
      in += put;
      size -= put;
    }
    return true;
  }

  uint64_t Position() override {
    if (handle_ == INVALID_HANDLE_VALUE) {
      FailFileCall(FileError::kOther);
      return kNoPosition;
    }
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER at;
    if (!SetFilePointerEx(handle_, zero, &at, FILE_CURRENT)) {
      FailFromLastError();
      return kNoPosition;
    }
    return static_cast<uint64_t>(at.QuadPart);
  }

  bool Seek(uint64_t offset) override {
    if (handle_ == INVALID_HANDLE_VALUE || offset > static_cast<uint64_t>(INT64_MAX)) {
      return FailFileCall(FileError::kOther);
    }
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle_, to, nullptr, FILE_BEGIN) != 0 || FailFromLastError();
  }

  bool Sync() override {
    if (handle_ == INVALID_HANDLE_VALUE) return FailFileCall(FileError::kOther);
    return FlushFileBuffers(handle_) != 0 || FailFromLastError();
  }

  bool Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return true;
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return CloseHandle(handle) != 0 || FailFromLastError();
  }

 private:
  HANDLE handle_;
};

class WindowsEnv final : public Env {
 public:
  bool DirectoryExists(const char* path) override {
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailFromLastError();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || FailFileCall(FileError::kNotFound);
  }

  bool CreateDirectory(const char* path) override {
    WString wide;
    if (!Widen(path, &wide) || wide.empty()) return false;
    if (CreateDirectoryW(wide.c_str(), OwnerOnly())) return true;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return FailFromLastError();
    return DirectoryExists(path);
  }

  bool FileExists(const char* path) override {
    DWORD attributes = Attributes(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return FailFromLastError();
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || FailFileCall(FileError::kOther);
  }

  bool DeleteFile(const char* path) override {
    WString wide;
    if (!Widen(path, &wide) || wide.empty()) return false;
    if (DeleteFileW(wide.c_str())) return true;
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           FailFileCall(FromWindowsError(error));
  }

  bool MoveFile(const char* from, const char* to) override {
    WString wide_from;
    WString wide_to;
    if (!Widen(from, &wide_from) || !Widen(to, &wide_to)) return false;
    if (wide_from.empty() || wide_to.empty()) return false;
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0 ||
           FailFromLastError();
  }

  bool SyncDirectory(const char* path) override {
    WString wide;
    if (!Widen(path, &wide) || wide.empty()) return false;
    HANDLE folder = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return DirectoryExists(path);
    FlushFileBuffers(folder);  // refused on some file systems; see the file comment
    CloseHandle(folder);
    return true;
  }

  FileHandle* OpenRead(const char* path) override {
    return Open(path, GENERIC_READ, OPEN_EXISTING);
  }

  // The name is freed first (DeleteFileW removes a link, not its target),
  // then taken with CREATE_NEW: something that appears in between makes the
  // creation fail.
  FileHandle* Create(const char* path) override {
    if (!DeleteFile(path)) return nullptr;
    return Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  }

 private:
  static FileHandle* Open(const char* path, DWORD access, DWORD disposition) {
    WString wide;
    if (!Widen(path, &wide) || wide.empty()) return nullptr;
    const bool creating = disposition == CREATE_NEW;
    HANDLE handle = CreateFileW(wide.c_str(), access, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                creating ? OwnerOnly() : nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      FailFromLastError();
      return nullptr;
    }
    if (!IsPlainFile(handle)) {
      CloseHandle(handle);
      return nullptr;
    }
    FileHandle* file = new WindowsFileHandle(handle);
    if (file == nullptr) {
      CloseHandle(handle);
      FailFileCall(FileError::kNoMemory);
    }
    return file;
  }
};

}  // namespace

void* OwnerOnlySecurityAttributes() { return OwnerOnly(); }

Env* Env::Default() {
  // Constructed once in static storage and never destroyed, so file
  // operations stay valid during static destruction.
  alignas(WindowsEnv) static unsigned char storage[sizeof(WindowsEnv)];
  static Env* env = new (storage) WindowsEnv();
  return env;
}

}  // namespace Tarn::OS
