// QuillTool log catalog: module log entries in words, as the host program
// keeps and prints them. The texts come from the SDK's log text table
// (quill/log_text.h), built with the module from its sources.
// Thread-safety: pure functions over constant tables.
#ifndef QUILL_TOOLS_LOG_CATALOG_H_
#define QUILL_TOOLS_LOG_CATALOG_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace QuillTool {

// One module log entry as the host keeps it.
struct LoggedEntry {
  uint32_t level = 0;
  uint32_t component = 0;
  uint32_t file_id = 0;
  uint32_t function_id = 0;
  uint32_t message_id = 0;
  uint32_t line = 0;
};

// The text of an id; empty when the catalog does not hold it.
std::string_view catalog_file(uint32_t id);
std::string_view catalog_function(uint32_t id);
std::string_view catalog_message(uint32_t id);

// "serializer.cc:88 (save): store over the block limit"; an id the catalog
// does not hold is written as "#" and its number.
std::string entry_place_and_message(const LoggedEntry& entry);
// The same, appended to `out` (std::to_string of a 32-bit number fits the
// strings' own storage: only `out` may grow).
void append_place_and_message(std::string& out, const LoggedEntry& entry);

// "level 5 serializer.cc:88 (save): store over the block limit".
std::string entry_text(const LoggedEntry& entry);

}  // namespace QuillTool

#endif  // QUILL_TOOLS_LOG_CATALOG_H_
