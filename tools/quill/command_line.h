// The command line of the host program: each command declares its options
// on the parser and hands back the runner that carries them out once the
// line is parsed.
// Thread-safety: none; the command line is read once, on the main thread.
#ifndef QUILL_TOOLS_COMMAND_LINE_H_
#define QUILL_TOOLS_COMMAND_LINE_H_

#include <functional>

#include "module_session.h"

namespace CLI {
class App;
}

namespace QuillTool {

// Runs a parsed command; the process exit status.
using CommandRunner = std::function<int()>;

// Adds one command to `app`; its runner reads the options as parsed.
using AddCommand = CommandRunner (*)(CLI::App& app);

CommandRunner add_run_command(CLI::App& app);
CommandRunner add_resolve_command(CLI::App& app);
CommandRunner add_get_command(CLI::App& app);
CommandRunner add_count_command(CLI::App& app);
CommandRunner add_stats_command(CLI::App& app);
CommandRunner add_dump_command(CLI::App& app);
CommandRunner add_verify_command(CLI::App& app);
// The insight commands (insight_command_line.cc).
CommandRunner add_find_command(CLI::App& app);
CommandRunner add_explain_command(CLI::App& app);
CommandRunner add_why_command(CLI::App& app);

// The options of every command that loads the module: a read-only one has
// neither --manager nor --max-line.
void add_module_options(CLI::App& command, HostOptions& options, DatabaseAccess access);
// --journal, of run and resolve.
void add_journal_flag(CLI::App& command, HostOptions& options);

// The command line `argc`/`argv` parsed against the commands `adders`
// declare, and the command it names run; the process exit status.
int run_command_line(int argc, char** argv, const AddCommand* adders, size_t count);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_COMMAND_LINE_H_
