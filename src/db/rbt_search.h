// RBTSearch: the search index that is a red-black tree whose node keys are
// slot numbers, ordered by the keys of those slots (unsigned 32-bit). A
// position of this index is a node index.
// Thread-safety: none; the owning database serialises calls.
#ifndef QUILL_DB_RBT_SEARCH_H_
#define QUILL_DB_RBT_SEARCH_H_

#include <cstdint>

#include "containers/red_black_tree.h"
#include "db/search_interface.h"

namespace Tarn::Collections::DB::Base {

class RBTSearch : public UIntSearchInterface {
 public:
  using Tree = RedBlackTree<uint32_t, uint8_t>;
  // The smallest growth step of the node array, when the room left would
  // give a larger one.
  static constexpr uint32_t kMinGrowthStep = 16;

  RBTSearch();
  ~RBTSearch() override = default;
  RBTSearch(const RBTSearch&) = delete;
  RBTSearch& operator=(const RBTSearch&) = delete;

  uint32_t GetLocation(uint32_t key, const UIntSlot* slots) override;
  uint32_t GetLocationOfIndex(uint32_t key, const UIntSlot* slots) override;
  bool Delete(uint32_t key, const UIntSlot* slots, uint32_t* slot_out,
              uint8_t* not_found_out) override;
  bool Compact() override;
  bool MarkKeyAsDeleted(uint64_t position) override;
  bool Grow(uint32_t new_capacity, uint32_t max_records) override;
  void Uninitialize() override;
  void Clear() override;
  bool Init(uint32_t initial_capacity, uint32_t max_records, uint64_t argument) override;
  bool InsertNewElement(uint32_t slot) override;
  bool OverwriteOldElement(uint32_t slot, const UIntSlot* slots) override;
  uint32_t GetMemoryUsage() override;

  // Inspection, for tests and diagnostics.
  const Tree& tree_view() const { return tree_; }
  uint32_t last_location() const { return location_; }
  uint32_t found_node() const { return found_; }

 private:
  // Orders a record key against the key of the node's slot.
  static int CompareWithSlot(uint32_t key, const Tree::Node& node, void* slots);
  // Creates the tree empty, with the node array's growth step for the bound.
  bool CreateTree(uint32_t initial_capacity, uint32_t max_records);

  Tree tree_;
  uint8_t direction_ = Tree::kLeft;  // side on which the last search left the tree
  uint32_t search_key_ = 0;          // key of the last GetLocation
  uint32_t location_ = kNone;        // last node visited: the found node or the insertion parent
  uint8_t insert_value_ = 0;         // stored with every node
  uint32_t found_ = kNone;           // node found by the last GetLocation
};

}  // namespace Tarn::Collections::DB::Base

#endif  // QUILL_DB_RBT_SEARCH_H_
