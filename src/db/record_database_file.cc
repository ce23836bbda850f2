// RecordDatabase: reading and writing its file (doc/database-format.md),
// to the file system with an atomic replace, or through the host's
// Tarn::Utils::DatabaseManager.
#include <algorithm>
#include <cstring>

#include "db/db_file.h"
#include "db/db_format.h"
#include "db/record_database.h"
#include "quill/log.h"
#include "tarn/coding.h"
#include "tarn/database_manager.h"
#include "tarn/env.h"
#include "tarn/file.h"
#include "tarn/file_replacement.h"
#include "tarn/file_system.h"
#include "tarn/hashes.h"
#include "tarn/string.h"

namespace Tarn::Collections {

namespace {

using ZOR::Quill::kLogData;
using ZOR::Quill::kLogRefused;
namespace Format = DB::Format;
using DB::FillsABlockAlone;
using DB::Has;
using Step = OS::FileReplacement::Step;

constexpr const char* kTempSuffix = ".temp";

// Gives a granted manager stream back: one atomic decrement of `users`.
class ManagerGrant {
 public:
  explicit ManagerGrant(std::atomic<int32_t>& users) : users_(users) {}
  ~ManagerGrant() { users_.fetch_sub(1); }
  ManagerGrant(const ManagerGrant&) = delete;
  ManagerGrant& operator=(const ManagerGrant&) = delete;

 private:
  std::atomic<int32_t>& users_;
};

// Logs a temporary file a failed save could not remove; gives false.
bool NoteTemporaryLeft(const OS::FileReplacement& replacement) {
  if (!replacement.temp_removed()) {
    QUILL_LOG(kLogData, "database save: cannot delete the temporary file");
  }
  return false;
}

// Lends a stored value's memory to the writer as one record,
// `length:u32 byte{length}`: the bytes move up by the length field into the
// room CopyValue keeps beyond them, and move back when the frame ends, so the
// value is left byte for byte as it was. The value must not be used
// otherwise while framed, which is why ValueAt requires that no save runs.
// It spares the save a copy of each such value (a store snapshot of many
// megabytes) into the values block before that block is compressed.
class InPlaceRecord {
 public:
  static bool Fits(const Buffer& value) {
    return value.Length() > 0 && value.Capacity() - value.Length() >= Format::kRecordLengthSize;
  }

  // REQUIRES: Fits(value).
  explicit InPlaceRecord(Buffer& value) : value_(value), length_(value.Length()) {
    value_.AllocateBuffer(Format::kRecordLengthSize);  // within the capacity: never moves
    start_ = value_.GetUnsafePointer(0);
    std::memmove(start_ + Format::kRecordLengthSize, start_, length_);
    Coding::EncodeFixed32(start_, length_);
  }
  ~InPlaceRecord() {
    std::memmove(start_, start_ + Format::kRecordLengthSize, length_);
    value_.Truncate(length_);
  }
  InPlaceRecord(const InPlaceRecord&) = delete;
  InPlaceRecord& operator=(const InPlaceRecord&) = delete;

  const uint8_t* data() const { return start_; }
  uint32_t size() const { return length_ + Format::kRecordLengthSize; }

 private:
  Buffer& value_;
  uint32_t length_;
  uint8_t* start_ = nullptr;
};

// Writes `value`, which fills a block alone, as its own values block
// straight from its memory. The values work buffer is empty and takes the
// codec's output.
bool WriteRecordInPlace(DB::ByteSink& sink, Buffer& value, DB::WorkBuffers& buffers,
                        uint32_t header_flags, IDatabaseCodec* codec) {
  InPlaceRecord record(value);
  return DB::WriteBlockFrom(sink, record.data(), record.size(), header_flags, codec,
                            buffers.scratch(), buffers.values());
}

// Appends `value` to the values block as one record.
bool AppendRecord(Buffer& block, const Buffer& value) {
  uint32_t start = block.Length();
  if (block.PushUInt32(value.Length()) != Buffer::kFailed && value.Serialize(block) &&
      block.Length() - start == Format::kRecordLengthSize + value.Length()) {
    return true;
  }
  block.Truncate(start);
  return false;
}

}  // namespace

// The manager's stream operations are private to RecordDatabase; this member
// class hands them to the shared reader and writer.
template <typename Key>
class RecordDatabase<Key>::ManagerStream : public DB::ByteSource, public DB::ByteSink {
 public:
  explicit ManagerStream(Utils::DatabaseManager& manager) : manager_(manager) {}
  bool Read(void* data, uint32_t size) override {
    return DB::ReadFreshly([&] { return manager_.Read(data, size, nullptr); });
  }
  LoadFailure ReadFailure() const override { return DB::FailureOfLastFileCall(); }
  bool Write(const void* data, uint32_t size) override {
    return manager_.Write(data, size, nullptr);
  }
  uint64_t Position() override { return manager_.GetCurrentPosition(); }
  bool Seek(uint64_t offset) override { return manager_.Seek(offset); }

