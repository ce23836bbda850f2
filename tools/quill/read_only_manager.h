// QuillTool::ReadOnlyDatabaseManager: the database manager of the commands
// that only read (get, count, find): it hands the module the stored file
// and refuses every write, so that a save, a rename or a new file can never
// come of such a command, whatever the module does at its stop.
// Thread-safety: as Tarn::Utils::DatabaseManager's.
#ifndef QUILL_TOOLS_READ_ONLY_MANAGER_H_
#define QUILL_TOOLS_READ_ONLY_MANAGER_H_

#include <cstdint>

#include "tarn/database_manager.h"

namespace QuillTool {

inline constexpr const char* kReadOnlyRefusal = "the database is open for reading only";

class ReadOnlyDatabaseManager final : public Tarn::Utils::DatabaseManager {
 public:
  // How many writes were asked for and refused.
  uint32_t refused_writes() const { return refused_writes_; }

 protected:
  bool OpenWriter(const char* name, char* error, uint32_t error_capacity) override;
  bool CommitWriter() override;
  bool StreamWrite(const void* data, uint32_t size) override;

 private:
  uint32_t refused_writes_ = 0;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_READ_ONLY_MANAGER_H_
