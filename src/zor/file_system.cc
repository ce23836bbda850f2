// File-system operations: expand "${P}", then forward to the current Env.
#include "tarn/file_system.h"

#include "tarn/env.h"
#include "zor/path_internal.h"

namespace Tarn::OS::FileSystem {

// Each call expands its path into a local string and passes that to the current Env. A path that
// cannot be expanded gives false with the last file error set, so false from an existence check
// does not prove absence.
bool DirectoryExists(const char* path) {
  zor::ZString expanded;
  return zor::ExpandFilePath(path, &expanded) && CurrentEnv()->DirectoryExists(expanded.c_str());
}

bool CreateDirectory(const char* path) {
  zor::ZString expanded;
  return zor::ExpandFilePath(path, &expanded) && CurrentEnv()->CreateDirectory(expanded.c_str());
}

bool FileExists(const char* path, bool /*follow_links*/) {
  zor::ZString expanded;
  return zor::ExpandFilePath(path, &expanded) && CurrentEnv()->FileExists(expanded.c_str());
}

bool DeleteFile(const char* path) {
  zor::ZString expanded;
  return zor::ExpandFilePath(path, &expanded) && CurrentEnv()->DeleteFile(expanded.c_str());
}

bool MoveFile(const char* from, const char* to) {
  zor::ZString expanded_from;
  zor::ZString expanded_to;
  // Both names are expanded before the Env is called, so a bad target leaves the source where it
  // was.
  return zor::ExpandFilePath(from, &expanded_from) && zor::ExpandFilePath(to, &expanded_to) &&
         CurrentEnv()->MoveFile(expanded_from.c_str(), expanded_to.c_str());
}

bool SyncDirectory(const char* path) {
  zor::ZString expanded;
  if (!zor::ExpandFilePath(path, &expanded)) return false;
  // An empty path expands to an empty string, which is taken as the current directory.
  return CurrentEnv()->SyncDirectory(expanded.empty() ? "." : expanded.c_str());
}

}  // namespace Tarn::OS::FileSystem
