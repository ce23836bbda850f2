// The allocation-failure sweep. The module is driven as the host drives it
// (Init with a host allocator, initialize, start, the IQuill operations,
// stop), and the Nth allocation of one step fails, either that one only or
// every one from N on, for N = 1, 2, ... until the step meets no failure.
// Every case checks that nothing is thrown out of the module; that the step
// fails or completes; that the store's snapshot is byte for byte the one
// before the step or the one an unfailed run leaves; that the store's
// invariants hold; that start keeps the database file it does not take in
// and stop leaves the previous file or the complete new one; and that every
// block the module obtained is back once the module object is destroyed.
//
// This program links the module's memory routing and exports, so every
// allocation in it reaches the installed allocator; the test obtains its own
// blocks inside HostSide scopes. QUILL_ALLOC_SWEEP_RECORDS sets the number of
// records in the file that start and stop work on (default 200).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "module/quill_module.h"
#include "quill/insight.h"
#include "quill/module_interface.h"
#include "support/failing_allocator.h"
#include "support/store_invariants.h"
#include "support/temp_files.h"
#include "tarn/buffer.h"
#include "tarn/path.h"

namespace QuillTest {
namespace {

using Mode = FailingAllocator::Mode;
using ZOR::Comm::Interfaces::IQuill;
using ZOR::Comm::Interfaces::IQuillInsight;
using ZOR::Module::HostServices;
using ZOR::Module::Interface;
using FieldSet = IQuill::FieldSet;

class Services final : public HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// What one run of a step left.
struct Outcome {
  bool result = false;
  bool threw = false;
  uint64_t met = 0;        // allocations that failed during the step
  std::string before;      // store snapshot before the step ("" without a store)
  std::string after;       // and after it
  std::string output;      // what the step handed its caller
  std::string invariants;  // the first broken invariant, or ""
  size_t live = 0;         // module blocks left once the module object is gone
  std::string file;        // quill.db afterwards ("" when absent)
  std::string unread;      // quill.db.unread afterwards
  bool damaged = false;    // quill.db.damaged exists afterwards
};

class AllocSweepTest;

// One step under test. `setup` runs unarmed on a fresh, initialized module;
// `run` is the step the sweep fails allocations in.
struct Step {
  const char* name;
  bool start_first;  // start the module before setup
  std::function<void(AllocSweepTest&, Interface&, IQuill&)> setup;
  std::function<bool(AllocSweepTest&, Interface&, IQuill&, std::string&)> run;
  // What `run` hands its caller when it fails, when that is fixed.
  const char* failed_output = nullptr;
  // Runs unarmed after the step, before the checks.
  std::function<void(Interface&)> then = nullptr;
};

class AllocSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("quill-alloc-sweep-");
    ASSERT_FALSE(dir_.empty());
    Tarn::OS::Path::SetPlaceholderFolder(dir_.string().c_str());
    std::filesystem::create_directories(db_path().parent_path());
    empty_snapshot_ = EmptySnapshot();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 public:
  // Calls `f` with the test's own allocations kept apart from the module's.
  template <typename F>
  auto Host(F&& f) {
    FailingAllocator::HostSide side(allocator_);
    return f();
  }

  uint32_t Resolve(IQuill& quill, const Values& values) {
    std::unique_ptr<ConcreteEntity> entity = Host([&] { return MakeEntity(values); });
    uint32_t id = 0;
    quill.get_id_for_entity(*entity, id, no_reset_);
    return id;
  }

  // Resolves the entity of the values `make` gives, and hands back the ID as
  // text.
  template <typename MakeValues>
  bool ResolveStep(IQuill& quill, MakeValues make, const FieldSet& reset, std::string& output) {
    std::unique_ptr<ConcreteEntity> entity = Host([&] { return MakeEntity(make()); });
    uint32_t id = 0;
    const bool result = quill.get_id_for_entity(*entity, id, reset);
    Host([&] { output = std::to_string(id); });
    return result;
  }

