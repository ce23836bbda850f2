// LogSite: the file, function and line of the operation a log entry belongs
// to, taken where the operation names it, so that a helper it calls writes
// the entry under the operation's name and line.
//
//   EntityStore* store = admitted_store(call, type, QUILL_LOG_SITE());
//
// A lambda that does an operation's work writes its entries under the
// operation's name, each at its own line:
//
//   log_at(QUILL_LOG_LINE(site), kLogRefused, "start refused");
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

  // This site's file and function at `other_line`.
  LogSite at(uint32_t other_line) const { return LogSite{file, function, other_line}; }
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

// The line it is written on, in the file and function of `site`.
#define QUILL_LOG_LINE(site) (site).at(static_cast<uint32_t>(__LINE__))

#endif  // QUILL_MODULE_LOG_SITE_H_
