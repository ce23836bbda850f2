// Array: a growable array of trivially copyable elements, the storage of the
// keyed containers (RedBlackTree nodes, HashMap rehash pools).
//
// CommonArraySpecifications holds what every Array shares whatever its
// element type: the counters, the flags word and the optional mutex.
//
// Thread-safety: an array created thread-safe takes its own mutex around
// Grow, Add/Set, Get, PopBack and Walk. Direct element access (At, data)
// takes nothing; the owner serialises it.
#ifndef QUILL_CONTAINERS_ARRAY_H_
#define QUILL_CONTAINERS_ARRAY_H_

#include <algorithm>
#include <cstdint>
#include <new>
#include <type_traits>

#include "quill/log.h"
#include "tarn/threading.h"
#include "tarn/utils.h"

namespace Tarn::Collections {

class CommonArraySpecifications {
 public:
  // Bits of the flags word.
  static constexpr uint32_t kStepMask = 0x00FFFFFFu;
  static constexpr uint32_t kOwnStorage = 0x10000000u;
  static constexpr uint32_t kFixedSize = 0x20000000u;
  static constexpr uint32_t kGrowType1 = 0x80000000u;
  // The flags word after construction and after Release: own storage,
  // growth type 1, step 150.
  static constexpr uint32_t kInitialFlags = kOwnStorage | kGrowType1 | 150u;

  CommonArraySpecifications() = default;
  CommonArraySpecifications(const CommonArraySpecifications&) = delete;
  CommonArraySpecifications& operator=(const CommonArraySpecifications&) = delete;

  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t max_count() const { return max_count_; }
  uint32_t flags() const { return flags_; }
  bool valid() const { return valid_ != 0; }
  bool thread_safe() const { return mutex_ != nullptr; }

  uint32_t GrowthStep() const { return flags_ & kStepMask; }
  uint32_t GrowthType() const { return (flags_ & kGrowType1) != 0 ? 1u : 0u; }
  bool OwnsStorage() const { return (flags_ & kOwnStorage) != 0; }
  bool IsFixedSize() const { return (flags_ & kFixedSize) != 0; }

 protected:
  // The flags word of a Create: the low 24 bits of the step, storage
  // ownership, and the growth type. A step whose low 24 bits are all 0 keeps
  // the largest step instead, so that the array can still grow.
  static uint32_t MakeFlags(uint32_t step, bool own, bool fixed, uint32_t grow_type) {
    uint32_t flags = (step & kStepMask) != 0 ? (step & kStepMask) : kStepMask;
    if (own) flags |= kOwnStorage;
    if (fixed) flags |= kFixedSize;
    if (grow_type == 1) flags |= kGrowType1;
    return flags;
  }

  // Creates the mutex when `thread_safe`, else destroys any. False when the
  // mutex could not be created.
  bool ResetMutex(bool thread_safe) {
    DestroyMutex();
    if (!thread_safe) return true;
    mutex_ = OS::Threading::MutexCreate();
    return mutex_ != nullptr;
  }

  void DestroyMutex() {
    if (mutex_ != nullptr) OS::Threading::MutexDestroy(mutex_);
    mutex_ = nullptr;
  }

  uint32_t count_ = 0;
  OS::Threading::MutexHandle mutex_ = nullptr;
  uint8_t valid_ = 1;
  uint32_t capacity_ = 0;
  uint32_t flags_ = kInitialFlags;
  uint32_t max_count_ = 0;
};

template <typename T>
class Array : public CommonArraySpecifications {
  static_assert(std::is_trivially_copyable_v<T>, "Array elements are copied bytewise");

 public:
  // Called by Walk with (index, element, user); false ends the walk.
  using WalkFunction = bool (*)(uint32_t index, const T& element, void* user);

  Array() = default;
  ~Array() { Release(); }

