// The data folder as the host program sees it: the database path under it,
// the exclusive lock one quill holds on it for a whole run, and the files the
// module sets aside at start.
// Thread-safety: none; used from the command's thread.
#ifndef QUILL_TOOLS_DATA_FOLDER_H_
#define QUILL_TOOLS_DATA_FOLDER_H_

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace QuillTool {

// A path from UTF-8 bytes, and back: on Windows a std::string path is not
// read or written as UTF-8.
std::filesystem::path utf8_path(const std::string& text);
std::string utf8_text(const std::filesystem::path& path);

// DIR/quill/quill.db.
std::string database_file(const std::string& data_dir);

// Empty when `path` names a regular file (or "-" where `dash_allowed`); else
// what it is instead: "no such file", "is a directory", "is not a regular file".
std::string regular_file_fault(const std::string& path, bool dash_allowed);

// The lock on DIR/quill/quill.lock, held from acquire until the
// object is destroyed (flock on POSIX, LockFileEx on Windows). The file
// holds the holder's process id.
class FolderLock {
 public:
  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

  // Creates the folder when missing (announcing a new database on `err`)
  // and takes the lock. False with one line on `err` when the folder cannot
  // be made or another process holds the lock.
  bool acquire(const std::string& data_dir, std::ostream& err);
  // The lock shared, for a command that only reads: readers hold it
  // together, a writer waits for none of them and is refused. Makes and
  // writes nothing: without a lock file (a database copied in) there is no
  // lock to take, and none is taken. False with one line on `err` when a
  // writer holds it or the lock file is not quill's.
  bool acquire_shared(const std::string& data_dir, std::ostream& err);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The files the module keeps aside when the database does not load
// ("quill.db.damaged", "quill.db.unread"), noted before start. The module
// moves "quill.db" away at start only to set it aside, so a database that
// was there before start and is gone after it was set aside; the copy is the
// one of the two that appeared or changed meanwhile.
class SetAsideFiles {
 public:
  explicit SetAsideFiles(const std::string& data_dir);
  // The path the database was set aside as since construction ("" when it
  // was not set aside; the database path itself when no copy is found).
  std::string set_aside_as() const;

 private:
  struct Seen {
    std::filesystem::path path;
    bool existed = false;
    std::filesystem::file_time_type time{};
    uintmax_t size = 0;
  };
  static Seen look(const std::filesystem::path& path);
  static bool same(const Seen& a, const Seen& b);
  Seen database_;
  std::vector<Seen> copies_;
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_DATA_FOLDER_H_
