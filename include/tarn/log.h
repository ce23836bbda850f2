// The base library's release log. A host installs fnLogCallback; while it is
// null no entry is formed and nothing is called.
// Thread-safety: WriteRelease may be called from any thread; the callback must
// be thread-safe if callers are concurrent. Set the callback before any
// concurrent use.
#ifndef TARN_LOG_H_
#define TARN_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "tarn/export.h"

namespace Tarn::Log {

// One release-log entry. The ids are 32-bit FNV-1a hashes of the source file's
// base name, the function name and the message text (see Id()).
struct Entry {
  uint32_t level;
  uint32_t component;
  uint32_t file_id;
  uint32_t function_id;
  uint32_t message_id;
  uint32_t line;
  uint32_t extra_id;
  const uint64_t* values;  // trailing values; valid only during the callback
  uint32_t value_count;
};

using Callback = void (*)(const Entry& entry);

// The host's sink. Null: logging is off.
ZOR_API extern Callback fnLogCallback;

ZOR_API void WriteRelease(uint32_t level, uint32_t component, uint32_t file_id,
                          uint32_t function_id, uint32_t message_id, uint32_t line,
                          uint32_t extra_id, const uint64_t* values, uint32_t value_count);

// 32-bit FNV-1a of a text: the numeric id of a file, function or message.
constexpr uint32_t Id(std::string_view text) {
  uint32_t hash = 0x811C9DC5u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x01000193u;
  }
  return hash;
}

// The base name of a source path ("src/db/x.cc" -> "x.cc").
constexpr std::string_view BaseName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Writes one entry when a callback is installed; ids are computed only then.
inline void Release(uint32_t level, uint32_t component, std::string_view file,
                    std::string_view function, std::string_view message, uint32_t line,
                    uint32_t extra_id = 0, std::initializer_list<uint64_t> values = {}) {
  if (fnLogCallback == nullptr) return;
  WriteRelease(level, component, Id(BaseName(file)), Id(function), Id(message), line, extra_id,
               values.begin(), static_cast<uint32_t>(values.size()));
}

}  // namespace Tarn::Log

#endif  // TARN_LOG_H_
