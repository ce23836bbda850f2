#include "store/record_table.h"

#include <algorithm>

namespace ZOR::Quill {

void RecordTable::reserve(uint32_t id, uint32_t limit) {
  if (id < owner_.size()) return;
  const size_t wanted =
      std::max<size_t>(id + size_t{1}, std::min<size_t>(2 * owner_.size(), limit + size_t{1}));
  // Each vector grows in turn; one that fails leaves the others longer than
  // slots(), which only owner_ decides, and whose extra slots stay empty.
  links_.resize(wanted);
  entities_.resize(wanted);
  owner_.resize(wanted);
}

std::unique_ptr<RecordTable::IEntity> RecordTable::file(uint32_t id,
                                                        std::unique_ptr<IEntity> entity) {
  std::unique_ptr<IEntity> earlier = std::exchange(entities_[id], std::move(entity));
  if (earlier != nullptr) {
    unlink(id);
  } else {
    ++records_;
  }
  link_newest(id);
  return earlier;
}

std::unique_ptr<RecordTable::IEntity> RecordTable::take(uint32_t id) {
  if (!has_record(id)) return nullptr;
  unlink(id);
  links_[id] = Links{};
  --records_;
  return std::move(entities_[id]);
}

RecordEntry RecordTraits::entry(const RecordTable& table, uint32_t id) {
  return RecordEntry{id, RecordView{table.slot_entity(id), AgeView::iterator(&table, id)}};
}

}  // namespace ZOR::Quill
