// Growable byte buffer (Buffer) and read cursor (StreamBuffer) of the base
// library. Every byte of a Buffer is allocated, grown and released by the
// base library itself, so a Buffer may be handed across the module boundary.
// Thread-safety: none; a Buffer belongs to one thread at a time.
#ifndef TARN_BUFFER_H_
#define TARN_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tarn/coding.h"
#include "tarn/export.h"

namespace Tarn::Collections {

class StreamBuffer;

class ZOR_API Buffer {
 public:
  static constexpr uint32_t kFailed = 0xFFFFFFFFu;

  // `owns_memory` is accepted for compatibility (Quill passes true): a Buffer
  // always frees what it allocated itself, and never caller memory.
  explicit Buffer(bool owns_memory = true);
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Allocates `initial_size` bytes of room (length 0). The buffer never grows
  // beyond `max_size` bytes. `growth` is a byte count, or a percentage of the
  // current size when `percent_growth` is set; `grow_type` is handed to
  // Tarn::Internal::CalculateCollectionGrowth. Releases earlier content.
  bool Create(uint32_t initial_size, uint32_t max_size, uint32_t growth, bool percent_growth,
              uint32_t grow_type);

  // Starts on caller memory of `size` bytes (length 0). When content outgrows
  // it and `growable` is set, the buffer moves to memory of its own; the
  // caller's memory is never freed by the buffer.
  // REQUIRES: `memory` outlives the buffer or the buffer's first growth.
  bool CreateFromExistingBuffer(uint8_t* memory, uint32_t size, bool growable, bool percent_growth,
                                uint32_t max_size, uint32_t growth, bool zero_fill,
                                uint32_t grow_type);

  // Append; give the offset of the first appended byte, or kFailed (nothing appended).
  // Bytes that fit in the room already there are appended inline; the rest
  // goes through PushGrowing.
  uint32_t PushBuffer(const void* data, uint32_t size) {
    if (size == 0 || data == nullptr || size > capacity_ - length_) return PushGrowing(data, size);
    const uint32_t offset = length_;
    std::memmove(data_ + offset, data, size);  // within the room: `data` may lie inside
    length_ += size;
    return offset;
  }
  uint32_t PushUInt32(uint32_t value) {  // little-endian
    uint8_t bytes[4];
    Coding::EncodeFixed32(bytes, value);
    return PushBuffer(bytes, sizeof(bytes));
  }

  // Appends `size` uninitialised bytes and gives a pointer to them, or null.
  // The pointer is valid until the next operation that may grow the buffer.
  uint8_t* AllocateBuffer(uint32_t size);

  // Pointer to byte `offset`, or null when offset >= Length().
  uint8_t* GetUnsafePointer(uint32_t offset);
  const uint8_t* GetUnsafePointer(uint32_t offset) const;

  const uint8_t* Data() const { return data_; }
  uint32_t Length() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t MaxSize() const { return max_size_; }

  void Reset();                    // length 0, room kept
  bool Truncate(uint32_t length);  // false when `length` > Length()

  // Appends this buffer's bytes unchanged to `out`.
  bool Serialize(Buffer& out) const;
  // Replaces the content with every remaining byte of `in`.
  bool Deserialize(StreamBuffer& in);

  // Copies `other`'s bytes and limits (its growth rule and maximum).
  bool CopyFrom(const Buffer& other);
  // Takes over `other`'s memory and content, when `other` owns its memory
  // and its room fits within this buffer's maximum; `other` is left empty,
  // with no memory. This buffer's growth rule and maximum stay. Otherwise
  // (and for `other` == this) gives false and changes nothing.
  bool TakeMemoryOf(Buffer& other);

  // A Buffer held in raw storage of sizeof(Buffer) bytes.
  static bool InitializeObject(void* storage);
  static bool ReinitializeObject(void* storage);
  static bool InitializeObjectFrom(void* storage, const Buffer& source);
  static bool ReinitializeObjectFrom(void* storage, const Buffer& source);
  static void UninitializeObject(void* storage);

 private:
  bool Reserve(uint32_t extra);
  // PushBuffer for what does not fit in the current room (or is empty).
  uint32_t PushGrowing(const void* data, uint32_t size);
  void FreeOwned();

  uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
  uint32_t max_size_ = 0xFFFFFFFFu;
  uint32_t growth_ = 100;
  uint32_t grow_type_ = 1;
  bool percent_growth_ = true;
  [[maybe_unused]] bool owns_memory_ = true;  // kept as given; the buffer frees only what it took
  bool growable_ = true;
  bool external_ = false;  // data_ is caller memory
};

// Read cursor over bytes it does not own.
// REQUIRES: the bytes outlive the cursor.
class ZOR_API StreamBuffer {
 public:
  static constexpr uint64_t kToEnd = 0xFFFFFFFFFFFFFFFFull;

  StreamBuffer(const uint8_t* data, uint64_t size);
  // Over `buffer` from `start` for `length` bytes (kToEnd: the rest). Ranges
  // outside the buffer are clipped to it.
  StreamBuffer(const Buffer& buffer, uint64_t start, uint64_t length, bool read_only);

  // Copies `size` bytes to `out` and advances; false (nothing read) when
  // fewer remain.
  bool Read(void* out, uint64_t size);
  bool ReadUInt32(uint32_t& value);  // little-endian
  bool Skip(uint64_t size);

  uint64_t Remaining() const { return size_ - position_; }
  uint64_t Position() const { return position_; }
  const uint8_t* Current() const { return data_ + position_; }

 private:
  const uint8_t* data_;
  uint64_t size_;
  uint64_t position_ = 0;
};

}  // namespace Tarn::Collections

#endif  // TARN_BUFFER_H_
