// The identity service: running checks, the four IQuill operations over the
// registry, start and stop, the trace messages, and concurrent callers.
#include "module/identity_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "persistence/store_lock.h"
#include "quill/fields/string_field.h"
#include "support/fault_env.h"
#include "support/log_capture.h"
#include "support/store_invariants.h"
#include "support/store_locking.h"
#include "support/temp_files.h"
#include "support/threads.h"
#include "tarn/path.h"

namespace QuillTest {
namespace {

using ZOR::Quill::IdentityService;
using ZOR::Quill::TraceText;
using FieldSet = ZOR::Comm::Interfaces::IQuill::FieldSet;

// A host with no database manager that answers 3 for every setting. With it the service saves to
// quill/quill.db below the test folder.
class FakeHost : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return 3; }
};

// Only its address is used, as the context handed to initialize.
int g_context = 0;

// Holds a service together with the two flags it is built with. The service does not raise or
// lower them in these tests: SetUp, Start and Stop do, and a test may set started_ by hand to let
// operations through without loading the store again. Tests that save work in a temporary folder,
// which TearDown removes.
class IdentityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempDir("quill_service_");
    ASSERT_FALSE(folder_.empty());
    // Set before the service is initialized, so that its files land in the test folder from the
    // first start on.
    Tarn::OS::Path::SetPlaceholderFolder(folder_.c_str());
    ASSERT_TRUE(service_.initialize(&host_, &g_context));
    initialized_ = true;
  }
  void TearDown() override {
    log_.reset();
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::filesystem::remove_all(folder_);
  }

  // The flag goes up only after start() has returned, so operations are refused until the store is
  // in place.
  void Start() {
    service_.start();
    started_ = true;
  }
  // The reverse order of Start: the flag goes down first, and operations are refused before the
  // save begins. The result tells whether the stop succeeded.
  bool Stop() {
    started_ = false;
    return service_.stop();
  }
  // emplace destroys an earlier capture before it makes the new one, so two never live at the same
  // time.
  void CaptureLog() { log_.emplace(); }

  // A failed call is recorded but does not end the test. The caller then gets whatever ID the call
  // left behind.
  uint32_t Resolve(const Values& values) {
    uint32_t id = 0;
    EXPECT_TRUE(service_.get_id_for_entity(*MakeEntity(values), id, {}));
    return id;
  }

  std::optional<LogCapture> log_;
  std::string folder_;
  FakeHost host_;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> started_{false};
  // Declared after the flags because members are built in the order of declaration and destroyed
  // in reverse. The flags thus exist for as long as the service does.
  IdentityService service_{initialized_, started_};
};

// has_number is what marks the number as given, so 0 can be a real value.
Values Num(uint32_t n) { return Values{.has_number = true, .number = n}; }

TEST_F(IdentityServiceTest, EveryOperationRefusedUntilStarted) {
  CaptureLog();
  auto entity = MakeEntity(Num(1));
  ConcreteEntity other;
  uint32_t id = 42;
  uint32_t count = 42;
  EXPECT_FALSE(service_.get_id_for_entity(*entity, id, {}));
  EXPECT_FALSE(service_.get_entity_for_id(id, other));
  EXPECT_FALSE(service_.get_entity_count(0, count));
  EXPECT_FALSE(service_.merge_entities(other, *entity));
  EXPECT_EQ(id, 42u);
  EXPECT_EQ(count, 42u);
  EXPECT_FALSE(other.field<0>().is_set());
  EXPECT_EQ(LogCapture::levels(), (std::vector<uint32_t>{5, 5, 5, 5}));
  EXPECT_EQ(RegistryOf(service_).size(), 0u);
}

TEST_F(IdentityServiceTest, StartMakesEmptyTypeZeroStoreOnly) {
  Start();
  EXPECT_TRUE(service_.host_flag);
  ASSERT_NE(RegistryOf(service_).find(0), nullptr);
  EXPECT_TRUE(RegistryOf(service_).find(0)->host_flag());
  uint32_t count = 9;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 0u);
  CaptureLog();
  EXPECT_FALSE(service_.get_entity_count(1, count));
  EXPECT_EQ(LogCapture::levels(), std::vector<uint32_t>{5});
}

