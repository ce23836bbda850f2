// Tarn::Utils::DatabaseManager: a file-backed coordinator of database files.
//
// The content stored under a name is one file. A manager built without a
// folder keeps it at the name itself (a path, "${P}" expanded); a manager
// built with a folder keeps it in that folder, under the name with every byte
// outside [A-Za-z0-9._-] written as %XX (so distinct names never share a
// file and no name reaches outside the folder).
//
// Writing stages the content in "<file>.staged"; Commit syncs the staged
// file, renames it over the stored file (an atomic replacement) and syncs the
// folder, so a reader sees either the old or the new content, never a mix.
// Uncommitted staged content is dropped (the staged file removed) as soon as
// a stream step fails while writing, and otherwise by a failed Commit, the
// next grant, a new SetReaderFile/SetWritterFile or the destructor; a staged
// file whose creation failed half way is removed at once. The file last read stays open until the
// next use or the manager's end (on Windows, replacing it from elsewhere fails meanwhile).
//
// Every stream step that fails sets the last file error (Tarn::OS::LastFileError).
// Thread-safety: Grant and `users` are thread-safe; the stream belongs to
// the holder of the grant. Every step runs under the manager's own mutex.
#include "tarn/database_manager.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "tarn/env.h"
#include "tarn/file_replacement.h"
#include "zor/malloc_allocator.h"
#include "zor/mutex.h"
#include "zor/path_internal.h"

namespace Tarn::Utils {

namespace {

constexpr const char* kStagedSuffix = ".staged";

void SetError(char* error, uint32_t capacity, const char* message, const char* name) {
  if (error == nullptr || capacity == 0) return;
  std::snprintf(error, capacity, "%s: %s", message, name != nullptr ? name : "(null)");
}

bool IsPlainNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// "." and ".." would name the folder itself or its parent: escape them too.
bool IsDotName(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

void AppendEscapedName(const char* name, zor::ZString* out) {
  static const char kHex[] = "0123456789ABCDEF";
  bool escape_all = IsDotName(name);
  for (const char* p = name; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!escape_all && IsPlainNameByte(c)) {
      out->push_back(static_cast<char>(c));
    } else {
      out->push_back('%');
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 0x0F]);
    }
  }
}

bool NoState(const char* name, char* error, uint32_t error_capacity) {
  SetError(error, error_capacity, "database manager has no state", name);
  return false;
}

}  // namespace

struct DatabaseManager::State : zor::MallocAllocated {
  zor::Mutex mutex;
  zor::ZString folder;  // empty: names are paths. Set at construction, then only read.
  zor::ZString target TARN_GUARDED_BY(mutex);  // the stored file of the current name
  // The stored file, open for reading.
  OS::FileHandle* reading TARN_GUARDED_BY(mutex) = nullptr;
  // Staged content while its file() is set.
  OS::FileReplacement writing TARN_GUARDED_BY(mutex);

  // No other thread can reach the state while it is destroyed.
  ~State() TARN_NO_THREAD_SAFETY_ANALYSIS { DropStream(); }

  bool is_writing() const TARN_REQUIRES(mutex) { return writing.file() != nullptr; }
  // The stream of the current use: the staged file or the stored one; null
  // when there is none.
  OS::FileHandle* stream() const TARN_REQUIRES(mutex) {
    return is_writing() ? writing.file() : reading;
  }

  // Closes the stream; an uncommitted staged file is removed.
  void DropStream() TARN_REQUIRES(mutex) {
    if (reading != nullptr) {
      reading->Close();
      delete reading;
      reading = nullptr;
    }
    writing.Abandon();
  }

  // A write step failed: the staged content can never be committed whole, so
  // it is dropped now. Keeps the step's last file error; gives false.
  bool DropAfterFailure() TARN_REQUIRES(mutex) {
    OS::FileError cause = OS::LastFileError();
    DropStream();
    OS::SetLastFileError(cause);
    return false;
  }

  // Begins an open of `name`: drops any stream and resolves the name. False,
  // with `error` set, when the name is bad.
  bool BeginOpen(const char* name, char* error, uint32_t error_capacity) TARN_REQUIRES(mutex) {
    DropStream();
    if (!ResolveName(name)) {
      SetError(error, error_capacity, "bad database name", name);
      return false;
    }
    return true;
  }

  // Sets `target` for `name`. False on a bad name.
  bool ResolveName(const char* name) TARN_REQUIRES(mutex) {
    if (name == nullptr || *name == '\0') return false;
    try {
      if (folder.empty()) {
        if (!zor::ExpandPath(name, &target)) return false;
      } else {
        target = folder;
        if (!zor::IsSeparator(target.back())) target.push_back('/');
        AppendEscapedName(name, &target);
      }
      return true;
    } catch (...) {
      return false;
    }
  }
};

