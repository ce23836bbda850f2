// RecordTable: the store's records, its ID map and its recency order, kept in
// flat arrays indexed by ID, so that each of them is reached from an ID in one
// step rather than through hash buckets and list nodes.
//
// For each ID in 0..slots()-1 a slot holds:
//   - owner: the record the ID names (itself for a record, the record that
//     holds it for an alias), 0 when the ID is not in use;
//   - block: the record's encoding (store/record_block.h), null when the ID
//     names no record;
//   - newer/older: the record's neighbours in the recency order, an intrusive
//     doubly linked list through the slots. Slot 0 is never an ID: it is the
//     list's head, whose newer link is the least recent record and whose
//     older link the most recent.
//
// Invariants:
//   1. A slot with a block is linked into the recency order, and only those
//      are.
//   2. mapped() counts the slots with an owner, record_count() those with a
//      block, and record_bytes() is the sum of the sizes of their blocks.
//
// Running out of memory: only reserve() allocates. Every other change takes
// an ID below slots(), which reserve() made room for beforehand, and so
// never allocates.
//
// The views (IdMapView, RecordsView, AgeView) give read access in the shapes
// of a map from ID to owner, a map from ID to record and a list of IDs from
// least to most recent, for the snapshot writer, tools and tests. A record
// seen through RecordsView is decoded afresh into an entity of its own.
//
// Thread-safety: none; the store's caller serialises access.
#ifndef QUILL_STORE_RECORD_TABLE_H_
#define QUILL_STORE_RECORD_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "quill/iquill.h"
#include "store/record_block.h"

namespace ZOR::Quill {

class RecordTable {
 public:
  using IEntity = ::ZOR::Comm::Interfaces::IQuill::IEntity;

  // Room for every ID up to `id`, growing geometrically but never beyond
  // `limit` (the largest ID the store hands out). May allocate and throw,
  // leaving the table as it was.
  void reserve(uint32_t id, uint32_t limit);
  size_t slots() const { return owner_.size(); }

  // ID map.
  uint32_t owner(uint32_t id) const { return id < owner_.size() ? owner_[id] : 0; }
  // owner(id), with the block pointer of `id` loaded alongside, so that a
  // lookup of a record's own ID waits for both at once rather than in turn.
  uint32_t owner_loading_block(uint32_t id) const {
    if (id >= owner_.size()) return 0;
    __builtin_prefetch(&blocks_[id]);
    return owner_[id];
  }
  bool knows(uint32_t id) const { return owner(id) != 0; }
  // REQUIRES: id < slots(), owner != 0.
  void map(uint32_t id, uint32_t record) {
    mapped_ += owner_[id] == 0 ? 1 : 0;
    owner_[id] = record;
  }
  void unmap(uint32_t id) {
    if (!knows(id)) return;
    owner_[id] = 0;
    --mapped_;
  }
  size_t mapped() const { return mapped_; }

  // Records.
  const RecordBlock* block(uint32_t id) const {
    return id < blocks_.size() ? blocks_[id].get() : nullptr;
  }
  bool has_record(uint32_t id) const { return block(id) != nullptr; }
  size_t record_count() const { return records_; }
  uint64_t record_bytes() const { return record_bytes_; }
  // Makes `block` record `id`, the most recent one, and gives the block it
  // replaces (null when `id` had none).
  // REQUIRES: id in 1..slots()-1, block not null.
  RecordBlockPtr file(uint32_t id, RecordBlockPtr block);
  // Makes record `id` the most recent one. REQUIRES: has_record(id).
  void touch(uint32_t id) {
    unlink(id);
    link_newest(id);
  }
  // Takes record `id` out of the table and the recency order (its ID map
  // entries stay), giving its block.
  RecordBlockPtr take(uint32_t id);

  // Starts loading the recency links of record `id`, and (prefetch_
  // neighbours, once those have arrived) those of the records on either side
  // of it, which touch and take rewrite. REQUIRES: id < slots().
  void prefetch_links(uint32_t id) const { __builtin_prefetch(&links_[id]); }
  void prefetch_neighbours(uint32_t id) const {
    __builtin_prefetch(&links_[links_[id].newer]);
    __builtin_prefetch(&links_[links_[id].older]);
  }

  // Starts loading the block of record `id` (none for an ID without one),
  // then its lines, once its address has arrived. REQUIRES: id < slots().
  void prefetch_block(uint32_t id) const {
    if (const RecordBlock* held = blocks_[id].get()) held->prefetch();
  }

  // Recency order.
  uint32_t least_recent() const { return links_.empty() ? 0 : links_[0].newer; }
  uint32_t most_recent() const { return links_.empty() ? 0 : links_[0].older; }
  uint32_t newer(uint32_t id) const { return links_[id].newer; }

 private:
  // The neighbours of a slot in the recency order; 0 is the head.
  struct Links {
    uint32_t newer = 0;
    uint32_t older = 0;
  };