TEST_F(IdentityServiceTest, OperationsReachTheStore) {
  Start();
  // The number makes record 1 and the text record 2. The third entity has both, so the two records
  // become one, which keeps ID 1.
  EXPECT_EQ(Resolve(Num(1)), 1u);
  EXPECT_EQ(Resolve({.text = "b"}), 2u);
  EXPECT_EQ(Resolve({.has_number = true, .number = 1, .text = "b"}), 1u);
  ConcreteEntity fetched;
  // The ID is both input and output: 2 now leads to the joined record, and the call changes it to
  // 1.
  uint32_t id = 2;
  EXPECT_TRUE(service_.get_entity_for_id(id, fetched));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(Describe(fetched), "aliases[2] 1 \"b\" [] [] {, , } []");
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 1u);
  // The target already has the number 1, so the 5 is not taken. Its texts are not set, so "t"
  // comes over.
  auto source = MakeEntity({.has_number = true, .number = 5, .texts = {"t"}});
  EXPECT_TRUE(service_.merge_entities(fetched, *source));
  EXPECT_EQ(Describe(fetched), "aliases[2] 1 \"b\" [] [\"t\"] {, , } []");
}

TEST_F(IdentityServiceTest, MergeOfDifferentTypesFailsBeforeRegistry) {
  // Has the fields of an ordinary entity but reports type 1, for which start makes no store.
  struct TypeOne : ConcreteEntity {
    uint32_t get_type() const override { return 1; }
  };
  Start();
  auto target = MakeEntity(Num(1));
  TypeOne source;
  source.field<0>().set_value(2);
  CaptureLog();
  EXPECT_FALSE(service_.merge_entities(*target, source));
  // The refused merge left the number of the target as it was.
  EXPECT_EQ(target->field<0>().get_value(), 1u);
  EXPECT_EQ(LogCapture::levels(), std::vector<uint32_t>{5});
  // A type without a store fails its lookup the same way for every operation.
  uint32_t id = 1;
  EXPECT_FALSE(service_.get_id_for_entity(source, id, {}));
  EXPECT_FALSE(service_.get_entity_for_id(id, source));
  // The capture is still the one from before the merge, so its entry counts along with the two new
  // ones.
  EXPECT_EQ(LogCapture::levels(), (std::vector<uint32_t>{5, 5, 5}));
}

// The file, function, message and first value of every entry written while
// it lives.
class EntrySites {
 public:
  struct Site {
    uint32_t file_id, function_id, message_id;
    uint64_t value;
  };
  // The list outlives each recorder, so it is emptied here before the callback can add to it.
  EntrySites() {
    sites().clear();
    Tarn::Log::fnLogCallback = &Record;
  }
  ~EntrySites() { Tarn::Log::fnLogCallback = nullptr; }
  // The callback is a plain function without an object, so the list has to be static. For the same
  // reason only one recorder may be alive at a time.
  static std::vector<Site>& sites() {
    static std::vector<Site> recorded;
    return recorded;
  }

 private:
  static void Record(const Tarn::Log::Entry& entry) {
    // An entry without values gets all bits set, which tells it apart from one whose first value
    // is 0.
    sites().push_back({entry.file_id, entry.function_id, entry.message_id,
                       entry.value_count == 0 ? ~0ull : entry.values[0]});
  }
};

// A refusal names the operation refused, not a helper it went through.
TEST_F(IdentityServiceTest, RefusalEntriesNameTheOperation) {
  struct TypeOne : ConcreteEntity {
    uint32_t get_type() const override { return 1; }
  };
  // Both have type 1, so the merge passes the comparison of types and is refused for the missing
  // store, like the other operations.
  TypeOne entity, other;
  uint32_t id = 1, count = 0;
  struct Case {
    const char* function;
    std::function<bool()> call;
  };
  const std::vector<Case> cases = {
      {"get_id_for_entity", [&] { return service_.get_id_for_entity(entity, id, {}); }},
      {"get_entity_for_id", [&] { return service_.get_entity_for_id(id, entity); }},
      {"get_entity_count", [&] { return service_.get_entity_count(1, count); }},
      {"merge_entities", [&] { return service_.merge_entities(entity, other); }},
  };
  struct Refusal {
    bool started;
    const char* message;
    uint64_t value;
  };
  // The refusal while stopped has to come first, since the service is not stopped again within
  // this test. That message carries no value, and the second one carries the entity type 1.
  for (const Refusal refusal : {Refusal{false, "module not running", ~0ull},
                                Refusal{true, "no store for entity type", 1}}) {
    // Runs before a recorder exists, so entries written during the start are not counted.
    if (refusal.started && !started_) Start();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.function) + ": " + refusal.message);
      // A new recorder for each call, so that the single entry expected below belongs to this
      // call.
      EntrySites log;
      EXPECT_FALSE(c.call());
      ASSERT_EQ(EntrySites::sites().size(), 1u);
      const EntrySites::Site& site = EntrySites::sites()[0];
      EXPECT_EQ(site.file_id, Tarn::Log::Id("identity_service.cc"));
      EXPECT_EQ(site.function_id, Tarn::Log::Id(c.function));
      EXPECT_EQ(site.message_id, Tarn::Log::Id(refusal.message));
      EXPECT_EQ(site.value, refusal.value);
    }
  }
}

