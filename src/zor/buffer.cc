// Buffer and StreamBuffer. Owned storage comes from malloc and goes back to
// free here; caller memory (CreateFromExistingBuffer) is never freed.
// Invariant: length_ <= capacity_ <= max_size_ once created; data_ is null
// only while capacity_ is 0.
#include "tarn/buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "tarn/coding.h"
#include "tarn/utils.h"

namespace Tarn::Collections {

namespace {

// Appends bytes to one contiguous block that grows on demand and reads them back through a
// bounds-checked cursor. Create or CreateFromExistingBuffer sets the growth rules first. Pushes
// then go through Reserve, which may swap the block for a larger one, so pointers and streams into
// a buffer go stale when it grows. Whether a block goes to free depends on external_, which is set
// for caller memory and cleared once malloc storage takes its place. A StreamBuffer copies
// nothing, so the bytes it runs over must outlive it.
constexpr uint32_t kDefaultMax = 0xFFFFFFFFu;
constexpr uint32_t kDefaultGrowth = 100;
constexpr uint32_t kDefaultGrowType = 1;

}  // namespace

// Out-of-line definitions, so that zor.dll exports the constants: a caller
// that binds one to a reference imports it like any other member.
constexpr uint32_t Buffer::kFailed;
constexpr uint64_t StreamBuffer::kToEnd;

Buffer::Buffer(bool owns_memory) : owns_memory_(owns_memory) {}

Buffer::~Buffer() { FreeOwned(); }

void Buffer::FreeOwned() {
  // Must read external_ before it is cleared below. Since free(nullptr) does nothing, calling this
  // again on an already emptied buffer is harmless.
  if (!external_) std::free(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
  external_ = false;
}

bool Buffer::Create(uint32_t initial_size, uint32_t max_size, uint32_t growth, bool percent_growth,
                    uint32_t grow_type) {
  // Starting on no memory at all releases the old content and sets the growth
  // rules; it cannot fail. Then take the first room of our own.
  CreateFromExistingBuffer(nullptr, 0, true, percent_growth, max_size, growth, false, grow_type);
  // The old content is already gone here, so a refused Create leaves an empty buffer under the new
  // rules, not the previous one.
  if (initial_size > max_size) return false;
  // The first push that needs room will allocate it through Reserve.
  if (initial_size == 0) return true;
  data_ = static_cast<uint8_t*>(std::malloc(initial_size));
  if (data_ == nullptr) return false;
  capacity_ = initial_size;
  return true;
}

bool Buffer::CreateFromExistingBuffer(uint8_t* memory, uint32_t size, bool growable,
                                      bool percent_growth, uint32_t max_size, uint32_t growth,
                                      bool zero_fill, uint32_t grow_type) {
  FreeOwned();
  max_size_ = max_size;
  growth_ = growth;
  percent_growth_ = percent_growth;
  grow_type_ = grow_type;
  growable_ = growable;
  if (memory == nullptr && size != 0) return false;
  // Returns before storing the pointer, so data_ stays null while capacity_ is 0, even if the
  // caller passed memory.
  if (size == 0) return true;
  if (zero_fill) std::memset(memory, 0, size);
  data_ = memory;
  // Memory beyond max_size is left unused: 100 bytes with a maximum of 64 give a capacity of 64.
  // length_ stays 0, so the bytes already there count as room, not as content.
  capacity_ = size < max_size ? size : max_size;
  external_ = true;
  return true;
}

// Makes room for `extra` more bytes. On false nothing changed.
bool Buffer::Reserve(uint32_t extra) {
  // Summed in 64 bits so that it cannot wrap: length 0xFFFFFFF0 plus 0x20 would become 0x10 in 32
  // bits and seem to fit.
  uint64_t needed = static_cast<uint64_t>(length_) + extra;
  if (needed <= capacity_) return true;
  if (needed > max_size_ || !growable_) return false;
  uint64_t step = growth_;
  // With percent growth, capacity 200 and growth 50 give a step of 100 bytes; otherwise growth_ is
  // the step itself. The clamp below keeps the cast to 32 bits from cutting off high bits.
  if (percent_growth_) step = static_cast<uint64_t>(capacity_) * growth_ / 100;
  if (step > 0xFFFFFFFFu) step = 0xFFFFFFFFu;
  uint64_t room = Internal::CalculateCollectionGrowth(capacity_, static_cast<uint32_t>(step),
                                                      grow_type_, max_size_);
  // A percentage of capacity 0 is 0, so the step alone may not cover the request. needed was
  // checked against max_size_ above, so raising room to it keeps the limit.
  if (room < needed) room = needed;
  uint8_t* grown = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(room)));
  if (grown == nullptr) return false;
  if (length_ > 0) std::memcpy(grown, data_, length_);
  // Freed only after the copy. Caller memory is left alone, and later writes no longer reach it.
  if (!external_) std::free(data_);
  data_ = grown;
  capacity_ = static_cast<uint32_t>(room);
  external_ = false;
  return true;
}

uint32_t Buffer::PushGrowing(const void* data, uint32_t size) {
  // Succeeds even for null data, which lets Serialize and CopyFrom handle a buffer that never had
  // a block.
  if (size == 0) return length_;
  if (data == nullptr) return kFailed;
  const uint8_t* source = static_cast<const uint8_t*>(data);
  // The source may lie inside this buffer; growing would free it.
  bool inside = data_ != nullptr && source >= data_ && source < data_ + capacity_;
  // Kept as an offset because Reserve may free the block; content below length_ sits at the same
  // offset in the new one.
  size_t inside_offset = inside ? static_cast<size_t>(source - data_) : 0;
  if (!Reserve(size)) return kFailed;
  if (inside) source = data_ + inside_offset;
  uint32_t offset = length_;
  std::memmove(data_ + offset, source, size);
  length_ += size;
  return offset;
}

