// Tarn::OS::FileReplacement over the current Env.
#include "tarn/file_replacement.h"

#include "zor/malloc_allocator.h"
#include "zor/path_internal.h"

namespace Tarn::OS {

// Replaces a file by writing a temporary one named path plus suffix and renaming it over the
// target. A caller starts with Begin or BeginExpanded, writes through the open file, then calls
// Commit; starting again or destroying the object abandons what was not committed. Each failure
// records its step and the last file error.
FileReplacement::~FileReplacement() { Abandon(); }

bool FileReplacement::Begin(const char* path, const char* suffix) {
  Abandon();
  zor::ZString expanded;
  if (!zor::ExpandFilePath(path, &expanded)) {
    error_ = LastFileError();
    failed_ = Step::kPath;
    return false;
  }
  return Start(expanded.c_str(), suffix);
}

bool FileReplacement::BeginExpanded(const char* path, const char* suffix) {
  Abandon();
  return Start(path, suffix);
}

bool FileReplacement::Start(const char* expanded_path, const char* suffix) {
  synced_ = false;
  closed_ = false;
  // No temporary file exists yet, so there is nothing left to remove.
  temp_removed_ = true;
  error_ = FileError::kNone;
  failed_ = Step::kNone;
  if (expanded_path == nullptr || suffix == nullptr || !path_.Set(expanded_path) ||
      !temp_.Set(expanded_path) || !temp_.Add(suffix)) {
    SetLastFileError(expanded_path == nullptr ? FileError::kOther : FileError::kNoMemory);
    Fail(Step::kPath);
    return false;
  }
  file_ = CurrentEnv()->Create(temp_.CStr());
  if (file_ != nullptr) return true;
  Fail(Step::kCreate);
  RemoveTemp();  // the open may have made the file before the step that failed
  return false;
}

FileReplacement::Step FileReplacement::Commit() {
  if (file_ == nullptr) return Fail(Step::kWrite);
  synced_ = file_->Sync();
  // Closes even after a failed sync, so the handle is released before the temporary file is
  // deleted.
  closed_ = file_->Close();
  delete file_;
  file_ = nullptr;
  if (!synced_ || !closed_) {
    // Fail has to come before RemoveTemp, which puts back the error that Fail saved after its own
    // delete may have changed it.
    Fail(!synced_ ? Step::kSync : Step::kClose);
    RemoveTemp();
    return failed_;
  }
  Env* env = CurrentEnv();
  if (!env->MoveFile(temp_.CStr(), path_.CStr())) {
    Fail(Step::kRename);
    RemoveTemp();
    return failed_;
  }
  zor::ZString folder;
  try {
    folder = zor::ParentFolder(zor::ZString(path_.CStr()));
  } catch (...) {
    SetLastFileError(FileError::kNoMemory);
    return Fail(Step::kFolderSync);
  }
  // The rename has already happened, so a failure here leaves the new content in place and there
  // is no temporary file to remove.
  if (!env->SyncDirectory(folder.c_str())) return Fail(Step::kFolderSync);
  failed_ = Step::kNone;
  error_ = FileError::kNone;
  return Step::kNone;
}

FileReplacement::Step FileReplacement::Abandon() {
  // After a Commit there is no open file, so this returns kNone and leaves the recorded step and
  // error as they were.
  if (file_ == nullptr) return Step::kNone;
  synced_ = false;
  closed_ = file_->Close();
  delete file_;
  file_ = nullptr;
  Fail(Step::kWrite);
  RemoveTemp();
  return failed_;
}

// Notes the failed step and the last file error it left.
FileReplacement::Step FileReplacement::Fail(Step step) {
  failed_ = step;
  error_ = LastFileError();
  return step;
}

// Removes the temporary file; the last file error stays the failed step's.
void FileReplacement::RemoveTemp() {
  temp_removed_ = CurrentEnv()->DeleteFile(temp_.CStr());
  SetLastFileError(error_);
}

}  // namespace Tarn::OS
