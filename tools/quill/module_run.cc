// One command's run of the module, from loading the library to the memory
// check after Uninit.
#include "module_run.h"

#include <filesystem>
#include <ostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "commands.h"
#include "db_commands.h"
#include "life_cycle.h"
#include "memory_tracker.h"
#include "quill/log.h"
#include "stop_signals.h"

namespace QuillTool {
namespace {

// Read-only: the usage error when there is no database to read; "" when
// there is one.
std::string missing_database(const std::string& data_dir) {
  std::error_code failure;
  if (std::filesystem::status(utf8_path(data_dir), failure).type() ==
      std::filesystem::file_type::not_found) {
    return "no data folder " + data_dir +
           "; there is no database to read (run or resolve makes one)";
  }
  const std::string database = database_file(data_dir);
  const std::string fault = regular_file_fault(database, false);
  if (fault == "no such file") {
    return "no database in " + data_dir + " (" + database +
           " does not exist; run or resolve makes one)";
  }
  return fault.empty() ? std::string() : database + ": " + fault;
}

// The messages of the refusals among `entries`, without their places,
// joined by "; ".
std::string refusal_messages(const std::vector<LoggedEntry>& entries) {
  std::string text;
  for (const LoggedEntry& entry : entries) {
    if (entry.level != ZOR::Quill::kLogRefused && entry.level != ZOR::Quill::kLogData) continue;
    if (!text.empty()) text += "; ";
    const std::string_view message = catalog_message(entry.message_id);
    text += message.empty() ? "#" + std::to_string(entry.message_id) : std::string(message);
  }
  return text;
}

// The first line of `text`, without its line end.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

ModuleRun::ModuleRun(const HostOptions& options, DatabaseAccess access)
    : options_(options), access_(access) {}

int ModuleRun::start(std::ostream& err) {
  if (read_only()) {
    const std::string missing = missing_database(options_.data_dir);
    if (!missing.empty()) {
      err << "quill: error: " << missing << "\n";
      return kExitUsage;
    }
  }
  const int not_open = open_and_lock(err);
  return not_open != 0 ? not_open : create_and_start(err);
}

int ModuleRun::open_and_lock(std::ostream& err) {
  std::string error;
  if (!session_.open(options_, error, access_)) {
    if (session_.out_of_memory()) {
      err << "quill: out of memory\n";
      return kExitFailure;
    }
    err << "quill: error: " << error << "\n";
    return kExitUsage;
  }
  const bool locked = read_only() ? lock_.acquire_shared(options_.data_dir, err)
                                  : lock_.acquire(options_.data_dir, err);
  return locked ? 0 : kExitUsage;
}

int ModuleRun::create_and_start(std::ostream& err) {
  install_stop_signals();
  LogSink::instance().install(options_.log);
  const StartWatch watch(options_.data_dir);
  const size_t mark = LogSink::instance().mark();
  if (!session_.create()) {  // Init has no module object only when it had no storage for one
    err << "quill: out of memory\n";
    return kExitFailure;
  }
  const bool started = session_.initialize() && session_.start();
  if (!read_only()) watch.report(err);
  if (!started) {
    err << "quill: the module did not start; nothing was changed\n";
    return kExitFailure;
  }
  std::string held = watch.held_cause();
  if (held.empty() && read_only()) held = read_only_load_fault(mark);
  if (held.empty()) return 0;
  session_.destroy();  // no stop: its stores stand in for a file that was not read
  report_held(options_.data_dir, held, err);
  return kExitFailure;
}

// A load that takes the whole file in writes no refusal; one that does not
// is explained by the file's check, which names the fault and its offset,
// or else by the start's own entries (a read that failed, memory).
std::string ModuleRun::read_only_load_fault(size_t mark) const {
  LogSink& sink = LogSink::instance();
  const std::vector<LoggedEntry> entries = sink.entries_since(mark);
  const std::string refusals = refusal_messages(entries);
  if (refusals.empty()) return std::string();
  std::ostringstream check;
  if (verify_database(DatabaseFile{database_file(options_.data_dir), false}, check, check) != 0) {
    return first_line(check.str());
  }
  return refusals;
}

std::string stop_and_judge_save(ModuleSession& session, const std::string& data_dir) {
  const SaveWatch watch;
  const size_t mark = LogSink::instance().mark();
  if (!session.stop()) {
    const std::vector<LoggedEntry> entries = LogSink::instance().entries_since(mark);
    return "stop was refused" + (entries.empty() ? "" : ": " + entries_text(entries));
  }
  return watch.fault(data_dir);
}

int ModuleRun::finish(int status, std::ostream& err) {
  if (session_.has_module()) {
    if (!read_only() && session_.module()->is_running()) {
      const std::string unsaved = stop_and_judge_save(session_, options_.data_dir);
      if (!unsaved.empty()) {
        report_unsaved(unsaved, err);
        status = kExitFailure;
      }
    }
    session_.destroy();
  }
  session_.uninit();
  LogSink::instance().uninstall();
  if (!options_.check_memory) return status;
  const std::string faults = MemoryTracker::instance().report().faults();
  if (faults.empty()) return status;
  err << "quill: memory check failed: " << faults << "\n";
  return kExitMemory;
}

}  // namespace QuillTool
