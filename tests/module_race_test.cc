// IQuill operations racing stop and start: each either completes or is
// refused, a completed call has its effect in the file that stop writes, no
// call is inside a store while start replaces it, and the life-cycle flags are
// read without a data race.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module/quill_module.h"
#include "quill/entities/concrete_entity.h"
#include "support/module_host.h"

namespace {

using QuillTest::BareHostServices;
using QuillTest::DataFolder;

// An operation racing stop either completes or is refused; once a thread has
// been refused, it is refused from then on. Readers and writers race the
// save; what the save wrote is loaded again, with every record a writer was
// told it got.
TEST(ModuleRaceTest, OperationsRacingStopCompleteOrAreRefused) {
  const DataFolder folder("quill-module-race-");
  ASSERT_FALSE(folder.empty());
  BareHostServices services;
  int context = 0;
  ZOR::Module::Quill module;
  ASSERT_TRUE(module.initialize(&services, &context));
  ASSERT_TRUE(module.start());

  constexpr int kReaders = 2;
  constexpr int kWriters = 2;
  std::atomic<bool> go{false};
  std::atomic<int> broken{0};
  std::atomic<uint32_t> resolved{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kReaders; ++t) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      bool refused = false;
      for (int i = 0; i < 2000; ++i) {
        uint32_t count = 12345;
        const bool ok = module.get_entity_count(0, count);
        if (ok && refused) broken.fetch_add(1);
        if (!ok && count != 12345) broken.fetch_add(1);
        refused = refused || !ok;
      }
    });
  }
  for (int t = 0; t < kWriters; ++t) {
    callers.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      bool refused = false;
      for (int i = 0; i < 300; ++i) {
        ZOR::Quill::Entities::ConcreteEntity entity;
        entity.field<1>().set_value("writer " + std::to_string(t) + " entity " + std::to_string(i));
        uint32_t id = 0;
        const bool ok = module.get_id_for_entity(entity, id, {});
        if (ok && (refused || id == 0)) broken.fetch_add(1);
        if (!ok && id != 0) broken.fetch_add(1);
        if (ok) resolved.fetch_add(1);
        refused = refused || !ok;
      }
    });
  }
  go.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(module.stop());
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(broken.load(), 0);
  uint32_t count = 5;
  EXPECT_FALSE(module.get_entity_count(0, count));

  ASSERT_TRUE(module.initialize(&services, &context));
  ASSERT_TRUE(module.start());
  ASSERT_TRUE(module.get_entity_count(0, count));
  EXPECT_EQ(count, resolved.load());
}

using ZOR::Quill::Entities::ConcreteEntity;
using Milliseconds = std::chrono::milliseconds;

// Long enough for anything that does not wait to have happened.
constexpr Milliseconds kGrace{150};
constexpr Milliseconds kPatience{20000};

// A flag set once and waited for, with a bound.
class Event {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  bool wait_for(Milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// A point where a caller's thread parks: it reports that it arrived and waits
// until the gate opens. An open gate lets every later pass through.
struct Gate {
  Event reached;
  Event opened;
  void pass() {
    reached.set();
    opened.wait_for(kPatience);
  }
};

// A number field whose operations park at a gate first: get_hashes while the
// entity is resolved, assign while a lookup fills it, update while a merge
// fills it.
class ParkingField final : public ZOR::Quill::Fields::PrimitiveField {
 public:
  explicit ParkingField(Gate& gate) : gate_(gate) {}
  ZOR::Comm::Interfaces::IQuill::HashList get_hashes() const override {
    gate_.pass();
    return PrimitiveField::get_hashes();
  }
  void assign(const IField& other) override {
    gate_.pass();
    PrimitiveField::assign(other);
  }
  void update(const IField& other) override {
    gate_.pass();
    PrimitiveField::update(other);
  }

 private:
  Gate& gate_;
};

// A type-0 entity whose get_type parks at `type_gate` (before the service
// reaches the store) and whose field_1 parks at `field_gate` (inside the
// store), when given.
class ParkingEntity final : public ConcreteEntity {
 public:
  ParkingEntity(Gate* type_gate, Gate* field_gate) : type_gate_(type_gate) {
    if (field_gate != nullptr) fields[0] = std::make_unique<ParkingField>(*field_gate);
  }
  uint32_t get_type() const override {
    if (type_gate_ != nullptr) type_gate_->pass();
    return kType;
  }

 private:
  Gate* type_gate_;
};

enum class Call { kResolve, kLookup, kMerge };

struct ParkCase {
  const char* name;
  Call call;
  bool park_inside;  // also park inside the store (after the type gate opened)
};

class ParkedCallTest : public ::testing::TestWithParam<ParkCase> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    Start();
    ConcreteEntity known;
    known.field<0>().set_value(5);
    ASSERT_TRUE(module_.get_id_for_entity(known, known_id_, {}));
  }
  void Start() {
    ASSERT_TRUE(module_.initialize(&services_, &context_));
    ASSERT_TRUE(module_.start());
  }

