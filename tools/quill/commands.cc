// The commands of the host program: the module's life cycle around the
// request loop of `run` and the entity loop of `resolve`, and the database
// file commands.

#include "commands.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "entity_json.h"
#include "memory_tracker.h"
#include "quill/entities/concrete_entity.h"
#include "request_handler.h"

#ifdef QUILL_HAVE_DB_COMMANDS
#include "db_commands.h"
#endif

#ifdef _WIN32
#include <io.h>
#define QUILL_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define QUILL_ISATTY(fd) isatty(fd)
#endif

namespace QuillTool {
namespace {

using json = nlohmann::ordered_json;

// Init, initialize and start; false with a one-line message on `err` when
// the module cannot be loaded or created.
bool start_module(ModuleSession& session, const HostOptions& options, std::ostream& err) {
  LogSink::instance().install(options.log);
  std::string error;
  if (!session.open(options, error)) {
    err << "quill: error: " << error << "\n";
    return false;
  }
  if (!session.create()) {
    err << "quill: error: the module's Init returned no module object\n";
    return false;
  }
  session.initialize();
  session.start();
  return true;
}

// Stop (which saves) when running, destroy, Uninit; then the memory check.
int finish_module(ModuleSession& session, const HostOptions& options, std::ostream& err,
                  int status) {
  if (session.has_module()) {
    if (session.module()->is_running()) session.stop();
    session.destroy();
  }
  session.uninit();
  LogSink::instance().uninstall();
  if (!options.check_memory) return status;
  const std::string faults = MemoryTracker::instance().report().faults();
  if (faults.empty()) return status;
  err << "quill: memory check failed: " << faults << "\n";
  return kExitMemory;
}

// The record count of type 0; 0 when the module refuses.
uint32_t record_count(ZOR::Comm::Interfaces::IQuill* service) {
  uint32_t count = 0;
  if (service == nullptr || !service->get_entity_count(0, count)) return 0;
  return count;
}

struct ResolveSummary {
  uint64_t read = 0;
  uint64_t failed = 0;
  uint64_t merges = 0;  // entities that matched or absorbed known records
};

json resolve_line(ModuleSession& session, const std::string& line, uint64_t number,
                  ResolveSummary& summary) {
  ++summary.read;
  const std::string where = "line " + std::to_string(number) + ": ";
  json value;
  try {
    value = json::parse(line);
  } catch (const json::parse_error& fault) {
    ++summary.failed;
    return {{"ok", false}, {"error", where + "not valid JSON: " + fault.what()}};
  }
  ZOR::Quill::Entities::ConcreteEntity entity;
  std::string error;
  if (!entity_from_json(value, entity, error)) {
    ++summary.failed;
    return {{"ok", false}, {"error", where + error}};
  }
  const uint32_t before = record_count(session.service());
  uint32_t id = 0;
  const bool ok = session.service()->get_id_for_entity(entity, id, {});
  if (!ok) {
    ++summary.failed;
    return {{"ok", false}, {"id", id}, {"error", where + "the module refused the entity"}};
  }
  if (record_count(session.service()) <= before) ++summary.merges;
  return {{"ok", true}, {"id", id}};
}

void show_progress(uint64_t lines, bool terminal, std::ostream& err) {
  if (terminal && lines % 10000 == 0) err << "\rresolve: " << lines << " entities" << std::flush;
}

}  // namespace

int run_command(const HostOptions& options, std::istream& in, std::ostream& out,
                std::ostream& err) {
  int status = 0;
  {
    ModuleSession session;
    if (!start_module(session, options, err)) return kExitUsage;
    RequestHandler handler(session);
    std::string line;
    uint64_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (is_blank(line)) continue;
      out << to_line(handler.handle_line(line, number)) << "\n" << std::flush;
    }
    LogSink::instance().take();
    status = finish_module(session, options, err, 0);
  }
  return status;
}

int resolve_command(const HostOptions& options, const std::string& input, std::istream& in,
                    std::ostream& out, std::ostream& err) {
  std::ifstream file;
  std::istream* source = &in;
  if (input != "-") {
    file.open(input, std::ios::binary);
    if (!file) {
      err << "quill: error: cannot open " << input << "\n";
      return kExitUsage;
    }
    source = &file;
  }
  int status = 0;
  {
    ModuleSession session;
    if (!start_module(session, options, err)) return kExitUsage;
    ResolveSummary summary;
    const bool terminal = QUILL_ISATTY(2) != 0;
    std::string line;
    uint64_t number = 0;
    while (std::getline(*source, line)) {
      ++number;
      if (is_blank(line)) continue;
      out << to_line(resolve_line(session, line, number, summary)) << "\n";
      LogSink::instance().take();
      show_progress(summary.read, terminal, err);
    }
    if (terminal && summary.read >= 10000) err << "\n";
    err << "resolve: " << summary.read << " entities read, " << record_count(session.service())
        << " records stored, " << summary.merges << " merges seen";
    if (summary.failed != 0) err << ", " << summary.failed << " failed";
    err << "\n";
    status = finish_module(session, options, err, summary.failed == 0 ? 0 : 1);
  }
  return status;
}

#ifdef QUILL_HAVE_DB_COMMANDS

namespace {

// A path from UTF-8 bytes, and back: on Windows a std::string path is not
// read or written as UTF-8.
std::filesystem::path utf8_path(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string database_path(const std::string& data_dir, const std::string& file) {
  if (!file.empty()) return file;
  return utf8_text(utf8_path(data_dir) / "quill" / "quill.db");
}

using DatabaseCommand = int (*)(const std::string& path, std::ostream& out, std::ostream& err);

// Runs `command` on the database file `file` names (empty: the one under the
// data folder); a usage error when there is no such file.
int on_database(const std::string& data_dir, const std::string& file, std::ostream& out,
                std::ostream& err, DatabaseCommand command) {
  const std::string path = database_path(data_dir, file);
  if (!std::filesystem::exists(utf8_path(path))) {
    err << "quill: error: no such file " << path << "\n";
    return kExitUsage;
  }
  return command(path, out, err);
}

}  // namespace

int dump_command(const std::string& data_dir, const std::string& file, std::ostream& out,
                 std::ostream& err) {
  return on_database(data_dir, file, out, err, dump_database);
}

int verify_command(const std::string& data_dir, const std::string& file, std::ostream& out,
                   std::ostream& err) {
  return on_database(data_dir, file, out, err, verify_database);
}

#else

int dump_command(const std::string&, const std::string&, std::ostream&, std::ostream& err) {
  err << "quill: error: dump is not part of this build\n";
  return kExitUsage;
}

int verify_command(const std::string&, const std::string&, std::ostream&, std::ostream& err) {
  err << "quill: error: verify is not part of this build\n";
  return kExitUsage;
}

#endif

}  // namespace QuillTool
