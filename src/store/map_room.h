// Room ahead in a hash map's bucket table, so that a step that must not
// allocate can insert a node it already holds.
#ifndef QUILL_STORE_MAP_ROOM_H_
#define QUILL_STORE_MAP_ROOM_H_

#include <algorithm>
#include <cstddef>

namespace ZOR::Quill {

// Grows the bucket table of `map` when `more` insertions could rehash it,
// doubling at least, so that repeated calls stay amortized O(1). Never
// shrinks it (a plain reserve may).
template <typename Map>
void make_room_for(Map& map, size_t more) {
  const double wanted = static_cast<double>(map.size() + more);
  if (wanted <
      static_cast<double>(map.max_load_factor()) * static_cast<double>(map.bucket_count())) {
    return;
  }
  map.reserve(std::max(map.size() + more, 2 * map.size()) + 1);
}

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_MAP_ROOM_H_
