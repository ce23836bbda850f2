// The log text table and an entry in words.
#include "quill/log_text.h"

#include <cstdio>

#include "log_catalog.inc"
#include "quill/version.h"

namespace ZOR::Quill {
namespace {

struct CatalogText {
  uint32_t id;
  const char* text;
};

// Files, functions and messages in one table: a text has one id whatever
// it names.
#define QUILL_CATALOG_TEXT(literal) CatalogText{Tarn::Log::Id(literal), literal},
constexpr CatalogText kTexts[] = {
    QUILL_CATALOG_FILES QUILL_CATALOG_FUNCTIONS QUILL_CATALOG_MESSAGES};
#undef QUILL_CATALOG_TEXT

// Appends to `out` as snprintf would at `length`: what fits, and the length
// the whole text needs.
class Appender {
 public:
  Appender(char* out, size_t capacity) : out_(out), capacity_(capacity) {
    if (capacity_ != 0) out_[0] = '\0';
  }
  template <typename... Args>
  void add(const char* format, Args... args) {
    char* at = length_ < capacity_ ? out_ + length_ : nullptr;
    const size_t room = length_ < capacity_ ? capacity_ - length_ : 0;
    const int written = std::snprintf(at, room, format, args...);
    if (written > 0) length_ += static_cast<size_t>(written);
  }
  void add_text_or_id(uint32_t id) {
    const char* text = log_text(id);
    if (text != nullptr) {
      add("%s", text);
    } else {
      add("#%u", static_cast<unsigned>(id));
    }
  }
  size_t length() const { return length_; }

 private:
  char* out_;
  size_t capacity_;
  size_t length_ = 0;
};

}  // namespace

const char* version() { return QUILL_VERSION_STRING; }

const char* log_text(uint32_t id) {
  for (const CatalogText& entry : kTexts) {
    if (entry.id == id) return entry.text;
  }
  return nullptr;
}

size_t log_entry_text(const Tarn::Log::Entry& entry, char* out, size_t capacity) {
  Appender text(out, capacity);
  text.add_text_or_id(entry.file_id);
  text.add(":%u (", static_cast<unsigned>(entry.line));
  text.add_text_or_id(entry.function_id);
  text.add("): ");
  text.add_text_or_id(entry.message_id);
  for (uint32_t i = 0; i < entry.value_count && entry.values != nullptr; ++i) {
    text.add(i == 0 ? " [%llu" : ", %llu", static_cast<unsigned long long>(entry.values[i]));
    if (i + 1 == entry.value_count) text.add("]");
  }
  return text.length();
}

}  // namespace ZOR::Quill
