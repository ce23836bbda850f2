// Module log entries in words. A Tarn::Log::Entry carries numbers: the
// 32-bit FNV-1a ids (Tarn::Log::Id) of its source file's base name, its
// function's name and its message. This library holds the texts behind
// those ids, collected from the module's sources when it is built, and
// turns an entry back into words:
//
//   void on_entry(const Tarn::Log::Entry& entry) {   // the log callback
//     char text[512];
//     ZOR::Quill::log_entry_text(entry, text, sizeof(text));
//     std::fprintf(stderr, "level %u %s\n", entry.level, text);
//   }
//
// Link Quill::log_text (CMake) or -lquill_log_text (pkg-config quill).
// Thread-safety: reentrant; the table is constant and nothing allocates, so
// both calls may be made from the log callback on any thread.
#ifndef QUILL_LOG_TEXT_H_
#define QUILL_LOG_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "tarn/log.h"

namespace ZOR::Quill {

// The text `id` was made from: a source file's base name, a function's name
// or a message; null when the table does not hold it (an entry of another
// component, or of a module built from other sources).
const char* log_text(uint32_t id);

// The entry in words: "serializer.cc:88 (save): store over the block limit",
// then its values, if any, as " [4096, 2]"; an id the table does not hold is
// written "#" and its number. Writes at most `capacity` bytes into `out`,
// the terminating zero included (nothing when `capacity` is 0), and returns
// the length of the whole text, as snprintf does.
size_t log_entry_text(const Tarn::Log::Entry& entry, char* out, size_t capacity);

}  // namespace ZOR::Quill

#endif  // QUILL_LOG_TEXT_H_