uint8_t* Buffer::AllocateBuffer(uint32_t size) {
  // A size of 0 on a buffer without a block also gives null. Otherwise the returned bytes are
  // counted as content but not cleared, so the caller has to fill them, and before the next growth
  // moves the block.
  if (!Reserve(size) || data_ == nullptr) return nullptr;
  uint8_t* start = data_ + length_;
  length_ += size;
  return start;
}

uint8_t* Buffer::GetUnsafePointer(uint32_t offset) {
  return offset < length_ ? data_ + offset : nullptr;
}

const uint8_t* Buffer::GetUnsafePointer(uint32_t offset) const {
  return offset < length_ ? data_ + offset : nullptr;
}

// Keeps the block and its capacity for the next pushes.
void Buffer::Reset() { length_ = 0; }

bool Buffer::Truncate(uint32_t length) {
  if (length > length_) return false;
  length_ = length;
  return true;
}

bool Buffer::Serialize(Buffer& out) const { return out.PushBuffer(data_, length_) != kFailed; }

bool Buffer::Deserialize(StreamBuffer& in) {
  // Replaces the content instead of appending. Because the length is 0, Reserve counts from the
  // start and copies no old bytes; if it fails, the buffer is left empty and the stream unmoved.
  length_ = 0;
  uint64_t remaining = in.Remaining();
  if (remaining > 0xFFFFFFFFu) return false;
  uint32_t size = static_cast<uint32_t>(remaining);
  if (size == 0) return true;
  const uint8_t* source = in.Current();
  // The stream may run over this buffer's own bytes: then no growth is needed.
  bool inside = data_ != nullptr && source >= data_ && source < data_ + capacity_;
  if (!inside && !Reserve(size)) return false;
  std::memmove(data_, source, size);
  length_ = size;
  return in.Skip(size);
}

bool Buffer::CopyFrom(const Buffer& other) {
  // Going on with itself would zero the length before the content was read.
  if (&other == this) return true;
  length_ = 0;
  max_size_ = other.max_size_;
  growth_ = other.growth_;
  percent_growth_ = other.percent_growth_;
  grow_type_ = other.grow_type_;
  growable_ = true;
  // Lowers only the recorded capacity, for example from 256 to a new maximum of 100; the block
  // itself stays and is still freed whole.
  if (capacity_ > max_size_) capacity_ = max_size_;
  return PushBuffer(other.data_, other.length_) != kFailed;
}

bool Buffer::TakeMemoryOf(Buffer& other) {
  // Caller memory is refused because this buffer would later pass it to free. The growth rules are
  // not taken over, so the block has to fit this buffer's own maximum.
  if (&other == this || other.external_ || other.data_ == nullptr || other.capacity_ > max_size_) {
    return false;
  }
  FreeOwned();
  data_ = other.data_;
  length_ = other.length_;
  capacity_ = other.capacity_;
  // Without this, both destructors would free the same block.
  other.data_ = nullptr;
  other.length_ = 0;
  other.capacity_ = 0;
  return true;
}

bool Buffer::InitializeObject(void* storage) {
  if (storage == nullptr) return false;
  // Runs no destructor first, so storage that already holds a Buffer belongs in
  // ReinitializeObject, which releases the old block.
  Buffer* buffer = new (storage) Buffer(true);
  return buffer->Create(0, kDefaultMax, kDefaultGrowth, true, kDefaultGrowType);
}

bool Buffer::ReinitializeObject(void* storage) {
  if (storage == nullptr) return false;
  return static_cast<Buffer*>(storage)->Create(0, kDefaultMax, kDefaultGrowth, true,
                                               kDefaultGrowType);
}

// On false the storage still holds a (empty) Buffer that needs
// UninitializeObject, like any other initialised storage.
bool Buffer::InitializeObjectFrom(void* storage, const Buffer& source) {
  if (!InitializeObject(storage)) return false;
  return static_cast<Buffer*>(storage)->CopyFrom(source);
}

bool Buffer::ReinitializeObjectFrom(void* storage, const Buffer& source) {
  if (storage == nullptr) return false;
  return static_cast<Buffer*>(storage)->CopyFrom(source);
}

void Buffer::UninitializeObject(void* storage) {
  if (storage != nullptr) static_cast<Buffer*>(storage)->~Buffer();
}

StreamBuffer::StreamBuffer(const uint8_t* data, uint64_t size)
    : data_(data), size_(data != nullptr ? size : 0) {}

StreamBuffer::StreamBuffer(const Buffer& buffer, uint64_t start, uint64_t length,
                           bool /*read_only*/)
    : data_(buffer.Data()), size_(0) {
  uint64_t total = buffer.Length();
  if (start > total) start = total;
  uint64_t available = total - start;
  // With 10 bytes, start 4 and length 20, 6 are available and the size becomes 6. A start past the
  // end was clamped above and gives an empty stream.
  size_ = length == kToEnd || length > available ? available : length;
  if (data_ != nullptr) data_ += start;
}

bool StreamBuffer::Read(void* out, uint64_t size) {
  // All or nothing: a short stream copies no bytes and keeps its position.
  if (size > Remaining()) return false;
  if (size == 0) return true;
  if (out == nullptr) return false;
  std::memcpy(out, data_ + position_, static_cast<size_t>(size));
  position_ += size;
  return true;
}

bool StreamBuffer::ReadUInt32(uint32_t& value) {
  uint8_t bytes[4];
  if (!Read(bytes, sizeof(bytes))) return false;
  value = Coding::DecodeFixed32(bytes);
  return true;
}

bool StreamBuffer::Skip(uint64_t size) {
  if (size > Remaining()) return false;
  position_ += size;
  return true;
}

}  // namespace Tarn::Collections