  enum class InsightCall { kResolve, kFind, kExplain };

  // The same through the insight interface: the ID, the outcome and (for
  // explain) the trace, as text.
  template <typename MakeValues>
  bool InsightStep(Interface& module, MakeValues make, InsightCall call, std::string& output) {
    auto& insight =
        *static_cast<IQuillInsight*>(module.query_interface(IQuillInsight::kInterfaceNumber));
    std::unique_ptr<ConcreteEntity> entity = Host([&] { return MakeEntity(make()); });
    IQuillInsight::Outcome outcome;
    IQuillInsight::Trace trace;
    uint32_t id = 0;
    bool result = false;
    switch (call) {
      case InsightCall::kResolve:
        result = insight.resolve(*entity, id, no_reset_, outcome);
        break;
      case InsightCall::kFind:
        result = insight.find(*entity, id, no_reset_, outcome);
        break;
      case InsightCall::kExplain:
        result = insight.explain(*entity, id, no_reset_, outcome, trace);
        break;
    }
    Host([&] { output = std::to_string(id) + InsightText(outcome, trace); });
    return result;
  }

  static std::string InsightText(const IQuillInsight::Outcome& outcome,
                                 const IQuillInsight::Trace& trace) {
    std::string text = outcome.kind == IQuillInsight::Kind::kCreated ? " created" : " matched";
    for (const auto& absorbed : outcome.absorbed) {
      text +=
          " absorbed " + std::to_string(absorbed.id) + "/" + std::to_string(absorbed.ties.size());
    }
    for (uint32_t id : outcome.evicted) text += " evicted " + std::to_string(id);
    for (uint32_t id : outcome.released) text += " released " + std::to_string(id);
    text += " values " + std::to_string(trace.values.size());
    for (const auto& walk : trace.walks) {
      text += " walk " + std::to_string(walk.value) + ":" + std::to_string(walk.visited) + "/" +
              std::to_string(walk.passed_over);
      for (const auto& visit : walk.visits) {
        text += " " + std::to_string(visit.id) + "=" +
                std::to_string(static_cast<uint32_t>(visit.verdict)) + "@" +
                std::to_string(visit.field) + "." + std::to_string(visit.position);
      }
    }
    return text;
  }

  std::filesystem::path db_path() const { return dir_ / "quill" / "quill.db"; }
  const FieldSet& no_reset() const { return no_reset_; }

  // Writes the file that start and stop work on: `records` records, some of
  // them with aliases, saved by an unfailed module.
  void WriteBaseFile(uint32_t records) {
    Interface* module = Create(nullptr);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->start());
    IQuill& quill = ServiceOf(*module);
    for (uint32_t i = 1; i <= records; ++i) Resolve(quill, RecordValues(i));
    for (uint32_t i = 1; i <= records / 10; ++i) MergeTwo(quill, 100000 + i);
    ASSERT_TRUE(module->stop());
    delete module;
    ::Uninit();
    base_file_ = ReadFile(db_path());
    ASSERT_FALSE(base_file_.empty());
  }

  static Values RecordValues(uint32_t i) {
    return Values{.has_number = true,
                  .number = i,
                  .text = "user-" + std::to_string(i),
                  .numbers = {i % 13, 1000 + i},
                  .texts = {"host-" + std::to_string(i % 7), "shared"},
                  .triple = {"t" + std::to_string(i), "", "c" + std::to_string(i % 3)},
                  .pairs = {{"role", i % 2 == 0 ? "admin" : "user"}}};
  }

  // Makes two records, then one that adopts the first and absorbs the
  // second, which leaves the second's ID as an alias. Gives the survivor.
  uint32_t MergeTwo(IQuill& quill, uint32_t number) {
    const uint32_t first = Resolve(quill, Values{.has_number = true, .number = number});
    Resolve(quill, Values{.text = "alias-of-" + std::to_string(number)});
    Resolve(
        quill,
        Values{.has_number = true, .number = number, .text = "alias-of-" + std::to_string(number)});
    return first;
  }

