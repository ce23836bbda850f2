// QuillTool::ModuleSession: the host's side of one module library: its
// services object, its log sink and the module object's life cycle (Init,
// the module operations, destruction, Uninit).
// Thread-safety: none; the session is driven from one thread. The log sink
// may be written from any thread.
#ifndef QUILL_TOOLS_MODULE_SESSION_H_
#define QUILL_TOOLS_MODULE_SESSION_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log_catalog.h"
#include "module_loader.h"
#include "quill/host.h"
#include "quill/insight.h"
#include "quill/iquill.h"
#include "quill/module_interface.h"
#include "tarn/log.h"

namespace Tarn::Utils {
class DatabaseManager;
}

namespace QuillTool {

struct HostOptions {
  std::string module_path;  // empty: the module beside the program
  std::string data_dir = "./quill-data";
  bool manager = false;
  int setting = ZOR::Module::kNoModuleSetting;
  bool log = false;
  bool check_memory = false;
  bool progress = false;  // resolve: a plain progress line a second on standard error
  uint64_t max_line = uint64_t{64} << 20;  // --max-line: the longest input line read, in bytes
  bool journal = false;  // run, resolve: append to DIR/quill/journal.jsonl (journal.h)
};

// How a command uses the database: read and saved, or only read (through a
// ReadOnlyDatabaseManager, whatever --manager says).
enum class DatabaseAccess { kReadWrite, kReadOnly };

class ToolHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return manager; }
  uint8_t get_module_setting(uint32_t /*module_number*/) override { return setting; }

  Tarn::Utils::DatabaseManager* manager = nullptr;  // not owned
  uint8_t setting = ZOR::Module::kNoModuleSetting;
};

// Collects the module's log entries while installed as the base library's
// log callback; `echo` also prints each entry in words to standard error.
// The callback never throws: an entry it cannot keep (no storage) is counted
// in `lost` instead.
class LogSink {
 public:
  static LogSink& instance();
  void install(bool echo);
  void uninstall();
  bool echo() const { return echo_; }
  // The entries written since the last take, as kept.
  std::vector<LoggedEntry> take_entries();
  // A mark of the entries kept now, and copies of those kept after it (none
  // when a take came between).
  size_t mark();
  std::vector<LoggedEntry> entries_since(size_t mark);
  // How many entries could not be kept since the sink was installed.
  uint64_t lost() const { return lost_.load(std::memory_order_relaxed); }

 private:
  static void on_entry(const Tarn::Log::Entry& entry);
  void keep(const Tarn::Log::Entry& entry);
  std::mutex mutex_;
  bool echo_ = false;
  std::atomic<uint64_t> lost_{0};
  std::vector<LoggedEntry> entries_;
};

class ModuleSession {
 public:
  ModuleSession();
  ~ModuleSession();
  ModuleSession(const ModuleSession&) = delete;
  ModuleSession& operator=(const ModuleSession&) = delete;

  // Points "${P}" at the data folder (REQUIRES: made by the caller before
  // start), prepares the services and loads the library; false with `error`
  // set, and out_of_memory() true when memory ran out on the way (the base
  // library could not keep the folder, or the system could not load the
  // library).
  bool open(const HostOptions& options, std::string& error,
            DatabaseAccess access = DatabaseAccess::kReadWrite);
  bool out_of_memory() const { return out_of_memory_; }

  // Init with the tracking allocator; false when there already is a module
  // object or Init returned null.
  bool create();
  // Destroys the module object (without stop); false when there is none.
  bool destroy();
  // Uninit; REQUIRES: the module object was destroyed.
  void uninit();

  bool initialize();
  bool start();
  bool stop();
  bool status();

  bool has_module() const { return module_ != nullptr; }
  ZOR::Module::Interface* module() { return module_; }
  ZOR::Comm::Interfaces::IQuill* service() { return service_; }
  // The module's insight interface, or null when it offers none.
  ZOR::Comm::Interfaces::IQuillInsight* insight() { return insight_; }

 private:
  ModuleLibrary library_;
  ToolHostServices services_;
  std::unique_ptr<Tarn::Utils::DatabaseManager> manager_;
  ZOR::Module::Interface* module_ = nullptr;
  ZOR::Comm::Interfaces::IQuill* service_ = nullptr;
  ZOR::Comm::Interfaces::IQuillInsight* insight_ = nullptr;
  bool uninit_done_ = true;
  bool out_of_memory_ = false;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_MODULE_SESSION_H_
