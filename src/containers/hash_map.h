// HashMap: a hash table of integer keys whose bucket count is a prime from a
// fixed table of 32. A bucket holds 4 entries, widens to 8, and when a key
// finds its bucket full the whole table is rehashed to the next prime. A
// bucket's occupancy mask (bit i: entry i holds a key) is walked with two
// byte-table look-ups per key. Each value lives in its own allocation, which
// the entry points to.
//
// Find remembers the bucket and the position where the key is, or where it
// would go; _Insert and _Delete act at that place, so a Find must come
// immediately before them.
//
// Thread-safety: a map created thread-safe takes its mutex in Get, Clear,
// ResizeHashTableToInitialSize and Release. Find, _Insert, _Delete and
// ReHash take nothing: the owner serialises them (mutex() gives the handle
// for that).
#ifndef QUILL_CONTAINERS_HASH_MAP_H_
#define QUILL_CONTAINERS_HASH_MAP_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "containers/array.h"
#include "quill/log.h"
#include "tarn/threading.h"
#include "tarn/utils.h"

namespace Tarn::Collections {

namespace HashMapTables {
inline constexpr uint32_t kPrimeCount = 32;
// Bucket counts, ascending: 53, 107, 223, ... 18049697.
extern const uint32_t kPrimes[kPrimeCount];
// kLowestSetBit[m]: index of the lowest set bit of m (0 for m = 0).
extern const uint8_t* const kLowestSetBit;
// kClearLowestBit[m]: m with its lowest set bit cleared.
extern const uint8_t* const kClearLowestBit;
// The first table position whose prime is at least `requested`; the last
// position for a request beyond the largest prime.
uint32_t PrimeIndexFor(uint32_t requested);
}  // namespace HashMapTables

template <typename Key = uint64_t, typename Value = uint32_t>
class HashMap {
  static_assert(std::is_unsigned_v<Key>, "keys are reduced modulo the bucket count");

 public:
  static constexpr uint32_t kSmallBucket = 4;
  static constexpr uint32_t kBigBucket = 8;

  struct Entry {
    Key key = 0;
    Value* value = nullptr;  // owned while the entry's mask bit is set
  };
  struct Bucket {
    Entry* entries = nullptr;  // 4 or 8 entries (see the big-bucket bitmap); null while empty
    uint8_t mask = 0;
  };
  using Pool = Array<Entry*>;

  HashMap() = default;
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;
  ~HashMap() {
    Release();
    DestroyMutex();
  }

  // Chooses the bucket count: the first prime of the table that is at least
  // `requested`. Storage is allocated by InitializeLazy. A map created before
  // is released first.
  bool Create(uint32_t requested, bool thread_safe) {
    if (created_ != 0) Release();
    prime_index_ = initial_prime_index_ = HashMapTables::PrimeIndexFor(requested);
    bucket_count_ = HashMapTables::kPrimes[prime_index_];
    bitmap_size_ = BitmapBytes(bucket_count_);
    DestroyMutex();
    if (thread_safe) {
      mutex_ = OS::Threading::MutexCreate();
      if (mutex_ == nullptr) {
        QUILL_LOG(ZOR::Quill::kLogData, "hash map mutex create failed");
        return false;
      }
    }
    return true;
  }

  // Allocates the empty buckets and the big-bucket bitmap, once.
  bool InitializeLazy() {
    if (created_ != 0) return true;
    if (bucket_count_ == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map has no bucket count");
      return false;
    }
    std::unique_ptr<Bucket[]> buckets(new (std::nothrow) Bucket[bucket_count_]());
    if (buckets == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map bucket allocation failed", 0, {bucket_count_});
      return false;
    }
    std::unique_ptr<uint8_t[]> bitmap(new (std::nothrow) uint8_t[bitmap_size_]());
    if (bitmap == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map bitmap allocation failed", 0, {bitmap_size_});
      return false;
    }
    buckets_ = std::move(buckets);
    big_buckets_ = std::move(bitmap);
    memory_usage_ += TableBytes(bucket_count_, bitmap_size_);
    created_ = 1;
    return true;
  }

