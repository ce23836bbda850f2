// File-system operations of the base library. Paths may begin with "${P}".
// All give true on success. Thread-safety: reentrant.
#ifndef TARN_FILE_SYSTEM_H_
#define TARN_FILE_SYSTEM_H_

#include "tarn/export.h"

// <windows.h> defines these names as macros (the ...A/...W calls); a
// translation unit that included it first would otherwise see differently
// named members. Call the wide-character functions by their W names.
#if defined(_WIN32)
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#endif

namespace Tarn::OS::FileSystem {

ZOR_API bool DirectoryExists(const char* path);
ZOR_API bool CreateDirectory(const char* path);
// `follow_links` is accepted for compatibility; links are followed.
ZOR_API bool FileExists(const char* path, bool follow_links = false);
// A missing file counts as deleted.
ZOR_API bool DeleteFile(const char* path);
// Renames `from` over `to`, replacing an existing `to` atomically.
ZOR_API bool MoveFile(const char* from, const char* to);
// Makes the folder's entries (a rename into it) durable.
ZOR_API bool SyncDirectory(const char* path);

}  // namespace Tarn::OS::FileSystem

#endif  // TARN_FILE_SYSTEM_H_
