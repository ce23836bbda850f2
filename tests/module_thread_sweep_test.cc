// Thread sweep: sixteen threads call all four IQuill operations, and the
// insight interface's resolve, find and explain, while the main thread stops,
// initializes and starts the module again and again. Every
// call must be refused (false, "module not running") or give the right
// answer; no ID may name two records; every record a call reported stored
// must be found after each restart and in the file of the last save; the
// store must keep its invariants.
//
// Each thread works on values of its own, so it can predict every answer:
// "number" records hold a field_1 of the thread's own, "text" records a
// field_2 of its own, and an absorbing resolve (a number and a text together)
// turns the text record's ID into an alias of the number record. The threads
// create fewer records than the store's largest ID, so nothing is evicted.
//
// Size: restarts scale with the core count (fewer in the Windows build, whose
// threads and waits run emulated, about a second a restart under Wine);
// QUILL_THREAD_SWEEP_RESTARTS gives another number.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "module/quill_module.h"
#include "quill/entities/concrete_entity.h"
#include "support/module_host.h"
#include "support/store_invariants.h"
#include "tarn/log.h"

namespace QuillTest {
namespace {

using ZOR::Quill::Entities::ConcreteEntity;
using Insight = ZOR::Comm::Interfaces::IQuillInsight;

constexpr uint32_t kThreads = 16;
constexpr uint32_t kRecordsPerThread = 400;  // 16 * 400 stays far below 65535: no eviction
constexpr size_t kFailuresShown = 5;

// The message of each call's last log entry, per thread, so that a thread
// tells a refusal from another failure without any lock of the test.
thread_local uint32_t t_last_message = 0;
void RecordOnThisThread(const Tarn::Log::Entry& entry) { t_last_message = entry.message_id; }
constexpr uint32_t kNotRunning = Tarn::Log::Id("module not running");

uint32_t RestartCount() {
  if (const char* text = std::getenv("QUILL_THREAD_SWEEP_RESTARTS")) {
    return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
  }
  const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
#ifdef _WIN32
  return std::min(30u, 10u * cores);
#else
  return std::min(300u, 25u * cores);
#endif
}

// One record of a thread, as the thread expects to find it.
struct Known {
  uint32_t id = 0;
  uint32_t number = 0;   // field_1 of a number record; 0 for a text record
  std::string text;      // field_2 of a text record
  int absorbed_by = -1;  // the number record a text record was absorbed into
};

// The work of one thread: its records, its checks and its failures.
class Worker {
 public:
  Worker(ZOR::Module::Quill& module, uint32_t index)
      : module_(module), index_(index), random_(index) {}

  void run(const std::atomic<bool>& done) {
    while (!done.load(std::memory_order_relaxed)) step();
  }

  uint64_t cases() const { return cases_; }
  uint64_t failure_count() const { return failure_count_; }
  uint64_t admitted() const { return admitted_; }
  const std::vector<std::string>& failures() const { return failures_; }
  const std::vector<Known>& known() const { return known_; }

  // Looks every record up once more; false when a call was refused.
  bool check_all() {
    for (size_t k = 0; k < known_.size(); ++k) {
      if (!look_up(k)) return false;
    }
    return true;
  }

 private:
  void step() {
    if (was_refused_ && !recheck_pending()) return;
    const uint32_t pick = random_() % 100;
    if (pick < 25 && known_.size() < kRecordsPerThread) {
      create(pick % 2 == 0);
    } else if (pick < 40 && !known_.empty()) {
      repeat(random_() % known_.size());
    } else if (pick < 50) {
      absorb();
    } else if (pick < 80 && !known_.empty()) {
      look_up(random_() % known_.size());
    } else if (pick < 90) {
      count();
    } else if (pick < 95 || known_.empty()) {
      merge();
    } else {
      find(random_() % known_.size(), pick % 2 == 0);
    }
  }

  // Counts the case of a call that returned `ok`; false when it was refused.
  // A false for any reason but the module not running is a failure.
  bool answered(bool ok, const char* what) {
    ++cases_;
    if (ok) {
      ++admitted_;
      return true;
    }
    if (t_last_message != kNotRunning) fail(std::string(what) + " failed while running");
    was_refused_ = true;
    std::this_thread::yield();  // the module is down: leave the cores to its restart
    return false;
  }

  void fail(const std::string& what) {
    if (failures_.size() < kFailuresShown) {
      failures_.push_back("thread " + std::to_string(index_) + ": " + what);
    }
    ++failure_count_;
  }

  // The first call admitted after a refusal comes after a restart: every
  // record stored before it must still be found.
  bool recheck_pending() {
    while (!pending_.empty()) {
      if (!look_up(pending_.back())) return false;
      pending_.pop_back();
    }
    was_refused_ = false;
    return true;
  }

