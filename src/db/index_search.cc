/*
 * Keeps a table from key to slot, so a lookup is a bounds check and an array read. GetLocation
 * remembers its key in location_, and InsertNewElement and OverwriteOldElement write the slot
 * there, so it must be called for the key first. Init with a capacity of zero sets the size
 * without a table; until Grow allocates one, lookups miss and inserts are refused.
 */
#include "db/index_search.h"

#include <new>

#include "quill/log.h"

namespace Tarn::Collections::DB::Base {

IndexSearch::~IndexSearch() { delete[] entries_; }

uint32_t IndexSearch::GetLocation(uint32_t key, const UIntSlot* /*slots*/) {
  if (key >= table_size_) {
    location_ = kNone;
    return kNone;
  }
  // Stored even while there is no table, so that a Grow between this lookup and the insert does
  // not lose the key.
  location_ = key;
  return entries_ == nullptr ? kNone : entries_[key];
}

uint32_t IndexSearch::GetLocationOfIndex(uint32_t key, const UIntSlot* slots) {
  if (GetLocation(key, slots) == kNone) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: key not in index", 0, {key});
    return kNone;
  }
  return key;
}

bool IndexSearch::Delete(uint32_t key, const UIntSlot* /*slots*/, uint32_t* slot_out,
                         uint8_t* not_found_out) {
  *not_found_out = 0;
  if (key >= table_size_ || entries_ == nullptr || entries_[key] == kNone) {
    *slot_out = kNone;
    *not_found_out = 1;
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: delete of a missing key", 0, {key});
    return false;
  }
  *slot_out = entries_[key];
  entries_[key] = kNone;
  return true;
}

bool IndexSearch::Compact() { return true; }

// A position is the key itself. Unlike Delete, this succeeds on an entry that is already empty.
bool IndexSearch::MarkKeyAsDeleted(uint64_t position) {
  if (position >= table_size_ || entries_ == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: position beyond table", 0, {position});
    return false;
  }
  entries_[position] = kNone;
  return true;
}

// The table is allocated at its full size, so growing has work to do just when there is none yet.
bool IndexSearch::Grow(uint32_t /*new_capacity*/, uint32_t /*max_records*/) {
  return entries_ != nullptr || AllocateTable();
}

void IndexSearch::Uninitialize() {
  delete[] entries_;
  entries_ = nullptr;
  location_ = kNone;
  table_size_ = 0;
}

void IndexSearch::Clear() {
  if (entries_ == nullptr) return;
  for (uint32_t i = 0; i < table_size_; ++i) entries_[i] = kNone;
}

bool IndexSearch::Init(uint32_t initial_capacity, uint32_t max_records, uint64_t index_argument) {
  argument = index_argument;
  delete[] entries_;
  entries_ = nullptr;
  table_size_ = max_records;
  location_ = 0;
  return initial_capacity == 0 || AllocateTable();
}

bool IndexSearch::InsertNewElement(uint32_t slot) {
  if (location_ == kNone || entries_ == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: no place for the key", 0, {slot});
    return false;
  }
  entries_[location_] = slot;
  return true;
}

bool IndexSearch::OverwriteOldElement(uint32_t slot, const UIntSlot* slots) {
  if (location_ == kNone || entries_ == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: no place for the key", 0, {slot});
    return false;
  }
  uint32_t old_key = slots[slot].key;
  // Cleared before the new entry is written: if both keys are equal, the other order would erase
  // it. When slot 3 passes from key 10 to key 20, entry 10 becomes kNone and entry 20 becomes 3.
  if (old_key < table_size_ && entries_[old_key] == slot) entries_[old_key] = kNone;
  entries_[location_] = slot;
  return true;
}

uint32_t IndexSearch::GetMemoryUsage() {
  return table_size_ * 4u + static_cast<uint32_t>(sizeof(IndexSearch));
}

bool IndexSearch::AllocateTable() {
  entries_ = new (std::nothrow) uint32_t[table_size_];
  if (entries_ == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "index search: table allocation failed", 0, {table_size_});
    return false;
  }
  // new[] leaves the entries uninitialised, and they would read as filed slots.
  Clear();
  return true;
}

}  // namespace Tarn::Collections::DB::Base
