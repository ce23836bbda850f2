/*
 * Files slots in a map under the hash of their key. Filing takes two steps: GetLocation stores the
 * key's hash and whether another key holds it, then InsertNewElement or OverwriteOldElement files
 * a slot under that stored hash without being given the key. No lookup of a different key may come
 * between the two. The entry the map last found is shared state too, since removals and positions
 * refer to it.
 */
#include "db/hash_map_search.h"

#include "quill/log.h"
#include "tarn/threading.h"

namespace Tarn::Collections::DB::Base {

namespace {

// Packs and unpacks positions, so both directions must use this one factor: with 8 entries, bucket
// 3 and entry 5 make 29, and 29 / 8 and 29 % 8 give them back.
constexpr uint32_t kEntriesPerBucket = HashMapSearch::Map::kBigBucket;

}  // namespace

uint64_t HashMapSearch::HashKey(uint32_t key) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (int i = 0; i < 4; ++i) {
    // The signed type matters: 0x80 widens to 0xFFFFFFFFFFFFFF80 and so flips the upper 56 bits of
    // the hash as well as bit 7.
    int8_t byte = static_cast<int8_t>(static_cast<uint8_t>(key >> (8 * i)));
    hash = (hash ^ static_cast<uint64_t>(static_cast<int64_t>(byte))) * 0x100000001B3ull;
  }
  return hash;
}

uint32_t HashMapSearch::GetLocation(uint32_t key, const UIntSlot* slots) {
  last_hash_ = HashKey(key);
  hash_taken_ = false;
  if (!map_.created()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: map not created");
    return kNone;
  }
  if (!map_.Find(last_hash_)) return kNone;
  uint32_t slot = map_.FoundValue();
  if (slots[slot].key != key) {
    // Another key with the same hash holds the entry: `key` has no record,
    // and cannot get one while that key is filed.
    QUILL_LOG(ZOR::Quill::kLogData, "hash map search: key hash taken by another key", 0,
              {key, slots[slot].key});
    hash_taken_ = true;
    return kNone;
  }
  return slot;
}

// Goes through GetLocation, so it also replaces the hash that a pending insert would use.
uint32_t HashMapSearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: key not in index", 0, {key});
    return kNone;
  }
  return map_.current_bucket() * kEntriesPerBucket + map_.current_position();
}

bool HashMapSearch::Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
                           uint8_t* not_found_out) {
  *not_found_out = 0;
  *slot_out = kNone;
  if (!map_.created()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: map not created");
    return false;
  }
  // Held across both calls because _Delete removes the entry that Find has just located.
  OS::Threading::MutexLockGuard lock(map_.mutex());
  // Without the key comparison, deleting 0x8000 while 0x7EFE is filed would remove the entry of
  // 0x7EFE. The slot must therefore still hold its key when this is called.
  if (!map_.Find(HashKey(key)) || slots[map_.FoundValue()].key != key) {
    *not_found_out = 1;
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: delete of a missing key", 0, {key});
    return false;
  }
  *slot_out = map_.FoundValue();
  if (!map_._Delete()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: entry removal failed", 0, {key});
    return false;
  }
  return true;
}

bool HashMapSearch::Compact() { return true; }

bool HashMapSearch::MarkKeyAsDeleted(uint64_t position) {
  // The bucket is compared in 64 bits before the cast: position 2^35 gives bucket 2^32, which
  // would be cut to bucket 0.
  if (!map_.created() || position / kEntriesPerBucket >= map_.bucket_count() ||
      !map_.DeleteAt(static_cast<uint32_t>(position / kEntriesPerBucket),
                     static_cast<uint32_t>(position % kEntriesPerBucket))) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: no entry at position", 0, {position});
    return false;
  }
  return true;
}

bool HashMapSearch::Grow(uint32_t /*new_capacity*/, uint32_t /*max_records*/) { return true; }

void HashMapSearch::Uninitialize() { map_.Release(); }

void HashMapSearch::Clear() { map_.Clear(false); }

bool HashMapSearch::Init(uint32_t initial_capacity, uint32_t /*max_records*/,
                         uint64_t /*argument*/) {
  if (!map_.Create(initial_capacity, true) || !map_.InitializeLazy()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: map set-up failed", 0, {initial_capacity});
    return false;
  }
  return true;
}

bool HashMapSearch::InsertNewElement(uint32_t slot) {
  if (hash_taken_) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: key hash taken by another key", 0, {slot});
    return false;
  }
  if (!map_.created() || !map_._Insert(last_hash_, slot)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: insert failed", 0, {slot});
    return false;
  }
  return true;
}

// The slot must still hold its old key, while the new key's hash comes from the last GetLocation.
// If slot 5 passes from 0x7EFE to 0x8000, the shared hash is marked taken, but by slot 5 itself,
// so the change goes ahead.
bool HashMapSearch::OverwriteOldElement(uint32_t slot, const UIntSlot* slots) {
  // Refused before anything changes when the new key's hash is filed for a
  // key other than the one this slot gives up.
  if (hash_taken_ && (!map_.Find(last_hash_) || map_.FoundValue() != slot)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: key hash taken by another key", 0, {slot});
    return false;
  }
  if (!map_.created() || !map_.Find(HashKey(slots[slot].key))) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: re-filed slot not in map", 0, {slot});
    return false;
  }
  if (!map_._Delete()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: entry removal failed", 0, {slot});
    return false;
  }
  // The old entry is gone by now, so a failure from here on leaves the slot unfiled.
  if (map_.Find(last_hash_)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: new key already in map", 0, {slot});
    return false;
  }
  if (!map_._Insert(last_hash_, slot)) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "hash map search: insert failed", 0, {slot});
    return false;
  }
  return true;
}

uint32_t HashMapSearch::GetMemoryUsage() {
  return map_.memory_usage() + static_cast<uint32_t>(sizeof(HashMapSearch));
}

}  // namespace Tarn::Collections::DB::Base
