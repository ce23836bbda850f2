// The host program's commands of the insight interface: find and explain
// (read-only runs of the module) and why (the journal alone). Each returns
// the process exit status, as the other commands (commands.h).
// Thread-safety: none; one command runs per process.
#ifndef QUILL_TOOLS_INSIGHT_COMMANDS_H_
#define QUILL_TOOLS_INSIGHT_COMMANDS_H_

#include <cstdint>
#include <iosfwd>
#include <string>

#include "module_session.h"

namespace QuillTool {

// `quill find`: per line of `input` ("-": `in`), the ID and outcome a
// resolve would give against the saved store, one JSON line each.
int find_command(const HostOptions& options, const std::string& input, std::istream& in,
                 std::ostream& out, std::ostream& err);

// `quill explain`: per line, the trace of the decision in words (or, with
// `as_json`, one JSON line each).
int explain_command(const HostOptions& options, const std::string& input, bool as_json,
                    std::istream& in, std::ostream& out, std::ostream& err);

// `quill why`: the story of the record `id` names, from the journal.
int why_command(const std::string& data_dir, uint32_t id, std::ostream& out, std::ostream& err);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_INSIGHT_COMMANDS_H_
