// The module object's life cycle: every operation in every state, its result,
// its log entries and the state it leaves; query_interface; the module block;
// initialize's bookkeeping; destruction without a save.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "module/quill_module.h"
#include "quill/entities/concrete_entity.h"
#include "quill/log.h"
#include "support/log_capture.h"
#include "support/temp_files.h"
#include "tarn/path.h"

namespace {

using ZOR::Comm::Interfaces::IQuill;
using ZOR::Module::HostServices;
using ZOR::Module::Interface;
using ZOR::Module::Quill;

using QuillTest::LogCapture;

// Answers each setting query with one fixed byte and keeps the module numbers asked for, so a test
// can prove both that initialize asked and that it did not.
class FakeHostServices final : public HostServices {
 public:
  explicit FakeHostServices(uint8_t answer = ZOR::Module::kNoModuleSetting) : answer_(answer) {}
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t module_number) override {
    asked.push_back(module_number);
    return answer_;
  }
  // Grows by one entry per query and is never cleared; googletest builds a new fixture for each
  // test, so services_ starts with an empty list every time.
  std::vector<uint32_t> asked;

 private:
  uint8_t answer_;
};

// There is no separate stopped state: a successful stop clears both flags, which state_of reads as
// kCreated again.
enum class State { kCreated, kInitialized, kRunning };

const char* name_of(State state) {
  switch (state) {
    case State::kCreated:
      return "Created";
    case State::kInitialized:
      return "Initialized";
    case State::kRunning:
      return "Running";
  }
  // Reached only by a value outside the three enumerators; the switch has no default.
  return "?";
}

// Derives the state from the module's two flags. Started without initialized is no valid state: it
// records a failure and counts as Created. The check is an EXPECT because an ASSERT cannot be used
// in a function that returns a value.
State state_of(const Quill& module) {
  if (module.initialized && module.started) return State::kRunning;
  if (module.initialized) return State::kInitialized;
  EXPECT_FALSE(module.started) << "started without initialized";
  return State::kCreated;
}

class ModuleStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_dir_ = QuillTest::MakeTempDir("quill-module-state-");
    ASSERT_FALSE(data_dir_.empty());
    // Must come before a test initializes a module, so that whatever a save writes lands in this
    // test's own folder, where database_written looks.
    Tarn::OS::Path::SetPlaceholderFolder(data_dir_.string().c_str());
    // Every entry must come from the module.
    log_.emplace(ZOR::Quill::kModuleNumber);
  }
  // googletest calls this even when an ASSERT in SetUp failed, so log_ may still be empty here;
  // resetting an empty optional does nothing.
  void TearDown() override {
    log_.reset();
    std::filesystem::remove_all(data_dir_);
  }

  static void clear_log() { LogCapture::Clear(); }
  // The levels of the entries written since the last clear.
  static std::vector<uint32_t> levels() { return LogCapture::levels(); }

  // Brings a fresh module into `state`.
  void enter(Quill& module, State state) {
    // Running is reached through Initialized, so both later states take this step. The ASSERTs
    // need a void function, which is why enter returns nothing.
    if (state != State::kCreated) {
      ASSERT_TRUE(module.initialize(&services_, &context_));
    }
    if (state == State::kRunning) {
      ASSERT_TRUE(module.start());
    }
    ASSERT_EQ(state_of(module), state);
    // Drops whatever the set-up calls logged, so that levels() afterwards holds only the entries
    // of the operation under test.
    clear_log();
  }

  // A database file in either place counts, directly in the test's folder or in its quill
  // subfolder.
  bool database_written() const {
    return std::filesystem::exists(data_dir_ / "quill" / "quill.db") ||
           std::filesystem::exists(data_dir_ / "quill.db");
  }

  // Optional so that capturing begins in SetUp, once the folder is set, and ends in TearDown
  // rather than with the fixture's lifetime.
  std::optional<LogCapture> log_;
  std::filesystem::path data_dir_;
  FakeHostServices services_;
  // Only its address matters: it serves as a non-null host context, and
  // InitializeWithNullHostOrContext compares the recorded pointer with it.
  int context_ = 0;
};

