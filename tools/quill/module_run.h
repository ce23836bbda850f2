// QuillTool::ModuleRun: one command's run of the module, the sequence that
// every command starting it shares. start() loads the library, takes the
// data folder's lock, then Init, initialize and start; finish() stops the
// module (which saves), destroys it, calls Uninit and checks the memory.
//
// A read-only run (get, count, find) changes no file: it needs the database
// to be there (a missing folder or file is a usage error), hands the module
// a database manager that refuses every write, takes the folder's lock only
// where a lock file exists and shares it with other readers, and ends with
// a destruction without a stop, so that no save is even tried. A database
// that does not load whole ends such a run at start with its cause.
// Thread-safety: none; one run per command, on the command's thread.
#ifndef QUILL_TOOLS_MODULE_RUN_H_
#define QUILL_TOOLS_MODULE_RUN_H_

#include <iosfwd>
#include <string>

#include "data_folder.h"
#include "module_session.h"

namespace QuillTool {

class ModuleRun {
 public:
  ModuleRun(const HostOptions& options, DatabaseAccess access);
  ModuleRun(const ModuleRun&) = delete;
  ModuleRun& operator=(const ModuleRun&) = delete;

  // 0 once the module runs on what the database holds; otherwise the exit
  // status, with a message on `err`: 2 when the module cannot be loaded
  // (other than for want of memory), the folder is in use, or (read-only)
  // there is no database; 1 when memory ran out, the start failed, or the
  // database could not be read (held in place, or read-only and not loaded
  // whole). The module object is then not running, so nothing is saved.
  int start(std::ostream& err);

  // Stop (which saves; read-only: no stop) when running, destroy, Uninit;
  // then the memory check. Returns `status`, made 1 by a failed save and 3
  // by a failed memory check.
  int finish(int status, std::ostream& err);

  ModuleSession& session() { return session_; }
  ZOR::Comm::Interfaces::IQuill* service() { return session_.service(); }
  const HostOptions& options() const { return options_; }
  bool read_only() const { return access_ == DatabaseAccess::kReadOnly; }

 private:
  int open_and_lock(std::ostream& err);
  int create_and_start(std::ostream& err);
  // Read-only: why the start did not take in the whole file, from the start's
  // log and the file's own check; "" when it did.
  std::string read_only_load_fault(size_t mark) const;

  HostOptions options_;
  DatabaseAccess access_;
  FolderLock lock_;  // declared first: held until the module is gone
  ModuleSession session_;
};

// Stops the running module of `session`, which saves, and judges the save
// (SaveWatch). Returns why it failed, or "" when it did not.
std::string stop_and_judge_save(ModuleSession& session, const std::string& data_dir);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_MODULE_RUN_H_
