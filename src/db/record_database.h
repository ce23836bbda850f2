// RecordDatabase: the keyed record database. It keeps a table of records in
// memory, each an unsigned 32-bit key with one Tarn::Collections::Buffer
// value, found through a search index chosen at Open and chained in a
// recency list from the least recently put record (oldest) to the most
// recently put one (newest). A bounded database replaces the least recently
// used record (or one an EvictionChooser picks) when a new key arrives while
// it is full. It loads from and saves to a file of its own format
// (doc/database-format.md), either through the file system or through the
// host's Tarn::Utils::DatabaseManager.
//
// Thread-safety: without DatabaseFlags::UseMutex the database belongs to one
// thread; the busy byte still refuses re-entrant calls made from a visitor or
// a chooser. With UseMutex, Put, PutTaking, ForEach, Save, Clear, Close and Release hold
// the database's mutex for their whole duration; Open does not take it.
#ifndef QUILL_DB_RECORD_DATABASE_H_
#define QUILL_DB_RECORD_DATABASE_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "db/search_interface.h"
#include "db/value_array.h"
#include "tarn/buffer.h"
#include "tarn/threading.h"

namespace Tarn::Utils {
class DatabaseManager;
}

namespace QuillTest {
class RecordDatabaseTesting;  // tests reach the state through it
}

namespace Tarn::Collections {

namespace DB {
class ByteSource;
class ByteSink;
class WorkBuffers;
class RecordWalker;
struct FileHeader;
struct Fault;
}  // namespace DB

// Bits of the flags given to RecordDatabase::Open, beside the index kinds
// (DatabaseFlags::Search*, db/search_interface.h).
namespace DatabaseFlags {
// On load, a file of a lower user version is ignored (the database opens empty).
inline constexpr uint32_t ExactUserVersion = 0x00100;
// On save, a record whose value cannot be written is left out (see
// last_save_skipped()) instead of failing the save.
inline constexpr uint32_t SkipBadRecords = 0x00200;
inline constexpr uint32_t Reserved = 0x01000;  // accepted, no effect
inline constexpr uint32_t UseMutex = 0x00800;
// A failed load at Open empties the database and the Open succeeds.
inline constexpr uint32_t ClearOnLoadFailure = 0x02000;
// Blocks and header blob pass through the codec; Open requires one.
inline constexpr uint32_t UseCodec = 0x04000;
inline constexpr uint32_t NoCompression = 0x08000;
inline constexpr uint32_t NoSaveOnClose = 0x10000;
inline constexpr uint32_t NoLoadOnOpen = 0x20000;
}  // namespace DatabaseFlags

// Optional transform of a database file's blocks and header blob. Owned by
// the caller; must outlive every Open, Save and Close that uses it.
class IDatabaseCodec {
 public:
  // Writes at most `capacity` bytes to `destination` and their number to
  // *size_out.
  virtual bool MakeHeaderBlob(uint8_t* destination, uint32_t capacity, uint32_t* size_out) = 0;
  // `user_version` is the file's.
  virtual bool TakeHeaderBlob(const uint8_t* blob, uint32_t size, uint32_t user_version) = 0;
  // Append the encoded (decoded) bytes to `output`.
  virtual bool EncodeBlock(const uint8_t* content, uint32_t size, Buffer& output) = 0;
  virtual bool DecodeBlock(const uint8_t* payload, uint32_t size, Buffer& output) = 0;

 protected:
  ~IDatabaseCodec() = default;
};

// Why the last Open failed to take in its file. Only kContent blames the
// file's bytes; the others say the bytes were never judged.
enum class LoadFailure : uint8_t {
  kNone,     // nothing failed (also: no file, or a file that loads empty)
  kIo,       // the bytes could not be had: the OS could not open or read the
             // file, a seek failed, the manager refused or raised
  kMemory,   // memory ran out: for the index, the slots, a work buffer, zlib's
             // inflate, or a value
  kContent,  // the bytes: magic, version, a CRC, a size, zlib, framing, a
             // duplicate key, a file shorter than its header promises
  kLink,     // a link stands at the path (Tarn::OS::FileError::kLink): the
             // file it names is not read
};

template <typename Key>
class RecordDatabase {
 public:
  using Slot = __internal__UIntStorageNode__<Key>;
  using SearchIndex = DB::Base::ISearchInterface<Key, Slot>;