  void unlink(uint32_t id) {
    const Links links = links_[id];
    links_[links.older].newer = links.newer;
    links_[links.newer].older = links.older;
  }
  void link_newest(uint32_t id) {
    const uint32_t last = links_[0].older;
    links_[id] = Links{0, last};
    links_[last].newer = id;
    links_[0].older = id;
  }

  std::vector<uint32_t> owner_;
  std::vector<RecordBlockPtr> blocks_;
  std::vector<Links> links_;
  size_t mapped_ = 0;
  size_t records_ = 0;
  uint64_t record_bytes_ = 0;
};

// The recency order as a sequence of IDs, least recent first.
class AgeView {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = uint32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const uint32_t*;
    using reference = const uint32_t&;

    iterator() = default;
    iterator(const RecordTable* table, uint32_t id) : table_(table), id_(id) {}
    reference operator*() const { return id_; }
    iterator& operator++() {
      id_ = table_->newer(id_);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const iterator& other) const { return id_ == other.id_; }

   private:
    const RecordTable* table_ = nullptr;
    uint32_t id_ = 0;  // 0: past the most recent record
  };
  using const_iterator = iterator;
  using value_type = uint32_t;

  explicit AgeView(const RecordTable& table) : table_(&table) {}
  iterator begin() const { return iterator(table_, table_->least_recent()); }
  iterator end() const { return iterator(table_, 0); }
  size_t size() const { return table_->record_count(); }
  bool empty() const { return size() == 0; }
  uint32_t front() const { return table_->least_recent(); }
  uint32_t back() const { return table_->most_recent(); }
  bool operator==(const AgeView& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  const RecordTable* table_;
};

// A record as the views show it: its entity, decoded from its block, and its
// place in the recency order.
struct RecordView {
  std::shared_ptr<const ::ZOR::Comm::Interfaces::IQuill::IEntity> entity;
  AgeView::iterator age_position;
};

// Shared walk of the views over IDs 1..slots()-1 that pass `Keep`.
template <typename Entry, typename Traits>
class SlotIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Entry;
  using difference_type = std::ptrdiff_t;
  using reference = Entry;
  struct pointer {
    Entry entry;
    const Entry* operator->() const { return &entry; }
  };

  SlotIterator() = default;
  SlotIterator(const RecordTable* table, uint32_t id) : table_(table), id_(id) { skip(); }
  Entry operator*() const { return Traits::entry(*table_, id_); }
  pointer operator->() const { return pointer{**this}; }
  SlotIterator& operator++() {
    ++id_;
    skip();
    return *this;
  }
  SlotIterator operator++(int) {
    SlotIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const SlotIterator& other) const { return id_ == other.id_; }

 private:
  void skip() {
    while (id_ < table_->slots() && !Traits::keeps(*table_, id_)) ++id_;
  }
  const RecordTable* table_ = nullptr;
  uint32_t id_ = 0;
};

// Read access shaped like a map, over the IDs that `Traits` keeps.
template <typename Entry, typename Traits>
class SlotView {
 public:
  using iterator = SlotIterator<Entry, Traits>;
  using const_iterator = iterator;
  using value_type = Entry;

  explicit SlotView(const RecordTable& table) : table_(&table) {}
  iterator begin() const { return iterator(table_, 1); }
  // Past the last slot, and never before begin(): a table with no slots has
  // none past 0 either.
  iterator end() const {
    return iterator(table_, static_cast<uint32_t>(std::max<size_t>(table_->slots(), 1)));
  }
  iterator find(uint32_t id) const { return count(id) != 0 ? iterator(table_, id) : end(); }
  size_t count(uint32_t id) const {
    return id != 0 && id < table_->slots() && Traits::keeps(*table_, id) ? 1 : 0;
  }
  auto at(uint32_t id) const {
    if (count(id) == 0) throw std::out_of_range("ID not held");
    return Traits::entry(*table_, id).second;
  }
  size_t size() const { return Traits::size(*table_); }
  bool empty() const { return size() == 0; }
  bool operator==(const SlotView& other) const {
    return std::equal(begin(), end(), other.begin(), other.end());
  }

 private:
  const RecordTable* table_;
};

struct IdMapTraits {
  using Entry = std::pair<const uint32_t, uint32_t>;
  static bool keeps(const RecordTable& table, uint32_t id) { return table.knows(id); }
  static Entry entry(const RecordTable& table, uint32_t id) { return {id, table.owner(id)}; }
  static size_t size(const RecordTable& table) { return table.mapped(); }
};
using IdMapView = SlotView<IdMapTraits::Entry, IdMapTraits>;

struct RecordEntry {
  uint32_t first;
  RecordView second;
};
struct RecordTraits {
  static bool keeps(const RecordTable& table, uint32_t id) { return table.has_record(id); }
  static RecordEntry entry(const RecordTable& table, uint32_t id);
  static size_t size(const RecordTable& table) { return table.record_count(); }
};
using RecordsView = SlotView<RecordEntry, RecordTraits>;

}  // namespace ZOR::Quill

#endif  // QUILL_STORE_RECORD_TABLE_H_