  bool resolve(ConcreteEntity& entity, uint32_t& id, const char* what) {
    t_last_message = 0;
    return answered(module_.get_id_for_entity(entity, id, {}), what);
  }

  static void describe(const Known& known, ConcreteEntity& entity) {
    if (known.number != 0) entity.field<0>().set_value(known.number);
    if (!known.text.empty()) entity.field<1>().set_value(known.text);
  }

  bool holds_id(uint32_t id) const {
    for (const Known& known : known_) {
      if (known.id == id) return true;
    }
    return false;
  }

  void create(bool number) {
    Known fresh;
    const uint32_t serial = static_cast<uint32_t>(known_.size()) + 1;
    if (number) {
      fresh.number = (index_ + 1) * 100000 + serial;
    } else {
      fresh.text = "t" + std::to_string(index_) + "-" + std::to_string(serial);
    }
    ConcreteEntity entity;
    describe(fresh, entity);
    if (!resolve(entity, fresh.id, "new record")) return;
    if (fresh.id == 0 || holds_id(fresh.id)) fail("new record got ID " + std::to_string(fresh.id));
    known_.push_back(fresh);
    pending_.push_back(known_.size() - 1);
  }

  void repeat(size_t k) {
    if (known_[k].absorbed_by >= 0) return;  // its text is no longer its record's
    ConcreteEntity entity;
    describe(known_[k], entity);
    uint32_t id = 0;
    if (!resolve(entity, id, "repeat")) return;
    if (id != known_[k].id)
      fail("repeat gave " + std::to_string(id) + " for " + std::to_string(known_[k].id));
    pending_.push_back(k);
  }

  // A number record and a text record resolved together: the text record is
  // absorbed into the number record.
  void absorb() {
    std::vector<size_t> numbers;
    std::vector<size_t> texts;
    for (size_t k = 0; k < known_.size(); ++k) {
      if (known_[k].number != 0) numbers.push_back(k);
      if (known_[k].number == 0 && known_[k].absorbed_by < 0) texts.push_back(k);
    }
    if (numbers.empty() || texts.empty()) return;
    const size_t target = numbers[random_() % numbers.size()];
    const size_t text = texts[random_() % texts.size()];
    ConcreteEntity entity;
    entity.field<0>().set_value(known_[target].number);
    entity.field<1>().set_value(known_[text].text);
    uint32_t id = 0;
    // Half of them through the insight interface, whose outcome names the
    // absorbed record.
    if (random_() % 2 == 0) {
      Insight::Outcome outcome;
      t_last_message = 0;
      if (!answered(module_.resolve(entity, id, {}, outcome), "absorbing resolve")) return;
      if (outcome.kind != Insight::Kind::kMatched || outcome.absorbed.size() != 1 ||
          outcome.absorbed[0].id != known_[text].id) {
        fail("absorbing resolve's outcome does not name " + std::to_string(known_[text].id));
      }
    } else if (!resolve(entity, id, "absorbing resolve")) {
      return;
    }
    if (id != known_[target].id) fail("absorbing resolve gave " + std::to_string(id));
    known_[text].absorbed_by = static_cast<int>(target);
    pending_.push_back(text);
    pending_.push_back(target);
  }

  // False when the call was refused.
  bool look_up(size_t k) {
    const Known& known = known_[k];
    const bool absorbed = known.absorbed_by >= 0;
    const Known& holder = absorbed ? known_[static_cast<size_t>(known.absorbed_by)] : known;
    ConcreteEntity fetched;
    uint32_t id = known.id;
    t_last_message = 0;
    if (!answered(module_.get_entity_for_id(id, fetched), "lookup")) return false;
    const bool right_record =
        id == holder.id && (holder.number != 0 ? fetched.field<0>().get_value() == holder.number
                                               : fetched.field<1>().get_value() == holder.text);
    const bool alias_kept =
        !absorbed || std::count(fetched.aliases.begin(), fetched.aliases.end(), known.id) == 1;
    if (!right_record || !alias_kept) {
      fail("lookup of " + std::to_string(known.id) + " gave record " + std::to_string(id) +
           " holding " + Describe(fetched) + "; expected record " + std::to_string(holder.id));
    }
    return true;
  }

  void count() {
    uint32_t count = 0;
    t_last_message = 0;
    if (!answered(module_.get_entity_count(0, count), "count")) return;
    size_t live = 0;
    for (const Known& known : known_) live += known.absorbed_by < 0 ? 1 : 0;
    if (count < live) fail("count " + std::to_string(count) + " below own " + std::to_string(live));
  }

