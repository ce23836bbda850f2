// The host program's commands on the command-line parser (CLI11).
#include "command_line.h"

#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "nearest_name.h"

namespace QuillTool {
namespace {

// Builds the quill command line on CLI11, checks the words given, and runs the command they name.
// An adder declares one subcommand whose options write into shared storage, and returns a runner
// that reads this storage after parsing. run_command_line calls the adders first, then answers
// help and unknown commands itself, has check_words look over the remaining words, and only then
// lets the parser fill the storage and calls the matching runner. Bad usage ends in usage_error,
// which prints one line on standard error and gives status 2.
constexpr const char* kExitStatus = R"(Exit status:
  0    done, and the database (where one was written) is saved
  1    the work ran but failed: the save at stop failed, a line was refused,
       verify found a fault, out of memory (also while the module loads), the
       module did not start, or the database could not be read at start (held
       in place: nothing was changed)
  2    usage: a bad option, a file that cannot be read or is not a regular
       file, a data folder in use, a data folder (or DIR/quill) that another
       user owns or may write into, a lock file that is not quill's
  3    --check-memory found a fault
  130  stopped by SIGINT, 143 by SIGTERM, after saving what was done)";

// Goes into the footers of the program, run and resolve, so a change here shows in three help
// texts. Line breaks inside the raw string are printed as they stand.
constexpr const char* kHolding =
    R"(run and resolve hold the data folder for their whole run; a second quill on the
same folder exits with status 2. get and count only read: they change no file,
and share the folder with each other.)";

// A raw string, so the JSON quotes in the last example need no escaping and can be copied from the
// help into a shell.
constexpr const char* kExamples = R"(Examples:
  quill resolve --data-dir ./quill-data examples/devices/reports-1.jsonl
  quill get --data-dir ./quill-data 1
  echo '{"op":"count"}' | quill run --data-dir ./quill-data)";

// Help text only: nothing reads it back, so it has to be kept in step by hand with the requests
// that run accepts.
constexpr const char* kRunRequests =
    R"(Requests, one JSON object per line (E is an entity such as {"field_2":"host-1"}):
  {"op":"resolve","entity":E,"reset":[3]}   the entity's ID ("reset": fields, from 0, whose
                                            stored value the entity replaces)
  {"op":"get","id":7}                       the record ID 7 (or an alias of it) stands for
  {"op":"count","type":0}                   how many records the store holds
  {"op":"merge","target":E,"source":E}      the module's merge of two entities
  {"op":"find","entity":E}                  the ID and outcome a resolve would give; changes nothing
  {"op":"explain","entity":E}               find, with the trace of the decision
  {"op":"describe","entity":E}              each field's text and hashes, without the module
  {"op":"module","call":"stop"}             one module call: initialize, start, stop, status,
                                            destroy, create
  {"op":"restart"}                          stop (which saves), initialize, start
Each response is one line: {"ok":...,...,"log":[...]}. See doc/protocol.md.)";

// The separator goes in front of a part once there is text before it, so two parts give "A\n\nB",
// with no blank line at the start or the end.
std::string joined(std::initializer_list<const char*> parts) {
  std::string text;
  for (const char* part : parts) text += (text.empty() ? "" : "\n\n") + std::string(part);
  return text;
}

// A number 0..255 for --setting.
std::string check_setting(std::string& text) {
  // Digits only, so a sign, a space or a "0x" prefix is refused, and std::stoi below gets nothing
  // it cannot read.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "must be a number";
  }
  // The length is tested first: at most three digits reach std::stoi, which therefore cannot
  // overflow. "255" passes, "256" fails on its value and "0255" on its length.
  if (text.size() > 3 || std::stoi(text) > 255) return "must lie in 0..255 (255: none)";
  // For a CLI11 validator an empty string means the value is accepted; other text is the reason
  // for refusing it.
  return std::string();
}

