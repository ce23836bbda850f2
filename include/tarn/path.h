// Path composition and the "${P}" placeholder. A path may begin with "${P}";
// every file and file-system operation of the base library expands it to the
// folder the host set through SetPlaceholderFolder.
// Thread-safety: set the folder before concurrent use; the rest is reentrant.
#ifndef TARN_PATH_H_
#define TARN_PATH_H_

#include <cstdint>

#include "tarn/export.h"
#include "tarn/string.h"

namespace Tarn::OS::Path {

inline constexpr const char* kPlaceholder = "${P}";

// Appends `component` after one separator.
ZOR_API bool Join(Utils::String& path, const char* component);
// Drops the last component and its separator; false when there is none.
ZOR_API bool RemoveLast(Utils::String& path);

// The host names the folder "${P}" stands for (null or empty: the current
// folder). The text is copied.
ZOR_API void SetPlaceholderFolder(const char* folder);
// Expands a leading "${P}" into `out`; false when the result does not fit in
// `capacity` bytes with its terminator.
ZOR_API bool Expand(const char* path, char* out, uint32_t capacity);

}  // namespace Tarn::OS::Path

#endif  // TARN_PATH_H_
