// quill: the host program. Loads the module library, plays the host (allocator,
// services, log sink, database manager, data folder) and drives the module.
//
//   quill run [options] < requests.jsonl
//   quill resolve [options] FILE|-
//   quill get [options] ID          quill count [options] [--type T]
//   quill stats [--data-dir DIR] [--json] [FILE]
//   quill dump [--data-dir DIR] [FILE]
//   quill verify [--data-dir DIR] [FILE]

#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "host_operators.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

using QuillTool::HostOptions;

constexpr const char* kCommands = "run, resolve, get, count, stats, dump, verify";

constexpr const char* kFooter =
    R"(Commands that start the module (run, resolve, get, count) hold the data folder
for their whole run; a second quill on the same folder exits with status 2.

Exit status:
  0    done, and the database (where one was written) is saved
  1    the work ran but failed: the save at stop failed, a line was refused,
       verify found a fault, out of memory (also while the module loads), the
       module did not start, or the database could not be read at start (held
       in place: nothing was changed)
  2    usage: a bad option, a file that cannot be read or is not a regular
       file, a data folder in use, a data folder (or DIR/quill) that another
       user owns or may write into, a lock file that is not quill's
  3    --check-memory found a fault
  130  stopped by SIGINT, 143 by SIGTERM, after saving what was done

Examples:
  quill resolve --data-dir ./quill-data examples/devices/reports.jsonl
  echo '{"op":"get","id":1}' | quill run --data-dir ./quill-data)";

constexpr const char* kRunFooter =
    R"(Requests, one JSON object per line (E is an entity such as {"field_2":"host-1"}):
  {"op":"resolve","entity":E,"reset":[3]}   the entity's ID ("reset": fields, from 0, whose
                                            stored value the entity replaces)
  {"op":"get","id":7}                       the record ID 7 (or an alias of it) stands for
  {"op":"count","type":0}                   how many records the store holds
  {"op":"merge","target":E,"source":E}      the module's merge of two entities
  {"op":"describe","entity":E}              each field's text and hashes, without the module
  {"op":"module","call":"stop"}             one module call: initialize, start, stop, status,
                                            destroy, create
  {"op":"restart"}                          stop (which saves), initialize, start
Each response is one line: {"ok":...,...,"log":[...]}. See doc/protocol.md.)";

// A number 0..255 for --setting.
std::string check_setting(std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "must be a number";
  }
  if (text.size() > 3 || std::stoi(text) > 255) return "must lie in 0..255 (255: none)";
  return std::string();
}

// A line length for --max-line: 1..4294967295 bytes.
std::string check_max_line(std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "must be a number of bytes";
  }
  if (text.size() > 10 || std::stoull(text) > 4294967295ull || std::stoull(text) == 0) {
    return "must lie in 1..4294967295";
  }
  return std::string();
}

void add_data_dir(CLI::App& command, std::string& data_dir) {
  command
      .add_option("--data-dir", data_dir,
                  "The data folder; the database is DIR/quill/quill.db (made when missing)")
      ->capture_default_str();
}

void add_host_options(CLI::App& command, HostOptions& options) {
  command.add_option("--module", options.module_path,
                     "The module library (default: the one beside this program)");
  add_data_dir(command, options.data_dir);
  command.add_flag("--manager", options.manager,
                   "Load and save through a file-backed database manager");
  command
      .add_option("--setting", options.setting,
                  "What the host answers when the module asks for its setting (255: none)")
      ->check(CLI::Validator(check_setting, "0..255"))
      ->capture_default_str();
  command
      .add_option("--max-line", options.max_line,
                  "The longest input line read, in bytes; a longer line, or one nested deeper "
                  "than 5 levels, is refused")
      ->check(CLI::Validator(check_max_line, "BYTES"))
      ->capture_default_str();
  command.add_flag("--log", options.log, "Also print every module log entry to standard error");
  command.add_flag("--check-memory", options.check_memory,
                   "Exit with status 3 on a memory fault or a module block left over");
}

// The first argument when it names no command (and is no option); empty
// otherwise.
std::string unknown_command(int argc, char** argv, const CLI::App& app) {
  if (argc < 2 || argv[1][0] == '-') return std::string();
  for (const CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == argv[1]) return std::string();
  }
  return argv[1];
}