// A line length for --max-line: 1..4294967295 bytes.
std::string check_max_line(std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return "must be a number of bytes";
  }
  // Ten digits are at most 9999999999, which fits in 64 bits, so std::stoull cannot throw once the
  // length test has passed. "4294967295" is accepted, "4294967296" is not, and zero is refused
  // however many zeros spell it.
  if (text.size() > 10 || std::stoull(text) > 4294967295ull || std::stoull(text) == 0) {
    return "must lie in 1..4294967295";
  }
  return std::string();
}

// `made` changes only the help wording, not how the option is parsed. The parser keeps a reference
// to `data_dir` and writes to it later, so the string must outlive the parse.
void add_data_dir(CLI::App& command, std::string& data_dir, bool made) {
  command
      .add_option("--data-dir", data_dir,
                  made ? "The data folder; the database is DIR/quill/quill.db (made when missing)"
                       : "The data folder; the database read is DIR/quill/quill.db")
      ->capture_default_str();
}

}  // namespace

// Binds the options to the fields of `options`, which must stay alive and in place until the
// command has run. Where `access` is read-only, --manager and --max-line are not declared at all,
// so check_words reports them as unknown and their fields keep their defaults.
void add_module_options(CLI::App& command, HostOptions& options, DatabaseAccess access) {
  const bool writes = access == DatabaseAccess::kReadWrite;
  command.add_option("--module", options.module_path,
                     "The module library (default: the one beside this program)");
  add_data_dir(command, options.data_dir, writes);
  if (writes) {
    command.add_flag("--manager", options.manager,
                     "Load and save through a file-backed database manager");
  }
  // capture_default_str puts the value the field holds at this moment into the help, so a default
  // has to be set before this call, not after it.
  command
      .add_option("--setting", options.setting,
                  "What the host answers when the module asks for its setting (255: none)")
      ->check(CLI::Validator(check_setting, "0..255"))
      ->capture_default_str();
  if (writes) {
    command
        .add_option("--max-line", options.max_line,
                    "The longest input line read, in bytes; a longer line, or one nested deeper "
                    "than 5 levels, is refused")
        ->check(CLI::Validator(check_max_line, "BYTES"))
        ->capture_default_str();
  }
  command.add_flag("--log", options.log, "Also print every module log entry to standard error");
  command.add_flag("--check-memory", options.check_memory,
                   "Exit with status 3 on a memory fault or a module block left over");
}

namespace {

// What a database file command reads.
struct FileArguments {
  // Taken from HostOptions, so the file commands and the commands that load the module share one
  // default folder.
  std::string data_dir = HostOptions().data_dir;
  // Left empty when FILE is not given; on_database then uses the database under data_dir.
  std::string file;
};

// FILE has no dashes, which makes it a positional, and it is not required. When it is given,
// --data-dir no longer decides which database is read.
void add_file_arguments(CLI::App& command, FileArguments& arguments) {
  add_data_dir(command, arguments.data_dir, false);
  command.add_option("FILE", arguments.file, "The database file (default: DIR/quill/quill.db)");
}

// A whole number 0..`max` for an option or argument; what a bad value
// hears is what was expected.
CLI::Validator whole_number(uint64_t max) {
  const std::string range = "0.." + std::to_string(max);
  // The lambda holds copies of `max` and `range`, because the parser calls it long after this
  // function has returned.
  return CLI::Validator(
      [max, range](std::string& text) -> std::string {
        const bool digits = !text.empty() && text.size() <= 20 &&
                            text.find_first_not_of("0123456789") == std::string::npos;
        // The limit itself is allowed: with UINT32_MAX, 4294967295 passes and 4294967296 gets the
        // message below.
        if (digits && std::stoull(text) <= max) return std::string();
        return "must be a whole number " + range + ", not \"" + text + "\"";
      },
      range);
}

// The parser's errors in our words: an option without its value, an
// argument that is missing. The rest (our validators' words) as they are.
std::string parser_words(const CLI::ParseError& fault) {
  const std::string what = fault.what();
  // CLI11 puts the option's name before a colon in this error, so the text up to the colon gives
  // "--data-dir needs a value". Without a colon the whole text is kept.
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&fault) != nullptr) {
    return what.substr(0, what.find(':')) + " needs a value";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&fault) != nullptr) {
    // "ID is required" becomes "ID is missing". A required error worded in another way falls
    // through and is shown unchanged.
    const size_t is = what.find(" is required");
    if (is != std::string::npos) return what.substr(0, is) + " is missing";
  }
  return what;
}

