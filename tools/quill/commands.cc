// The commands of the host program: the request loop of `run`, --version,
// and the database file commands.

#include "commands.h"

#include <iostream>
#include <string>
#include <string_view>

#include "data_folder.h"
#include "db_commands.h"
#include "journal.h"
#include "life_cycle.h"
#include "line_loop.h"
#include "module_run.h"
#include "request_handler.h"

namespace QuillTool {

int run_command(const HostOptions& options, std::istream& in, std::ostream& out,
                std::ostream& err) {
  ModuleRun run(options, DatabaseAccess::kReadWrite);
  const int not_started = run.start(err);
  if (not_started != 0) return run.finish(not_started, err);
  Journal journal;
  if (options.journal && !journal.open(options.data_dir, "run", err)) {
    return run.finish(kExitFailure, err);
  }
  RequestHandler handler(run.session(), options.data_dir, err);
  if (journal.is_open()) handler.set_journal(&journal);
  int status = answer_lines(
      in, options.max_line, out, err, [&](std::string_view line, uint64_t number, bool too_long) {
        const std::string& response = too_long ? handler.refuse_line(number, line_too_long(options))
                                               : handler.handle_line(line, number);
        out.write(response.data(), static_cast<std::streamsize>(response.size()));
        out << "\n" << std::flush;
        return handler.held_cause().empty();  // a start held the database: no more answers
      });
  LogSink::instance().take_entries();
  if (handler.save_failed()) status = kExitFailure;  // as a failed save at the end does
  if (!journal.flush()) {  // before the stop, which saves what the entries tell
    if (!handler.journal_failed()) err << "quill: error: the journal could not be written\n";
    status = kExitFailure;
  }
  if (!handler.held_cause().empty()) {
    run.session().destroy();  // no stop: its stores stand in for a file that was not read
    report_held(options.data_dir, handler.held_cause(), err);
    status = kExitFailure;
  }
  return run.finish(status, err);
}

namespace {

// Runs `command` (file, out, err) on the database file `file` names (empty:
// the one under the data folder); a usage error when that is not a regular
// file.
template <typename Command>
int on_database(const std::string& data_dir, const std::string& file, std::ostream& out,
                std::ostream& err, Command command) {
  const DatabaseFile database{file.empty() ? database_file(data_dir) : file, !file.empty()};
  const std::string fault = regular_file_fault(database.path, false);
  if (!fault.empty()) {
    err << "quill: error: " << database.path << ": " << fault << "\n";
    return kExitUsage;
  }
  return command(database, out, err);
}

}  // namespace

int dump_command(const std::string& data_dir, const std::string& file, const DumpOptions& options,
                 std::ostream& out, std::ostream& err) {
  return on_database(
      data_dir, file, out, err,
      [&options](const DatabaseFile& database, std::ostream& to, std::ostream& faults) {
        return dump_database(database, options, to, faults);
      });
}

int stats_command(const std::string& data_dir, const std::string& file, bool as_json,
                  std::ostream& out, std::ostream& err) {
  return on_database(
      data_dir, file, out, err,
      [as_json](const DatabaseFile& database, std::ostream& to, std::ostream& faults) {
        return stats_database(database, as_json, to, faults);
      });
}

int verify_command(const std::string& data_dir, const std::string& file, std::ostream& out,
                   std::ostream& err) {
  return on_database(data_dir, file, out, err, verify_database);
}

}  // namespace QuillTool
