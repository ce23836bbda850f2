// The I/O sweep: every call of the file layer that a save or a load makes
// (open, read, write, seek, sync, close, rename, folder sync, remove) fails in
// turn, with an I/O error and with a full disk, for a save and a load of a
// store of a few hundred records, written directly and through the
// file-backed database manager. After each case:
//   - the old file is intact and loads, or the new file is complete (a save
//     that reports success has written the new one);
//   - nothing else is left but what a failed load keeps aside (".unread"),
//     or the temporary file when removing it was the call that failed;
//   - a load that fails on I/O never moves the file to ".damaged", and a file
//     it holds in place refuses saves until a load takes it in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace fs = std::filesystem;
using Tarn::OS::FileError;
using Op = FaultEnv::Op;

// A few hundred records by default; QUILL_IO_SWEEP_RECORDS asks for more (a
// store of tens of thousands spreads over more blocks, so more calls fail).
uint32_t RecordCount() {
  const char* text = std::getenv("QUILL_IO_SWEEP_RECORDS");
  const long count = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return count > 0 ? static_cast<uint32_t>(count) : 300;
}
const uint32_t kRecords = RecordCount();

// The faults of one case, armed together.
struct Fault {
  Op op;
  uint32_t nth;
  FileError error;
};
using Case = std::vector<Fault>;

std::string Describe(const Case& faults) {
  std::string text;
  for (const Fault& fault : faults) {
    if (!text.empty()) text += " + ";
    text += std::string(FaultEnv::Name(fault.op)) + " #" + std::to_string(fault.nth) +
            (fault.error == FileError::kNoSpace ? " (no space)" : " (I/O)");
  }
  return text;
}

bool Fails(const Case& faults, Op op) {
  for (const Fault& fault : faults) {
    if (fault.op == op) return true;
  }
  return false;
}

// Every single fault of every call `env` counted, with each error; then the
// remove (which only a failure path calls) together with a failing first call
// of `first_failure`, and the rename together with it.
std::vector<Case> CasesFrom(const FaultEnv& env, Op first_failure) {
  std::vector<Case> cases;
  for (FileError error : {FileError::kIo, FileError::kNoSpace}) {
    for (Op op : FaultEnv::kAllOps) {
      for (uint32_t nth = 1; nth <= env.calls(op); ++nth) cases.push_back({{op, nth, error}});
    }
    for (Op second : {Op::kRemove, Op::kRename}) {
      if (env.calls(second) == 0) cases.push_back({{first_failure, 1, error}, {second, 1, error}});
    }
  }
  return cases;
}

// Where the file lives: directly under "${P}/quill", or with a manager that
// keeps its content in "${P}/managed".
class IoSweepTest : public PersistenceTest<::testing::TestWithParam<bool>> {
 protected:
  IoSweepTest() : PersistenceTest("quill_io_sweep_") {}

  void SetUp() override {
    old_snapshot_ = SnapshotOf(FilledStore(kRecords, "old"));
    new_snapshot_ = SnapshotOf(FilledStore(kRecords + 20, "new"));
    ASSERT_TRUE(Save("old"));
    stored_ = StoredFile();
    ASSERT_FALSE(stored_.empty());
    old_bytes_ = ReadFile(stored_);
  }

  bool through_manager() const { return GetParam(); }
  fs::path home() const { return folder_ / (through_manager() ? "managed" : "quill"); }

  // A fresh manager for every use, as a host that restarts has.
  Tarn::Utils::DatabaseManager* manager() {
    if (!through_manager()) return nullptr;
    manager_.reset();
    manager_.emplace((folder_ / "managed").string().c_str());
    return &*manager_;
  }

  // The file holding the content: "quill.db", or the manager's only file.
  fs::path StoredFile() const {
    if (!through_manager()) return home() / "quill.db";
    for (const auto& entry : fs::directory_iterator(home())) {
      if (entry.path().extension() == ".db") return entry.path();
    }
    return fs::path();
  }

  std::set<std::string> Listing() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(home())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Puts the old file back and removes everything else. The last manager
  // goes first: it may hold the stored file open.
  void RestoreOldFile() {
    manager_.reset();
    for (const auto& entry : fs::directory_iterator(home())) fs::remove(entry.path());
    WriteFile(stored_, old_bytes_);
  }

  bool Save(const std::string& which) {
    return PersistenceTest::Save(FilledStore(which == "old" ? kRecords : kRecords + 20, which),
                                 manager());
  }

  // The snapshot loaded for type 0, or nullopt when none was.
  std::optional<std::string> Load() { return LoadSnapshot(manager()); }

  // Runs `step` with the faults of `faults` armed; gives what it gave.
  template <typename Step>
  auto WithFaults(const Case& faults, Step step) {
    env_.Reset();
    for (const Fault& fault : faults) env_.Arm(fault.op, fault.nth, fault.error);
    ScopedEnv installed(&env_);
    auto result = step();
    env_.Disarm();
    return result;
  }

