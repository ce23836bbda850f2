// Path composition and the "${P}" placeholder.
#include "tarn/path.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "tarn/env.h"
#include "zor/path_internal.h"

namespace zor {

namespace {

// Expands a leading placeholder to a process-wide folder and splits or joins paths as plain text,
// without asking the file system. The folder is shared by all threads, so it is read and set under
// placeholder_mutex and handed out as a copy. Allocation failures while building paths are caught
// here and become false.
std::mutex placeholder_mutex;
ZString* placeholder_folder = nullptr;  // never freed: lives as long as the library

constexpr size_t kPlaceholderLength = 4;  // "${P}"

ZString CurrentPlaceholderFolder() {
  std::lock_guard<std::mutex> lock(placeholder_mutex);
  // Never gives an empty string, which ExpandPath relies on when it calls back() on the result.
  if (placeholder_folder == nullptr || placeholder_folder->empty()) return ZString(".");
  return *placeholder_folder;
}

void SetPlaceholder(const char* folder) {
  std::lock_guard<std::mutex> lock(placeholder_mutex);
  if (placeholder_folder == nullptr) {
    void* storage = std::malloc(sizeof(ZString));
    if (storage == nullptr) return;
    placeholder_folder = new (storage) ZString();
  }
  try {
    placeholder_folder->assign(folder != nullptr ? folder : "");
  } catch (...) {
    // Running out of memory falls back to ".", the same as a null or empty folder.
    placeholder_folder->clear();
  }
}

}  // namespace

bool ExpandPath(const char* path, ZString* out) {
  if (path == nullptr) return false;
  try {
    // Only a placeholder at the very start counts; elsewhere in the path it stays as ordinary
    // text.
    if (std::strncmp(path, Tarn::OS::Path::kPlaceholder, kPlaceholderLength) != 0) {
      out->assign(path);
      return true;
    }
    const char* rest = path + kPlaceholderLength;
    *out = CurrentPlaceholderFolder();
    if (*rest == '\0') return true;
    // Leaves one separator at the joint: with folder "/data", both "${P}/a" and "${P}a" give
    // "/data/a", and "/data/" with "/a" drops one of the two.
    bool folder_ends = IsSeparator(out->back());
    bool rest_starts = IsSeparator(*rest);
    if (folder_ends && rest_starts) {
      ++rest;
    } else if (!folder_ends && !rest_starts) {
      out->push_back('/');
    }
    out->append(rest);
    return true;
  } catch (...) {
    return false;
  }
}

bool ExpandFilePath(const char* path, ZString* out) {
  if (ExpandPath(path, out)) return true;
  Tarn::OS::SetLastFileError(path == nullptr ? Tarn::OS::FileError::kOther
                                             : Tarn::OS::FileError::kNoMemory);
  return false;
}

ZString ParentFolder(const ZString& path) {
  size_t end = path.size();
  while (end > 1 && IsSeparator(path[end - 1])) --end;  // ignore trailing separators
  // For "a/b/", end is 3 and cut becomes 2, the start of "b"; keep is then 1 and the result "a". A
  // bare name reaches cut 0 and gives ".".
  size_t cut = end;
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  if (cut == 0) return ZString(".");
  size_t keep = cut - 1;
  while (keep > 0 && IsSeparator(path[keep - 1])) --keep;
  if (keep == 0) return path.substr(0, 1);                    // the root
  if (keep == 2 && path[1] == ':') return path.substr(0, 3);  // a drive's root ("C:\\")
  return path.substr(0, keep);
}

}  // namespace zor

namespace Tarn::OS::Path {

bool Join(Utils::String& path, const char* component) {
  if (component == nullptr) return false;
  // The first component is taken as it stands, so a leading separator survives here, while later
  // components lose theirs: "a" joined with "/b" gives "a/b".
  if (path.Len() == 0) return path.Set(component);
  while (zor::IsSeparator(*component)) ++component;
  if (*component == '\0') return true;  // nothing to append
  try {
    zor::ZString joined(path.CStr());
    if (!zor::IsSeparator(joined.back())) joined.push_back('/');
    joined.append(component);
    return path.Set(joined.c_str());
  } catch (...) {
    return false;
  }
}

bool RemoveLast(Utils::String& path) {
  try {
    zor::ZString text(path.CStr());
    size_t end = text.size();
    while (end > 0 && zor::IsSeparator(text[end - 1])) --end;
    size_t cut = end;
    while (cut > 0 && !zor::IsSeparator(text[cut - 1])) --cut;
    if (cut == 0 || cut == end) return false;  // no separator, or nothing but separators
    size_t keep = cut - 1;
    while (keep > 0 && zor::IsSeparator(text[keep - 1])) --keep;
    // "/a" has keep 0 here and becomes "/" instead of an empty path.
    if (keep == 0) keep = 1;  // keep the root separator
    text.resize(keep);
    return path.Set(text.c_str());
  } catch (...) {
    return false;
  }
}

void SetPlaceholderFolder(const char* folder) { zor::SetPlaceholder(folder); }

bool Expand(const char* path, char* out, uint32_t capacity) {
  if (out == nullptr || capacity == 0) return false;
  zor::ZString expanded;
  if (!zor::ExpandPath(path, &expanded)) return false;
  // Room for the terminating null is required: a result of 7 characters needs a capacity of 8.
  // Nothing is cut short, and out is untouched on failure.
  if (expanded.size() >= capacity) return false;
  std::memcpy(out, expanded.c_str(), expanded.size() + 1);
  return true;
}

}  // namespace Tarn::OS::Path
