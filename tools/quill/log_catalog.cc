// The log catalog's look-ups over the generated tables.
#include "log_catalog.h"

#include "log_catalog.inc"
#include "tarn/log.h"

namespace QuillTool {
namespace {

// Turns the numeric ids of a log entry back into text. The generated lists expand into three
// constant tables, each pairing a literal with the id Tarn::Log::Id computes from it; look-ups
// scan them, and the formatting functions fall back to the number when nothing matches.
struct CatalogText {
  uint32_t id;
  std::string_view text;
};

#define QUILL_CATALOG_TEXT(literal) CatalogText{Tarn::Log::Id(literal), literal},
constexpr CatalogText kFiles[] = {QUILL_CATALOG_FILES};
constexpr CatalogText kFunctions[] = {QUILL_CATALOG_FUNCTIONS};
constexpr CatalogText kMessages[] = {QUILL_CATALOG_MESSAGES};
#undef QUILL_CATALOG_TEXT

// N is deduced from the array, so one scan serves tables of different lengths. If two texts share
// an id, the earlier one wins.
template <size_t N>
std::string_view find_text(const CatalogText (&table)[N], uint32_t id) {
  for (const CatalogText& entry : table) {
    if (entry.id == id) return entry.text;
  }
  return {};
}

// Emptiness is the sole sign of a miss: id 42 without a text becomes "#42".
std::string text_or_id(std::string_view text, uint32_t id) {
  return text.empty() ? "#" + std::to_string(id) : std::string(text);
}

}  // namespace

std::string_view catalog_file(uint32_t id) { return find_text(kFiles, id); }
std::string_view catalog_function(uint32_t id) { return find_text(kFunctions, id); }
std::string_view catalog_message(uint32_t id) { return find_text(kMessages, id); }

std::string entry_place_and_message(const LoggedEntry& entry) {
  return text_or_id(catalog_file(entry.file_id), entry.file_id) + ":" + std::to_string(entry.line) +
         " (" + text_or_id(catalog_function(entry.function_id), entry.function_id) +
         "): " + text_or_id(catalog_message(entry.message_id), entry.message_id);
}

std::string entry_text(const LoggedEntry& entry) {
  return "level " + std::to_string(entry.level) + " " + entry_place_and_message(entry);
}

}  // namespace QuillTool
