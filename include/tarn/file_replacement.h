// Tarn::OS::FileReplacement: replaces a file's content atomically. The new
// content is written to a temporary file beside it ("<path><suffix>"), which
// Commit syncs, closes and renames over the path, then syncs the folder that
// holds the path so that the rename is durable. Until the rename the path
// keeps its old content; a replacement that fails before the rename removes
// its temporary file.
//
//   Tarn::OS::FileReplacement replacement;
//   if (!replacement.Begin(path, ".temp")) ...;   // replacement.temp_removed()
//   bool written = Write(*replacement.file());
//   auto step = written ? replacement.Commit() : replacement.Abandon();
//
// Every step goes through the current Env (tarn/env.h).
// Thread-safety: none; one replacement belongs to one thread at a time.
#ifndef TARN_FILE_REPLACEMENT_H_
#define TARN_FILE_REPLACEMENT_H_

#include <cstdint>

#include "tarn/env.h"
#include "tarn/export.h"
#include "tarn/string.h"

namespace Tarn::OS {

class ZOR_API FileReplacement {
 public:
  // The step of a replacement that failed.
  enum class Step : uint8_t {
    kNone,        // nothing failed
    kPath,        // the paths could not be had (memory, or a null path)
    kCreate,      // the temporary file could not be made
    kWrite,       // the caller abandoned content it could not write whole
    kSync,        // syncing the temporary file failed
    kClose,       // closing it failed
    kRename,      // renaming it over the path failed
    kFolderSync,  // after the rename: syncing the folder failed
  };

  FileReplacement() = default;
  ~FileReplacement();  // abandons a replacement that was begun and not finished
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Creates (truncating) the temporary file "<path><suffix>"; `path` may
  // begin with "${P}". BeginExpanded takes a path already expanded. On false
  // the last file error is the creation's, and any file the attempt made is
  // removed (temp_removed() tells whether that worked). A replacement still
  // open is abandoned first. failed() tells kPath from kCreate.
  bool Begin(const char* path, const char* suffix);
  bool BeginExpanded(const char* path, const char* suffix);

  // The temporary file's stream from a successful Begin until Commit or
  // Abandon; null otherwise.
  FileHandle* file() const { return file_; }

  // Syncs and closes the temporary file, renames it over the path and syncs
  // the path's folder (a bare name's folder is ".", a drive root's is "C:\").
  // Gives the first step that failed: before kRename the temporary file is
  // removed and the path keeps its old content; on kFolderSync the path
  // already holds the new content. REQUIRES: file() is not null.
  Step Commit();
  // Closes and removes the temporary file, for content that could not be
  // written whole: gives kWrite. Nothing happens (kNone) without a file().
  Step Abandon();

  // Of the last Begin, Commit or Abandon: the step that failed, whether the sync and the close
  // succeeded (false when not attempted), whether the temporary file is gone
  // (true when it never had to be removed), and the last file error of the
  // step that failed (kNone when nothing failed).
  Step failed() const { return failed_; }
  bool synced() const { return synced_; }
  bool closed() const { return closed_; }
  bool temp_removed() const { return temp_removed_; }
  FileError error() const { return error_; }

 private:
  bool Start(const char* expanded_path, const char* suffix);
  Step Fail(Step step);
  void RemoveTemp();

  Utils::String path_;
  Utils::String temp_;
  FileHandle* file_ = nullptr;
  Step failed_ = Step::kNone;
  bool synced_ = false;
  bool closed_ = false;
  bool temp_removed_ = true;
  FileError error_ = FileError::kNone;
};

}  // namespace Tarn::OS

#endif  // TARN_FILE_REPLACEMENT_H_
