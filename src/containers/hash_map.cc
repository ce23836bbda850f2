// The tables every HashMap shares: the bucket-count primes and the two byte
// tables that walk an occupancy mask.
#include "containers/hash_map.h"

#include <array>

namespace Tarn::Collections::HashMapTables {

namespace {

constexpr std::array<uint8_t, 256> MakeLowestSetBit() {
  std::array<uint8_t, 256> table{};
  for (uint32_t m = 1; m < 256; ++m) {
    uint8_t bit = 0;
    while (((m >> bit) & 1u) == 0) ++bit;
    table[m] = bit;
  }
  return table;
}

constexpr std::array<uint8_t, 256> MakeClearLowestBit() {
  std::array<uint8_t, 256> table{};
  for (uint32_t m = 1; m < 256; ++m) table[m] = static_cast<uint8_t>(m & (m - 1));
  return table;
}

constexpr std::array<uint8_t, 256> kLowestSetBitTable = MakeLowestSetBit();
constexpr std::array<uint8_t, 256> kClearLowestBitTable = MakeClearLowestBit();

}  // namespace

const uint32_t kPrimes[kPrimeCount] = {
    53,      107,     223,     449,     907,      1543,     2203,     3307,
    4969,    7457,    11197,   16811,   25219,    37831,    56747,    85121,
    127691,  199559,  299357,  449051,  673579,   1010381,  1515583,  2273399,
    3801827, 5141093, 6653833, 8336873, 10037129, 12547813, 15048079, 18049697};

const uint8_t* const kLowestSetBit = kLowestSetBitTable.data();
const uint8_t* const kClearLowestBit = kClearLowestBitTable.data();

uint32_t PrimeIndexFor(uint32_t requested) {
  uint32_t lo = 0;
  uint32_t hi = kPrimeCount;
  while (lo < hi) {
    uint32_t mid = (lo + hi) / 2;
    if (kPrimes[mid] < requested) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // A request beyond the largest prime gets the largest prime.
  return lo < kPrimeCount ? lo : kPrimeCount - 1;
}

}  // namespace Tarn::Collections::HashMapTables
