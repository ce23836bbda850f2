// The log catalog's look-ups, over the log text table of quill_log_text.
#include "log_catalog.h"

#include "quill/log_text.h"

namespace QuillTool {
namespace {

// The text of `id` in the table; empty when it does not hold it.
std::string_view table_text(uint32_t id) {
  const char* text = ZOR::Quill::log_text(id);
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// `text`, or "#" and the id when the catalog does not hold it.
void append_text_or_id(std::string& out, std::string_view text, uint32_t id) {
  if (!text.empty()) {
    out.append(text);
    return;
  }
  out.push_back('#');
  out.append(std::to_string(id));
}

}  // namespace

std::string_view catalog_file(uint32_t id) { return table_text(id); }
std::string_view catalog_function(uint32_t id) { return table_text(id); }
std::string_view catalog_message(uint32_t id) { return table_text(id); }

void append_place_and_message(std::string& out, const LoggedEntry& entry) {
  append_text_or_id(out, catalog_file(entry.file_id), entry.file_id);
  out.push_back(':');
  out.append(std::to_string(entry.line));
  out.append(" (");
  append_text_or_id(out, catalog_function(entry.function_id), entry.function_id);
  out.append("): ");
  append_text_or_id(out, catalog_message(entry.message_id), entry.message_id);
}

std::string entry_place_and_message(const LoggedEntry& entry) {
  std::string text;
  append_place_and_message(text, entry);
  return text;
}

std::string entry_text(const LoggedEntry& entry) {
  return "level " + std::to_string(entry.level) + " " + entry_place_and_message(entry);
}

}  // namespace QuillTool