constexpr const char* kFileFooter =
    R"(Reads the file alone, without the module, and changes nothing; no lock is
taken. Exit status: 0 done, 1 the file could not be read or holds a fault,
2 usage (a bad option, no such file).)";

// Footer of get and count, which load the module and so can also end with the status of
// --check-memory.
constexpr const char* kReadOnlyFooter =
    R"(Reads the database and changes nothing. Exit status: 0 answered, 1 the module
refused (the reason is on standard error) or the database could not be read,
2 usage (a bad option, no data folder or database, a folder in use by run or
resolve), 3 --check-memory found a fault.)";

}  // namespace

// The parser fills the options after this function has returned, so they cannot be locals. The
// shared pointer captured by the runner keeps them alive, and std::function needs a copyable
// capture, which a unique_ptr would not be.
CommandRunner add_run_command(CLI::App& app) {
  auto options = std::make_shared<HostOptions>();
  CLI::App* run = app.add_subcommand("run", "Answer JSON requests from standard input");
  add_module_options(*run, *options, DatabaseAccess::kReadWrite);
  add_journal_flag(*run, *options);
  run->footer(joined({kRunRequests, kHolding, kExitStatus}));
  return [options] { return run_command(*options, std::cin, std::cout, std::cerr); };
}

// The options and the input name share one allocation, so the single pointer in the runner keeps
// alive everything the parser writes to.
CommandRunner add_resolve_command(CLI::App& app) {
  struct Arguments {
    HostOptions options;
    std::string input;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* resolve = app.add_subcommand("resolve", "Resolve one JSON entity per line");
  add_module_options(*resolve, arguments->options, DatabaseAccess::kReadWrite);
  add_journal_flag(*resolve, arguments->options);
  resolve
      ->add_option("FILE", arguments->input, "The entities, one per line (\"-\": standard input)")
      ->required();
  resolve->add_flag("--progress", arguments->options.progress,
                    "Print a progress line a second on standard error, even when it is not a "
                    "terminal");
  resolve->footer(joined({kHolding, kExitStatus}));
  return [arguments] {
    return resolve_command(arguments->options, arguments->input, std::cin, std::cout, std::cerr);
  };
}

CommandRunner add_get_command(CLI::App& app) {
  struct Arguments {
    HostOptions options;
    uint32_t id = 0;
    bool json = false;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* get = app.add_subcommand("get", "Print the record an ID (or an alias) stands for");
  add_module_options(*get, arguments->options, DatabaseAccess::kReadOnly);
  // The validator sees the text before it is converted to uint32_t, so a number that is too large
  // is refused in our words rather than by the conversion.
  get->add_option("ID", arguments->id, "The ID")->required()->check(whole_number(UINT32_MAX));
  get->add_flag("--json", arguments->json, "The response of quill run to {\"op\":\"get\"}");
  get->footer(kReadOnlyFooter);
  return [arguments] {
    return get_command(arguments->options, arguments->id, arguments->json, std::cout, std::cerr);
  };
}

CommandRunner add_count_command(CLI::App& app) {
  struct Arguments {
    HostOptions options;
    uint32_t type = 0;
    bool json = false;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* count = app.add_subcommand("count", "Print how many records the store holds");
  add_module_options(*count, arguments->options, DatabaseAccess::kReadOnly);
  // --type may be left out; the count is then for type 0, the value shown in the help as the
  // default.
  count->add_option("--type", arguments->type, "The entity type")
      ->capture_default_str()
      ->check(whole_number(UINT32_MAX));
  count->add_flag("--json", arguments->json, "The response of quill run to {\"op\":\"count\"}");
  count->footer(kReadOnlyFooter);
  return [arguments] {
    return count_command(arguments->options, arguments->type, arguments->json, std::cout,
                         std::cerr);
  };
}

CommandRunner add_stats_command(CLI::App& app) {
  struct Arguments {
    FileArguments file;
    bool json = false;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* stats = app.add_subcommand(
      "stats",
      "Report on the store in a database file: counts, the longest ID lists, list lengths");
  stats->add_flag("--json", arguments->json, "One JSON document instead of text");
  add_file_arguments(*stats, arguments->file);
  stats->footer(kFileFooter);
  return [arguments] {
    return stats_command(arguments->file.data_dir, arguments->file.file, arguments->json, std::cout,
                         std::cerr);
  };
}

CommandRunner add_dump_command(CLI::App& app) {
  struct Arguments {
    FileArguments file;
    DumpOptions options;
    // Holds the word as typed; the runner turns it into options.sort_by_id.
    std::string sort;
  };
  auto arguments = std::make_shared<Arguments>();
  CLI::App* dump = app.add_subcommand("dump", "Print a database file as JSON");
  dump->add_flag("--compact", arguments->options.compact,
                 "One line of JSON instead of indented text");
  // The option pointer is kept because the value alone cannot tell a missing --id from "--id 0":
  // both leave 0 in the field.
  CLI::Option* id = dump->add_option("--id", arguments->options.id,
                                     "Only the record this ID (or alias) stands for")
                        ->check(whole_number(UINT32_MAX));
  dump->add_option("--sort", arguments->sort, "\"id\": records by ID (default: least recent first)")
      ->check(CLI::Validator(
          [](std::string& text) {
            // Only "id" is accepted. Without --sort the validator does not run and the string
            // stays empty, which selects the default order.
            return text == "id" ? std::string() : "must be \"id\", not \"" + text + "\"";
          },
          "id"));
  dump->add_flag("--jsonl", arguments->options.jsonl,
                 "One line per record ({\"type\",\"id\",\"entity\"}), without the "
                 "header");
  CLI::Option* value = dump->add_option(
      "--value", arguments->options.value,
      "Only the records one of whose fields holds this value (a string, or a number)");
  add_file_arguments(*dump, arguments->file);
  dump->footer(kFileFooter);
  // `id` and `value` point into the parser's own objects, so this runner must be called while
  // `app` still exists, as run_command_line does.
  return [arguments, id, value] {
    // These three fields have no option bound to them. They are derived here because the counts
    // and the sort word are known only after the parse.
    arguments->options.by_value = value->count() != 0;
    arguments->options.one_record = id->count() != 0;
    arguments->options.sort_by_id = arguments->sort == "id";
    return dump_command(arguments->file.data_dir, arguments->file.file, arguments->options,
                        std::cout, std::cerr);
  };
}

CommandRunner add_verify_command(CLI::App& app) {
  // No struct of its own is needed, so `arguments->file` is the FILE text here, while in stats and
  // dump `file` is the whole FileArguments.
  auto arguments = std::make_shared<FileArguments>();
  CLI::App* verify = app.add_subcommand("verify", "Check a database file completely");
  add_file_arguments(*verify, *arguments);
  verify->footer(kFileFooter);
  return [arguments] {
    return verify_command(arguments->data_dir, arguments->file, std::cout, std::cerr);
  };
}

namespace {

// "run, resolve, get, ...": the commands of `app`.
std::string command_names(const CLI::App& app) {
  std::string names;
  // The empty filter asks CLI11 for the subcommands as declared; a call with no argument would
  // return only those already parsed, which is none before the parse.
  for (const CLI::App* command : app.get_subcommands({})) {
    names += (names.empty() ? "" : ", ") + command->get_name();
  }
  return names;
}

// The same names as a list, as candidates for nearest_name.
std::vector<std::string> command_list(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* command : app.get_subcommands({})) names.push_back(command->get_name());
  return names;
}

// The command of `app` called `name`; null when there is none.
CLI::App* find_command(CLI::App& app, std::string_view name) {
  for (CLI::App* command : app.get_subcommands({})) {
    if (command->get_name() == name) return command;
  }
  return nullptr;
}

// "quill: error: <what>", then where to read more, on standard error; the
// status of a usage error.
int usage_error(const std::string& what, const std::string& help) {
  // A mistyped command prints: quill: error: unknown command "reslove"; did you mean "resolve"?
  // (quill help lists the commands)
  std::cerr << "quill: error: " << what << " (" << help << ")\n";
  return kExitUsage;
}

// Null stands for "no command was recognised" and leads to the program's general help.
std::string help_of(const CLI::App* command) {
  return command == nullptr ? "quill help lists the commands"
                            : "quill " + command->get_name() + " --help lists its options";
}

// "unknown command "reslove"; did you mean "resolve"?"
int unknown_command(const CLI::App& app, std::string_view word) {
  const std::string nearest = nearest_name(word, command_list(app));
  std::string what = "unknown command \"" + std::string(word) + "\"";
  // An empty `nearest` means there is no suggestion to make, so the command names are listed
  // instead.
  what += nearest.empty() ? "; the commands are " + command_names(app)
                          : "; did you mean \"" + nearest + "\"?";
  return usage_error(what, help_of(nullptr));
}

// The option of `command` whose long name is `name` ("--data-dir"), or
// whose short name is (`-h`); null when there is none.
const CLI::Option* find_option(const CLI::App& command, std::string_view name) {
  for (const CLI::Option* option : command.get_options()) {
    // A positional such as FILE is not written by name, so it must not match a word that starts
    // with a dash.
    if (option->get_positional()) continue;
    for (const std::string& long_name : option->get_lnames()) {
      // CLI11 stores the names without their dashes, so they are put back for the comparison.
      if (name == "--" + long_name) return option;
    }
    for (const std::string& short_name : option->get_snames()) {
      if (name == "-" + short_name) return option;
    }
  }
  return nullptr;
}

// Long names only, so a suggestion is never a short option; positionals have no long name and add
// nothing.
std::vector<std::string> option_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& long_name : option->get_lnames()) names.push_back("--" + long_name);
  }
  return names;
}

// check_words allows one word for each positional counted here, so a positional that takes several
// words would need a different count.
size_t positional_count(const CLI::App& command) {
  size_t count = 0;
  for (const CLI::Option* option : command.get_options()) count += option->get_positional() ? 1 : 0;
  return count;
}

// A word that is an option's name, not a value: "-" alone is standard
// input, and "-5" a (negative) number.
bool is_option_word(std::string_view word) {
  return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// Checks the words after the command against its options before the parser
// sees them: an unknown option names the nearest one, and a word beyond the
// command's positionals is named. "" when the words are fine; else the
// message.
std::string check_words(const CLI::App& command, int argc, char** argv) {
  size_t positionals = 0;
  // Words 0 and 1 are the program and the command, already dealt with by run_command_line.
  for (int i = 2; i < argc; ++i) {
    const std::string_view word = argv[i];
    // Must come before the is_option_word test: "--" counts as an option word there and would be
    // reported as an unknown option.
    if (word == "--") {
      positionals += static_cast<size_t>(argc - i - 1);
      break;
    }
    if (!is_option_word(word)) {
      // For `quill get 1 2` the limit is 1: "1" brings the count to 1 and passes, "2" brings it to
      // 2 and is the word named in the message.
      if (++positionals > positional_count(command)) {
        return "unexpected argument \"" + std::string(word) + "\"" +
               (positional_count(command) == 0
                    ? std::string(": quill ") + command.get_name() + " takes options only"
                    : std::string());
      }
      continue;
    }
    // "--setting=5" is looked up as "--setting". Without "=" find returns npos and substr keeps
    // the whole word.
    const std::string_view name = word.substr(0, word.find('='));
    const CLI::Option* option = find_option(command, name);
    if (option == nullptr) {
      const std::string nearest = nearest_name(name, option_names(command));
      return "unknown option " + std::string(name) +
             (nearest.empty() ? std::string() : "; did you mean " + nearest + "?");
    }
    // Equal sizes mean there was no "=", so the value is the next word and is skipped; otherwise
    // the 5 of "--setting 5" would count as a positional. If the option is the last word, the loop
    // simply ends and the parser reports the missing value.
    if (option->get_items_expected_min() > 0 && name.size() == word.size()) ++i;  // its value
  }
  return std::string();
}

// `quill help [COMMAND]`: the help of the program or of one command.
int help_command(CLI::App& app, int argc, char** argv) {
  // `quill help` alone prints the program's help; with more words only the first is looked up, and
  // the rest are ignored.
  if (argc < 3) {
    std::cout << app.help();
    return 0;
  }
  const CLI::App* command = find_command(app, argv[2]);
  if (command == nullptr) return unknown_command(app, argv[2]);
  // The program name is passed in so that the usage line reads "quill get" and not just "get".
  std::cout << command->help(app.get_name());
  return 0;
}

}  // namespace

// The order matters: the commands must be declared before help or a lookup can find them, and
// check_words must run before the parser to give its own messages.
int run_command_line(int argc, char** argv, const AddCommand* adders, size_t count) {
  CLI::App app{
      "quill: the host program of the Quill identity service module. It loads the "
      "module, answers for the host, and drives it."};
  // A fixed name, so help does not depend on how the program was started.
  app.name("quill");
  app.allow_windows_style_options(false);  // "/data/x.jsonl" is a path, on Windows too
  app.footer(joined({kHolding, kExitStatus, kExamples}));
  app.set_version_flag("--version", version_text());
  // Zero is allowed so that a line without a command gets past the parser and reaches the message
  // at the end, which lists the commands.
  app.require_subcommand(0, 1);
  std::vector<std::pair<CLI::App*, CommandRunner>> commands;
  for (size_t i = 0; i < count; ++i) {
    // The runner is made in a statement of its own because the adder declares the subcommand that
    // back() picks up next. An adder must therefore declare exactly one, or a runner would be
    // paired with the wrong command.
    CommandRunner runner = adders[i](app);
    commands.emplace_back(app.get_subcommands({}).back(), std::move(runner));
  }
  // "help" is not a declared subcommand, so it has to be caught before the lookup below would call
  // it unknown.
  if (argc >= 2 && std::string_view(argv[1]) == "help") return help_command(app, argc, argv);
  CLI::App* command = argc >= 2 ? find_command(app, argv[1]) : nullptr;
  // A first word such as --version is left to the parser; any other word that names no command
  // ends here.
  if (argc >= 2 && command == nullptr && !is_option_word(argv[1])) {
    return unknown_command(app, argv[1]);
  }
  if (command != nullptr) {
    const std::string fault = check_words(*command, argc, argv);
    if (!fault.empty()) return usage_error(fault, help_of(command));
  }
  try {
    // Help and version requests arrive as exceptions derived from ParseError, so their handlers
    // must stand before the general one, or --help would be reported as a usage error. app.exit
    // prints the text and returns 0.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& fault) {
    // `command` is null when the line began with an option; help_of then points to the general
    // help.
    return usage_error(parser_words(fault), help_of(command));
  }
  // The runner is called outside the try block, so nothing a command throws is taken for a parse
  // error. Its result becomes the exit status of the process.
  for (const auto& [parsed, runner] : commands) {
    if (parsed->parsed()) return runner();
  }
  return usage_error("a command is required; the commands are " + command_names(app),
                     "quill help explains them");
}

}  // namespace QuillTool
