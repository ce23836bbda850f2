// Helpers for the tests of loading and saving the registry: a store's
// snapshot as bytes, a filled type-0 store, and a temporary folder that
// "${P}" names.
#ifndef QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_
#define QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/store_invariants.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/path.h"

namespace QuillTest {

// The snapshot bytes of `store`.
inline std::string SnapshotOf(const EntityStore& store) {
  Tarn::Collections::Buffer out(true);
  EXPECT_TRUE(out.Create(1024, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_TRUE(store.serialize(out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// A type-0 store holding `count` records named after `tag`, one of them with
// aliases (when `count` is at least 2).
inline EntityStore FilledStore(uint32_t count, const std::string& tag) {
  EntityStore store = MakeStore();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    EXPECT_TRUE(store.get_id_for_entity(
        *MakeEntity({.has_number = true, .number = i, .text = tag + std::to_string(i)}), id, {}));
  }
  uint32_t id = 0;
  EXPECT_TRUE(store.get_id_for_entity(*MakeEntity({.text = tag + "0", .texts = {tag}}), id, {}));
  EXPECT_TRUE(store.get_id_for_entity(*MakeEntity({.numbers = {1}, .texts = {tag}}), id, {}));
  return store;
}

// A fresh temporary folder that "${P}" names while this lives; removed with it.
class PlaceholderFolder {
 public:
  explicit PlaceholderFolder(const std::string& prefix) : path_(MakeTempDir(prefix)) {
    EXPECT_FALSE(path_.empty());
    Tarn::OS::Path::SetPlaceholderFolder(path_.string().c_str());
  }
  ~PlaceholderFolder() {
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::filesystem::remove_all(path_);
  }
  PlaceholderFolder(const PlaceholderFolder&) = delete;
  PlaceholderFolder& operator=(const PlaceholderFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_