  // Looks `key` up and remembers its bucket and position (on a miss, the
  // position a new key would take: the lowest free entry, or 8 when the
  // bucket is full).
  bool Find(const Key& key) {
    if (created_ == 0) {
      current_bucket_ = 0;
      current_position_ = 0;
      return false;
    }
    current_bucket_ = static_cast<uint32_t>(key % bucket_count_);
    const Bucket& bucket = buckets_[current_bucket_];
    if (bucket.entries == nullptr || bucket.mask == 0) {
      current_position_ = 0;
      return false;
    }
    for (uint8_t m = bucket.mask; m != 0; m = HashMapTables::kClearLowestBit[m]) {
      uint8_t bit = HashMapTables::kLowestSetBit[m];
      if (bucket.entries[bit].key == key) {
        current_position_ = bit;
        return true;
      }
    }
    current_position_ = bucket.mask == 0xFF
                            ? kBigBucket
                            : HashMapTables::kLowestSetBit[static_cast<uint8_t>(~bucket.mask)];
    return false;
  }

  // The value of the entry the last successful Find found.
  // REQUIRES: the last Find returned true and nothing changed the map since.
  Value FoundValue() const { return *buckets_[current_bucket_].entries[current_position_].value; }

  // Copies the value of `key` into *out.
  bool Get(const Key& key, Value* out) {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (created_ == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map not created");
      return false;
    }
    if (!Find(key)) return false;
    *out = FoundValue();
    return true;
  }

  // Adds `key` at the place the preceding Find (which missed) remembered,
  // widening the bucket or rehashing the table when it is full. Entry arrays
  // for empty buckets come from the end of `pool` while it has some.
  bool _Insert(const Key& key, const Value& value, Pool* pool = nullptr) {
    if (created_ == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map not created");
      return false;
    }
    Value* copy = new (std::nothrow) Value(value);
    if (copy == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map value allocation failed");
      return false;
    }
    if (!PlaceEntry(key, copy, pool, /*may_rehash=*/true)) {
      delete copy;
      return false;
    }
    return true;
  }