  // The unfailed run of `step`, then the sweep over both modes; prints the
  // case count.
  void Sweep(const Step& step) {
    const Outcome expected = RunCase(step, 0, Mode::kOnce, /*armed=*/false);
    ASSERT_TRUE(expected.result) << step.name << ": the unfailed run fails";
    ASSERT_FALSE(expected.threw);
    ASSERT_EQ(expected.invariants, "");
    ASSERT_EQ(expected.live, 0u);
    uint64_t cases = 0;
    uint64_t failures = 0;
    for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
      for (uint64_t n = 1;; ++n) {
        const Outcome outcome = RunCase(step, n, mode, /*armed=*/true);
        ++cases;
        const std::string problem = Judge(step, expected, outcome);
        if (!problem.empty() && ++failures <= kReportedFailures) {
          ADD_FAILURE() << step.name << ", allocation " << n
                        << (mode == Mode::kOnce ? " fails once: " : " on fails: ") << problem;
        }
        if (outcome.met == 0) break;
        if (n >= kMaxAllocations) {
          ADD_FAILURE() << step.name << ": still failing at allocation " << n;
          break;
        }
      }
    }
    std::printf("alloc sweep: %s: %llu cases, %llu failures\n", step.name,
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(failures));
    total_cases_ += cases;
    total_failures_ += failures;
  }

  // The sweep of a new entity in a full store: the resolution evicts the
  // least recent record, which holds an alias, and takes its ID; then of a
  // second new entity, which takes the released alias from free_ids. Filling
  // the store takes long, so the cases of one mode share a module object;
  // each case that fails must leave the store exactly as it was.
  void SweepEviction() {
    uint64_t cases = 0;
    uint64_t failures = 0;
    for (Mode mode : {Mode::kOnce, Mode::kFromThenOn}) {
      PrepareFiles();
      Interface* module = Create(&allocator_);
      ASSERT_NE(module, nullptr);
      ASSERT_TRUE(module->start());
      IQuill& quill = ServiceOf(*module);
      const uint32_t oldest = MergeTwo(quill, 1);  // 2 is its alias
      const uint32_t max_ids = ConcreteEntity().get_max_ids();
      for (uint32_t i = 2; i < max_ids; ++i) {
        Resolve(quill, Values{.has_number = true, .number = i});
      }
      std::string problem = SweepFindInFullStore(*module, mode, 900000, oldest, cases);
      if (problem.empty()) problem = SweepNewEntity(*module, mode, 900000, oldest, cases);
      if (problem.empty()) problem = SweepNewEntity(*module, mode, 900001, 2, cases);
      delete module;
      const size_t live = allocator_.live();
      ::Uninit();
      if (problem.empty() && live != 0) problem = std::to_string(live) + " blocks not released";
      if (!problem.empty()) {
        ++failures;
        ADD_FAILURE() << "full store" << (mode == Mode::kOnce ? ", once: " : ", from N on: ")
                      << problem;
      }
    }
    std::printf("alloc sweep: full store: %llu cases, %llu failures\n",
                static_cast<unsigned long long>(cases), static_cast<unsigned long long>(failures));
    total_cases_ += cases;
    total_failures_ += failures;
  }

  // Resolves a new entity holding `number` with allocation n failing, for
  // n = 1, 2, ... until it completes; it must then have ID `expected_id`.
  // Gives the first problem, or "".
  std::string SweepNewEntity(Interface& module, Mode mode, uint32_t number, uint32_t expected_id,
                             uint64_t& cases) {
    IQuill& quill = ServiceOf(module);
    const std::string before = Snapshot(module);
    for (uint64_t n = 1;; ++n) {
      std::unique_ptr<ConcreteEntity> entity =
          Host([&] { return MakeEntity(Values{.has_number = true, .number = number}); });
      uint32_t id = 0;
      bool result = false;
      bool threw = false;
      allocator_.arm(n, mode);
      try {
        result = quill.get_id_for_entity(*entity, id, no_reset_);
      } catch (...) {
        threw = true;
      }
      allocator_.disarm();
      const uint64_t met = allocator_.failures();
      ++cases;
      const std::string invariants = Invariants(module);
      const std::string at =
          " (" + std::to_string(number) + ", allocation " + std::to_string(n) + ")";
      if (threw) return "an exception left the module" + at;
      if (!invariants.empty()) return "store invariant broken: " + invariants + at;
      if (met == 0 || result) {
        if (!result || id != expected_id) return "the new record did not get its ID" + at;
        return "";
      }
      if (Snapshot(module) != before) return "failed but changed the store" + at;
    }
  }

  // Finds a new entity holding `number` in the full store with allocation n
  // failing, for n = 1, 2, ... until it completes: the store never changes,
  // and the find then names `oldest` as the ID and as the record evicted.
  std::string SweepFindInFullStore(Interface& module, Mode mode, uint32_t number, uint32_t oldest,
                                   uint64_t& cases) {
    auto& insight =
        *static_cast<IQuillInsight*>(module.query_interface(IQuillInsight::kInterfaceNumber));
    const std::string before = Snapshot(module);
    for (uint64_t n = 1;; ++n) {
      std::unique_ptr<ConcreteEntity> entity =
          Host([&] { return MakeEntity(Values{.has_number = true, .number = number}); });
      IQuillInsight::Outcome outcome;
      uint32_t id = 0;
      bool result = false;
      allocator_.arm(n, mode);
      try {
        result = insight.find(*entity, id, no_reset_, outcome);
      } catch (...) {
        allocator_.disarm();
        return "an exception left the module (find)";
      }
      allocator_.disarm();
      const uint64_t met = allocator_.failures();
      ++cases;
      const std::string at = " (find, allocation " + std::to_string(n) + ")";
      if (Snapshot(module) != before) return "find changed the store" + at;
      if (met == 0 || result) {
        if (!result || id != oldest || outcome.evicted != std::vector<uint32_t>{oldest}) {
          return "find did not foretell the eviction" + at;
        }
        return "";
      }
    }
  }

  void PrintTotal(const char* what) const {
    std::printf("alloc sweep: %llu cases, %llu failures (%s)\n",
                static_cast<unsigned long long>(total_cases_),
                static_cast<unsigned long long>(total_failures_), what);
  }

 private:
  static constexpr uint64_t kReportedFailures = 8;
  static constexpr uint64_t kMaxAllocations = 2000000;

  Interface* Create(ZOR::Module::HostAllocator* allocator) {
    Interface* module = ::Init(allocator);
    if (module != nullptr && !module->initialize(&services_, &context_)) {
      ADD_FAILURE() << "initialize failed";
    }
    return module;
  }

  static IQuill& ServiceOf(Interface& module) {
    return *static_cast<IQuill*>(module.query_interface(IQuill::kInterfaceNumber));
  }

  static const EntityStore* StoreOf(Interface& module) {
    return static_cast<ZOR::Module::Quill&>(module).service.registry.find(ConcreteEntity::kType);
  }

  static std::string Serialize(const EntityStore& store) {
    Tarn::Collections::Buffer out(true);
    if (!out.Create(1024, 0xFFFFFFFFu, 100, true, 1) || !store.serialize(out)) {
      return "<not serialized>";
    }
    return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
  }

  static std::string EmptySnapshot() { return Serialize(MakeStore()); }

  std::string Snapshot(Interface& module) {
    return Host([&] {
      const EntityStore* store = StoreOf(module);
      return store == nullptr ? std::string() : Serialize(*store);
    });
  }

  std::string Invariants(Interface& module) {
    return Host([&] {
      const EntityStore* store = StoreOf(module);
      if (store == nullptr) return std::string();
      ::testing::AssertionResult held = StoreInvariantsHold(*store);
      return held ? std::string() : std::string(held.message());
    });
  }

  void PrepareFiles() {
    for (const char* suffix : {"", ".unread", ".damaged", ".temp"}) {
      std::filesystem::remove(db_path().string() + suffix);
    }
    if (!base_file_.empty()) WriteFile(db_path(), base_file_);
  }

  Outcome RunCase(const Step& step, uint64_t n, Mode mode, bool armed) {
    Outcome o;
    PrepareFiles();
    Interface* module = Create(&allocator_);
    if (module == nullptr) {
      o.invariants = "Init failed";
      return o;
    }
    IQuill& quill = ServiceOf(*module);
    if (step.start_first && !module->start()) o.invariants = "start failed";
    step.setup(*this, *module, quill);
    o.before = Snapshot(*module);
    if (armed) allocator_.arm(n, mode);
    try {
      o.result = step.run(*this, *module, quill, o.output);
    } catch (...) {
      o.threw = true;
    }
    allocator_.disarm();
    o.met = armed ? allocator_.failures() : 0;
    if (step.then) step.then(*module);
    o.after = Snapshot(*module);
    if (o.invariants.empty()) o.invariants = Invariants(*module);
    delete module;
    o.live = allocator_.live();
    ::Uninit();
    o.file = std::filesystem::exists(db_path()) ? ReadFile(db_path()) : "";
    o.unread = ReadFile(db_path().string() + ".unread");
    o.damaged = std::filesystem::exists(db_path().string() + ".damaged");
    return o;
  }

  // The first thing wrong with `o`, or "".
  std::string Judge(const Step& step, const Outcome& expected, const Outcome& o) const {
    if (o.threw) return "an exception left the module";
    if (!o.invariants.empty()) return "store invariant broken: " + o.invariants;
    if (o.live != 0) return std::to_string(o.live) + " blocks not released";
    const bool completed = o.result && o.after == expected.after && o.output == expected.output;
    if (o.met == 0 && !completed) return "the run without a failure differs from the unfailed run";
    const bool unchanged = o.after == o.before || (step.start_first == false && o.before.empty() &&
                                                   o.after == empty_snapshot_);
    if (!completed && !unchanged) {
      return o.result ? "completed with another store or result" : "failed but changed the store";
    }
    if (!o.result && step.failed_output != nullptr && o.output != step.failed_output) {
      return "failed but handed back " + o.output;
    }
    return JudgeFiles(expected, o);
  }

  // Start keeps a file it does not take in (as quill.db or quill.db.unread);
  // stop leaves the previous file or the complete new one.
  std::string JudgeFiles(const Outcome& expected, const Outcome& o) const {
    if (base_file_.empty()) return "";
    if (o.damaged) return "an intact file was kept aside as damaged";
    if (o.met == 0 && o.file != expected.file) return "the file differs from the unfailed run's";
    if (o.file != base_file_ && o.file != expected.file && o.unread != base_file_) {
      return "the database file is neither the previous one nor the new one (" +
             std::to_string(o.file.size()) + " bytes)";
    }
    return "";
  }

  FailingAllocator allocator_;
  std::filesystem::path dir_;
  Services services_;
  int context_ = 0;
  FieldSet no_reset_;
  std::string empty_snapshot_;
  std::string base_file_;
  uint64_t total_cases_ = 0;
  uint64_t total_failures_ = 0;
};