// The command line, parsed and run; the process exit status.
int run_program(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" on every platform: no CRLF translation of the
  // request and response streams, nor of the messages.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  CLI::App app{
      "quill: the host program of the Quill identity service module. It loads the "
      "module, answers for the host, and drives it."};
  app.footer(kFooter);
  app.set_version_flag("--version", QuillTool::version_text());
  app.require_subcommand(0, 1);

  HostOptions options;
  std::string input;
  std::string file;
  std::string data_dir = options.data_dir;
  uint32_t id = 0;
  uint32_t type = 0;
  QuillTool::DumpOptions dump_options;
  std::string sort;

  CLI::App* run = app.add_subcommand("run", "Answer JSON requests from standard input");
  add_host_options(*run, options);
  run->footer(kRunFooter);

  CLI::App* resolve = app.add_subcommand("resolve", "Resolve one JSON entity per line");
  add_host_options(*resolve, options);
  resolve->add_option("FILE", input, "The entities, one per line (\"-\": standard input)")
      ->required();
  resolve->add_flag("--progress", options.progress,
                    "Print a progress line a second on standard error, even when it is not a "
                    "terminal");

  CLI::App* get = app.add_subcommand("get", "Print the record an ID (or an alias) stands for");
  add_host_options(*get, options);
  get->add_option("ID", id, "The ID")->required();

  CLI::App* count = app.add_subcommand("count", "Print how many records the store holds");
  add_host_options(*count, options);
  count->add_option("--type", type, "The entity type")->capture_default_str();

  bool stats_json = false;
  CLI::App* stats = app.add_subcommand(
      "stats",
      "Report on the store in a database file: counts, the longest ID lists, list lengths");
  stats->add_flag("--json", stats_json, "One JSON document instead of text");
  CLI::App* dump = app.add_subcommand("dump", "Print a database file as JSON");
  CLI::App* verify = app.add_subcommand("verify", "Check a database file completely");
  dump->add_flag("--compact", dump_options.compact, "One line of JSON instead of indented text");
  dump->add_option("--id", dump_options.id, "Only the record this ID (or alias) stands for");
  dump->add_option("--sort", sort, "\"id\": records by ID (default: least recent first)")
      ->check(CLI::IsMember({"id"}));
  for (CLI::App* command : {stats, dump, verify}) {
    add_data_dir(*command, data_dir);
    command->add_option("FILE", file, "The database file (default: DIR/quill/quill.db)");
  }

  const std::string unknown = unknown_command(argc, argv, app);
  if (!unknown.empty()) {
    std::cerr << "quill: error: unknown command \"" << unknown << "\" (commands: " << kCommands
              << ")\n";
    return QuillTool::kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& fault) {
    std::cerr << "quill: error: " << fault.what() << "\n";
    return QuillTool::kExitUsage;
  }

  if (run->parsed()) return QuillTool::run_command(options, std::cin, std::cout, std::cerr);
  if (resolve->parsed()) {
    return QuillTool::resolve_command(options, input, std::cin, std::cout, std::cerr);
  }
  if (get->parsed()) {
    return QuillTool::request_command(options, "{\"op\":\"get\",\"id\":" + std::to_string(id) + "}",
                                      std::cout, std::cerr);
  }
  if (count->parsed()) {
    return QuillTool::request_command(
        options, "{\"op\":\"count\",\"type\":" + std::to_string(type) + "}", std::cout, std::cerr);
  }
  if (dump->parsed()) {
    dump_options.one_record = dump->count("--id") != 0;
    dump_options.sort_by_id = sort == "id";
    return QuillTool::dump_command(data_dir, file, dump_options, std::cout, std::cerr);
  }
  if (stats->parsed())
    return QuillTool::stats_command(data_dir, file, stats_json, std::cout, std::cerr);
  if (verify->parsed()) return QuillTool::verify_command(data_dir, file, std::cout, std::cerr);
  std::cerr << "quill: error: a command is required (commands: " << kCommands
            << "; quill --help explains them)\n";
  return QuillTool::kExitUsage;
}

#ifndef _WIN32
// A standard stream the caller closed is held by a device, so that no file
// the program opens (the lock file, the database) takes its number and
// receives the answers or is read as requests: closed input reads as empty
// (/dev/null), and closed output fails to write (/dev/full), which the
// command reports.
void hold_closed_standard_streams() {
  const char* const kDevices[] = {"/dev/null", "/dev/full", "/dev/full"};
  for (int fd = 0; fd < 3; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = open(kDevices[fd], fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}
#endif

// `status` once standard output is written out: a command that did its
// work but whose output could not be written (a full disk, a closed pipe)
// fails. run and resolve notice a failed write as they go and fail already.
int with_output_written(int status) {
  std::cout.flush();
  const bool written = std::cout.good() && std::fflush(stdout) == 0;
  if (written || status != 0) return status;
  std::fputs("quill: error: writing the output failed\n", stderr);
  return QuillTool::kExitFailure;
}

// Whether a block can be had now, and so an exception thrown.
bool storage_at_hand() {
  void* block = ::operator new(1024, std::nothrow);
  ::operator delete(block);
  return block != nullptr;
}

}  // namespace

// run and resolve catch running out of storage in their loops and stop the
// module (which saves) first; what reaches here comes from setting up the
// command line, from start, or from the report after the stop.
int main(int argc, char** argv) {
  QuillTool::end_static_initialisation();
#ifndef _WIN32
  hold_closed_standard_streams();
#endif
  // With no storage at all, not even std::bad_alloc can be thrown (the C++
  // runtime's reserve for exceptions is taken when it loads): say so before
  // anything could throw. Standard error is unbuffered and needs none.
  if (!storage_at_hand()) {
    std::fputs("quill: out of memory\n", stderr);
    return QuillTool::kExitFailure;
  }
  try {
    return with_output_written(run_program(argc, argv));
  } catch (const std::bad_alloc&) {
    std::fputs("quill: out of memory\n", stderr);
    return QuillTool::kExitFailure;
  }
}