  // The call of the case, made with `entity`; true when it succeeded and its
  // result is right. Resolves field_1 = 77 (the ID goes to resolved_id_),
  // looks up the record of field_1 = 5, or merges field_1 = 9 into `entity`.
  bool MakeCall(Call call, ParkingEntity& entity) {
    switch (call) {
      case Call::kResolve:
        entity.field<0>().set_value(77);
        return module_.get_id_for_entity(entity, resolved_id_, {});
      case Call::kLookup: {
        uint32_t id = known_id_;
        return module_.get_entity_for_id(id, entity) && id == known_id_ &&
               entity.field<0>().get_value() == 5;
      }
      case Call::kMerge: {
        ConcreteEntity source;
        source.field<0>().set_value(9);
        return module_.merge_entities(entity, source) && entity.field<0>().get_value() == 9;
      }
    }
    return false;
  }

  const DataFolder folder_{"quill-parked-call-"};
  BareHostServices services_;
  int context_ = 0;
  ZOR::Module::Quill module_;
  uint32_t known_id_ = 0;
  uint32_t resolved_id_ = 0;
};

// A call parks in its entity's get_type, after it passed the module's running
// check and before it reaches the store; optionally it then parks again
// inside the store. Meanwhile the main thread runs stop, initialize and start.
// Each gate opens once the main thread's next step (stop, then start) has
// returned, or after a grace period if that step waits for the call. The
// call must complete, stop must have waited for it, and its effect must be in
// the file that stop wrote.
TEST_P(ParkedCallTest, StopWaitsForTheCallAndKeepsItsEffect) {
  const ParkCase& c = GetParam();
  Gate type_gate;
  Gate field_gate;
  Event stopped;
  Event started;
  Event finished;
  ParkingEntity entity(&type_gate, c.park_inside ? &field_gate : nullptr);
  bool call_ok = false;
  std::thread caller([&] {
    call_ok = MakeCall(c.call, entity);
    finished.set();
  });
  ASSERT_TRUE(type_gate.reached.wait_for(kPatience));
  bool stop_waited = false;
  bool refused_meanwhile = false;
  std::thread releaser([&] {
    stop_waited = !stopped.wait_for(kGrace);
    // A call arriving while stop waits is refused, not held up.
    uint32_t count = 7;
    refused_meanwhile = !module_.get_entity_count(0, count) && count == 7;
    type_gate.opened.set();
    if (!c.park_inside) return;
    field_gate.reached.wait_for(kPatience);
    started.wait_for(kGrace);
    field_gate.opened.set();
  });
  EXPECT_TRUE(module_.stop());
  stopped.set();
  // Let the call go as far as it can before the module starts again.
  if (c.park_inside) {
    field_gate.reached.wait_for(kPatience);
  } else {
    finished.wait_for(kPatience);
  }
  Start();
  started.set();
  caller.join();
  releaser.join();

  EXPECT_TRUE(call_ok);
  EXPECT_TRUE(stop_waited);
  EXPECT_TRUE(refused_meanwhile);
  if (c.call != Call::kResolve) return;
  // The record the call made came back with the file.
  ConcreteEntity fetched;
  uint32_t id = resolved_id_;
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(module_.get_entity_for_id(id, fetched));
  EXPECT_EQ(id, resolved_id_);
  EXPECT_EQ(fetched.field<0>().get_value(), 77u);
  ConcreteEntity other;
  other.field<0>().set_value(78);
  uint32_t other_id = 0;
  EXPECT_TRUE(module_.get_id_for_entity(other, other_id, {}));
  EXPECT_NE(other_id, resolved_id_);
  uint32_t count = 0;
  EXPECT_TRUE(module_.get_entity_count(0, count));
  EXPECT_EQ(count, 3u);
}

// Rounds of stop racing the end of the last call in flight: the call parks
// after its running check, and is let go just as stop begins to wait for it.
// Stop must wake every round (a lost wake-up hangs the test). The rounds
// scale with the cores; QUILL_STOP_WAKE_ROUNDS sets another number.
uint32_t StopWakeRounds() {
  if (const char* text = std::getenv("QUILL_STOP_WAKE_ROUNDS")) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(400u, 50u * cores);
}

TEST_F(ParkedCallTest, StopWakesWhenTheLastCallEnds) {
  const uint32_t rounds = StopWakeRounds();
  uint32_t failures = 0;
  for (uint32_t round = 0; round < rounds; ++round) {
    if (round != 0) Start();
    Gate type_gate;
    ParkingEntity entity(&type_gate, nullptr);
    bool call_ok = false;
    std::thread caller([&] { call_ok = MakeCall(Call::kMerge, entity); });
    std::atomic<bool> stopping{false};
    std::thread opener([&] {
      type_gate.reached.wait_for(kPatience);
      while (!stopping.load()) std::this_thread::yield();
      type_gate.opened.set();
    });
    type_gate.reached.wait_for(kPatience);
    stopping.store(true);
    const bool stop_ok = module_.stop();
    caller.join();
    opener.join();
    if (!call_ok || !stop_ok) ++failures;
  }
  std::printf("stop wake sweep: %u cases, %u failures\n", rounds, failures);
  EXPECT_EQ(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Calls, ParkedCallTest,
                         ::testing::Values(ParkCase{"ResolveBeforeStore", Call::kResolve, false},
                                           ParkCase{"ResolveInsideStore", Call::kResolve, true},
                                           ParkCase{"LookupInsideStore", Call::kLookup, true},
                                           ParkCase{"MergeBeforeStore", Call::kMerge, false},
                                           ParkCase{"MergeInsideMerge", Call::kMerge, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