// The records the IQuill steps start from: 1 to 20 share one list value (so
// its ID list is past the size that keeps a position map); 21 has absorbed
// 22; 23 holds 700; 24 (beta) has absorbed 25.
void OperationBase(AllocSweepTest& t, Interface&, IQuill& quill) {
  for (uint32_t i = 1; i <= 20; ++i) t.Resolve(quill, AllocSweepTest::RecordValues(i));
  t.MergeTwo(quill, 500);
  t.Resolve(quill, Values{.has_number = true, .number = 700, .texts = {"joined"}});
  t.Resolve(quill, Values{.text = "beta"});
  t.Resolve(quill, Values{.triple = {"d"}, .pairs = {{"k", "v"}}});
  t.Resolve(quill, Values{.text = "beta", .triple = {"d"}});
}

// 17 records that share a triple position with a value too long to be kept
// inline in a string, each with its own field_1 and serial number: the list
// of the shared position has just grown long, and no walk has yet read it
// whole.
constexpr const char* kLongModel = "model-shared-by-every-record";

void SharedModelBase(AllocSweepTest& t, Interface&, IQuill& quill) {
  for (uint32_t i = 1; i <= 17; ++i) {
    t.Resolve(quill, Values{.has_number = true,
                            .number = i,
                            .triple = {"serial-" + std::to_string(i), "", kLongModel}});
  }
}