  // Counts the file calls of `step`, run without faults.
  template <typename Step>
  void Count(Step step) {
    env_.Reset();
    ScopedEnv installed(&env_);
    step();
  }

  // Whether every call of `faults` was reached (and so failed).
  bool Reached(const Case& faults) const {
    for (const Fault& fault : faults) {
      if (env_.calls(fault.op) < fault.nth) return false;
    }
    return true;
  }

  // Names other than the stored file that `faults` may leave in the folder.
  std::set<std::string> Allowed(const Case& faults, bool load) const {
    std::set<std::string> allowed = {stored_.filename().string()};
    if (load && !through_manager()) allowed.insert("quill.db.unread");
    if (Fails(faults, Op::kRemove)) {
      allowed.insert(stored_.filename().string() + (through_manager() ? ".staged" : ".temp"));
    }
    return allowed;
  }

  bool OnlyAllowedFilesLeft(const Case& faults, bool load) const {
    const std::set<std::string> allowed = Allowed(faults, load);
    bool only = true;
    for (const std::string& name : Listing()) {
      if (allowed.count(name) == 0) {
        ADD_FAILURE() << "left behind: " << name;
        only = false;
      }
    }
    return only;
  }

  bool CheckSave(const Case& faults) {
    RestoreOldFile();
    const bool saved = WithFaults(faults, [&] { return Save("new"); });
    reached_ = Reached(faults);
    if (!reached_) return true;  // not a case: a call the first failure kept from happening
    const bool kept_old = ReadFile(stored_) == old_bytes_;
    const std::optional<std::string> loaded = Load();
    const bool is_new = loaded == new_snapshot_;
    bool sound = OnlyAllowedFilesLeft(faults, false);
    if (saved) sound = is_new && sound;
    if (kept_old) sound = loaded == old_snapshot_ && sound;
    sound = (kept_old || is_new) && sound;
    EXPECT_TRUE(sound) << "saved " << saved << ", old kept " << kept_old << ", new " << is_new;
    return sound;
  }

  bool CheckLoad(const Case& faults) {
    RestoreOldFile();
    const std::optional<std::string> loaded = WithFaults(faults, [&] { return Load(); });
    reached_ = Reached(faults);
    if (!reached_) return true;
    const bool damaged = fs::exists(home() / "quill.db.damaged");
    const bool in_place = ReadFile(stored_) == old_bytes_;
    const bool unread = ReadFile(home() / "quill.db.unread") == old_bytes_;
    bool sound = !damaged && OnlyAllowedFilesLeft(faults, true);
    if (loaded.has_value()) {
      sound = *loaded == old_snapshot_ && in_place && sound;  // taken in whole
    } else if (in_place) {
      // Held in place: a save fails and leaves it, until a load takes it in.
      sound = !Save("new") && ReadFile(stored_) == old_bytes_ && sound;
      sound = Load() == old_snapshot_ && sound;
    } else {
      sound = unread && sound;  // set aside
    }
    sound = Save("new") && Load() == new_snapshot_ && sound;
    EXPECT_TRUE(sound) << "loaded " << loaded.has_value() << ", in place " << in_place
                       << ", unread " << unread << ", damaged " << damaged;
    return sound;
  }

  fs::path stored_;
  std::string old_bytes_;
  std::string old_snapshot_;
  std::string new_snapshot_;
  FaultEnv env_;
  // After env_: a manager's open stream may be a handle of env_'s.
  std::optional<Tarn::Utils::DatabaseManager> manager_;
  bool reached_ = false;
};

TEST_P(IoSweepTest, EveryFailedFileCallOfASaveOrALoadLeavesAWholeFile) {
  uint32_t cases = 0;
  uint32_t failures = 0;
  RestoreOldFile();
  Count([&] { return Save("new"); });
  for (const Case& faults : CasesFrom(env_, Op::kWrite)) {
    SCOPED_TRACE("save: " + Describe(faults));
    const bool sound = CheckSave(faults);
    cases += reached_ ? 1 : 0;
    failures += sound ? 0 : 1;
  }
  RestoreOldFile();
  Count([&] { return Load(); });
  for (const Case& faults : CasesFrom(env_, Op::kRead)) {
    SCOPED_TRACE("load: " + Describe(faults));
    const bool sound = CheckLoad(faults);
    cases += reached_ ? 1 : 0;
    failures += sound ? 0 : 1;
  }
  std::printf("io sweep: %u cases, %u failures (%s)\n", cases, failures,
              through_manager() ? "manager" : "file");
  EXPECT_GT(cases, 20u);
}

INSTANTIATE_TEST_SUITE_P(FileAndManager, IoSweepTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Manager") : std::string("File");
                         });

}  // namespace
}  // namespace QuillTest
