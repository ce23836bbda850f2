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
// Beside them, the digests of the first kTupleDigests positions of the
// record's triple field (the store's tuple field): 0 for a position without a
// value, else that position's hash folded to 16 bits, with the low bit set.
// A digest alone proves nothing, since a tuple conflicts only through a
// difference before an agreement. But when the walker and the record are
// known to agree at some position p (every record on a list holds the value
// the walker holds there), the first position j below p at which both hold a
// value decides: different digests there prove that the values differ, and so
// that the tuples conflict (their first agreement lies after j, at p or
// before). See proves_conflict.
//
// Invariant: every key and every digest is 0 or odd.
// Thread-safety: a plain value.
#ifndef QUILL_STORE_WALK_KEYS_H_
#define QUILL_STORE_WALK_KEYS_H_

#include <array>
#include <cstdint>

namespace ZOR::Quill {

inline constexpr uint32_t kWalkKeyFields = 2;
inline constexpr uint32_t kTupleDigests = 2;
// The agreed position of a walk that knows of no agreement in the tuple.
inline constexpr uint32_t kNoAgreement = 0;

struct WalkKeys {
  std::array<uint32_t, kWalkKeyFields> key{};
  std::array<uint16_t, kTupleDigests> tuple{};  // by tuple position

  // The key of a held value whose hash is `hash`.
  static constexpr uint32_t of_hash(uint64_t hash) {
    return static_cast<uint32_t>(hash ^ (hash >> 32)) | 1u;
  }
  // The digest of a held tuple position whose hash is `hash`.
  static constexpr uint16_t digest_of_hash(uint64_t hash) {
    const uint64_t folded = hash ^ (hash >> 32);
    return static_cast<uint16_t>(folded ^ (folded >> 16)) | uint16_t{1};
  }

  // True when some field keyed in both differs: the entities they stand for
  // conflict on it. With `agreed` above 0, the two are also known to agree
  // at tuple position `agreed` (both hold the same value there): then true
  // too when the first digested position below it at which both hold a
  // value has different digests. kNoAgreement (0) knows of nothing, since no
  // position lies before position 0.
  bool proves_conflict(const WalkKeys& other, uint32_t agreed = kNoAgreement) const {
    bool differs = false;
    for (uint32_t k = 0; k < kWalkKeyFields; ++k) {
      const uint32_t mine = key[k];
      const uint32_t theirs = other.key[k];
      differs |= mine != 0 && theirs != 0 && mine != theirs;
    }
    return differs || proves_tuple_conflict(other, agreed);
  }

  // The tuple half of proves_conflict.
  bool proves_tuple_conflict(const WalkKeys& other, uint32_t agreed) const {
    for (uint32_t j = 0; j < kTupleDigests && j < agreed; ++j) {
      const uint16_t mine = tuple[j];
      const uint16_t theirs = other.tuple[j];
      if (mine != 0 && theirs != 0) return mine != theirs;
    }
    return false;
  }

  bool empty() const {
    for (uint32_t value : key) {
      if (value != 0) return false;
    }
    for (uint16_t digest : tuple) {
      if (digest != 0) return false;
    }
    return true;
  }

  bool operator==(const WalkKeys& other) const = default;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_WALK_KEYS_H_
