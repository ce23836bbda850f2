// Fuzz target: arbitrary bytes as an entity store snapshot. A snapshot the
// store accepts leaves a store whose invariants hold; its encoding repeats
// the store-level part it was read from byte for byte and reads back to a
// store that encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "store/entity_store.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace {

using Tarn::Collections::Buffer;
using Tarn::Collections::StreamBuffer;
using ZOR::Quill::EntityStore;

void CheckInvariants(const EntityStore& store) {
  ::testing::AssertionResult invariants = QuillTest::StoreInvariantsHold(store);
  if (!invariants) std::fprintf(stderr, "store invariant broken: %s\n", invariants.message());
  FUZZ_CHECK(invariants);
}

std::string Encode(const EntityStore& store) {
  Buffer out;
  FUZZ_CHECK(out.Create(0, 0xFFFFFFFFu, 100, true, 1));
  FUZZ_CHECK(QuillTest::LockedSerialize(store, out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// The store-level part of a snapshot: the five configuration numbers, the
// free IDs and the record count. Field encodings after it may be written
// back in their canonical form (a presence byte other than 1, a string cut
// at its first zero byte, a tuple of fewer positions than its kind holds),
// so only this part must come back byte for byte.
uint64_t StorePartSize(const uint8_t* data, uint64_t size) {
  constexpr uint64_t kFreeCountOffset = uint64_t{5} * 4;
  FUZZ_CHECK(size >= kFreeCountOffset + 4);
  const uint64_t free_count = Tarn::Coding::DecodeFixed32(data + kFreeCountOffset);
  return kFreeCountOffset + 4 + 4 * free_count + 4;
}

void CheckEncoding(const std::string& encoded, const uint8_t* data, uint64_t consumed) {
  const uint64_t store_part = StorePartSize(data, consumed);
  FUZZ_CHECK(store_part <= consumed && store_part <= encoded.size());
  FUZZ_CHECK(std::memcmp(encoded.data(), data, store_part) == 0);
}

// The encoding reads back into a store that encodes to the same bytes.
void CheckFixedPoint(const std::string& encoded) {
  EntityStore again(false);
  StreamBuffer in(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
  FUZZ_CHECK(again.deserialize(in));
  FUZZ_CHECK(in.Remaining() == 0);
  CheckInvariants(again);
  const std::string reencoded = Encode(again);
  if (reencoded != encoded) {
    size_t same = 0;
    while (same < encoded.size() && same < reencoded.size() && reencoded[same] == encoded[same])
      ++same;
    std::fprintf(stderr, "encoding of %zu bytes encodes again to %zu, first difference at %zu\n",
                 encoded.size(), reencoded.size(), same);
  }
  FUZZ_CHECK(reencoded == encoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EntityStore store(false);
  StreamBuffer in(data, size);
  if (!store.deserialize(in)) return 0;
  FUZZ_CHECK(in.Position() <= size);
  CheckInvariants(store);
  const std::string encoded = Encode(store);
  CheckEncoding(encoded, data, in.Position());
  CheckFixedPoint(encoded);
  return 0;
}