  // (key, value, candidate number from 1 for the oldest record, record count,
  // stop) -> true picks the candidate for replacement; setting `stop` ends the
  // search and falls back to the oldest record.
  using EvictionChooser = std::function<bool(Key key, const Buffer& value, uint32_t candidate,
                                             uint32_t count, bool& stop)>;
  // (position from 0, key, value, user) -> false ends the walk.
  using RecordVisitor =
      std::function<bool(uint32_t position, Key key, const Buffer& value, void* user)>;

  static constexpr uint32_t kMaxPathLength = 190;  // bytes, without the terminating zero

  RecordDatabase();
  ~RecordDatabase();  // Release()s without saving
  RecordDatabase(const RecordDatabase&) = delete;
  RecordDatabase& operator=(const RecordDatabase&) = delete;

  // Opens the database and, unless NoLoadOnOpen or `path` is null or empty,
  // loads it from `path` (through `manager` when it is not null). A path that
  // names no file opens empty. `reserved_limit` must be non-zero and is not
  // kept. `codec` and `manager` are not owned and must outlive the database's
  // open state. A failed Open leaves the database closed, except when it was
  // already open (then nothing changes). last_load_failure() tells why the
  // Open failed to take in the file (before or during the load), also when
  // ClearOnLoadFailure let the Open succeed; last_load_ignored_file() tells
  // when an Open succeeded empty because the file is of another format or
  // user version.
  bool Open(const char* path, uint32_t initial_capacity, uint32_t max_records, uint32_t growth,
            uint32_t flags, uint16_t user_version, uint64_t index_argument, IDatabaseCodec* codec,
            uint32_t percent_growth, uint32_t reserved_limit, Utils::DatabaseManager* manager);

  // Copies `value` into the record of `key`. An existing key needs
  // `overwrite`; the record then becomes the newest and keeps its slot.
  bool Put(const Key& key, const Buffer& value, bool overwrite, EvictionChooser chooser);
  // Puts `value` as Put does, but takes over its memory instead of copying
  // it when the value owns its memory and, should it fill a values block
  // alone, keeps room for a record length field (4 bytes) beyond its bytes:
  // `value` is then left empty, with no memory. Otherwise it copies, as Put.
  // On false `value` is unchanged.
  bool PutTaking(const Key& key, Buffer& value, bool overwrite, EvictionChooser chooser);

  // Calls `visitor` for every record, newest first or oldest first.
  bool ForEach(RecordVisitor visitor, void* user, bool newest_first);

  // Writes the database to its path now; true without writing for an empty
  // path. A file save goes to "<path>.temp", which is synced, closed, renamed
  // over <path> and followed by a sync of the folder; when writing, syncing,
  // closing or renaming fails, or the temp file was made but cannot be
  // written, the temp file is removed and <path> is left as it was. A failed
  // folder sync comes after the atomic rename: Save then returns false with
  // the complete new file at <path>. Through a manager the same bytes are
  // written and committed only when every write succeeded.
  bool Save();
  // Removes every record; keeps the allocations and the value objects.
  bool Clear();
  // Saves unless NoSaveOnClose (and the path is not empty), then Release()s.
  // Returns the save's result: true when nothing had to be saved.
  bool Close();
  // Frees everything and returns to the closed state without saving.
  void Release();

  bool is_open() const { return value_size_ != 0; }
  // The number of records.
  uint32_t size() const { return count_; }
  // The value object of a slot, or null when none was ever constructed there.
  // REQUIRES: no Save or Close runs meanwhile (a save moves the bytes of a
  // large value within its own memory while it writes them, and moves them back).
  const Buffer* ValueAt(uint32_t slot) const;
  // Records the last Save (or the save of Close) wrote and left out; a left
  // out record is one whose value could not be serialized under SkipBadRecords.
  uint32_t last_save_written() const { return last_saved_; }
  uint32_t last_save_skipped() const { return last_skipped_; }
  LoadFailure last_load_failure() const { return last_failure_; }
  bool last_load_ignored_file() const { return ignored_file_; }

