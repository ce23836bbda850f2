// Power loss during a save. A file layer in memory remembers what reached the
// disk: a file's content as of its last sync, the writes made since, and the
// folder's names as of its last sync. After every step of a save it "loses
// power": every name created, renamed or removed since the last folder sync
// goes back, and every file keeps its synced content plus a prefix of the
// writes made since (none, the first, half, all but the last, all, or all
// with the file cut in half). Each image that remains must load as exactly the
// old store or the new one, and once the save has returned success, as the
// new one. This shows that the syncs and the rename come in the right order,
// directly and through the file-backed database manager.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "persistence/serializer.h"
#include "support/fault_env.h"
#include "support/persistence_testing.h"
#include "tarn/database_manager.h"
#include "tarn/env.h"
#include "tarn/path.h"

namespace QuillTest {
namespace {

using Tarn::OS::FileError;
using ZOR::Quill::DatabaseFile;
using ZOR::Quill::Serializer;
using ZOR::Quill::TypeRegistry;

constexpr const char* kRoot = "/power-loss";  // never reaches a disk
constexpr uint32_t kRecords = 200;

// What a disk holds after power comes back: file name -> bytes.
using Image = std::map<std::string, std::string>;

std::string ParentOf(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// A file system in memory with a volatile cache.
// Invariant: `durable_names_` is the folder state as of the last folder sync
// of each folder; every inode's `synced` is its content as of its last sync.
// Thread-safety: none; one save at a time.
class PowerLossEnv : public Tarn::OS::Env {
 public:
  // The disk holds `image`, all of it synced.
  explicit PowerLossEnv(const Image& image = {}) {
    folders_.insert(kRoot);
    for (const auto& [name, bytes] : image) {
      int inode = NewInode();
      inodes_[inode].data = bytes;
      inodes_[inode].synced = bytes;
      names_[name] = inode;
      folders_.insert(ParentOf(name));
    }
    durable_names_ = names_;
  }

  // Makes everything durable, as a clean shutdown does.
  void SyncEverything() {
    for (auto& [id, inode] : inodes_) Sync(id);
    durable_names_ = names_;
  }

  // Starts recording a crash point after every step that changes the disk.
  void StartRecording() {
    crash_points_.clear();
    recording_ = true;
  }
  void RecordCrashPoint() {
    if (!recording_) return;
    CrashPoint point;
    point.names = durable_names_;
    for (const auto& [name, id] : durable_names_) point.inodes[id] = inodes_.at(id);
    crash_points_.push_back(std::move(point));
  }
  size_t crash_points() const { return crash_points_.size(); }

  // The images power loss at crash point `at` can leave: each file with a
  // prefix of its unsynced writes, the same choice for every file.
  std::vector<Image> ImagesAt(size_t at) const {
    const CrashPoint& point = crash_points_.at(at);
    std::set<Image> images;
    for (int variant = 0; variant < kVariants; ++variant) {
      Image image;
      for (const auto& [name, id] : point.names)
        image[name] = Survivor(point.inodes.at(id), variant);
      images.insert(std::move(image));
    }
    return std::vector<Image>(images.begin(), images.end());
  }

  // Env.
  bool DirectoryExists(const char* path) override { return folders_.count(path) != 0; }
  bool CreateDirectory(const char* path) override {
    folders_.insert(path);  // folders are durable at once: none is made during a save
    return true;
  }
  bool FileExists(const char* path) override { return names_.count(path) != 0; }
  bool DeleteFile(const char* path) override {
    names_.erase(path);
    RecordCrashPoint();
    return true;
  }
  bool MoveFile(const char* from, const char* to) override {
    auto found = names_.find(from);
    if (found == names_.end()) return Tarn::OS::FailFileCall(FileError::kNotFound);
    int inode = found->second;
    names_.erase(found);
    names_[to] = inode;
    RecordCrashPoint();
    return true;
  }
  bool SyncDirectory(const char* path) override {
    const std::string folder = path;
    for (auto it = durable_names_.begin(); it != durable_names_.end();) {
      it = ParentOf(it->first) == folder ? durable_names_.erase(it) : std::next(it);
    }
    for (const auto& [name, id] : names_) {
      if (ParentOf(name) == folder) durable_names_[name] = id;
    }
    RecordCrashPoint();
    return true;
  }
  Tarn::OS::FileHandle* OpenRead(const char* path) override {
    auto found = names_.find(path);
    if (found == names_.end()) {
      Tarn::OS::SetLastFileError(FileError::kNotFound);
      return nullptr;
    }
    return new Handle(this, found->second);
  }
  Tarn::OS::FileHandle* Create(const char* path) override {
    if (folders_.count(ParentOf(path)) == 0) {
      Tarn::OS::SetLastFileError(FileError::kNotFound);
      return nullptr;
    }
    int inode = NewInode();
    names_[path] = inode;
    RecordCrashPoint();
    return new Handle(this, inode);
  }

 private:
  static constexpr int kVariants = 6;

  struct Write {
    uint64_t offset;
    std::string bytes;
  };
  struct Inode {
    std::string data;            // what a reader sees now
    std::string synced;          // what is on the disk for sure
    std::vector<Write> pending;  // the writes since the last sync, in order
  };
  struct CrashPoint {
    std::map<std::string, int> names;
    std::map<int, Inode> inodes;
  };

  class Handle : public Tarn::OS::FileHandle {
   public:
    Handle(PowerLossEnv* env, int inode) : env_(env), inode_(inode) {}
    bool Read(void* data, uint32_t size) override {
      const std::string& bytes = env_->inodes_.at(inode_).data;
      if (position_ > bytes.size() || size > bytes.size() - position_) {
        return Tarn::OS::FailFileCall(FileError::kEndOfFile);
      }
      bytes.copy(static_cast<char*>(data), size, position_);
      position_ += size;
      return true;
    }
    bool Write(const void* data, uint32_t size) override {
      Inode& inode = env_->inodes_.at(inode_);
      std::string bytes(static_cast<const char*>(data), size);
      Apply(inode.data, {position_, bytes});
      inode.pending.push_back({position_, std::move(bytes)});
      position_ += size;
      env_->RecordCrashPoint();
      return true;
    }
    uint64_t Position() override { return position_; }
    bool Seek(uint64_t offset) override {
      position_ = offset;
      return true;
    }
    bool Sync() override {
      env_->Sync(inode_);
      env_->RecordCrashPoint();
      return true;
    }
    bool Close() override { return true; }

   private:
    PowerLossEnv* env_;
    int inode_;
    uint64_t position_ = 0;
  };

  static void Apply(std::string& content, const Write& write) {
    if (content.size() < write.offset + write.bytes.size()) {
      content.resize(write.offset + write.bytes.size(), '\0');
    }
    content.replace(write.offset, write.bytes.size(), write.bytes);
  }

  // The content of `inode` after power loss under `variant`.
  static std::string Survivor(const Inode& inode, int variant) {
    const size_t n = inode.pending.size();
    const size_t kept[kVariants] = {0, n > 0 ? size_t{1} : 0, n / 2, n > 0 ? n - 1 : 0, n, n};
    std::string content = inode.synced;
    for (size_t i = 0; i < kept[variant]; ++i) Apply(content, inode.pending[i]);
    if (variant == kVariants - 1 && n > 0) content.resize(content.size() / 2);
    return content;
  }

  int NewInode() {
    inodes_[next_inode_] = Inode();
    return next_inode_++;
  }
  void Sync(int id) {
    Inode& inode = inodes_.at(id);
    inode.synced = inode.data;
    inode.pending.clear();
  }

  std::set<std::string> folders_;
  std::map<std::string, int> names_;
  std::map<std::string, int> durable_names_;
  std::map<int, Inode> inodes_;
  int next_inode_ = 1;
  std::vector<CrashPoint> crash_points_;
  bool recording_ = false;
};

// Directly (false) or through a file-backed manager (true).
class PowerLossTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Tarn::OS::Path::SetPlaceholderFolder(kRoot); }
  void TearDown() override { Tarn::OS::Path::SetPlaceholderFolder(nullptr); }

