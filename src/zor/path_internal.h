// Internal to zor: placeholder expansion and path helpers shared by the
// file and file-system layers.
// Thread-safety: reentrant; the placeholder folder is read under a lock.
#ifndef ZOR_PATH_INTERNAL_H_
#define ZOR_PATH_INTERNAL_H_

#include "zor/malloc_allocator.h"

namespace zor {

// Replaces a leading "${P}" of `path` by the host's folder. False when `path`
// is null or memory runs out.
bool ExpandPath(const char* path, ZString* out);
// ExpandPath for a file operation: on failure it also sets the last file
// error (Tarn::OS::LastFileError).
bool ExpandFilePath(const char* path, ZString* out);

// The folder part of `path` ("a/b/c" -> "a/b", "c" -> ".", "/c" -> "/").
ZString ParentFolder(const ZString& path);

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace zor

#endif  // ZOR_PATH_INTERNAL_H_