// Values 800 and lists long enough to fold by hash: numbers, strings and
// pairs of users in three domains, each list from `first` on.
Values LongListValues(uint32_t first) {
  Values values{.has_number = true, .number = 800};
  for (uint32_t i = first; i < first + 40; ++i) {
    values.numbers.push_back(i);
    values.texts.push_back("text-" + std::to_string(i));
    values.pairs.push_back({"user-" + std::to_string(i), "domain-" + std::to_string(i % 3)});
  }
  return values;
}

void LongListBase(AllocSweepTest& t, Interface&, IQuill& quill) {
  t.Resolve(quill, LongListValues(0));
}

// Adopts 23 (700) and absorbs 24 (beta) with its alias 25.
Values AbsorbingValues() {
  return Values{.has_number = true,
                .number = 700,
                .text = "beta",
                .texts = {"joined", "more"},
                .pairs = {{"k", "v"}}};
}

std::vector<Step> OperationSteps() {
  return {
      // The adopted record's lists fold the entity's in by hash.
      {"a repeat with long lists", true, LongListBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         auto values = [] { return LongListValues(20); };
         return t.ResolveStep(quill, values, t.no_reset(), out);
       }},
      // The walk proves that every record on the list holds the model, noting
      // a copy of it; each record then conflicts through its serial number.
      {"a walk over a shared triple position", true, SharedModelBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         auto values = [] { return Values{.triple = {"serial-new", "", kLongModel}}; };
         return t.ResolveStep(quill, values, t.no_reset(), out);
       }},
      {"a new entity", true, OperationBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         auto values = [] {
           return Values{.has_number = true,
                         .number = 900,
                         .text = "carol",
                         .texts = {"shared", "fresh"},
                         .pairs = {{"role", "admin"}}};
         };
         return t.ResolveStep(quill, values, t.no_reset(), out);
       }},
      {"a repeat", true, OperationBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         auto values = [] { return AllocSweepTest::RecordValues(7); };
         return t.ResolveStep(quill, values, t.no_reset(), out);
       }},
      {"an absorbing resolution with aliases", true, OperationBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         // Adopts 23 (700), absorbs 24 (beta) with its alias 25, drops the
         // live ID 3 and the repeat of 40000; resets field 3.
         static const FieldSet reset = t.Host([] { return FieldSet{3}; });
         auto values = [] {
           return Values{.aliases = {40000, 3, 40000},
                         .has_number = true,
                         .number = 700,
                         .text = "beta",
                         .texts = {"joined", "more"},
                         .pairs = {{"k", "v"}}};
         };
         return t.ResolveStep(quill, values, reset, out);
       }},
      // The insight interface: the resolve that absorbs, and a find and an
      // explain of it, which change nothing.
      {"an absorbing resolution with its outcome", true, OperationBase,
       [](AllocSweepTest& t, Interface& module, IQuill&, std::string& out) {
         return t.InsightStep(module, AbsorbingValues, AllocSweepTest::InsightCall::kResolve, out);
       }},
      {"a find of an absorbing resolution", true, OperationBase,
       [](AllocSweepTest& t, Interface& module, IQuill&, std::string& out) {
         return t.InsightStep(module, AbsorbingValues, AllocSweepTest::InsightCall::kFind, out);
       }},
      {"an explain of an absorbing resolution", true, OperationBase,
       [](AllocSweepTest& t, Interface& module, IQuill&, std::string& out) {
         return t.InsightStep(module, AbsorbingValues, AllocSweepTest::InsightCall::kExplain, out);
       }},
      {"an explain of a walk over a shared triple position", true, SharedModelBase,
       [](AllocSweepTest& t, Interface& module, IQuill&, std::string& out) {
         auto values = [] { return Values{.triple = {"serial-new", "", kLongModel}}; };
         return t.InsightStep(module, values, AllocSweepTest::InsightCall::kExplain, out);
       }},
      {"a lookup by alias", true,
       [](AllocSweepTest& t, Interface& module, IQuill& quill) { OperationBase(t, module, quill); },
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         // 22 is an alias of 21.
         std::unique_ptr<ConcreteEntity> entity = t.Host([] { return MakeEntity({}); });
         uint32_t id = 22;
         const bool result = quill.get_entity_for_id(id, *entity);
         t.Host([&] { out = result ? std::to_string(id) + " " + Describe(*entity) : "22"; });
         if (!result && id != 22) t.Host([&] { out = std::to_string(id); });
         return result;
       },
       "22"},
      {"a count", true, OperationBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         uint32_t count = 0;
         const bool result = quill.get_entity_count(ConcreteEntity::kType, count);
         t.Host([&] { out = std::to_string(count); });
         return result;
       }},
      {"a merge", true, OperationBase,
       [](AllocSweepTest& t, Interface&, IQuill& quill, std::string& out) {
         std::unique_ptr<ConcreteEntity> target =
             t.Host([] { return MakeEntity(AllocSweepTest::RecordValues(3)); });
         std::unique_ptr<ConcreteEntity> source = t.Host([] {
           return MakeEntity(Values{.text = "merged",
                                    .numbers = {5, 6, 7},
                                    .texts = {"a", "b", "shared"},
                                    .triple = {"", "x", "y"},
                                    .pairs = {{"role", "owner"}, {"team", "blue"}}});
         });
         const bool result = quill.merge_entities(*target, *source);
         t.Host([&] { out = Describe(*target); });
         return result;
       }},
  };
}

