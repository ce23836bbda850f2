// Tarn::Utils::DatabaseManager: the host's coordinator of database files.
// A record database names its file to the manager, then reads or writes the
// file's byte stream through it; written content is staged and becomes the
// stored content of that name only at Commit, atomically.
//
// Stream use is bracketed: IsSingleThreaded() grants the stream (and counts
// up `users`); the user gives it back by one atomic decrement of `users`.
// Thread-safety: the grant and `users` are thread-safe; between grant and
// release the holder is the stream's only user.
#ifndef TARN_DATABASE_MANAGER_H_
#define TARN_DATABASE_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <cstring>

#include "tarn/export.h"
#include "tarn/string.h"

namespace Tarn::Collections {
template <typename Key>
class RecordDatabase;
}

namespace Tarn::Utils {

// What SetReaderFile / SetWritterFile raise. Thrown and caught on the
// caller's side of the library boundary only.
class DatabaseManagerError {
 public:
  explicit DatabaseManagerError(const char* message) {
    const char* text = message != nullptr ? message : "";
    size_t length = std::strlen(text);
    if (length > sizeof(message_) - 1) length = sizeof(message_) - 1;
    std::memcpy(message_, text, length);
    message_[length] = '\0';
  }
  const char* what() const { return message_; }

 private:
  char message_[256];
};

class ZOR_API DatabaseManager {
 public:
  static constexpr uint32_t kErrorCapacity = 256;

  // Content of a name is the file at that path ("${P}" expanded).
  DatabaseManager();
  // Content of a name is a file in `folder` ("${P}" expanded; created on the
  // first write), named by the name with bytes outside [A-Za-z0-9._-] as %XX.
  explicit DatabaseManager(const char* folder);
  virtual ~DatabaseManager();
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Set by SetReaderFile: non-null when content is stored under the name.
  void* reader = nullptr;
  // Stream users; the database decrements it once per granted use.
  std::atomic<int32_t> users{0};

 protected:
  // The steps behind the private operations; a test derives to fail them.
  // On false, the Open* steps write a message into `error`.
  // Grant: the default refuses while the stream is in use (`users` above 0).
  // The check and IsSingleThreaded's count-up are two steps: hosts that
  // share one manager between threads serialise their grants.
  virtual bool Grant();
  virtual bool OpenReader(const char* name, char* error, uint32_t error_capacity);
  virtual bool OpenWriter(const char* name, char* error, uint32_t error_capacity);
  virtual bool CommitWriter();
  virtual bool StreamRead(void* data, uint32_t size);
  virtual bool StreamWrite(const void* data, uint32_t size);
  virtual uint64_t StreamPosition();
  virtual bool StreamSeek(uint64_t offset);

 private:
  // The host's interface fixes the stream operations below as private
  // members that the record database's template calls: hence the friend,
  // and no public operation in their place.
  template <typename Key>
  friend class Tarn::Collections::RecordDatabase;
  friend class DatabaseManagerAccess;  // tests

  bool IsSingleThreaded() {
    if (!Grant()) return false;
    users.fetch_add(1);
    return true;
  }
  void SetReaderFile(const String& path) {
    char error[kErrorCapacity] = {};
    if (!OpenReader(path.CStr(), error, kErrorCapacity)) throw DatabaseManagerError(error);
  }
  void SetWritterFile(const String& path) {
    char error[kErrorCapacity] = {};
    if (!OpenWriter(path.CStr(), error, kErrorCapacity)) throw DatabaseManagerError(error);
  }
  bool Commit() { return CommitWriter(); }
  bool Read(void* data, uint32_t size, void* /*reserved*/) { return StreamRead(data, size); }
  bool Write(const void* data, uint32_t size, void* /*reserved*/) {
    return StreamWrite(data, size);
  }
  uint64_t GetCurrentPosition() { return StreamPosition(); }
  bool Seek(uint64_t offset) { return StreamSeek(offset); }

  struct State;
  State* state_;  // the base library's own
};

}  // namespace Tarn::Utils

#endif  // TARN_DATABASE_MANAGER_H_
