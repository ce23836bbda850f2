// The search index of a RecordDatabase. An index never stores keys or values:
// it stores slot numbers and reads a slot's key from the slot array the
// database passes in. Five kinds implement it; CreateSearchIndex picks one
// from the low five bits of the database flags.
//
// Calling order the database keeps to: Init once; before adding a record
// GetLocation(new key) and then InsertNewElement (new slot) or
// OverwriteOldElement (slot taken over from another key), with at most a Grow
// in between; Grow before the slot count grows; Clear when the database is
// cleared; Uninitialize and then the destructor when it is released.
// Thread-safety: none of its own; the database serialises calls.
#ifndef QUILL_DB_SEARCH_INTERFACE_H_
#define QUILL_DB_SEARCH_INTERFACE_H_

#include <cstdint>
#include <memory>

namespace Tarn::Collections {

inline constexpr uint32_t kNone = 0xFFFFFFFFu;  // "none" for slot, node and position numbers

// Bits of the flags given to RecordDatabase::Open (the other bits are in
// db/record_database.h). The low five bits select the index kind; exactly one
// of the five must be given.
namespace DatabaseFlags {
inline constexpr uint32_t SearchBinary = 0x00001;
inline constexpr uint32_t SearchIndex = 0x00002;
inline constexpr uint32_t SearchLinear = 0x00004;
inline constexpr uint32_t SearchRbt = 0x00008;
inline constexpr uint32_t SearchHashMap = 0x00010;
inline constexpr uint32_t SearchKindMask = 0x0001F;
}  // namespace DatabaseFlags

// One slot of a RecordDatabase.
template <typename Key>
struct __internal__UIntStorageNode__ {
  // Recency list: the next more recent slot; free list: the next free slot.
  uint32_t next = kNone;
  // Recency list: the next less recent slot; kNone for the oldest and free slots.
  uint32_t prev = kNone;
  uint32_t value_offset = kNone;  // slot index * value_size once a value object was constructed
  Key key = 0;
};

using UIntSlot = __internal__UIntStorageNode__<uint32_t>;

namespace DB::Base {

// The shape of this interface is fixed for its users outside Quill: that is
// why it keeps `argument` (stored by Init, read by nothing here) and
// GetMemoryUsage (no caller inside Quill).
template <typename Key, typename Slot>
class ISearchInterface {
 public:
  uint64_t argument = 0;  // the caller's index argument

  // The slot holding `key`, or kNone; remembers where the key is or would go.
  virtual uint32_t GetLocation(Key key, const Slot* slots) = 0;
  // The key's position inside the index, or kNone after logging at level 5.
  virtual uint32_t GetLocationOfIndex(Key key, const Slot* slots) = 0;
  virtual bool Delete(Key key, const Slot* slots, uint32_t* slot_out, uint8_t* not_found_out) = 0;
  virtual bool Compact() = 0;
  virtual bool MarkKeyAsDeleted(uint64_t position) = 0;
  virtual bool Grow(uint32_t new_capacity, uint32_t max_records) = 0;
  virtual void Uninitialize() = 0;
  virtual void Clear() = 0;
  virtual bool Init(uint32_t initial_capacity, uint32_t max_records, uint64_t argument) = 0;
  virtual bool InsertNewElement(uint32_t slot) = 0;
  virtual bool OverwriteOldElement(uint32_t slot, const Slot* slots) = 0;
  virtual uint32_t GetMemoryUsage() = 0;
  virtual ~ISearchInterface() = default;
};

using UIntSearchInterface = ISearchInterface<uint32_t, UIntSlot>;

// The index of the kind in the low five bits of `flags`; null (after a level-5
// log) for any other value. Caller owns the result.
std::unique_ptr<UIntSearchInterface> CreateSearchIndex(uint32_t flags);

}  // namespace DB::Base
}  // namespace Tarn::Collections

#endif  // QUILL_DB_SEARCH_INTERFACE_H_
