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
#include <mutex>
#include <new>

#include "tarn/env.h"
#include "zor/malloc_allocator.h"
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

}  // namespace

struct DatabaseManager::State : zor::MallocAllocated {
  std::mutex mutex;
  zor::ZString folder;  // empty: names are paths
  zor::ZString target;  // the stored file of the current name
  zor::ZString staged;  // target + kStagedSuffix while writing
  OS::FileHandle* stream = nullptr;
  bool writing = false;

  ~State() { DropStream(); }

  // Closes the stream; an uncommitted staged file is removed.
  void DropStream() {
    if (stream != nullptr) {
      stream->Close();
      delete stream;
      stream = nullptr;
    }
    if (writing) OS::CurrentEnv()->DeleteFile(staged.c_str());
    writing = false;
  }

  // A write step failed: the staged content can never be committed whole, so
  // it is dropped now. Keeps the step's last file error; gives false.
  bool DropAfterFailure() {
    OS::FileError cause = OS::LastFileError();
    DropStream();
    OS::SetLastFileError(cause);
    return false;
  }

  // Begins an open of `name` on `state`, which may be null: takes the mutex
  // into `lock`, drops any stream and resolves the name. False, with `error`
  // set, when there is no state or the name is bad.
  static bool BeginOpen(State* state, const char* name, char* error, uint32_t error_capacity,
                        std::unique_lock<std::mutex>* lock) {
    if (state == nullptr) {
      SetError(error, error_capacity, "database manager has no state", name);
      return false;
    }
    *lock = std::unique_lock<std::mutex>(state->mutex);
    state->DropStream();
    if (!state->ResolveName(name)) {
      SetError(error, error_capacity, "bad database name", name);
      return false;
    }
    return true;
  }

  // Sets `target` (and `staged`) for `name`. False on a bad name.
  bool ResolveName(const char* name) {
    if (name == nullptr || *name == '\0') return false;
    try {
      if (folder.empty()) {
        if (!zor::ExpandPath(name, &target)) return false;
      } else {
        target = folder;
        if (!zor::IsSeparator(target.back())) target.push_back('/');
        AppendEscapedName(name, &target);
      }
      staged = target;
      staged.append(kStagedSuffix);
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
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->DropStream();
  return true;
}

bool DatabaseManager::OpenReader(const char* name, char* error, uint32_t error_capacity) {
  reader = nullptr;
  std::unique_lock<std::mutex> lock;
  if (!State::BeginOpen(state_, name, error, error_capacity, &lock)) return false;
  OS::Env* env = OS::CurrentEnv();
  if (!env->FileExists(state_->target.c_str())) return true;  // nothing stored: reader stays null
  state_->stream = env->OpenRead(state_->target.c_str());
  if (state_->stream == nullptr) {
    SetError(error, error_capacity, "cannot open stored database", name);
    return false;
  }
  reader = state_->stream;
  return true;
}

bool DatabaseManager::OpenWriter(const char* name, char* error, uint32_t error_capacity) {
  reader = nullptr;
  std::unique_lock<std::mutex> lock;
  if (!State::BeginOpen(state_, name, error, error_capacity, &lock)) return false;
  OS::Env* env = OS::CurrentEnv();
  if (!state_->folder.empty() && !env->CreateDirectory(state_->folder.c_str())) {
    SetError(error, error_capacity, "cannot create database folder", state_->folder.c_str());
    return false;
  }
  state_->stream = env->Create(state_->staged.c_str());
  if (state_->stream == nullptr) {
    OS::FileError cause = OS::LastFileError();
    env->DeleteFile(state_->staged.c_str());  // the open may have made it
    OS::SetLastFileError(cause);
    SetError(error, error_capacity, "cannot create staged database", name);
    return false;
  }
  state_->writing = true;
  return true;
}

// Sync, close, rename over, sync the folder. On failure the staged file is
// removed and the stored content is the previous one.
bool DatabaseManager::CommitWriter() {
  if (state_ == nullptr) return false;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->writing || state_->stream == nullptr) return false;
  OS::FileHandle* stream = state_->stream;
  bool ok = stream->Sync();
  ok = stream->Close() && ok;
  delete stream;
  state_->stream = nullptr;
  OS::Env* env = OS::CurrentEnv();
  ok = ok && env->MoveFile(state_->staged.c_str(), state_->target.c_str());
  if (!ok) {
    state_->DropStream();  // removes the staged file
    return false;
  }
  state_->writing = false;
  zor::ZString folder;
  try {
    folder = zor::ParentFolder(state_->target);
  } catch (...) {
    return false;
  }
  return env->SyncDirectory(folder.c_str());
}

bool DatabaseManager::StreamRead(void* data, uint32_t size) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stream == nullptr || state_->writing) return OS::FailFileCall(OS::FileError::kOther);
  return state_->stream->Read(data, size);
}

bool DatabaseManager::StreamWrite(const void* data, uint32_t size) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stream == nullptr || !state_->writing) return OS::FailFileCall(OS::FileError::kOther);
  return state_->stream->Write(data, size) || state_->DropAfterFailure();
}

uint64_t DatabaseManager::StreamPosition() {
  constexpr uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;
  if (state_ != nullptr) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stream != nullptr) {
      uint64_t position = state_->stream->Position();
      if (position == kNoPosition && state_->writing) state_->DropAfterFailure();
      return position;
    }
  }
  OS::SetLastFileError(OS::FileError::kOther);
  return kNoPosition;
}

bool DatabaseManager::StreamSeek(uint64_t offset) {
  if (state_ == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stream == nullptr) return OS::FailFileCall(OS::FileError::kOther);
  return state_->stream->Seek(offset) || (state_->writing && state_->DropAfterFailure());
}

}  // namespace Tarn::Utils
