// The release log: one entry per call, handed to the host's callback.
#include "tarn/log.h"

namespace Tarn::Log {

Callback fnLogCallback = nullptr;

void WriteRelease(uint32_t level, uint32_t component, uint32_t file_id, uint32_t function_id,
                  uint32_t message_id, uint32_t line, uint32_t extra_id, const uint64_t* values,
                  uint32_t value_count) {
  Callback callback = fnLogCallback;
  if (callback == nullptr) return;
  Entry entry{level,
              component,
              file_id,
              function_id,
              message_id,
              line,
              extra_id,
              value_count == 0 ? nullptr : values,
              values == nullptr ? 0 : value_count};
  callback(entry);
}

}  // namespace Tarn::Log