// Out of line so that zor.dll exports it (see buffer.cc).
constexpr uint32_t DatabaseManager::kErrorCapacity;

DatabaseManager::DatabaseManager() : state_(new State()) {}

DatabaseManager::DatabaseManager(const char* folder) : state_(new State()) {
  if (state_ == nullptr || folder == nullptr || *folder == '\0') return;
  if (!zor::ExpandPath(folder, &state_->folder)) state_->folder.clear();
}

DatabaseManager::~DatabaseManager() { delete state_; }

// A grant starts a new use: what an earlier holder left (a stream it read,
// content it staged and never committed) is dropped.
bool DatabaseManager::Grant() {
  if (state_ == nullptr || users.load() != 0) return false;
  zor::MutexLock lock(state_->mutex);
  state_->DropStream();
  return true;
}

bool DatabaseManager::OpenReader(const char* name, char* error, uint32_t error_capacity) {
  reader = nullptr;
  if (state_ == nullptr) return NoState(name, error, error_capacity);
  zor::MutexLock lock(state_->mutex);
  if (!state_->BeginOpen(name, error, error_capacity)) return false;
  OS::Env* env = OS::CurrentEnv();
  if (!env->FileExists(state_->target.c_str())) {
    // Nothing stored (nothing there, or a folder): the reader stays null. A
    // check that failed otherwise (memory, an I/O error, a permission) tells
    // nothing of what is stored.
    const OS::FileError why = OS::LastFileError();
    if (why == OS::FileError::kNotFound || why == OS::FileError::kOther) return true;
    SetError(error, error_capacity, "cannot tell whether a database is stored", name);
    return false;
  }
  state_->reading = env->OpenRead(state_->target.c_str());
  if (state_->reading == nullptr) {
    const bool link = OS::LastFileError() == OS::FileError::kLink;
    SetError(error, error_capacity,
             link ? "stored database is a link, not read" : "cannot open stored database", name);
    return false;
  }
  reader = state_->reading;
  return true;
}

bool DatabaseManager::OpenWriter(const char* name, char* error, uint32_t error_capacity) {
  reader = nullptr;
  if (state_ == nullptr) return NoState(name, error, error_capacity);
  zor::MutexLock lock(state_->mutex);
  if (!state_->BeginOpen(name, error, error_capacity)) return false;
  OS::Env* env = OS::CurrentEnv();
  if (!state_->folder.empty() && !env->CreateDirectory(state_->folder.c_str())) {
    SetError(error, error_capacity, "cannot create database folder", state_->folder.c_str());
    return false;
  }
  if (!state_->writing.BeginExpanded(state_->target.c_str(), kStagedSuffix)) {
    SetError(error, error_capacity, "cannot create staged database", name);
    return false;
  }
  return true;
}

// Sync, close, rename over, sync the folder. On failure before the rename the
// staged file is removed and the stored content is the previous one.
bool DatabaseManager::CommitWriter() {
  if (state_ == nullptr) return false;
  zor::MutexLock lock(state_->mutex);
  if (!state_->is_writing()) return false;
  return state_->writing.Commit() == OS::FileReplacement::Step::kNone;
}

bool DatabaseManager::StreamRead(void* data, uint32_t size) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  zor::MutexLock lock(state_->mutex);
  if (state_->reading == nullptr || state_->is_writing()) {
    return OS::FailFileCall(OS::FileError::kOther);
  }
  return state_->reading->Read(data, size);
}

bool DatabaseManager::StreamWrite(const void* data, uint32_t size) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  zor::MutexLock lock(state_->mutex);
  if (!state_->is_writing()) return OS::FailFileCall(OS::FileError::kOther);
  return state_->writing.file()->Write(data, size) || state_->DropAfterFailure();
}

uint64_t DatabaseManager::StreamPosition() {
  constexpr uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;
  if (state_ != nullptr) {
    zor::MutexLock lock(state_->mutex);
    if (OS::FileHandle* stream = state_->stream(); stream != nullptr) {
      uint64_t position = stream->Position();
      if (position == kNoPosition && state_->is_writing()) state_->DropAfterFailure();
      return position;
    }
  }
  OS::SetLastFileError(OS::FileError::kOther);
  return kNoPosition;
}

bool DatabaseManager::StreamSeek(uint64_t offset) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  zor::MutexLock lock(state_->mutex);
  OS::FileHandle* stream = state_->stream();
  if (stream == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  bool writing = state_->is_writing();
  return stream->Seek(offset) || (writing && state_->DropAfterFailure());
}

}  // namespace Tarn::Utils