  // Room for `initial` default-filled elements, at most `max_count`, growing
  // by `step` with `grow_type` (0 or 1). Any previous storage is released.
  bool Create(uint32_t initial, uint32_t max_count, uint32_t step, bool thread_safe,
              uint32_t grow_type) {
    if (max_count == 0 || step == 0 || initial > max_count) {
      QUILL_LOG(ZOR::Quill::kLogData, "array create parameters refused", 0,
                {initial, max_count, step});
      return false;
    }
    if (!ResetMutex(thread_safe)) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "array mutex create failed");
      return false;
    }
    FreeStorage();
    T* storage = nullptr;
    if (initial != 0) {
      storage = new (std::nothrow) T[initial]();
      if (storage == nullptr) {
        QUILL_LOG(ZOR::Quill::kLogRefused, "array allocation failed", 0, {initial});
        DestroyMutex();
        return false;
      }
    }
    InstallCreated(storage, initial, max_count, MakeFlags(step, true, false, grow_type));
    return true;
  }

  // Starts on caller storage of `capacity` elements, which the array does not
  // own (a later growth moves to owned storage). REQUIRES: `storage` outlives
  // the array or its first growth.
  bool CreateFromExistingStorage(T* storage, uint32_t capacity, uint32_t max_count, uint32_t step,
                                 uint32_t grow_type, bool fixed_size) {
    if (storage == nullptr || max_count == 0 || step == 0 || capacity > max_count) {
      QUILL_LOG(ZOR::Quill::kLogData, "array create parameters refused", 0,
                {capacity, max_count, step});
      return false;
    }
    DestroyMutex();
    FreeStorage();
    InstallCreated(storage, capacity, max_count, MakeFlags(step, false, fixed_size, grow_type));
    return true;
  }

  // Makes room for one more element.
  bool Grow() {
    OS::Threading::MutexLockGuard lock(mutex_);
    return GrowUnlocked();
  }

  // Appends at count.
  bool Add(const T& element) {
    OS::Threading::MutexLockGuard lock(mutex_);
    return SetUnlocked(count_, element);
  }

  // Overwrites the element at `index` below count, or appends at count.
  bool Set(uint32_t index, const T& element) {
    OS::Threading::MutexLockGuard lock(mutex_);
    return SetUnlocked(index, element);
  }

  bool Get(uint32_t index, T* out) const {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (index >= count_) {
      QUILL_LOG(ZOR::Quill::kLogData, "array index out of range", 0, {index, count_});
      return false;
    }
    *out = data_[index];
    return true;
  }

  bool PopBack() {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (valid_ == 0) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "array not valid");
      return false;
    }
    if (count_ == 0) return false;
    --count_;
    return true;
  }

  // Calls `fn` for each element in index order until it returns false. True
  // when every element was visited.
  bool Walk(WalkFunction fn, void* user) const {
    OS::Threading::MutexLockGuard lock(mutex_);
    for (uint32_t i = 0; i < count_; ++i) {
      if (!fn(i, data_[i], user)) return false;
    }
    return true;
  }

  // Forgets every element, keeping the storage.
  void Clear() {
    OS::Threading::MutexLockGuard lock(mutex_);
    count_ = 0;
  }

  // Frees owned storage and the mutex; the array is as after construction.
  void Release() {
    FreeStorage();
    DestroyMutex();
    count_ = 0;
    capacity_ = 0;
    max_count_ = 0;
    flags_ = kInitialFlags;
  }

  // Unchecked access. REQUIRES: index < capacity().
  T& At(uint32_t index) { return data_[index]; }
  const T& At(uint32_t index) const { return data_[index]; }
  T* data() { return data_; }
  const T* data() const { return data_; }

 private:
  void InstallCreated(T* storage, uint32_t capacity, uint32_t max_count, uint32_t flags) {
    data_ = storage;
    count_ = 0;
    capacity_ = capacity;
    max_count_ = max_count;
    flags_ = flags;
  }

  bool SetUnlocked(uint32_t index, const T& element) {
    if (index > count_) {
      QUILL_LOG(ZOR::Quill::kLogData, "array index out of range", 0, {index, count_});
      return false;
    }
    if (index == count_) {
      if (count_ == capacity_ && !GrowUnlocked()) {
        QUILL_LOG(ZOR::Quill::kLogRefused, "array growth failed", 0, {count_});
        return false;
      }
      ++count_;
    }
    data_[index] = element;
    return true;
  }

  bool GrowUnlocked() {
    if (IsFixedSize()) {
      QUILL_LOG(ZOR::Quill::kLogData, "fixed-size array cannot grow", 0, {capacity_});
      return false;
    }
    if (capacity_ >= count_ + 1) return true;
    uint32_t next =
        Internal::CalculateCollectionGrowth(capacity_, GrowthStep(), GrowthType(), max_count_);
    if (next < count_ + 1) {
      QUILL_LOG(ZOR::Quill::kLogData, "array at its maximum", 0, {max_count_});
      return false;
    }
    T* storage = new (std::nothrow) T[next]();
    if (storage == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "array allocation failed", 0, {next});
      return false;
    }
    std::copy(data_, data_ + count_, storage);
    FreeStorage();
    data_ = storage;
    flags_ |= kOwnStorage;
    capacity_ = next;
    return true;
  }

  void FreeStorage() {
    if (OwnsStorage()) delete[] data_;
    data_ = nullptr;
  }

  T* data_ = nullptr;
};

}  // namespace Tarn::Collections

#endif  // QUILL_CONTAINERS_ARRAY_H_