// One operation of the module object, called through the interface the host
// uses; returns the operation's boolean result (or a stand-in for it).
struct Operation {
  const char* name;
  // One signature fits all rows: each callable gets both views of the same module plus the
  // arguments of initialize, and ignores what it does not need.
  std::function<bool(Interface&, IQuill&, HostServices*, void*)> call;
};

// What an operation writes to the log.
enum class Logs {
  kRefused,  // exactly one level-5 entry
  kNone,
  // The sweep checks no log entries for such a cell, only its result and the state after it.
  kStores,  // whatever the stores and the save report; not the module's to fix
};

struct Outcome {
  bool result;
  Logs logs;
  State after;
};

// One row of the table: an operation and what it must do from each starting state. For example,
// start is refused in Created, moves Initialized to Running, and is refused in Running without
// leaving it.
struct StateCase {
  Operation operation;
  Outcome in_created;
  Outcome in_initialized;
  Outcome in_running;
};

using S = State;
constexpr Logs kRefused = Logs::kRefused;
constexpr Logs kQuiet = Logs::kNone;
constexpr Logs kStores = Logs::kStores;

std::vector<StateCase> state_table() {
  IQuill::FieldSet no_fields;
  // Turns a bool member function without parameters into an Operation call. The member pointer is
  // captured by value, since the lambda is used after state_table has returned.
  auto status = [](bool (Interface::*check)()) {
    return [check](Interface& m, IQuill&, HostServices*, void*) { return (m.*check)(); };
  };
  return {
      {{"1 is_running", status(&Interface::is_running)},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"2 start", status(&Interface::start)},
       {false, kRefused, S::kCreated},
       {true, kQuiet, S::kRunning},
       {false, kRefused, S::kRunning}},
      {{"3 check_status_with_hook", status(&Interface::check_status_with_hook)},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"4 is_ready", status(&Interface::is_ready)},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"5 stop", status(&Interface::stop)},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kStores, S::kCreated}},
      {{"6 notify",
        [](Interface& m, IQuill&, HostServices*, void*) {
          // notify gives no result to compare, so the row reports true and the checking rests on
          // the log and the state.
          m.notify();
          return true;
        }},
       {true, kQuiet, S::kCreated},
       {true, kQuiet, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"7 query_supported", status(&Interface::query_supported)},
       {true, kQuiet, S::kCreated},
       {true, kQuiet, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"8 get_module_block", [](Interface& m, IQuill&, HostServices*,
                                 void*) { return m.get_module_block() != nullptr; }},
       {true, kQuiet, S::kCreated},
       {true, kQuiet, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"9 query_interface(26)",
        [](Interface& m, IQuill& q, HostServices*, void*) { return m.query_interface(26) == &q; }},
       {true, kQuiet, S::kCreated},
       {true, kQuiet, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"10 initialize",
        [](Interface& m, IQuill&, HostServices* h, void* c) { return m.initialize(h, c); }},
       {true, kQuiet, S::kInitialized},
       {false, kRefused, S::kInitialized},
       {false, kRefused, S::kRunning}},
      {{"11 is_alive", status(&Interface::is_alive)},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"12", status(&Interface::is_suspended)},
       {false, kQuiet, S::kCreated},
       {false, kQuiet, S::kInitialized},
       {false, kQuiet, S::kRunning}},
      {{"13", status(&Interface::is_busy)},
       {false, kQuiet, S::kCreated},
       {false, kQuiet, S::kInitialized},
       {false, kQuiet, S::kRunning}},
      {{"14 query_value is zero",
        [](Interface& m, IQuill&, HostServices*, void*) { return m.query_value() == 0; }},
       {true, kQuiet, S::kCreated},
       {true, kQuiet, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"15", status(&Interface::needs_restart)},
       {false, kQuiet, S::kCreated},
       {false, kQuiet, S::kInitialized},
       {false, kQuiet, S::kRunning}},
      {{"get_entity_count(0)",
        [](Interface&, IQuill& q, HostServices*, void*) {
          // Starts at 7 so that a call which returns true without writing the count fails the row;
          // 0 must come from the call itself.
          uint32_t count = 7;
          bool ok = q.get_entity_count(0, count);
          return ok && count == 0;
        }},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {true, kQuiet, S::kRunning}},
      {{"get_entity_for_id(1)",
        [](Interface&, IQuill& q, HostServices*, void*) {
          // No test step files a record, so ID 1 is unknown even in Running. The false there is a
          // failed lookup, not a refusal, hence kStores instead of kRefused.
          uint32_t id = 1;
          ZOR::Quill::Entities::ConcreteEntity entity;
          return q.get_entity_for_id(id, entity);
        }},
       {false, kRefused, S::kCreated},
       {false, kRefused, S::kInitialized},
       {false, kStores, S::kRunning}},
  };
}