TEST_F(IdentityServiceTest, UnqualifiedEntityFailsWithZero) {
  Start();
  ConcreteEntity empty;
  // Starts at 17 to show that the ID is set to 0. A call refused because the service is not
  // started leaves the ID alone.
  uint32_t id = 17;
  EXPECT_FALSE(service_.get_id_for_entity(empty, id, {}));
  EXPECT_EQ(id, 0u);
}

TEST_F(IdentityServiceTest, SecondStartReplacesStoreByTheSavedOne) {
  Start();
  ASSERT_EQ(Resolve(Num(1)), 1u);
  ASSERT_EQ(Resolve({.text = "b"}), 2u);
  ASSERT_EQ(Resolve({.has_number = true, .number = 1, .text = "b"}), 1u);
  ASSERT_TRUE(Stop());
  // Changes after the save are lost when the saved store replaces this one.
  started_ = true;
  ASSERT_EQ(Resolve(Num(7)), 3u);
  started_ = false;
  Start();
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Resolve({.text = "b"}), 1u);
  EXPECT_TRUE(StoreInvariantsHold(*RegistryOf(service_).find(0)));
}

// A file the start cannot read stays where it is and holds every stop, which
// fails and leaves it; so does a second start that cannot read it. The first
// start that reads it takes it in.
TEST_F(IdentityServiceTest, FileStartCouldNotReadHoldsEveryStop) {
  Start();
  ASSERT_EQ(Resolve(Num(1)), 1u);
  ASSERT_TRUE(Stop());
  const std::filesystem::path file = std::filesystem::path(folder_) / "quill" / "quill.db";
  const std::string bytes = ReadFile(file);
  for (int attempt = 0; attempt < 2; ++attempt) {
    FaultEnv env;
    env.Arm(FaultEnv::Op::kRead, 1);
    {
      ScopedEnv installed(&env);
      Start();
    }
    EXPECT_TRUE(env.fired());
    EXPECT_EQ(env.calls(FaultEnv::Op::kRename), 0u);
    ASSERT_NE(Resolve(Num(2 + attempt)), 0u);  // a change the held stop must not write
    CaptureLog();
    EXPECT_FALSE(Stop());
    EXPECT_TRUE(log_->Saw(5));
    EXPECT_EQ(ReadFile(file), bytes);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".unread"));
  }
  Start();
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 1u);  // the file's one record, taken in
  EXPECT_EQ(Resolve(Num(2)), 2u);
  EXPECT_TRUE(Stop());
  EXPECT_NE(ReadFile(file), bytes);
}

// After a stop whose save failed, the next start keeps the stores in memory
// (with a level-5 entry) instead of loading the older file, and the next
// stop saves them.
TEST_F(IdentityServiceTest, StartAfterAFailedStopKeepsTheStoresInMemory) {
  Start();
  ASSERT_EQ(Resolve(Num(1)), 1u);
  ASSERT_TRUE(Stop());
  Start();
  ASSERT_EQ(Resolve(Num(2)), 2u);
  FaultEnv env;
  env.Arm(FaultEnv::Op::kWrite, 1);
  {
    ScopedEnv installed(&env);
    EXPECT_FALSE(Stop());
  }
  ASSERT_TRUE(env.fired());
  CaptureLog();
  Start();
  EXPECT_TRUE(log_->Saw(5));
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(Resolve(Num(2)), 2u);
  EXPECT_TRUE(Stop());

  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  IdentityService fresh{initialized, started};  // a new module object reads the file
  ASSERT_TRUE(fresh.initialize(&host_, &g_context));
  initialized = true;
  ASSERT_TRUE(fresh.start());
  started = true;
  EXPECT_TRUE(fresh.get_entity_count(0, count));
  EXPECT_EQ(count, 2u);
}

// A file layer on which every folder is missing and none can be made for
// want of memory.
class NoMemoryForFoldersEnv : public Tarn::OS::EnvWrapper {
 public:
  NoMemoryForFoldersEnv() : EnvWrapper(Tarn::OS::Env::Default()) {}
  bool DirectoryExists(const char*) override {
    return Tarn::OS::FailFileCall(Tarn::OS::FileError::kNoMemory);
  }
  bool CreateDirectory(const char*) override {
    return Tarn::OS::FailFileCall(Tarn::OS::FileError::kNoMemory);
  }
};

