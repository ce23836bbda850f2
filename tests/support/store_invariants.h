// Test support for the entity store: a checker of the store's invariants that
// a test calls after any operation, and small builders of type-0 entities.
#ifndef QUILL_TESTS_SUPPORT_STORE_INVARIANTS_H_
#define QUILL_TESTS_SUPPORT_STORE_INVARIANTS_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quill/entities/concrete_entity.h"
#include "store/entity_store.h"

namespace QuillTest {

using ZOR::Quill::EntityStore;
using ZOR::Quill::Entities::ConcreteEntity;

// Success, or a failure naming the first broken invariant:
//   1. records and age_list hold the same IDs, each once; every age_position
//      designates its own ID;
//   2. id_map maps every record to itself and every alias to its record, and
//      holds nothing else;
//   3. every hash of every indexed field of a record lists the record exactly
//      once, and the index lists a record under no other hash;
//   4. no ID list is empty;
//   5. every indexed ID names a record;
//   6. at most max_ids records; every record ID, alias, free ID and last_id
//      in range (last_id may be 0);
//   7. field_index has an entry for every indexed field of the type;
//  10. snapshot_size() is the length of what serialize writes, and is within
//      byte_limit();
//   and no ID is both a record and an alias, nor an alias of two records.
::testing::AssertionResult StoreInvariantsHold(const EntityStore& store);

// A configured type-0 store.
EntityStore MakeStore();

// A type-0 entity with the given values; unset parts stay unset.
struct Values {
  std::vector<uint32_t> aliases{};
  bool has_number = false;
  uint32_t number = 0;                            // field_1
  std::string text{};                             // field_2, unset when empty
  std::vector<uint32_t> numbers{};                // field_3
  std::vector<std::string> texts{};               // field_4
  std::vector<std::string> triple{};              // field_5, up to three positions; "" unset
  std::vector<std::vector<std::string>> pairs{};  // field_6, two positions each
};
std::unique_ptr<ConcreteEntity> MakeEntity(const Values& values);

// The entity's fields and aliases as text, for comparing results.
std::string Describe(const ZOR::Comm::Interfaces::IQuill::IEntity& entity);

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_STORE_INVARIANTS_H_