// Runs every row from all three states. The cells share one data folder, so the save made by the
// stop row stays there for later rows; it holds no records, and the count row still expects 0.
TEST_F(ModuleStateTest, EveryOperationInEveryStateGivesItsResultLogAndState) {
  for (const StateCase& row : state_table()) {
    for (State state : {State::kCreated, State::kInitialized, State::kRunning}) {
      const Outcome& expected = state == State::kCreated       ? row.in_created
                                : state == State::kInitialized ? row.in_initialized
                                                               : row.in_running;
      SCOPED_TRACE(std::string(row.operation.name) + " in " + name_of(state));
      // A new module per cell, so that no state carries over from the operation before.
      Quill module;
      enter(module, state);
      // Both references name the same object through different bases, as a host and a client of
      // the service would hold it.
      Interface& host_view = module;
      IQuill& service_view = module;
      EXPECT_EQ(row.operation.call(host_view, service_view, &services_, &context_),
                expected.result);
      const std::vector<uint32_t> written = levels();
      // A refusal must be a single entry of exactly this level: a second entry or another level
      // fails the comparison. kStores matches neither branch and goes unchecked.
      if (expected.logs == Logs::kRefused) {
        EXPECT_EQ(written, std::vector<uint32_t>{ZOR::Quill::kLogRefused});
      } else if (expected.logs == Logs::kNone) {
        EXPECT_TRUE(written.empty()) << written.size() << " entries";
      }
      EXPECT_EQ(state_of(module), expected.after);
    }
  }
}

TEST_F(ModuleStateTest, QueryInterfaceAnswersOnlyTwentySixAndTwentySevenInEveryState) {
  for (State state : {State::kCreated, State::kInitialized, State::kRunning}) {
    SCOPED_TRACE(name_of(state));
    Quill module;
    enter(module, state);
    Interface& host_view = module;
    // The cast yields the address of the module's IQuill part, which is what a caller that treats
    // the answer as an IQuill needs.
    EXPECT_EQ(host_view.query_interface(26), static_cast<IQuill*>(&module));
    // The IQuill part lies at another address than the Interface part, so returning the plain host
    // pointer for 26 would hand out the wrong base.
    EXPECT_NE(host_view.query_interface(26), static_cast<void*>(&host_view));
    // 25 and 28 are the neighbours of the two known numbers. An unknown number yields null and, by
    // the check that ends the loop, no log entry.
    EXPECT_EQ(host_view.query_interface(25), nullptr);
    EXPECT_EQ(host_view.query_interface(27),
              static_cast<ZOR::Comm::Interfaces::IQuillInsight*>(&module));
    EXPECT_EQ(host_view.query_interface(28), nullptr);
    EXPECT_EQ(host_view.query_interface(0), nullptr);
    EXPECT_TRUE(levels().empty());
  }
}

