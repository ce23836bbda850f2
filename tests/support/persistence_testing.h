// Helpers for the tests of loading and saving the registry: a store's
// snapshot as bytes, a filled type-0 store, a database file written
// directly, a temporary folder that "${P}" names, and a fixture that saves
// and loads type-0 stores in such a folder.
#ifndef QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_
#define QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/record_database.h"
#include "persistence/serializer.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/path.h"

namespace QuillTest {

// The snapshot bytes of `store`.
inline std::string SnapshotOf(const EntityStore& store) {
  Tarn::Collections::Buffer out(true);
  EXPECT_TRUE(out.Create(1024, 0xFFFFFFFFu, 100, true, 1));
  EXPECT_TRUE(LockedSerialize(store, out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// A type-0 store holding `count` records named after `tag`, one of them with
// aliases (when `count` is at least 2).
inline EntityStore FilledStore(uint32_t count, const std::string& tag) {
  EntityStore store = MakeStore();
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t id = 0;
    EXPECT_TRUE(LockedResolve(
        store, *MakeEntity({.has_number = true, .number = i, .text = tag + std::to_string(i)}), id,
        {}));
  }
  uint32_t id = 0;
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.text = tag + "0", .texts = {tag}}), id, {}));
  EXPECT_TRUE(LockedResolve(store, *MakeEntity({.numbers = {1}, .texts = {tag}}), id, {}));
  return store;
}

// Writes a database file directly: the given records (key, value bytes), of
// `user_version`.
inline void WriteDatabase(const std::filesystem::path& path,
                          const std::vector<std::pair<uint32_t, std::string>>& records,
                          uint16_t user_version = 1) {
  using Tarn::Collections::Buffer;
  Tarn::Collections::RecordDatabase<uint32_t> database;
  ASSERT_TRUE(database.Open(path.string().c_str(), 4, 4, 100, 0x20301, user_version, 0, nullptr, 1,
                            0xFFFFFFFF, nullptr));
  for (const auto& [key, bytes] : records) {
    Buffer value(true);
    ASSERT_TRUE(value.Create(16, 0xFFFFFFFFu, 100, true, 1));
    ASSERT_NE(value.PushBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())), Buffer::kFailed);
    ASSERT_TRUE(database.Put(key, value, true, nullptr));
  }
  ASSERT_TRUE(database.Close());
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

// Saves and loads of a registry of one type-0 store in a fresh folder that
// "${P}" names, each through a Serializer of its own. Every load and save of
// a test shares one DatabaseFile, located at its first use, as the service's do. `Base` is the
// gtest fixture built on (::testing::TestWithParam<T> for a parameterized test).
template <typename Base = ::testing::Test>
class PersistenceTest : public Base {
 protected:
  explicit PersistenceTest(const std::string& folder_prefix) : placeholder_(folder_prefix) {}

  std::filesystem::path db_path() const { return folder_ / "quill" / "quill.db"; }

  // Saves a registry holding `store` under type 0.
  bool Save(EntityStore&& store, Tarn::Utils::DatabaseManager* manager = nullptr) {
    ZOR::Quill::TypeRegistry registry;
    registry.put(0, std::move(store));
    return ZOR::Quill::Serializer(registry, database()).serialize(manager);
  }

  // The snapshot of the type-0 store a load gives, with its invariants
  // checked and its record count put in `records` (when not null); nullopt
  // when the load gives none.
  std::optional<std::string> LoadSnapshot(Tarn::Utils::DatabaseManager* manager = nullptr,
                                          uint32_t* records = nullptr) {
    ZOR::Quill::TypeRegistry registry;
    ZOR::Quill::Serializer(registry, database()).deserialize(manager, false);
    const EntityStore* store = registry.find(0);
    if (store == nullptr) return std::nullopt;
    EXPECT_TRUE(StoreInvariantsHold(*store));
    if (records != nullptr) *records = store->record_count();
    return SnapshotOf(*store);
  }

  // As LoadSnapshot, with "" for no store.
  std::string Load(Tarn::Utils::DatabaseManager* manager = nullptr, uint32_t* records = nullptr) {
    return LoadSnapshot(manager, records).value_or(std::string());
  }

  // The database file every load and save of the test uses, located at the
  // first use, as the service's is at initialize.
  ZOR::Quill::DatabaseFile& database() {
    if (!database_.located()) {
      EXPECT_TRUE(database_.locate());
    }
    return database_;
  }

  PlaceholderFolder placeholder_;
  const std::filesystem::path folder_ = placeholder_.path();
  ZOR::Quill::DatabaseFile database_;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_PERSISTENCE_TESTING_H_
