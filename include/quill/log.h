// Logging for the module and the classes it shares with its callers. Every
// entry carries the module's number, 21, as its component.
//
//   QUILL_LOG(kLogRefused, "store rejected prototype");
//   QUILL_LOG(kLogData, "block too large", /*extra_id=*/0, {size});
#ifndef QUILL_LOG_H_
#define QUILL_LOG_H_

#include "tarn/log.h"

namespace ZOR::Quill {
inline constexpr uint32_t kModuleNumber = 21;
// Refused calls, preconditions, failed loads and allocations.
inline constexpr uint32_t kLogRefused = 5;
// Refused database calls, bad parameters, limits, corrupt data.
inline constexpr uint32_t kLogData = 3;

// The level-5 entries with which a start holds the database file in place:
// the file was neither taken in nor set aside, the module runs on empty
// stores, and every save fails until a later start takes the file in or
// sets it aside. One message per cause; a host knows a hold by their message
// ids (Tarn::Log::Id of the text).
inline constexpr const char* kHeldNotRead = "database held in place: it could not be read";
inline constexpr const char* kHeldNoMemory =
    "database held in place: memory ran out while it loaded";
inline constexpr const char* kHeldDamaged =
    "database held in place: damaged, and it could not be kept aside";
inline constexpr const char* kHeldOtherVersion =
    "database held in place: of another version, and it could not be kept aside";
inline constexpr const char* kHeldLink =
    "database held in place: a link stands at the database path, not read";
}  // namespace ZOR::Quill

#define QUILL_LOG(level, message, ...)                                                      \
  ::Tarn::Log::Release((level), ::ZOR::Quill::kModuleNumber, __FILE__, __func__, (message), \
                       __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#endif  // QUILL_LOG_H_
