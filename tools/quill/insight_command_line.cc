// The insight commands on the command-line parser: find, explain and why,
// and the --journal flag of run and resolve.
#include <iostream>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "command_line.h"
#include "insight_commands.h"

namespace QuillTool {
namespace {

// Shared by find and explain, which both run through the same read-only loop and so end with the
// same statuses. A change to the exit status of either has to be told here for both.
constexpr const char* kAskFooter =
    R"(Reads the database and changes nothing: every line is asked of the store as
saved, alone. Exit status: 0 every line answered, 1 a line was refused (its
error is in the output) or the database could not be read, 2 usage (a bad
option, no data folder or database, a folder in use by run or resolve), 3
--check-memory found a fault.)";

constexpr const char* kWhyFooter =
    R"(Reads DIR/quill/journal.jsonl alone, without the module: run and resolve append
to it with --journal. Exit status: 0 the story was told, 1 the journal holds
nothing of the ID (or a line of it is no entry), 2 usage (no journal).)";

}  // namespace

// The parser keeps a reference to options.journal and writes it while parsing, so `options` must
// outlive the parse, not just this call.
void add_journal_flag(CLI::App& command, HostOptions& options) {
  command.add_flag("--journal", options.journal,
                   "Append every resolve that creates, absorbs or evicts records to "
                   "DIR/quill/journal.jsonl (quill why reads it)");
}

// The parser is bound to members of the shared Arguments, and the returned runner holds the owning
// pointer to them. The caller therefore has to keep the runner from before parsing until the
// command has run; dropping it earlier would leave the options writing into freed storage.
CommandRunner add_find_command(CLI::App& app) {
  struct Arguments {
    HostOptions options;
    std::string input;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* find = app.add_subcommand(
      "find", "Print the ID and outcome each entity line would get, without changing anything");
  // The access named here is the one the command later opens its ModuleRun with, so the two have
  // to change together.
  add_module_options(*find, arguments->options, DatabaseAccess::kReadOnly);
  find->add_option("FILE", arguments->input, "The entities, one per line (\"-\": standard input)")
      ->required();
  find->footer(kAskFooter);
  return [arguments] {
    return find_command(arguments->options, arguments->input, std::cin, std::cout, std::cerr);
  };
}

CommandRunner add_explain_command(CLI::App& app) {
  struct Arguments {
    HostOptions options;
    std::string input;
    // Without the flag explain writes words. Find has no such switch, because it writes JSON lines
    // in every case.
    bool json = false;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* explain = app.add_subcommand(
      "explain",
      "Explain what each entity line would resolve to, and why, without changing anything");
  add_module_options(*explain, arguments->options, DatabaseAccess::kReadOnly);
  explain
      ->add_option("FILE", arguments->input, "The entities, one per line (\"-\": standard input)")
      ->required();
  explain->add_flag("--json", arguments->json, "One JSON line per entity instead of words");
  explain->footer(kAskFooter);
  return [arguments] {
    // The order matters: the flag goes before the streams, and "-" as the input selects the
    // std::cin passed here.
    return explain_command(arguments->options, arguments->input, arguments->json, std::cin,
                           std::cout, std::cerr);
  };
}

CommandRunner add_why_command(CLI::App& app) {
  struct Arguments {
    // Taken from a default HostOptions so that why looks in the same folder as the other commands
    // when --data-dir is not given. Nothing else of HostOptions is needed, since no module is
    // started.
    std::string data_dir = HostOptions().data_dir;
    uint32_t id = 0;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* why = app.add_subcommand(
      "why", "Tell the story of a record from the journal: its IDs' creation and every absorption");
  // capture_default_str puts the value data_dir holds at this moment into the help text, so the
  // default must be in place before the option is added.
  why->add_option("--data-dir", arguments->data_dir,
                  "The data folder; the journal read is "
                  "DIR/quill/journal.jsonl")
      ->capture_default_str();
  why->add_option("ID", arguments->id, "The ID (or an alias)")->required();
  why->footer(kWhyFooter);
  return
      [arguments] { return why_command(arguments->data_dir, arguments->id, std::cout, std::cerr); };
}

}  // namespace QuillTool
