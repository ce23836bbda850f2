// 64-bit FNV-1a, the hash of every field value. One round per byte: XOR the
// byte in, then multiply by the prime modulo 2^64.
// Thread-safety: pure functions.
#ifndef QUILL_FIELDS_FNV1A_H_
#define QUILL_FIELDS_FNV1A_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ZOR::Quill::Fields {

inline constexpr uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv1aPrime = 0x100000001b3ull;

// Continues `hash` over `size` bytes at `data`.
inline uint64_t fnv1a_64(const void* data, size_t size, uint64_t hash = kFnv1aOffsetBasis) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kFnv1aPrime;
  }
  return hash;
}

constexpr uint64_t fnv1a_64(std::string_view bytes, uint64_t hash = kFnv1aOffsetBasis) {
  for (char c : bytes) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv1aPrime;
  }
  return hash;
}

// The hash of the four bytes of `value`, least significant byte first.
constexpr uint64_t fnv1a_64_u32(uint32_t value, uint64_t hash = kFnv1aOffsetBasis) {
  for (int shift = 0; shift < 32; shift += 8) {
    hash ^= static_cast<uint8_t>(value >> shift);
    hash *= kFnv1aPrime;
  }
  return hash;
}

static_assert(fnv1a_64(std::string_view()) == 0xcbf29ce484222325ull);
static_assert(fnv1a_64(std::string_view("a")) == 0xaf63dc4c8601ec8cull);

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_FNV1A_H_
