// WalkKeys: a short digest of a record's single-valued compared fields, kept
// beside its ID on every ID list, so that a walk over a long list can pass
// over a record that conflicts with what it is compared against without
// touching the record.
//
// A key stands for one single-valued field (a field that holds at most one
// value and conflicts exactly when both hold a value and the values differ):
// 0 when the field is not compared by its entity or holds no value, else the
// 64-bit value hash folded to 32 bits, with the low bit set. Two non-zero keys
// that differ come from different hashes, so from different values: the two
// entities conflict on that field. Equal keys prove nothing.
//
// Invariant: every key is 0 or odd.
// Thread-safety: a plain value.
#ifndef QUILL_STORE_WALK_KEYS_H_
#define QUILL_STORE_WALK_KEYS_H_

#include <array>
#include <cstdint>

namespace ZOR::Quill {

inline constexpr uint32_t kWalkKeyFields = 2;

struct WalkKeys {
  std::array<uint32_t, kWalkKeyFields> key{};

  // The key of a held value whose hash is `hash`.
  static constexpr uint32_t of_hash(uint64_t hash) {
    return static_cast<uint32_t>(hash ^ (hash >> 32)) | 1u;
  }

  // True when some field keyed in both differs: the entities they stand for
  // conflict on it.
  bool proves_conflict(const WalkKeys& other) const {
    bool differs = false;
    for (uint32_t k = 0; k < kWalkKeyFields; ++k) {
      const uint32_t mine = key[k];
      const uint32_t theirs = other.key[k];
      differs |= mine != 0 && theirs != 0 && mine != theirs;
    }
    return differs;
  }

  bool empty() const {
    for (uint32_t value : key) {
      if (value != 0) return false;
    }
    return true;
  }

  bool operator==(const WalkKeys& other) const = default;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_WALK_KEYS_H_
