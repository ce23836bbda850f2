// ZOR::Quill::IdentityService: the working half of the module object. It keeps
// the host objects and the host flag, owns the TypeRegistry and the
// DatabaseFile that initialize locates and start's load and stop's save use,
// answers the four IQuill operations and carries the service's share of the
// life cycle.
// Thread-safety: the IQuill operations may be called from any thread; the
// life-cycle operations run on the host's thread. Every IQuill call counts
// itself in flight before it checks that the module runs, and stop waits until
// no call is in flight before it writes the stores: a call is either refused
// or has its effect in the file that stop writes, and no call is ever inside
// the registry or a store while start refills or replaces it.
#ifndef QUILL_MODULE_IDENTITY_SERVICE_H_
#define QUILL_MODULE_IDENTITY_SERVICE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "module/call_count.h"
#include "module/log_site.h"
#include "persistence/serializer.h"
#include "quill/host.h"
#include "quill/insight.h"
#include "quill/iquill.h"
#include "store/type_registry.h"
#include "tarn/thread_annotations.h"

namespace ZOR::Quill {

// A trace message built in place, without allocation: it holds the longest
// message the service builds.
class TraceText {
 public:
  static constexpr size_t kCapacity = 112;

  TraceText& append(std::string_view text);
  TraceText& append_bool(bool value) { return append(value ? "true" : "false"); }
  // The decimal text of `value`: no sign, no leading zeros; 0 gives "0".
  TraceText& append_decimal(uint32_t value);
  std::string_view view() const { return std::string_view(text_, size_); }

  // "after get_id_for_entity() - return value <bool> - returned ID <id>"
  static TraceText after_get_id(bool result, uint32_t id);
  // "after get_entity_for_id(<requested>) - return value <bool> - returned ID <id>"
  static TraceText after_get_entity(uint32_t requested, bool result, uint32_t id);

 private:
  char text_[kCapacity];
  size_t size_ = 0;
};

// The consumers of the trace messages: the hook discards the message, the
// probe does nothing.
void trace_hook(const EntityStore& store, std::string_view message);
void trace_probe(const EntityStore& store);

class IdentityService {
 public:
  using IEntity = Comm::Interfaces::IQuill::IEntity;
  using FieldSet = Comm::Interfaces::IQuill::FieldSet;

  // `initialized` and `started` are the module object's life-cycle flags; the
  // IQuill operations serve only while both are true.
  // REQUIRES: both outlive the service.
  IdentityService(const std::atomic<bool>& initialized, const std::atomic<bool>& started);
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  // Records the host objects, asks the host for the module's setting, and
  // composes the database path, which every later start and stop use. False
  // (logged) when `host_context` is null; `host` and `host_context` are
  // recorded even then. A path that cannot be composed (memory ran out) is
  // logged; start then tries again. REQUIRES: `host` is not null.
  bool initialize(Module::HostServices* host, void* host_context);
  // Loads the stores and makes sure the store of every known type exists;
  // failures are logged. When initialize composed no database path, start
  // tries once more; false, with a level-5 entry and nothing read or made,
  // when that fails too (a later start tries again). After a stop whose
  // save failed the stores in memory are kept and the file is not read. A
  // file the load neither takes in nor sets aside is held: every later stop
  // fails and leaves it, until a later start takes it in or sets it aside.
  // REQUIRES: not running (then no call is past its running check: the last
  // stop waited for every admitted call).
  bool start();
  // Waits until no IQuill call is in flight, then writes the stores back; the
  // result of the save. Takes no store lock itself, so the writer may lock
  // each store while writing it.
  // REQUIRES: the life-cycle flags already cleared; not called from inside an
  // IQuill call.
  bool stop();
  // Called by the module's status check with hook while running.
  void status_hook();

  bool get_id_for_entity(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset);

  // The insight operations (quill/insight.h), under the same running check
  // and store lock as get_id_for_entity. `trace` null: find without one.
  using Outcome = Comm::Interfaces::IQuillInsight::Outcome;
  using Trace = Comm::Interfaces::IQuillInsight::Trace;
  bool resolve_with_outcome(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                            Outcome& outcome);
  bool find(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset, Outcome& outcome,
            Trace* trace);
  bool get_entity_for_id(uint32_t& id, IEntity& entity);
  bool get_entity_count(uint32_t entity_type, uint32_t& count);
  bool merge_entities(IEntity& target, const IEntity& source);

  Module::HostServices* host = nullptr;  // not owned
  void* host_context = nullptr;          // not owned, never used
  bool host_flag = false;                // the host has a setting for the module
  TypeRegistry registry TARN_GUARDED_BY(registry_guard_);

 private:
  // One IQuill call, counted in flight from before its running check until
  // this goes (a refused call at once). Since stop clears the flags before it
  // reads the count, either stop sees the call or the call sees the cleared
  // flags.
  class CallInFlight {
   public:
    explicit CallInFlight(IdentityService& service);
    ~CallInFlight();
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;

    // Whether the module was running when the call was counted.
    bool admitted() const { return admitted_; }

   private:
    IdentityService& service_;
    bool admitted_;
  };

  // What keeps the registry from changing under a reader: no lock, but the
  // life cycle. A capability only clang's thread-safety analysis sees: the
  // life-cycle operations hold it (they run while no IQuill call is
  // admitted), and so does an admitted IQuill call (nothing changes the
  // registry while the module runs). The two functions below say where each
  // begins to hold it; from there the analysis checks every use of the
  // registry.
  class TARN_CAPABILITY("registry guard") RegistryGuard {};

  // REQUIRES: not running, and no IQuill call in flight.
  void life_cycle_holds_registry() const TARN_ASSERT_CAPABILITY(registry_guard_) {}
  // REQUIRES: `call` was admitted.
  void admitted_call_holds_registry(const CallInFlight& /*call*/) const
      TARN_ASSERT_CAPABILITY(registry_guard_) {}

  bool running() const;
  // The refusals every IQuill operation shares, each written as one level-5
  // entry at `site`, the operation's own. Whether `call` was admitted:
  static bool admitted_or_log(const CallInFlight& call, const LogSite& site);
  // The store of `type`, or null:
  EntityStore* store_or_log(uint32_t type, const LogSite& site)
      TARN_REQUIRES_SHARED(registry_guard_);
  // Both in turn: the store of `type` for an admitted call, or null.
  EntityStore* admitted_store(const CallInFlight& call, uint32_t type, const LogSite& site);
  // get_id_for_entity, and with `outcome` resolve_with_outcome, refusing at
  // `site`, the caller's own.
  bool resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
               Outcome* outcome, const LogSite& site);
  // The database manager of the host, or null.
  Tarn::Utils::DatabaseManager* database_manager() const;
  // Configures and registers the store of `type` unless one is registered.
  void ensure_store(uint32_t type) TARN_REQUIRES(registry_guard_);

  [[no_unique_address]] RegistryGuard registry_guard_;
  const std::atomic<bool>& initialized_;
  const std::atomic<bool>& started_;
  CallCount calls_in_flight_;
  // Located by initialize, used by start and stop; all run on the host's
  // thread.
  DatabaseFile database_file_;
};

}  // namespace ZOR::Quill

#endif  // QUILL_MODULE_IDENTITY_SERVICE_H_