  // Removes the entry the preceding successful Find found.
  bool _Delete() {
    if (created_ == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map not created");
      return false;
    }
    Bucket& bucket = buckets_[current_bucket_];
    uint32_t limit = IsBigBucket(current_bucket_) ? kBigBucket : kSmallBucket;
    uint8_t bit = current_position_ < 8 ? static_cast<uint8_t>(1u << current_position_) : 0;
    if (current_position_ >= limit || bucket.entries == nullptr || (bucket.mask & bit) == 0) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map delete position refused", 0,
                {current_bucket_, current_position_});
      return false;
    }
    Entry& entry = bucket.entries[current_position_];
    delete entry.value;
    entry.value = nullptr;
    bucket.mask = static_cast<uint8_t>(bucket.mask & ~bit);
    --size_;
    return true;
  }

  // Removes the entry at (`bucket`, `position`), a place a Find reported.
  bool DeleteAt(uint32_t bucket, uint32_t position) {
    if (created_ == 0 || bucket >= bucket_count_) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map delete place refused", 0, {bucket, position});
      return false;
    }
    current_bucket_ = bucket;
    current_position_ = position;
    return _Delete();
  }

  // Moves every entry into a table of the next prime. A bucket of the new
  // table that overflows rehashes again, to the prime after. On failure the
  // old table is restored with every entry and the call fails.
  bool ReHash() {
    const uint32_t old_prime_index = prime_index_;
    if (old_prime_index + 1 >= HashMapTables::kPrimeCount) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map at its largest bucket count", 0, {bucket_count_});
      return false;
    }
    Table fresh;
    fresh.bucket_count = HashMapTables::kPrimes[old_prime_index + 1];
    fresh.bitmap_size = BitmapBytes(fresh.bucket_count);
    fresh.buckets.reset(new (std::nothrow) Bucket[fresh.bucket_count]());
    if (fresh.buckets == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map rehash allocation failed", 0, {fresh.bucket_count});
      return false;
    }
    fresh.big_buckets.reset(new (std::nothrow) uint8_t[fresh.bitmap_size]());
    if (fresh.big_buckets == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map rehash bitmap allocation failed", 0,
                {fresh.bitmap_size});
      return false;
    }
    fresh.memory_usage = TableBytes(fresh.bucket_count, fresh.bitmap_size);
    Table old = SwapTable(std::move(fresh));
    prime_index_ = old_prime_index + 1;

    Entry* local[256];
    Pool pool;
    pool.CreateFromExistingStorage(local, 256, std::max<uint32_t>(256, bucket_count_), 256, 1,
                                   false);
    if (!MoveEntries(old, &pool, /*may_rehash=*/true)) {
      RollBack(std::move(old), &pool);
      prime_index_ = old_prime_index;
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map rehash failed", 0, {bucket_count_});
      return false;
    }
    FreeEntryArrays(old);
    FreePool(&pool);
    return true;
  }

  // Gives bucket `b` 8 entries.
  bool ResizeBucket(uint32_t b) {
    if (IsBigBucket(b)) return true;
    Entry* wide = NewEntryArray(kBigBucket);
    if (wide == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map bucket widening failed", 0, {b});
      return false;
    }
    Bucket& bucket = buckets_[b];
    std::copy(bucket.entries, bucket.entries + kSmallBucket, wide);
    FreeEntryArray(bucket.entries);
    bucket.entries = wide;
    big_buckets_[b / 8] = static_cast<uint8_t>(big_buckets_[b / 8] | (1u << (b % 8)));
    memory_usage_ += kSmallBucket * sizeof(Entry);
    return true;
  }

  // Frees every entry. With `resize_to_initial`, a table that has grown
  // returns to its initial bucket count.
  bool Clear(bool resize_to_initial) {
    OS::Threading::MutexLockGuard lock(mutex_);
    if (created_ == 0) return true;
    FreeAllEntries();  // also zeroes the bitmap
    bool ok = true;
    if (resize_to_initial && prime_index_ != initial_prime_index_) {
      ok = ResizeToInitialUnlocked();
    }
    memory_usage_ = TableBytes(bucket_count_, bitmap_size_);
    return ok;
  }

  bool ResizeHashTableToInitialSize() {
    OS::Threading::MutexLockGuard lock(mutex_);
    return ResizeToInitialUnlocked();
  }

  // Frees every entry, the buckets and the bitmap; the map must be Created
  // again before use. The mutex stays.
  void Release() {
    OS::Threading::MutexLockGuard lock(mutex_);
    FreeAllEntries();
    buckets_.reset();
    big_buckets_.reset();
    memory_usage_ = 0;
    prime_index_ = 0;
    bucket_count_ = 0;
    bitmap_size_ = 0;
    created_ = 0;
  }

  bool created() const { return created_ != 0; }
  uint32_t size() const { return size_; }
  uint32_t memory_usage() const { return memory_usage_; }
  uint32_t bucket_count() const { return bucket_count_; }
  uint32_t prime_index() const { return prime_index_; }
  uint32_t initial_prime_index() const { return initial_prime_index_; }
  uint32_t bitmap_size() const { return bitmap_size_; }
  uint32_t entry_arrays() const { return entry_arrays_; }
  uint32_t current_bucket() const { return current_bucket_; }
  uint32_t current_position() const { return current_position_; }
  OS::Threading::MutexHandle mutex() const { return mutex_; }

  // REQUIRES: created() and b < bucket_count().
  uint8_t BucketMask(uint32_t b) const { return buckets_[b].mask; }
  bool IsBigBucket(uint32_t b) const { return ((big_buckets_[b / 8] >> (b % 8)) & 1u) != 0; }
  // Entries allocated for bucket b (0, 4 or 8), as its entry array records.
  uint32_t BucketCapacity(uint32_t b) const {
    return buckets_[b].entries == nullptr ? 0 : EntryArrayLength(buckets_[b].entries);
  }

 private:
  // One bucket table with its counters, while ReHash swaps tables.
  struct Table {
    std::unique_ptr<Bucket[]> buckets;
    std::unique_ptr<uint8_t[]> big_buckets;
    uint32_t bucket_count = 0;
    uint32_t bitmap_size = 0;
    uint32_t size = 0;
    uint32_t memory_usage = 0;
    uint32_t entry_arrays = 0;
  };

  // An entry array is one block: its element count, then the entries.
  static constexpr size_t kArrayHeader = std::max(alignof(Entry), sizeof(uint32_t));

  static Entry* NewEntryArray(uint32_t n) {
    void* raw = ::operator new (kArrayHeader + size_t{n} * sizeof(Entry), std::nothrow);
    if (raw == nullptr) return nullptr;
    *static_cast<uint32_t*>(raw) = n;
    Entry* entries = reinterpret_cast<Entry*>(static_cast<char*>(raw) + kArrayHeader);
    for (uint32_t i = 0; i < n; ++i) new (&entries[i]) Entry();
    return entries;
  }
  static uint32_t EntryArrayLength(const Entry* entries) {
    return *reinterpret_cast<const uint32_t*>(reinterpret_cast<const char*>(entries) -
                                              kArrayHeader);
  }
  static void FreeEntryArray(Entry* entries) {
    if (entries != nullptr) ::operator delete(reinterpret_cast<char*>(entries) - kArrayHeader);
  }

  static uint32_t BitmapBytes(uint32_t buckets) { return (buckets + 7) / 8; }
  static uint32_t TableBytes(uint32_t buckets, uint32_t bitmap_size) {
    return buckets * static_cast<uint32_t>(sizeof(Bucket)) + bitmap_size;
  }

  static bool IsBig(const Table& table, uint32_t b) {
    return ((table.big_buckets[b / 8] >> (b % 8)) & 1u) != 0;
  }

  void DestroyMutex() {
    if (mutex_ != nullptr) OS::Threading::MutexDestroy(mutex_);
    mutex_ = nullptr;
  }

  // Stores `value` (ownership passes on success) under `key` at the place of
  // the preceding Find. Rehashes a full bucket's table only when allowed.
  bool PlaceEntry(const Key& key, Value* value, Pool* pool, bool may_rehash) {
    for (;;) {
      if (buckets_[current_bucket_].entries == nullptr && !AttachSmallArray(pool)) return false;
      if (current_position_ >= kBigBucket) {
        if (!may_rehash) return false;
        if (!ReHash()) return false;
        Find(key);
        continue;
      }
      if (current_position_ >= kSmallBucket && !ResizeBucket(current_bucket_)) return false;
      Bucket& bucket = buckets_[current_bucket_];
      bucket.entries[current_position_] = Entry{key, value};
      bucket.mask = static_cast<uint8_t>(bucket.mask | (1u << current_position_));
      ++size_;
      return true;
    }
  }

  // Gives the current bucket a 4-entry array, from the pool when it has one.
  bool AttachSmallArray(Pool* pool) {
    Entry* entries = nullptr;
    if (pool != nullptr && pool->count() != 0) {
      entries = pool->At(pool->count() - 1);
      pool->PopBack();
    } else {
      entries = NewEntryArray(kSmallBucket);
      if (entries == nullptr) {
        QUILL_LOG(ZOR::Quill::kLogData, "hash map entry array allocation failed");
        return false;
      }
    }
    buckets_[current_bucket_].entries = entries;
    buckets_[current_bucket_].mask = 0;
    ++entry_arrays_;
    memory_usage_ += kSmallBucket * sizeof(Entry);
    return true;
  }

  // Installs `table` as the map's table and returns the one it replaces.
  Table SwapTable(Table table) {
    Table previous;
    previous.buckets = std::move(buckets_);
    previous.big_buckets = std::move(big_buckets_);
    previous.bucket_count = bucket_count_;
    previous.bitmap_size = bitmap_size_;
    previous.size = size_;
    previous.memory_usage = memory_usage_;
    previous.entry_arrays = entry_arrays_;
    buckets_ = std::move(table.buckets);
    big_buckets_ = std::move(table.big_buckets);
    bucket_count_ = table.bucket_count;
    bitmap_size_ = table.bitmap_size;
    size_ = table.size;
    memory_usage_ = table.memory_usage;
    entry_arrays_ = table.entry_arrays;
    return previous;
  }

  // Moves the entries of `from` into the installed table (which a nested
  // rehash may replace). A 4-entry array emptied by the move goes into
  // `pool`; an emptied 8-entry array stays with its bucket until the caller
  // frees `from`. On failure the entry that could not be placed and those
  // after it are still in `from`.
  bool MoveEntries(Table& from, Pool* pool, bool may_rehash) {
    for (uint32_t b = 0; b < from.bucket_count; ++b) {
      Bucket& bucket = from.buckets[b];
      while (bucket.mask != 0) {
        uint8_t bit = HashMapTables::kLowestSetBit[bucket.mask];
        Entry entry = bucket.entries[bit];
        Find(entry.key);
        if (!PlaceEntry(entry.key, entry.value, pool, may_rehash)) return false;
        bucket.mask = HashMapTables::kClearLowestBit[bucket.mask];
      }
      if (bucket.entries != nullptr && !IsBig(from, b)) {
        if (!pool->Add(bucket.entries)) FreeEntryArray(bucket.entries);
        bucket.entries = nullptr;
      }
    }
    return true;
  }

  // Puts `old` back as the map's table and moves back the entries a failed
  // ReHash already moved, restoring the old counters. Every entry fits where
  // it came from, so moving back needs no widening and no rehash.
  void RollBack(Table old, Pool* pool) {
    uint32_t size = old.size;
    uint32_t memory_usage = old.memory_usage;
    uint32_t entry_arrays = old.entry_arrays;
    Table partial = SwapTable(std::move(old));
    if (!MoveEntries(partial, pool, /*may_rehash=*/false)) {
      // Only an allocation failure gets here: the entries that found no place
      // again are dropped rather than leaked.
      uint32_t dropped = FreeValues(partial);
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map rehash rollback dropped entries", 0, {dropped});
      size -= dropped;
    }
    FreeEntryArrays(partial);
    FreePool(pool);
    size_ = size;
    memory_usage_ = memory_usage;
    entry_arrays_ = entry_arrays;
  }

  // Frees the values still held in `table` and returns their number.
  static uint32_t FreeValues(Table& table) {
    uint32_t freed = 0;
    for (uint32_t b = 0; b < table.bucket_count; ++b) {
      Bucket& bucket = table.buckets[b];
      for (uint8_t m = bucket.mask; m != 0; m = HashMapTables::kClearLowestBit[m]) {
        delete bucket.entries[HashMapTables::kLowestSetBit[m]].value;
        ++freed;
      }
      bucket.mask = 0;
    }
    return freed;
  }

  static void FreeEntryArrays(Table& table) {
    for (uint32_t b = 0; b < table.bucket_count; ++b) {
      FreeEntryArray(table.buckets[b].entries);
      table.buckets[b].entries = nullptr;
    }
  }

  static void FreePool(Pool* pool) {
    for (uint32_t i = 0; i < pool->count(); ++i) FreeEntryArray(pool->At(i));
    pool->Clear();
  }

  // Frees every entry array and value; the buckets and bitmap stay.
  void FreeAllEntries() {
    if (buckets_ != nullptr) {
      for (uint32_t b = 0; b < bucket_count_; ++b) {
        Bucket& bucket = buckets_[b];
        for (uint8_t m = bucket.mask; m != 0; m = HashMapTables::kClearLowestBit[m]) {
          delete bucket.entries[HashMapTables::kLowestSetBit[m]].value;
        }
        FreeEntryArray(bucket.entries);
        bucket = Bucket{};
      }
    }
    if (big_buckets_ != nullptr) Utils::Memset(big_buckets_.get(), 0, bitmap_size_);
    entry_arrays_ = 0;
    size_ = 0;
  }

  // Replaces the table by an empty one of the initial prime; on allocation
  // failure nothing changes.
  bool ResizeToInitialUnlocked() {
    uint32_t count = HashMapTables::kPrimes[initial_prime_index_];
    uint32_t bitmap_size = BitmapBytes(count);
    std::unique_ptr<Bucket[]> buckets(new (std::nothrow) Bucket[count]());
    if (buckets == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogData, "hash map bucket allocation failed", 0, {count});
      return false;
    }
    std::unique_ptr<uint8_t[]> bitmap(new (std::nothrow) uint8_t[bitmap_size]());
    if (bitmap == nullptr) {
      QUILL_LOG(ZOR::Quill::kLogRefused, "hash map bitmap allocation failed", 0, {bitmap_size});
      return false;
    }
    FreeAllEntries();
    buckets_ = std::move(buckets);
    big_buckets_ = std::move(bitmap);
    bucket_count_ = count;
    prime_index_ = initial_prime_index_;
    bitmap_size_ = bitmap_size;
    memory_usage_ = TableBytes(count, bitmap_size);
    created_ = 1;
    return true;
  }

  // Invariant: while created_, buckets_ has bucket_count_ buckets and
  // big_buckets_ bitmap_size_ bytes; size_ is the number of set mask bits.
  std::unique_ptr<Bucket[]> buckets_;
  std::unique_ptr<uint8_t[]> big_buckets_;
  uint32_t initial_prime_index_ = 0;
  uint32_t size_ = 0;
  uint32_t memory_usage_ = 0;
  uint32_t prime_index_ = 0;
  uint32_t bitmap_size_ = 0;
  uint32_t entry_arrays_ = 0;
  uint32_t bucket_count_ = 0;
  uint32_t current_bucket_ = 0;
  uint32_t current_position_ = 0;
  uint8_t created_ = 0;
  OS::Threading::MutexHandle mutex_ = nullptr;
};

}  // namespace Tarn::Collections

#endif  // QUILL_CONTAINERS_HASH_MAP_H_
