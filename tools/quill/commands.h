// The commands of the host program. Each returns the process exit status:
// 0 success, 1 a failure the command reports (out of memory, also while the
// module loads; a start that failed or held the database in place), 2 a
// usage or loading error (one line on standard error), 3 a failed memory
// check.
// Thread-safety: none; one command runs per process.
#ifndef QUILL_TOOLS_COMMANDS_H_
#define QUILL_TOOLS_COMMANDS_H_

#include <iosfwd>
#include <string>

#include "module_session.h"

namespace QuillTool {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitMemory = 3;

// `quill run`: answers the requests on `in`, one response per line on `out`.
int run_command(const HostOptions& options, std::istream& in, std::ostream& out, std::ostream& err);

// `quill resolve`: resolves one entity per line of `input` ("-": `in`).
int resolve_command(const HostOptions& options, const std::string& input, std::istream& in,
                    std::ostream& out, std::ostream& err);

// `quill get`: the record `id` (or an alias) stands for, as one JSON object
// on `out`, its ID first and then the entity's keys (`as_json`: the `run` response to
// {"op":"get"}); `quill count`: how many records of `type` the store holds, as a number. Both read
// the database only (ModuleRun, read-only): 0 when the module answered; 1 with the reason on `err`
// when it refused or the database could not be read; 2 when there is no database.
int get_command(const HostOptions& options, uint32_t id, bool as_json, std::ostream& out,
                std::ostream& err);
int count_command(const HostOptions& options, uint32_t type, bool as_json, std::ostream& out,
                  std::ostream& err);

// What `quill --version` prints: the version and the database format written.
std::string version_text();

// `quill dump` / `quill verify` of `file` (empty: the database under the data folder).
struct DumpOptions {
  bool compact = false;  // one line instead of indented text
  bool one_record = false;
  uint32_t id = 0;          // with one_record: the record ID or alias to show
  bool sort_by_id = false;  // records by ID instead of from least to most recent
  bool jsonl = false;       // one line per record instead of one document
  bool by_value = false;
  std::string value;  // with by_value: only the records one of whose fields holds it
};

int dump_command(const std::string& data_dir, const std::string& file, const DumpOptions& options,
                 std::ostream& out, std::ostream& err);
int stats_command(const std::string& data_dir, const std::string& file, bool as_json,
                  std::ostream& out, std::ostream& err);
int verify_command(const std::string& data_dir, const std::string& file, std::ostream& out,
                   std::ostream& err);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_COMMANDS_H_