  // A find (or explain) of a known record: it matches, and changes nothing
  // that a later lookup or repeat would see.
  void find(size_t k, bool explain) {
    if (known_[k].absorbed_by >= 0) return;
    ConcreteEntity entity;
    describe(known_[k], entity);
    Insight::Outcome outcome;
    Insight::Trace trace;
    uint32_t id = 0;
    t_last_message = 0;
    const bool ok = explain ? module_.explain(entity, id, {}, outcome, trace)
                            : module_.find(entity, id, {}, outcome);
    if (!answered(ok, explain ? "explain" : "find")) return;
    if (id != known_[k].id || outcome.kind != Insight::Kind::kMatched ||
        (explain && trace.chosen != id)) {
      fail(std::string(explain ? "explain" : "find") + " gave " + std::to_string(id) + " for " +
           std::to_string(known_[k].id));
    }
  }

  void merge() {
    ConcreteEntity target;
    target.field<1>().set_value("m" + std::to_string(index_));
    ConcreteEntity source;
    source.field<0>().set_value(index_ + 1);
    t_last_message = 0;
    if (!answered(module_.merge_entities(target, source), "merge")) return;
    if (target.field<0>().get_value() != index_ + 1) fail("merge lost the source's value");
  }

  ZOR::Module::Quill& module_;
  const uint32_t index_;
  std::minstd_rand random_;
  std::vector<Known> known_;
  std::vector<size_t> pending_;  // stored since the last restart this thread saw
  bool was_refused_ = false;
  uint64_t cases_ = 0;
  uint64_t admitted_ = 0;
  uint64_t failure_count_ = 0;
  std::vector<std::string> failures_;
};

class ThreadSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.empty());
    Tarn::Log::fnLogCallback = &RecordOnThisThread;
  }
  void TearDown() override { Tarn::Log::fnLogCallback = nullptr; }
  bool Start() { return module_.initialize(&services_, &context_) && module_.start(); }

  const DataFolder folder_{"quill-thread-sweep-"};
  BareHostServices services_;
  int context_ = 0;
  ZOR::Module::Quill module_;
};

TEST_F(ThreadSweepTest, CallsRacingRestartsAreRefusedOrKept) {
  const uint32_t restarts = RestartCount();
  ASSERT_TRUE(Start());
  std::vector<Worker> workers;
  workers.reserve(kThreads);
  for (uint32_t t = 0; t < kThreads; ++t) workers.emplace_back(module_, t);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (Worker& worker : workers) threads.emplace_back([&worker, &done] { worker.run(done); });
  bool restarted = true;
  for (uint32_t r = 0; r < restarts && restarted; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    restarted = module_.stop() && Start();
  }
  done.store(true, std::memory_order_relaxed);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(restarted);

  // The last save holds every record a call reported stored.
  ASSERT_TRUE(module_.stop());
  ASSERT_TRUE(Start());
  uint64_t cases = restarts;
  uint64_t admitted = 0;
  uint64_t failures = 0;
  std::map<uint32_t, uint32_t> owner;  // record ID -> thread
  for (uint32_t t = 0; t < kThreads; ++t) {
    Worker& worker = workers[t];
    EXPECT_TRUE(worker.check_all()) << "a lookup was refused after the last start";
    for (const std::string& failure : worker.failures()) ADD_FAILURE() << failure;
    for (const Known& known : worker.known()) {
      if (known.absorbed_by < 0 && !owner.emplace(known.id, t).second) {
        ++failures;
        ADD_FAILURE() << "ID " << known.id << " names records of threads " << owner[known.id]
                      << " and " << t;
      }
    }
    cases += worker.cases();
    admitted += worker.admitted();
    failures += worker.failure_count();
  }
  for (const Worker& worker : workers) {
    for (const Known& known : worker.known()) {
      if (known.absorbed_by >= 0 && owner.count(known.id) != 0) {
        ++failures;
        ADD_FAILURE() << "absorbed ID " << known.id << " names a record";
      }
    }
  }
  uint32_t count = 0;
  ASSERT_TRUE(module_.get_entity_count(0, count));
  EXPECT_EQ(count, owner.size());
  ASSERT_NE(module_.service.registry.find(0), nullptr);
  EXPECT_TRUE(StoreInvariantsHold(*module_.service.registry.find(0)));
  EXPECT_TRUE(module_.stop());
  std::printf(
      "thread sweep: %llu cases, %llu failures (%u restarts, %u threads, %llu calls "
      "admitted, %zu records)\n",
      static_cast<unsigned long long>(cases), static_cast<unsigned long long>(failures), restarts,
      kThreads, static_cast<unsigned long long>(admitted), owner.size());
  EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace QuillTest
