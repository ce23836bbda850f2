// quill: the host program. Loads the module library, plays the host (allocator,
// services, log sink, database manager, "${P}" folder) and drives the module.
//
//   quill run [options] < requests.jsonl
//   quill resolve [options] FILE|-
//   quill dump [--data-dir DIR] [FILE]
//   quill verify [--data-dir DIR] [FILE]

#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "commands.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#endif

namespace {

using QuillTool::HostOptions;

void add_host_options(CLI::App& command, HostOptions& options) {
  command.add_option("--module", options.module_path,
                     "The module library (default: the one beside this program)");
  command.add_option("--data-dir", options.data_dir, "The folder \"${P}\" names")
      ->capture_default_str();
  command.add_flag("--manager", options.manager, "Hand the module a file-backed database manager");
  command
      .add_option("--setting", options.setting,
                  "The host's answer for the module's setting (255: none)")
      ->check(CLI::Range(0, 255))
      ->capture_default_str();
  command.add_flag("--log", options.log, "Print every module log entry to standard error");
  command.add_flag("--check-memory", options.check_memory,
                   "Exit with status 3 on a memory fault or a module block left over");
}

// The command line, parsed and run; the process exit status.
int run_program(int argc, char** argv) {
#ifdef _WIN32
  // Lines end in "\n" on every platform: no CRLF translation of the
  // request and response streams.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  CLI::App app{"quill: the host program of the Quill identity service module"};
  app.require_subcommand(1, 1);

  HostOptions options;
  std::string input;
  std::string file;
  std::string data_dir = options.data_dir;

  CLI::App* run = app.add_subcommand("run", "Answer JSON requests from standard input");
  add_host_options(*run, options);

  CLI::App* resolve = app.add_subcommand("resolve", "Resolve one JSON entity per line");
  add_host_options(*resolve, options);
  resolve->add_option("FILE", input, "The entities, one per line (\"-\": standard input)")
      ->required();

  CLI::App* dump = app.add_subcommand("dump", "Print a database file as JSON");
  CLI::App* verify = app.add_subcommand("verify", "Check a database file completely");
  for (CLI::App* command : {dump, verify}) {
    command->add_option("--data-dir", data_dir, "The folder \"${P}\" names")->capture_default_str();
    command->add_option("FILE", file, "The database file (default: DIR/quill/quill.db)");
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& fault) {
    std::cerr << "quill: error: " << fault.what() << "\n";
    return QuillTool::kExitUsage;
  }

  if (run->parsed()) return QuillTool::run_command(options, std::cin, std::cout, std::cerr);
  if (resolve->parsed()) {
    return QuillTool::resolve_command(options, input, std::cin, std::cout, std::cerr);
  }
  if (dump->parsed()) return QuillTool::dump_command(data_dir, file, std::cout, std::cerr);
  return QuillTool::verify_command(data_dir, file, std::cout, std::cerr);
}

}  // namespace

// run and resolve catch running out of storage in their loops and stop the
// module (which saves) first; what reaches here comes from setting up the
// command line, from start, or from the report after the stop.
int main(int argc, char** argv) {
  try {
    return run_program(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("quill: out of memory\n", stderr);
    return QuillTool::kExitFailure;
  }
}
