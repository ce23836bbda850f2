/*
 * Keeps, for each key component, a linearly probed hash table from key value to a linked chain of
 * slots, with the links in next_, one row per slot. Building and adding digests fill a fresh
 * object and move it over this one, so a failed allocation changes nothing, while relink refills
 * in place. To add one slot, reserve comes first, then link. A walk asks cheapest which
 * component's chains to follow.
 */
#include "store/key_chains.h"

#include <algorithm>
#include <utility>

namespace ZOR::Quill {

namespace {

constexpr size_t kMinTable = 8;

// Gives the smallest power of two, at least 8, that keeps half the table vacant: 5 keys need 10
// places and get 16.
size_t table_size_for(size_t keys) {
  size_t size = kMinTable;
  while (size < 2 * keys) size *= 2;
  return size;
}

}  // namespace

const KeyChains::Head* KeyChains::find(const Field& field, uint32_t key) {
  if (field.table.empty()) return nullptr;
  const size_t mask = field.table.size() - 1;
  // Needs no bound on the probe: at least half the places are vacant, and keys are never removed
  // singly, so no gap opens inside a probe run.
  for (size_t i = home(key, field.table.size());; i = (i + 1) & mask) {
    const Head& head = field.table[i];
    if (head.key == key) return &head;
    if (head.key == 0) return nullptr;
  }
}

KeyChains::Head& KeyChains::claim(Field& field, uint32_t key) {
  const size_t mask = field.table.size() - 1;
  size_t i = home(key, field.table.size());
  while (field.table[i].key != 0) {
    if (field.table[i].key == key) return field.table[i];
    i = (i + 1) & mask;
  }
  field.table[i].key = key;
  ++field.used;
  return field.table[i];
}

std::vector<KeyChains::Head> KeyChains::rehashed(const Field& field, size_t size) {
  std::vector<Head> table(size);
  const size_t mask = size - 1;
  for (const Head& head : field.table) {
    if (head.key == 0) continue;
    size_t i = home(head.key, size);
    while (table[i].key != 0) i = (i + 1) & mask;
    // The head is copied whole: first and last name list slots, not table places, so the chains
    // survive the move.
    table[i] = head;
  }
  return table;
}

void KeyChains::build(const std::vector<ListEntry>& slots) {
  KeyChains built;
  // Passing the old capacity on keeps room that was reserved earlier.
  built.chain_afresh(slots, next_.capacity());
  *this = std::move(built);
}

void KeyChains::chain_digests(const std::vector<ListEntry>& slots) {
  if (digests_) return;
  KeyChains built;
  // Must precede chain_afresh, since components() reads it to decide how many tables are sized and
  // filled.
  built.digests_ = true;
  built.chain_afresh(slots, next_.capacity());
  *this = std::move(built);
}

// Each component's table holds at most as many keys as slots hold a key
// there: one a value of their own, as records' digests and partners are on
// a hub, or none, as the walk keys are on a hub of records without field_1
// and field_2.
void KeyChains::chain_afresh(const std::vector<ListEntry>& slots, size_t capacity) {
  std::array<size_t, kChainFields> keyed{};
  for (const ListEntry& entry : slots) {
    if (entry.id == 0) continue;
    for (uint32_t k = 0; k < components(); ++k) keyed[k] += chain_component(entry.keys, k) != 0;
  }
  for (uint32_t k = 0; k < components(); ++k) {
    fields_[k].table.resize(table_size_for(keyed[k] + 1));
  }
  next_.reserve(std::max({capacity, slots.capacity(), slots.size() + 1}));
  chain_all(slots);
}

void KeyChains::reserve(size_t slots) {
  if (next_.capacity() < slots + 1) next_.reserve(std::max(2 * next_.capacity(), slots + 1));
  // New tables are built aside and moved in only once every allocation has succeeded.
  std::array<std::vector<Head>, kChainFields> grown;
  for (uint32_t k = 0; k < components(); ++k) {
    const Field& field = fields_[k];
    // With 8 places, 3 used keys leave room for one more; at 4 used, 2 * 5 exceeds 8 and the table
    // doubles.
    if (2 * (field.used + 1) > field.table.size()) {
      grown[k] = rehashed(field, std::max(kMinTable, 2 * field.table.size()));
    }
  }
  for (uint32_t k = 0; k < kChainFields; ++k) {
    if (!grown[k].empty()) fields_[k].table = std::move(grown[k]);
  }
}

void KeyChains::link(uint32_t slot, const WalkKeys& keys) {
  next_.resize(slot + 1, unlinked());
  chain(slot, keys);
}

void KeyChains::chain(uint32_t slot, const WalkKeys& keys) {
  for (uint32_t k = 0; k < components(); ++k) {
    Field& field = fields_[k];
    const uint32_t key = chain_component(keys, k);
    // Key 0 marks a vacant place, so its chain hangs off the field rather than the table.
    Head& head = key == 0 ? field.zero : claim(field, key);
    if (head.last == kEnd) {
      head.first = slot;
    } else {
      next_[head.last][k] = slot;
    }
    head.last = slot;
    ++head.count;
  }
}

uint32_t KeyChains::chained(uint32_t c, uint32_t key) const {
  const Head* head = find(fields_[c], key);
  // A walk also reads the chain of 0, so even an absent key costs that many slots.
  return (head == nullptr ? 0 : head->count) + fields_[c].zero.count;
}

// A digest proves a conflict only at the first digested position both
// hold: the walker's first one set, when it lies before the agreement.
uint32_t KeyChains::cheapest(const WalkKeys& keys, uint32_t agreed, size_t slots) const {
  uint32_t best = kEverySlot;
  // Starting from the whole list with a strict comparison, a tie keeps the full scan or the
  // earlier component.
  size_t fewest = slots;
  auto consider = [&](uint32_t c) {
    const uint32_t key = chain_component(keys, c);
    if (key == 0) return;
    const uint32_t reads = chained(c, key);
    if (reads < fewest) {
      fewest = reads;
      best = c;
    }
  };
  for (uint32_t k = 0; k < kWalkKeyFields; ++k) consider(k);
  for (uint32_t j = 0; digests_ && j < kTupleDigests && j < agreed; ++j) {
    if (keys.tuple[j] == 0) continue;
    consider(kWalkKeyFields + j);
    break;
  }
  return best;
}

void KeyChains::relink(const std::vector<ListEntry>& slots) {
  // Wipes the heads but keeps table sizes, so refilling needs no new tables.
  clear();
  chain_all(slots);
}

// The heads of the keys a few slots ahead are already on their way into the
// cache when their slot is chained.
void KeyChains::chain_all(const std::vector<ListEntry>& slots) {
  constexpr size_t kAhead = 8;
  next_.assign(slots.size(), unlinked());
  for (uint32_t slot = 0; slot < slots.size(); ++slot) {
    if (slot + kAhead < slots.size()) prefetch(slots[slot + kAhead].keys);
    // A hole joins no chain but keeps its row in next_, which is indexed by slot.
    if (slots[slot].id != 0) chain(slot, slots[slot].keys);
  }
}

void KeyChains::prefetch(const WalkKeys& keys) const {
  for (uint32_t k = 0; k < components(); ++k) {
    const Field& field = fields_[k];
    const uint32_t key = chain_component(keys, k);
    if (key != 0) __builtin_prefetch(&field.table[home(key, field.table.size())]);
  }
}

void KeyChains::clear() {
  for (Field& field : fields_) {
    std::fill(field.table.begin(), field.table.end(), Head{});
    field.used = 0;
    field.zero = Head{};
  }
  next_.clear();
}

}  // namespace ZOR::Quill
