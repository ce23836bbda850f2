// Logging for the module and the classes it shares with its callers. Every
// entry carries the module's number, 21, as its component.
//
//   QUILL_LOG(5, "store rejected prototype");
//   QUILL_LOG(3, "block too large", /*extra_id=*/0, {size});
#ifndef QUILL_LOG_H_
#define QUILL_LOG_H_

#include "tarn/log.h"

namespace ZOR::Quill {
inline constexpr uint32_t kModuleNumber = 21;
// Refused calls, preconditions, failed loads and allocations.
inline constexpr uint32_t kLogRefused = 5;
// Refused database calls, bad parameters, limits, corrupt data.
inline constexpr uint32_t kLogData = 3;
}  // namespace ZOR::Quill

#define QUILL_LOG(level, message, ...)                                                      \
  ::Tarn::Log::Release((level), ::ZOR::Quill::kModuleNumber, __FILE__, __func__, (message), \
                       __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif  // QUILL_LOG_H_
