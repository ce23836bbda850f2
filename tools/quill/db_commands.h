// `quill dump` and `quill verify`: read a database file without loading the
// module. Both check the file's framing and checks (magic, versions, CRCs,
// block sizes, zlib streams, record framing, keys) and decode every record
// value as a store snapshot.
// Thread-safety: reentrant; nothing is shared between calls.
#ifndef QUILL_TOOLS_DB_COMMANDS_H_
#define QUILL_TOOLS_DB_COMMANDS_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "commands.h"
#include "quill/database_file.h"

namespace QuillTool {

// The file a database command reads: the database of the data folder, or a
// file the user named (`named`).
struct DatabaseFile {
  std::string path;
  bool named = false;
};

// The user version of the files the module writes.
inline constexpr uint32_t kWrittenUserVersion = ZOR::Quill::PersistenceFormat::kUserVersion;

// `quill dump`: prints one JSON document to `out`; returns the exit status
// (0; 1 with a message on `err`, also when `options` names an ID no record
// holds).
int dump_database(const DatabaseFile& file, const DumpOptions& options, std::ostream& out,
                  std::ostream& err);

// `quill stats`: a report of each store in the file (records, aliases, free
// IDs, last ID, how many records set each field, the longest ID lists with
// their values, list lengths), as text or one JSON document.
int stats_database(const DatabaseFile& file, bool as_json, std::ostream& out, std::ostream& err);

// `quill verify`: prints "ok: ..." with counts and returns 0, or prints the
// first fault and its byte offset, returns 1.
int verify_database(const DatabaseFile& file, std::ostream& out, std::ostream& err);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_DB_COMMANDS_H_
