// The log catalog's look-ups over the generated tables.
#include "log_catalog.h"

#include "log_catalog.inc"
#include "tarn/log.h"

namespace QuillTool {
namespace {

struct CatalogText {
  uint32_t id;
  std::string_view text;
};

#define QUILL_CATALOG_TEXT(literal) CatalogText{Tarn::Log::Id(literal), literal},
constexpr CatalogText kFiles[] = {QUILL_CATALOG_FILES};
constexpr CatalogText kFunctions[] = {QUILL_CATALOG_FUNCTIONS};
constexpr CatalogText kMessages[] = {QUILL_CATALOG_MESSAGES};
#undef QUILL_CATALOG_TEXT

template <size_t N>
std::string_view find_text(const CatalogText (&table)[N], uint32_t id) {
  for (const CatalogText& entry : table) {
    if (entry.id == id) return entry.text;
  }
  return {};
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

std::string_view catalog_file(uint32_t id) { return find_text(kFiles, id); }
std::string_view catalog_function(uint32_t id) { return find_text(kFunctions, id); }
std::string_view catalog_message(uint32_t id) { return find_text(kMessages, id); }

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
