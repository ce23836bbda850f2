// FirstPartners: the partner digests of a record's pairs on the lists of
// its pair field, looked up by hash in a table built in one pass, for lists
// of pairs too long to walk once for each hash.
// Thread-safety: none; a table serves one call on one thread.
#ifndef QUILL_STORE_FIRST_PARTNERS_H_
#define QUILL_STORE_FIRST_PARTNERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quill/fields/fold_index.h"

namespace ZOR::Quill {

// Past this many pairs times hashes looked up, the partner digests of a
// list of pairs are looked up in a FirstPartners table instead of walking
// the list for each hash.
inline constexpr uint64_t kWalkedPartnerPairs = 1024;

// The partner digests of a list of pairs by the hash (plus 1) of position
// 1: for each such hash, the digest of position 0 of the first pair that
// holds values at both positions and gives it, as
// EntityStore::partner_digest finds it.
// Invariant: at most `pairs` hashes noted (see the constructor).
class FirstPartners {
 public:
  // Room for `pairs` pairs. Throws std::bad_alloc.
  explicit FirstPartners(size_t pairs) : slots_(pairs) { partners_.reserve(pairs); }

  // Notes the next pair, in list order, that holds both positions: `hash`
  // of its position 1 (plus 1) and `digest` of its position 0. A hash that
  // an earlier pair gave keeps that pair's digest.
  void note(uint64_t hash, uint16_t digest) {
    if (find(hash) != Fields::internal::kNoIndex) return;
    slots_.insert(hash, static_cast<uint32_t>(partners_.size()));
    partners_.push_back(Partner{hash, digest});
  }

  // The partner digest on the list of `hash`; 0 without one.
  uint16_t of(uint64_t hash) const {
    const uint32_t k = find(hash);
    return k == Fields::internal::kNoIndex ? 0 : partners_[k].digest;
  }

 private:
  struct Partner {
    uint64_t hash;
    uint16_t digest;
  };

  uint32_t find(uint64_t hash) const {
    return slots_.find(hash, [&](uint32_t k) { return partners_[k].hash == hash; });
  }

  Fields::internal::HashSlots slots_;
  std::vector<Partner> partners_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_FIRST_PARTNERS_H_
