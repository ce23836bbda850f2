// A file of the base library: the byte stream that the record database reads
// and writes. Paths may begin with "${P}". Thread-safety: none.
#ifndef TARN_FILE_H_
#define TARN_FILE_H_

#include <cstdint>

#include "tarn/export.h"

namespace Tarn::OS {

class FileHandle;

class ZOR_API File {
 public:
  File();
  ~File();  // closes
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Creates (truncating) a file for writing. `shared` is accepted and ignored.
  bool Create(const char* path, bool shared);
  bool OpenRead(const char* path);
  bool Close();  // true when nothing was open or the close succeeded
  bool IsOpen() const { return handle_ != nullptr; }
  // The open file's stream, owned by this File; null when nothing is open.
  FileHandle* handle() const { return handle_; }

  // The stream operations; `reserved` must be null.
  bool Read(void* data, uint32_t size, void* reserved);
  bool Write(const void* data, uint32_t size, void* reserved);
  uint64_t GetCurrentPosition();
  bool Seek(uint64_t offset);
  bool Sync();

 private:
  FileHandle* handle_ = nullptr;
};

}  // namespace Tarn::OS

#endif  // TARN_FILE_H_