  std::unique_ptr<Tarn::Utils::DatabaseManager> NewManager() const {
    if (!GetParam()) return nullptr;
    return std::make_unique<Tarn::Utils::DatabaseManager>("${P}/managed");
  }

  bool Save(EntityStore&& store) {
    auto manager = NewManager();
    TypeRegistry registry;
    registry.put(0, std::move(store));
    return Serializer(registry, Located()).serialize(manager.get());
  }

  // What a start finds on `image`: the type-0 snapshot, or nullopt.
  std::optional<std::string> LoadImage(const Image& image) {
    PowerLossEnv env(image);
    ScopedEnv installed(&env);
    auto manager = NewManager();
    TypeRegistry registry;
    Serializer(registry, Located()).deserialize(manager.get(), false);
    const EntityStore* store = registry.find(0);
    if (store == nullptr) return std::nullopt;
    return SnapshotOf(*store);
  }

  // Shared by every load and save, as the service's is; located again under
  // the file layer of each, as the service locates it at each initialize.
  DatabaseFile& Located() {
    EXPECT_TRUE(database_.locate());
    return database_;
  }

  DatabaseFile database_;
};

TEST_P(PowerLossTest, EveryStepOfASaveLeavesTheOldStoreOrTheNewOne) {
  const std::string old_snapshot = SnapshotOf(FilledStore(kRecords, "old"));
  const std::string new_snapshot = SnapshotOf(FilledStore(kRecords + 30, "new"));
  PowerLossEnv env;
  bool saved = false;
  {
    ScopedEnv installed(&env);
    ASSERT_TRUE(Save(FilledStore(kRecords, "old")));
    env.SyncEverything();
    env.StartRecording();
    env.RecordCrashPoint();  // before the save's first step
    saved = Save(FilledStore(kRecords + 30, "new"));
  }
  ASSERT_TRUE(saved);
  const size_t last = env.crash_points() - 1;  // the save's last step: it has returned
  ASSERT_GE(last, 8u);
  uint32_t cases = 0;
  uint32_t failures = 0;
  for (size_t at = 0; at <= last; ++at) {
    for (const Image& image : env.ImagesAt(at)) {
      SCOPED_TRACE(testing::Message() << "power lost after step " << at << " of " << last);
      ++cases;
      const std::optional<std::string> loaded = LoadImage(image);
      const bool is_old = loaded == old_snapshot;
      const bool is_new = loaded == new_snapshot;
      const bool sound = at == last ? is_new : is_old || is_new;
      EXPECT_TRUE(sound) << (loaded.has_value() ? "another store" : "no store") << " loaded";
      if (!sound) ++failures;
    }
  }
  std::printf("power loss: %u cases, %u failures (%s: the distinct images after %zu steps)\n",
              cases, failures, GetParam() ? "manager" : "file", last + 1);
}

INSTANTIATE_TEST_SUITE_P(FileAndManager, PowerLossTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Manager") : std::string("File");
                         });

}  // namespace
}  // namespace QuillTest