// A start without a database path (initialize could not compose it, nor can
// the start) fails: nothing is loaded, made or written, at the path or
// beside it. A later start composes the path and loads the file.
TEST_F(IdentityServiceTest, StartWithoutADatabasePathFails) {
  Start();
  ASSERT_EQ(Resolve(Num(1)), 1u);
  ASSERT_TRUE(Stop());
  const std::filesystem::path folder(folder_);
  const std::string bytes = ReadFile(folder / "quill" / "quill.db");
  {
    NoMemoryForFoldersEnv env;
    ScopedEnv installed(&env);
    ASSERT_TRUE(service_.initialize(&host_, &g_context));
    CaptureLog();
    EXPECT_FALSE(service_.start());
    EXPECT_TRUE(log_->Saw(5));
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "quill.db"));
  EXPECT_EQ(ReadFile(folder / "quill" / "quill.db"), bytes);
  ASSERT_TRUE(service_.start());
  started_ = true;
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, 1u);
}

struct TraceCase {
  const char* name;
  TraceText text;
  const char* expected;
};

class TraceTextTest : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceTextTest, BuildsExactMessage) {
  EXPECT_EQ(GetParam().text.view(), GetParam().expected);
}

// EntityLongest has the largest 32-bit number, ten digits long, in both places, and "false", the
// longer of the two words. No call of after_get_entity can give a longer text. EntityAlias asks
// for 2 and reports 1, as happens with an absorbed ID.
INSTANTIATE_TEST_SUITE_P(
    Messages, TraceTextTest,
    ::testing::Values(
        TraceCase{"IdTrue", TraceText::after_get_id(true, 65535),
                  "after get_id_for_entity() - return value true - returned ID 65535"},
        TraceCase{"IdFalseZero", TraceText::after_get_id(false, 0),
                  "after get_id_for_entity() - return value false - returned ID 0"},
        TraceCase{"IdLargest", TraceText::after_get_id(false, 4294967295u),
                  "after get_id_for_entity() - return value false - returned ID 4294967295"},
        TraceCase{"EntityAlias", TraceText::after_get_entity(2, true, 1),
                  "after get_entity_for_id(2) - return value true - returned ID 1"},
        TraceCase{"EntityLongest", TraceText::after_get_entity(4294967295u, false, 4294967295u),
                  "after get_entity_for_id(4294967295) - return value false - returned ID "
                  "4294967295"}),
    [](const auto& info) { return std::string(info.param.name); });

// Eight threads mix all four operations on the one store; each thread's
// resolutions of its own values must keep their IDs, and the store must be
// sound afterwards.
TEST_F(IdentityServiceTest, ConcurrentCallersKeepStoreSound) {
  Start();
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> failures{0};
  RunOnThreads(kThreads, [&](uint32_t t) {
    uint32_t own_id = 0;
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t shared = static_cast<uint32_t>(round % 17);
      uint32_t id = 0;
      auto mine = MakeEntity({.has_number = true, .number = 1000 + t});
      if (!service_.get_id_for_entity(*mine, id, {})) ++failures;
      if (own_id != 0 && id != own_id) ++failures;
      own_id = id;
      auto common = MakeEntity({.texts = {"s" + std::to_string(shared)}});
      service_.get_id_for_entity(*common, id, FieldSet{3});
      ConcreteEntity fetched;
      uint32_t lookup = own_id;
      if (!service_.get_entity_for_id(lookup, fetched) || lookup != own_id) ++failures;
      uint32_t count = 0;
      if (!service_.get_entity_count(0, count) || count == 0) ++failures;
      if (!service_.merge_entities(fetched, *common)) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(StoreInvariantsHold(*RegistryOf(service_).find(0)));
  uint32_t count = 0;
  EXPECT_TRUE(service_.get_entity_count(0, count));
  EXPECT_EQ(count, kThreads + 17u);
}

// A string field that tells when its hashes are read.
class WatchedStringField final : public ZOR::Quill::Fields::StringField {
 public:
  explicit WatchedStringField(std::atomic<bool>& hashed) : hashed_(hashed) {}
  ZOR::Comm::Interfaces::IQuill::HashList get_hashes() const override {
    hashed_.store(true);
    return StringField::get_hashes();
  }

 private:
  std::atomic<bool>& hashed_;
};

// The entity is hashed before the store's lock is taken: while the test
// holds the lock, a caller's call has already read the entity's hashes.
TEST_F(IdentityServiceTest, HashesTheEntityBeforeTakingTheStoreLock) {
  Start();
  std::atomic<bool> hashed{false};
  std::unique_ptr<ConcreteEntity> entity = MakeEntity({});
  auto watched = std::make_unique<WatchedStringField>(hashed);
  watched->set_value("watched");
  entity->fields[1] = std::move(watched);
  std::optional<std::thread> caller;
  uint32_t id = 0;
  bool resolved = false;
  {
    const ZOR::Quill::StoreLock lock(*RegistryOf(service_).find(0));
    caller.emplace([&] { resolved = service_.get_id_for_entity(*entity, id, {}); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!hashed.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(hashed.load());
  }
  caller->join();
  EXPECT_TRUE(resolved);
  EXPECT_NE(id, 0u);
}

}  // namespace
}  // namespace QuillTest