TEST_F(ModuleStateTest, ModuleBlockIsOneStableBlockOfAllOnesThenZeros) {
  Quill first;
  Quill second;
  // Fetched before any initialize, and then compared with a second module's block before and after
  // that one is started: the block belongs to no single module and does not move.
  void* block = first.get_module_block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(first.get_module_block(), block);
  EXPECT_EQ(second.get_module_block(), block);
  enter(second, State::kRunning);
  EXPECT_EQ(second.get_module_block(), block);
  const auto* words = static_cast<const uint32_t*>(block);
  EXPECT_EQ(words[0], 0xFFFFFFFFu);
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 0u);
}

TEST_F(ModuleStateTest, InitializeRecordsHostObjectsAndSettingFlag) {
  struct Case {
    uint8_t setting;
    bool host_flag;
  };
  // Only 255 leaves the flag false. 0 gives true, so the flag is not the truth value of the byte,
  // and 254 shows that the exception is exactly one value wide.
  for (Case c : {Case{255, false}, Case{0, true}, Case{1, true}, Case{254, true}}) {
    SCOPED_TRACE(static_cast<int>(c.setting));
    FakeHostServices services(c.setting);
    int context = 0;
    Quill module;
    // Preset to the opposite of the expected value, so initialize must write the flag in both
    // directions. With 255 it starts true and has to become false.
    module.service.host_flag = !c.host_flag;
    ASSERT_TRUE(module.initialize(&services, &context));
    EXPECT_EQ(module.host, &services);
    EXPECT_EQ(module.service.host, &services);
    EXPECT_EQ(module.service.host_context, &context);
    EXPECT_EQ(module.service.host_flag, c.host_flag);
    // Exactly one query, for module 21; asking twice would give {21, 21} and fail.
    EXPECT_EQ(services.asked, std::vector<uint32_t>{21});
  }
}

TEST_F(ModuleStateTest, InitializeWithNullHostOrContextIsRefusedAndCanBeRetried) {
  Quill module;
  EXPECT_FALSE(module.initialize(nullptr, &context_));
  EXPECT_EQ(levels(), std::vector<uint32_t>{ZOR::Quill::kLogRefused});
  EXPECT_EQ(state_of(module), State::kCreated);

  clear_log();
  // The host is valid here, so the empty asked list below proves that the context is checked
  // before the host is used.
  EXPECT_FALSE(module.initialize(&services_, nullptr));
  EXPECT_EQ(levels(), std::vector<uint32_t>{ZOR::Quill::kLogRefused});
  EXPECT_EQ(state_of(module), State::kCreated);
  EXPECT_TRUE(services_.asked.empty()) << "setting asked although the context was null";

  clear_log();
  // The same module is used again: a refused initialize must leave nothing behind that blocks a
  // later valid one.
  EXPECT_TRUE(module.initialize(&services_, &context_));
  EXPECT_EQ(module.service.host_context, &context_);
  EXPECT_EQ(state_of(module), State::kInitialized);
  EXPECT_TRUE(levels().empty());
}

TEST_F(ModuleStateTest, DestructionWithoutStopWritesNothingWhileStopSaves) {
  {
    // The inner scope destroys the module while it is still Running, before the folder is looked
    // at.
    Quill module;
    enter(module, State::kRunning);
  }
  // Has to be checked before the second block, whose stop writes into the same folder.
  EXPECT_FALSE(database_written());
  {
    Quill module;
    enter(module, State::kRunning);
    EXPECT_TRUE(module.stop());
  }
  EXPECT_TRUE(database_written());
}

TEST_F(ModuleStateTest, StopThenInitializeAndStartRunsAgain) {
  Quill module;
  enter(module, State::kRunning);
  // stop returns the module to Created, not Initialized, so start alone would be refused and
  // initialize has to come first.
  ASSERT_TRUE(module.stop());
  EXPECT_EQ(state_of(module), State::kCreated);
  ASSERT_TRUE(module.initialize(&services_, &context_));
  ASSERT_TRUE(module.start());
  // Any value but 0 would do: the count must be overwritten by the restarted module, whose store
  // is still empty.
  uint32_t count = 9;
  EXPECT_TRUE(module.get_entity_count(0, count));
  EXPECT_EQ(count, 0u);
}

}  // namespace