TEST_F(AllocSweepTest, EveryOperationIsAllOrNothing) {
  for (const Step& step : OperationSteps()) Sweep(step);
  PrintTotal("operations");
}

TEST_F(AllocSweepTest, ANewEntityInAFullStoreIsAllOrNothing) {
  SweepEviction();
  PrintTotal("eviction");
}

uint32_t SweepRecords() {
  const char* text = std::getenv("QUILL_ALLOC_SWEEP_RECORDS");
  const long records = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return records > 0 ? static_cast<uint32_t>(records) : 200;
}

// The stop after each start shows that the file survives the next save too.
TEST_F(AllocSweepTest, StartKeepsTheFileItDoesNotTakeIn) {
  WriteBaseFile(SweepRecords());
  Sweep({"start", false, [](AllocSweepTest&, Interface&, IQuill&) {},
         [](AllocSweepTest&, Interface& module, IQuill&, std::string&) { return module.start(); },
         nullptr, [](Interface& module) { module.stop(); }});
  PrintTotal("start");
}

TEST_F(AllocSweepTest, StopLeavesThePreviousFileOrTheNewOne) {
  WriteBaseFile(SweepRecords());
  Sweep({"stop", true,
         [](AllocSweepTest& t, Interface&, IQuill& quill) {
           for (uint32_t i = 1; i <= 10; ++i) {
             t.Resolve(quill, Values{.has_number = true, .number = 50000 + i, .texts = {"new"}});
           }
           t.MergeTwo(quill, 60000);
         },
         [](AllocSweepTest&, Interface& module, IQuill&, std::string&) { return module.stop(); }});
  PrintTotal("stop");
}

}  // namespace
}  // namespace QuillTest
