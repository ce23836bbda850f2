// `quill dump` and `quill verify`: read a database file without loading the
// module. Both check the file's framing and checks (magic, versions, CRCs,
// block sizes, zlib streams, record framing, keys) and decode every record
// value as a store snapshot.
// Thread-safety: reentrant; nothing is shared between calls.
#ifndef QUILL_TOOLS_DB_COMMANDS_H_
#define QUILL_TOOLS_DB_COMMANDS_H_

#include <ostream>
#include <string>

namespace QuillTool {

// `quill dump`: prints one pretty JSON document to `out`; returns the exit
// status (0; 1 with a message on `err`).
int dump_database(const std::string& path, std::ostream& out, std::ostream& err);

// `quill verify`: prints "ok: ..." with counts and returns 0, or prints the
// first fault and its byte offset, returns 1.
int verify_database(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_DB_COMMANDS_H_
