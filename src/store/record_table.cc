#include "store/record_table.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace ZOR::Quill {

void RecordTable::reserve(uint32_t id, uint32_t limit) {
  if (id < owner_.size()) return;
  const size_t wanted =
      std::max<size_t>(id + size_t{1}, std::min<size_t>(2 * owner_.size(), limit + size_t{1}));
  // Each vector grows in turn; one that fails leaves the others longer than
  // slots(), which only owner_ decides, and whose extra slots stay empty.
  links_.resize(wanted);
  blocks_.resize(wanted);
  owner_.resize(wanted);
}

RecordBlockPtr RecordTable::file(uint32_t id, RecordBlockPtr block) {
  record_bytes_ += block->size();
  RecordBlockPtr earlier = std::exchange(blocks_[id], std::move(block));
  if (earlier != nullptr) {
    record_bytes_ -= earlier->size();
    unlink(id);
  } else {
    ++records_;
  }
  link_newest(id);
  return earlier;
}

RecordBlockPtr RecordTable::take(uint32_t id) {
  if (!has_record(id)) return nullptr;
  unlink(id);
  links_[id] = Links{};
  --records_;
  record_bytes_ -= blocks_[id]->size();
  return std::move(blocks_[id]);
}

RecordEntry RecordTraits::entry(const RecordTable& table, uint32_t id) {
  auto entity = std::make_shared<Entities::ConcreteEntity>();
  RecordCodec::decode(*table.block(id), *entity);
  return RecordEntry{id, RecordView{std::move(entity), AgeView::iterator(&table, id)}};
}

}  // namespace ZOR::Quill
