// ValueArray: the value objects of a record database, one Tarn::Collections::
// Buffer per slot position, each constructed in place the first time its slot
// needs one. The array owns every object it constructed and destroys them
// when it is cleared, replaced or destroyed.
// Thread-safety: none; it belongs to its database.
#ifndef QUILL_DB_VALUE_ARRAY_H_
#define QUILL_DB_VALUE_ARRAY_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "tarn/buffer.h"

namespace Tarn::Collections::DB {

class ValueArray {
 public:
  ValueArray() = default;
  ~ValueArray() { Clear(); }
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;
  ValueArray(ValueArray&& other) noexcept { *this = std::move(other); }
  ValueArray& operator=(ValueArray&& other) noexcept {
    if (this != &other) {
      Clear();
      storage_ = std::move(other.storage_);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }

  // Room for `capacity` objects, none constructed, replacing the current
  // ones. False when memory runs out; the array is then empty.
  bool Allocate(uint32_t capacity) {
    Clear();
    storage_.reset(new (std::nothrow) uint8_t[size_t{capacity} * (sizeof(Buffer) + 1)]);
    if (storage_ == nullptr) return false;
    capacity_ = capacity;
    std::fill_n(Flags(), capacity_, uint8_t{0});
    return true;
  }
  bool allocated() const { return storage_ != nullptr; }
  uint32_t capacity() const { return capacity_; }
  bool constructed(uint32_t position) const { return Flags()[position] != 0; }

  // Constructs the empty object of `position`. On false the position still
  // holds an (empty) object, owned like any other.
  // REQUIRES: position < capacity() and !constructed(position).
  bool Construct(uint32_t position) {
    Flags()[position] = 1;
    return Buffer::InitializeObject(Storage(position));
  }

  // REQUIRES: constructed(position).
  Buffer& operator[](uint32_t position) { return *static_cast<Buffer*>(Storage(position)); }
  const Buffer& operator[](uint32_t position) const {
    return *static_cast<const Buffer*>(Storage(position));
  }

  // Constructs a copy of every object of `from` at the same position, with
  // `copy(target, source)`. On false the copies made are destroyed again.
  // REQUIRES: nothing constructed here; capacity() >= from.capacity().
  template <typename Copy>
  bool CopyFrom(const ValueArray& from, Copy copy) {
    for (uint32_t i = 0; i < from.capacity_; ++i) {
      if (!from.constructed(i)) continue;
      if (!Construct(i) || !copy((*this)[i], from[i])) {
        DestroyAll();
        return false;
      }
    }
    return true;
  }

  // Destroys every object and frees the room.
  void Clear() {
    DestroyAll();
    storage_.reset();
    capacity_ = 0;
  }

 private:
  void* Storage(uint32_t position) const {
    return storage_.get() + size_t{position} * sizeof(Buffer);
  }
  // One byte per position after the objects: non-zero once constructed.
  uint8_t* Flags() const { return storage_.get() + size_t{capacity_} * sizeof(Buffer); }
  void DestroyAll() {
    for (uint32_t i = 0; i < capacity_; ++i) {
      if (!constructed(i)) continue;
      Buffer::UninitializeObject(Storage(i));
      Flags()[i] = 0;
    }
  }

  // capacity_ objects (Buffer-aligned, as new[] aligns for any object of
  // that size), then capacity_ construction flags.
  std::unique_ptr<uint8_t[]> storage_;
  uint32_t capacity_ = 0;
};

}  // namespace Tarn::Collections::DB

#endif  // QUILL_DB_VALUE_ARRAY_H_
