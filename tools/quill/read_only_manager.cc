// The read-only database manager: reads as the file-backed manager does,
// and refuses before anything is staged.
#include "read_only_manager.h"

#include <cstdio>

namespace QuillTool {

bool ReadOnlyDatabaseManager::OpenWriter(const char* name, char* error, uint32_t error_capacity) {
  ++refused_writes_;
  reader = nullptr;
  if (error != nullptr && error_capacity != 0) {
    std::snprintf(error, error_capacity, "%s: %s", kReadOnlyRefusal,
                  name != nullptr ? name : "(null)");
  }
  return false;
}

bool ReadOnlyDatabaseManager::CommitWriter() {
  ++refused_writes_;
  return false;
}

bool ReadOnlyDatabaseManager::StreamWrite(const void* /*data*/, uint32_t /*size*/) {
  ++refused_writes_;
  return false;
}

}  // namespace QuillTool