 private:
  Utils::DatabaseManager& manager_;
};

// ---- Loading -----------------------------------------------------------------

namespace {

// Whether a failed FileExists found that no file is at the path (nothing
// there, or a folder), rather than failed to look.
bool NoFileThere(OS::FileError error) {
  return error == OS::FileError::kNotFound || error == OS::FileError::kOther;
}

}  // namespace

template <typename Key>
bool RecordDatabase<Key>::Load() {
  bool loaded = manager_ != nullptr ? LoadFromManager() : LoadFromFile();
  if (!loaded) QUILL_LOG(kLogRefused, "database load failed", 0, {uint64_t(last_failure_)});
  return loaded;
}

template <typename Key>
bool RecordDatabase<Key>::LoadFromFile() {
  if (!OS::FileSystem::FileExists(path_, false)) {
    // Only a path where no file is (nothing, or a folder) loads as no file:
    // a check that failed (memory, an I/O error, a permission) tells nothing
    // of the file.
    if (NoFileThere(OS::LastFileError())) return true;
    QUILL_LOG(kLogData, "database load: cannot tell whether the file exists", 0,
              {uint64_t(OS::LastFileError())});
    last_failure_ =
        OS::LastFileError() == OS::FileError::kNoMemory ? LoadFailure::kMemory : LoadFailure::kIo;
    return false;
  }
  OS::File file;
  if (!file.OpenRead(path_)) {
    QUILL_LOG(kLogData, "database load: cannot open the file", 0, {uint64_t(OS::LastFileError())});
    last_failure_ = DB::FailureOfLastFileCall();
    return false;
  }
  DB::FileStream stream(*file.handle());
  bool loaded = ReadStream(stream);
  file.Close();
  return loaded;
}

template <typename Key>
bool RecordDatabase<Key>::LoadFromManager() {
  if (!manager_->IsSingleThreaded()) {
    QUILL_LOG(kLogRefused, "database load: manager refused");
    last_failure_ = LoadFailure::kIo;
    return false;
  }
  ManagerGrant grant(manager_->users);
  try {
    manager_->SetReaderFile(Utils::String(path_, false));
  } catch (const Utils::DatabaseManagerError& error) {
    QUILL_LOG(kLogRefused, "database load: manager raised", Log::Id(error.what()));
    last_failure_ = DB::FailureOfLastFileCall();
    return false;
  } catch (...) {
    QUILL_LOG(kLogRefused, "database load: manager raised");
    last_failure_ = DB::FailureOfLastFileCall();
    return false;
  }
  if (manager_->reader == nullptr) return true;
  ManagerStream stream(*manager_);
  return ReadStream(stream);
}

template <typename Key>
bool RecordDatabase<Key>::LoadFailed(const DB::Fault& fault) {
  QUILL_LOG(kLogData, fault.message, 0, {fault.offset});
  last_failure_ = fault.kind;
  return false;
}

template <typename Key>
bool RecordDatabase<Key>::ReadStream(DB::ByteSource& source) {
  DB::FileHeader header;
  DB::Fault fault;
  if (!DB::ReadHeader(source, &header, &fault)) {
    // A header that cannot be read, or of the wrong magic or CRC, is also
    // worth a level-5 entry; an unknown version or blob size only level 3.
    bool field_value =
        fault.offset == Format::kVersionOffset || fault.offset == Format::kBlobSizeOffset;
    if (!field_value) QUILL_LOG(kLogRefused, fault.message, 0, {fault.offset});
    return LoadFailed(fault);
  }
  if (header.version == Format::kOldVersion) {
    QUILL_LOG(kLogData, "database load: older format version, loading empty", 0, {header.version});
    ignored_file_ = true;
    return true;
  }
  bool newer = header.user_version > user_version_;
  bool older = Has(flags_, DatabaseFlags::ExactUserVersion) && header.user_version < user_version_;
  if (newer || older) {
    QUILL_LOG(kLogData, "database load: other user version, loading empty", 0,
              {header.user_version, user_version_});
    ignored_file_ = true;
    return true;
  }
  // The verifier's verdict on the header fields and on bytes past the
  // database is the loader's too: a file that fails to verify never loads.
  if (!DB::CheckHeaderFields(header, codec_ != nullptr, &fault)) return LoadFailed(fault);
  if (header.blob_size != 0 && !TakeHeaderBlob(source, header)) return false;
  if (header.record_count == 0) {
    const uint64_t end = uint64_t{Format::kHeaderSize} + header.blob_size;
    return DB::NothingFollows(source, end, &fault) || LoadFailed(fault);
  }
  return ReadRecords(source, header);
}

template <typename Key>
bool RecordDatabase<Key>::TakeHeaderBlob(DB::ByteSource& source, const DB::FileHeader& header) {
  uint8_t blob[Format::kMaxBlobSize];
  DB::Fault fault;
  if (!source.Seek(Format::kHeaderSize)) {
    fault.Set(LoadFailure::kIo, Format::kHeaderSize, "database load: cannot seek to the blob");
    return LoadFailed(fault);
  }
  if (!source.Read(blob, header.blob_size)) {
    fault.SetRead(source, Format::kHeaderSize, "database load: blob cut short");
    return LoadFailed(fault);
  }
  if (!DB::BlobCrcMatches(blob, header)) {
    fault.Set(LoadFailure::kContent, Format::kBlobCrcOffset, "database load: blob CRC mismatch");
    return LoadFailed(fault);
  }
  if (codec_ != nullptr && !codec_->TakeHeaderBlob(blob, header.blob_size, header.user_version)) {
    fault.Set(LoadFailure::kContent, Format::kHeaderSize, "database load: codec refused the blob");
    return LoadFailed(fault);
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::ReadRecords(DB::ByteSource& source, const DB::FileHeader& header) {
  DB::WorkBuffers buffers;
  DB::Fault fault;
  if (!buffers.ok()) {
    fault.Set(LoadFailure::kMemory, 0, "database load: no work buffers");
    return LoadFailed(fault);
  }
  DB::RecordWalker walker(source, header, codec_, buffers);
  if (!walker.Start(&fault)) return LoadFailed(fault);
  // The keys block holds an entry for every record, so the count is bounded
  // by bytes that exist before anything is sized by it.
  if (header.record_count > max_records_) {
    fault.Set(LoadFailure::kContent, Format::kRecordCountOffset,
              "database load: more records than the database holds");
    return LoadFailed(fault);
  }
  // The count is within max_records, so only memory can stop the growth.
  if (!Grow(header.record_count, false)) {
    fault.Set(LoadFailure::kMemory, Format::kRecordCountOffset, "database load: cannot grow");
    return LoadFailed(fault);
  }
  for (uint32_t i = 0; i < header.record_count; ++i) {
    uint32_t key = 0;
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!walker.Next(&key, &bytes, &length, &fault)) return LoadFailed(fault);
    if (!ReadRecord(key, bytes, length, walker)) return false;
  }
  return walker.Finish(&fault) || LoadFailed(fault);
}

template <typename Key>
bool RecordDatabase<Key>::ReadRecord(uint32_t key, const uint8_t* bytes, uint32_t length,
                                     DB::RecordWalker& walker) {
  DB::Fault fault;
  if (index_->GetLocation(key, slots_.get()) != kNone) {
    fault.Set(LoadFailure::kContent, Format::kKeysOffsetOffset, "database load: duplicate key");
    return LoadFailed(fault);
  }
  if (!AllocateSlot(false)) {
    fault.Set(LoadFailure::kMemory, 0, "database load: no slot");
    return LoadFailed(fault);
  }
  uint32_t slot = newest_;
  slots_[slot].key = key;
  if (slots_[slot].value_offset == kNone) ConstructValue(slot);
  // A value takes any bytes (the layout of Buffer::Serialize): only memory
  // can stop it, or the index's insertion, for which room was grown. A value
  // that is its block's whole content takes the block's memory, in which its
  // bytes then move down over the length field instead of being copied.
  walker.MoveWholeBlockRecordInto(values_[slot]);
  StreamBuffer in(bytes, length);
  if (!values_[slot].Deserialize(in)) {
    Buffer::ReinitializeObject(&values_[slot]);
    fault.Set(LoadFailure::kMemory, 0, "database load: no memory for a value");
    return LoadFailed(fault);
  }
  if (!index_->InsertNewElement(slot)) {
    fault.Set(LoadFailure::kMemory, 0, "database load: index refused a slot");
    return LoadFailed(fault);
  }
  return true;
}

// ---- Saving ------------------------------------------------------------------

template <typename Key>
bool RecordDatabase<Key>::SaveToFile() {
  OS::FileReplacement replacement;
  if (!replacement.Begin(path_, kTempSuffix)) {
    if (replacement.failed() == Step::kPath) {
      QUILL_LOG(kLogData, "database save: cannot build the temporary path");
      return false;
    }
    QUILL_LOG(kLogData, "database save: cannot create the temporary file", 0,
              {uint64_t(replacement.error())});
    return NoteTemporaryLeft(replacement);
  }
  DB::FileStream stream(*replacement.file());
  bool written = WriteStream(stream);
  Step failed = written ? replacement.Commit() : replacement.Abandon();
  switch (failed) {
    case Step::kNone:
      return true;
    case Step::kRename:
      QUILL_LOG(kLogData, "database save: cannot replace the file", 0,
                {uint64_t(replacement.error())});
      return NoteTemporaryLeft(replacement);
    case Step::kFolderSync:
      QUILL_LOG(kLogData, "database save: folder sync failed", 0, {uint64_t(replacement.error())});
      return false;
    default:
      QUILL_LOG(kLogData, "database save: writing the temporary file failed", 0,
                {uint64_t(written), uint64_t(replacement.synced()), uint64_t(replacement.closed()),
                 uint64_t(replacement.error())});
      return NoteTemporaryLeft(replacement);
  }
}

template <typename Key>
bool RecordDatabase<Key>::SaveToManager() {
  if (!manager_->IsSingleThreaded()) {
    QUILL_LOG(kLogRefused, "database save: manager refused");
    return false;
  }
  ManagerGrant grant(manager_->users);
  try {
    manager_->SetWritterFile(Utils::String(path_, false));
  } catch (const Utils::DatabaseManagerError& error) {
    QUILL_LOG(kLogRefused, "database save: manager raised", Log::Id(error.what()));
    return false;
  } catch (...) {
    QUILL_LOG(kLogRefused, "database save: manager raised");
    return false;
  }
  ManagerStream stream(*manager_);
  if (!WriteStream(stream)) return false;
  if (!manager_->Commit()) {
    QUILL_LOG(kLogData, "database save: manager commit failed");
    return false;
  }
  return true;
}

template <typename Key>
bool RecordDatabase<Key>::WriteStream(DB::ByteSink& sink) {
  DB::WorkBuffers buffers;
  if (!buffers.ok()) {
    QUILL_LOG(kLogData, "database save: no work buffers");
    return false;
  }
  DB::FileHeader header;
  header.version = Format::kVersion;
  header.user_version = user_version_;
  header.record_count = count_;
  header.flags = Format::kFlagUIntKeys;
  if (Has(flags_, DatabaseFlags::UseCodec)) header.flags |= Format::kFlagCodec;
  if (Has(flags_, DatabaseFlags::NoCompression)) header.flags |= Format::kFlagNoCompression;
  header.key_size = Format::kUIntKeySize;
  // The blob is made in the scratch memory of the compression buffer.
  uint8_t* blob = buffers.scratch().AllocateBuffer(Format::kMaxBlobSize);
  if (codec_ != nullptr) {
    uint32_t blob_size = 0;
    if (!codec_->MakeHeaderBlob(blob, Format::kMaxBlobSize, &blob_size)) {
      QUILL_LOG(kLogData, "database save: codec made no header blob");
      blob_size = 0;
    } else if (blob_size > Format::kMaxBlobSize) {
      QUILL_LOG(kLogData, "database save: header blob too large", 0, {blob_size});
      return false;
    }
    header.blob_size = blob_size;
  } else if (Has(flags_, DatabaseFlags::UseCodec)) {
    QUILL_LOG(kLogData, "database save: codec flag without a codec");
    return false;
  }
  uint8_t bytes[Format::kHeaderSize];
  DB::EncodeHeader(header, bytes);
  if (!sink.Seek(0) || !sink.Write(bytes, Format::kHeaderSize)) {
    QUILL_LOG(kLogData, "database save: header write failed");
    return false;
  }
  if (header.blob_size != 0) {
    header.blob_crc = Hashes::CRC32::Compute(blob, header.blob_size);
    if (!sink.Write(blob, header.blob_size)) {
      QUILL_LOG(kLogData, "database save: blob write failed");
      return false;
    }
  }
  buffers.scratch().Reset();
  if (count_ > 0 && !WriteRecords(sink, buffers, header)) return false;
  header.magic = Format::kMagic;
  DB::EncodeHeader(header, bytes);
  DB::SignHeader(bytes);
  if (!sink.Seek(0) || !sink.Write(bytes, Format::kHeaderSize)) {
    QUILL_LOG(kLogData, "database save: final header write failed");
    return false;
  }
  return true;
}

// Writes the values blocks and the keys block, oldest record first. A record
// left out lowers header.record_count; when none is left no block is written.
// A value that fills a block alone and has room for its length field is
// written from its own memory; the others are appended to the values block,
// which is sized once for the records it will hold.
template <typename Key>
bool RecordDatabase<Key>::WriteRecords(DB::ByteSink& sink, DB::WorkBuffers& buffers,
                                       DB::FileHeader& header) {
  Buffer& keys = buffers.keys();
  Buffer& block = buffers.values();
  Buffer& compression = buffers.scratch();
  bool skip_bad = Has(flags_, DatabaseFlags::SkipBadRecords);
  for (uint32_t slot = oldest_; slot != kNone; slot = slots_[slot].next) {
    Buffer& value = values_[slot];
    uint32_t keys_length = keys.Length();
    bool writable = value.Length() <= Format::kMaxBlockSize;
    if (!writable || keys.PushUInt32(slots_[slot].key) == Buffer::kFailed) {
      --header.record_count;
      ++last_skipped_;
      if (!keys.Truncate(keys_length) || !skip_bad) {
        QUILL_LOG(kLogData, "database save: record cannot be written", 0, {slots_[slot].key});
        return false;
      }
      continue;
    }
    uint64_t framed = uint64_t{value.Length()} + Format::kRecordLengthSize;
    if (block.Length() > 0 && block.Length() + framed > Format::kValuesFlushSize &&
        !DB::WriteBlock(sink, block, header.flags, codec_, compression)) {
      return false;
    }
    if (framed <= Format::kMaxBlockSize && FillsABlockAlone(value.Length()) &&
        InPlaceRecord::Fits(value)) {
      if (!WriteRecordInPlace(sink, value, buffers, header.flags, codec_)) return false;
    } else if (framed > Format::kMaxBlockSize ||
               (block.Length() == 0 && !DB::PrepareRoom(block, BlockContentFrom(slot))) ||
               !AppendRecord(block, value)) {
      QUILL_LOG(kLogData, "database save: values block full", 0, {slots_[slot].key});
      return false;
    }
    ++last_saved_;
  }
  if (header.record_count == 0) return true;
  if (block.Length() > 0 && !DB::WriteBlock(sink, block, header.flags, codec_, compression)) {
    return false;
  }
  uint64_t keys_offset = sink.Position();
  if (keys_offset > 0xFFFFFFFFu) {
    QUILL_LOG(kLogData, "database save: keys offset unknown or too large");
    return false;
  }
  header.keys_offset = static_cast<uint32_t>(keys_offset);
  return DB::WriteBlock(sink, keys, header.flags, codec_, compression);
}

// The content size of the values block that starts with `slot`: the records
// from `slot` on, as long as they stay within the flush size (the first one
// always counts). Records the writer leaves out for their size are passed over.
template <typename Key>
uint32_t RecordDatabase<Key>::BlockContentFrom(uint32_t slot) const {
  uint64_t size = 0;
  for (; slot != kNone; slot = slots_[slot].next) {
    uint32_t length = ValueAt(slot)->Length();
    if (length > Format::kMaxBlockSize) continue;
    uint64_t framed = uint64_t{length} + Format::kRecordLengthSize;
    if (size > 0 && size + framed > Format::kValuesFlushSize) break;
    size += framed;
  }
  return static_cast<uint32_t>(std::min<uint64_t>(size, Format::kMaxBlockSize));
}

// The members defined here, for the one key type the library is built for.
template bool RecordDatabase<uint32_t>::Load();
template bool RecordDatabase<uint32_t>::LoadFromFile();
template bool RecordDatabase<uint32_t>::LoadFromManager();
template bool RecordDatabase<uint32_t>::LoadFailed(const DB::Fault&);
template bool RecordDatabase<uint32_t>::ReadStream(DB::ByteSource&);
template bool RecordDatabase<uint32_t>::TakeHeaderBlob(DB::ByteSource&, const DB::FileHeader&);
template bool RecordDatabase<uint32_t>::ReadRecords(DB::ByteSource&, const DB::FileHeader&);
template bool RecordDatabase<uint32_t>::ReadRecord(uint32_t, const uint8_t*, uint32_t,
                                                   DB::RecordWalker&);
template bool RecordDatabase<uint32_t>::SaveToFile();
template bool RecordDatabase<uint32_t>::SaveToManager();
template bool RecordDatabase<uint32_t>::WriteStream(DB::ByteSink&);
template bool RecordDatabase<uint32_t>::WriteRecords(DB::ByteSink&, DB::WorkBuffers&,
                                                     DB::FileHeader&);
template uint32_t RecordDatabase<uint32_t>::BlockContentFrom(uint32_t) const;

}  // namespace Tarn::Collections
