// The module object: the life-cycle state table and the forwarding of the
// IQuill operations to the identity service.

#include "module/quill_module.h"

#include <string_view>
#include <type_traits>

#include "module/log_site.h"
#include "quill/log.h"

namespace ZOR::Module {
namespace {

// The module block: one per loaded library, handed to the host by
// get_module_block and never read or written by the module.
// Its first word holds all ones when the library loads; the others are zero.
constexpr uint32_t kModuleBlockFirstWord = 0xFFFFFFFFu;
alignas(8) uint32_t module_block[4] = {kModuleBlockFirstWord, 0, 0, 0};
static_assert(sizeof(module_block) == 16);

using ZOR::Quill::kLogRefused;
using ZOR::Quill::log_at;
using ZOR::Quill::LogSite;

// Runs `operation`; an exception it lets out makes the result false.
template <typename Operation>
bool guarded(Operation&& operation) {
  try {
    return operation();
  } catch (...) {
    return false;
  }
}

// Runs `operation`, handing it `site` when it takes one, so that it writes
// its own entries under the operation's name. An exception it lets out
// writes `message` at level 5 at `site` and makes the result `if_thrown`.
template <typename Operation>
bool guarded(const LogSite& site, std::string_view message, Operation&& operation,
             bool if_thrown = false) {
  try {
    if constexpr (std::is_invocable_v<Operation&, const LogSite&>) {
      return operation(site);
    } else {
      return operation();
    }
  } catch (...) {
    log_at(site, kLogRefused, message);
    return if_thrown;
  }
}

}  // namespace

Quill::Quill() : service(initialized, started) {}

bool Quill::running() const {
  return initialized.load(std::memory_order_acquire) && started.load(std::memory_order_acquire);
}

bool Quill::check_running() {
  if (running()) return true;
  QUILL_LOG(kLogRefused, "module not running");
  return false;
}

// ---- Life cycle ----
//
// Each writes its refusals under its own name, at their own lines, through
// the site the guard hands it.

bool Quill::initialize(HostServices* host_services, void* host_context) {
  return guarded(QUILL_LOG_SITE(), "initialize failed", [&](const LogSite& site) {
    if (initialized.load(std::memory_order_acquire)) {
      log_at(QUILL_LOG_LINE(site), kLogRefused, "module already initialized");
      return false;
    }
    host = host_services;
    if (host == nullptr) {
      log_at(QUILL_LOG_LINE(site), kLogRefused, "initialize without host services");
      return false;
    }
    if (!service.initialize(host_services, host_context)) return false;
    initialized.store(true, std::memory_order_release);
    return true;
  });
}

bool Quill::start() {
  return guarded(QUILL_LOG_SITE(), "start failed", [&](const LogSite& site) {
    if (!initialized.load(std::memory_order_acquire) || started.load(std::memory_order_acquire)) {
      log_at(QUILL_LOG_LINE(site), kLogRefused, "start refused");
      return false;
    }
    if (!service.start()) return false;  // logged inside; the state stays Initialized
    started.store(true);                 // publishes the registry start filled
    return true;
  });
}

// A failure once the state is cleared still leaves it Created: true then.
bool Quill::stop() {
  constexpr bool kStoppedIfThrown = true;
  return guarded(
      QUILL_LOG_SITE(), "stop failed",
      [&](const LogSite& site) {
        if (!running()) {
          log_at(QUILL_LOG_LINE(site), kLogRefused, "stop refused");
          return false;
        }
        // Clear the state first so that operations arriving from now on
        // refuse; the service waits for those already admitted before it
        // saves. The stores are sequentially consistent, as the service's
        // reads are.
        started.store(false);
        initialized.store(false);
        service.stop();  // the save's result is logged by the save itself
        return true;
      },
      kStoppedIfThrown);
}

// ---- Status checks and queries ----

bool Quill::is_running() {
  return guarded([&] { return check_running(); });
}

bool Quill::check_status_with_hook() {
  return guarded(QUILL_LOG_SITE(), "status hook failed", [&] {
    if (!check_running()) return false;
    service.status_hook();
    return true;
  });
}

bool Quill::is_ready() {
  return guarded([&] { return check_running(); });
}

bool Quill::is_alive() {
  return guarded([&] { return check_running(); });
}

void Quill::notify() {}

bool Quill::query_supported() { return true; }

void* Quill::get_module_block() { return module_block; }

void* Quill::query_interface(uint32_t number) {
  if (number == Comm::Interfaces::IQuill::kInterfaceNumber) {
    return static_cast<Comm::Interfaces::IQuill*>(this);
  }
  if (number == Comm::Interfaces::IQuillInsight::kInterfaceNumber) {
    return static_cast<Comm::Interfaces::IQuillInsight*>(this);
  }
  return nullptr;
}

uint64_t Quill::query_value() { return 0; }

// ---- IQuill ----

bool Quill::get_id_for_entity(const IEntity& entity, uint32_t& id,
                              const FieldSet& fields_to_reset) {
  return guarded(QUILL_LOG_SITE(), "get_id_for_entity failed",
                 [&] { return service.get_id_for_entity(entity, id, fields_to_reset); });
}

bool Quill::get_entity_for_id(uint32_t& id, IEntity& entity) {
  return guarded(QUILL_LOG_SITE(), "get_entity_for_id failed",
                 [&] { return service.get_entity_for_id(id, entity); });
}

bool Quill::get_entity_count(uint32_t entity_type, uint32_t& count) {
  return guarded(QUILL_LOG_SITE(), "get_entity_count failed",
                 [&] { return service.get_entity_count(entity_type, count); });
}

bool Quill::merge_entities(IEntity& target, const IEntity& source) {
  return guarded(QUILL_LOG_SITE(), "merge_entities failed",
                 [&] { return service.merge_entities(target, source); });
}

// ---- IQuillInsight ----

bool Quill::resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                    Outcome& outcome) {
  return guarded(QUILL_LOG_SITE(), "resolve failed", [&] {
    return service.resolve_with_outcome(entity, id, fields_to_reset, outcome);
  });
}

bool Quill::find(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                 Outcome& outcome) {
  return guarded(QUILL_LOG_SITE(), "find failed",
                 [&] { return service.find(entity, id, fields_to_reset, outcome, nullptr); });
}

bool Quill::explain(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                    Outcome& outcome, Trace& trace) {
  return guarded(QUILL_LOG_SITE(), "explain failed",
                 [&] { return service.find(entity, id, fields_to_reset, outcome, &trace); });
}

}  // namespace ZOR::Module