 private:
  friend class ::QuillTest::RecordDatabaseTesting;
  class ManagerStream;

  // REQUIRES: the database is open.
  bool Grow(uint32_t requested, bool clamp);
  bool AllocateSlot(bool notify_index);
  void Touch(uint32_t slot);

  bool CheckOpenParameters(uint32_t initial_capacity, uint32_t max_records, uint32_t growth,
                           uint32_t flags, IDatabaseCodec* codec, uint32_t reserved_limit);
  bool CopyPath(const char* text);
  bool CreateIndex(uint32_t flags, uint32_t initial_capacity, uint32_t max_records,
                   uint64_t index_argument);
  bool AllocateInitialSlots(uint32_t initial_capacity);
  bool SetUpMutex(uint32_t flags);
  void FreeEverything();
  bool Load();
  bool LoadFromFile();
  bool LoadFromManager();
  bool SaveLocked();
  bool SaveToFile();
  bool SaveToManager();
  bool ReadStream(DB::ByteSource& source);
  bool TakeHeaderBlob(DB::ByteSource& source, const DB::FileHeader& header);
  bool ReadRecords(DB::ByteSource& source, const DB::FileHeader& header);
  bool ReadRecord(uint32_t key, const uint8_t* bytes, uint32_t length, DB::RecordWalker& walker);
  bool LoadFailed(const DB::Fault& fault);
  bool WriteStream(DB::ByteSink& sink);
  bool WriteRecords(DB::ByteSink& sink, DB::WorkBuffers& buffers, DB::FileHeader& header);
  uint32_t BlockContentFrom(uint32_t slot) const;
  // `donor` is null (copy `value`) or `value` itself (take its memory when it can).
  bool PutChecked(const Key& key, const Buffer& value, Buffer* donor, bool overwrite,
                  const EvictionChooser& chooser);
  bool PutLocked(const Key& key, const Buffer& value, Buffer* donor, bool overwrite,
                 const EvictionChooser& chooser);
  uint32_t ChooseVictim(const EvictionChooser& chooser);
  bool StoreValue(uint32_t slot, const Key& key, const Buffer& value, Buffer* donor);
  bool ConstructValue(uint32_t slot);
  uint32_t GrowthStep() const;
  void AppendNewest(uint32_t slot);
  void ChainFree(Slot* array, uint32_t first, uint32_t end, bool keep_values);

  // Invariant: every slot is on the recency list (count_ slots, oldest_..newest_
  // along next) or on the free list (from free_head_ along next); the index
  // holds exactly the slots of the recency list; keys are unique; a value
  // object once constructed for a slot stays until Release.
  std::unique_ptr<SearchIndex> index_;
  std::unique_ptr<Slot[]> slots_;
  DB::ValueArray values_;  // the value object of each slot, capacity of them
  uint32_t oldest_ = kNone;
  uint32_t newest_ = kNone;
  uint32_t free_head_ = kNone;
  uint32_t max_records_ = 0;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
  uint32_t growth_ = 0;
  uint32_t value_size_ = 0;  // non-zero exactly while open
  uint32_t flags_ = 0;
  char path_[kMaxPathLength + 1] = {};
  OS::Threading::MutexHandle mutex_ = nullptr;
  uint16_t user_version_ = 0;
  uint8_t busy_ = 0;
  uint32_t percent_growth_ = 0;
  IDatabaseCodec* codec_ = nullptr;
  Utils::DatabaseManager* manager_ = nullptr;

  LoadFailure last_failure_ = LoadFailure::kNone;
  bool ignored_file_ = false;
  uint32_t last_saved_ = 0;
  uint32_t last_skipped_ = 0;
};

extern template class RecordDatabase<uint32_t>;

}  // namespace Tarn::Collections

#endif  // QUILL_DB_RECORD_DATABASE_H_
