// LogSite: the file, function and line of the operation a log entry belongs
// to, taken where the operation names it, so that a helper it calls writes
// the entry under the operation's name and line.
//
//   EntityStore* store = admitted_store(call, type, QUILL_LOG_SITE());
#ifndef QUILL_MODULE_LOG_SITE_H_
#define QUILL_MODULE_LOG_SITE_H_

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "quill/log.h"

namespace ZOR::Quill {

struct LogSite {
  std::string_view file;
  std::string_view function;
  uint32_t line;
};

// Writes one entry of the module's component at `site`.
inline void log_at(const LogSite& site, uint32_t level, std::string_view message,
                   uint32_t extra_id = 0, std::initializer_list<uint64_t> values = {}) {
  ::Tarn::Log::Release(level, kModuleNumber, site.file, site.function, message, site.line, extra_id,
                       values);
}

}  // namespace ZOR::Quill

// The site of the function it is written in.
#define QUILL_LOG_SITE() \
  ::ZOR::Quill::LogSite { __FILE__, __func__, static_cast<uint32_t>(__LINE__) }

#endif  // QUILL_MODULE_LOG_SITE_H_
