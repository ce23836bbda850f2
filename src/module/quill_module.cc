// The module object: the life-cycle state table and the forwarding of the
// IQuill operations to the identity service.

#include "module/quill_module.h"

#include "quill/log.h"

namespace ZOR::Module {
namespace {

// The module block: one per loaded library, handed to the host by
// get_module_block and never read or written by the module.
alignas(8) uint32_t module_block[4] = {0xFFFFFFFFu, 0, 0, 0};
static_assert(sizeof(module_block) == 16);

using ZOR::Quill::kLogRefused;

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

bool Quill::initialize(HostServices* host_services, void* host_context) {
  try {
    if (initialized.load(std::memory_order_acquire)) {
      QUILL_LOG(kLogRefused, "module already initialized");
      return false;
    }
    host = host_services;
    if (host == nullptr) {
      QUILL_LOG(kLogRefused, "initialize without host services");
      return false;
    }
    if (!service.initialize(host_services, host_context)) return false;
    initialized.store(true, std::memory_order_release);
    return true;
  } catch (...) {
    QUILL_LOG(kLogRefused, "initialize failed");
    return false;
  }
}

bool Quill::start() {
  try {
    if (!initialized.load(std::memory_order_acquire) || started.load(std::memory_order_acquire)) {
      QUILL_LOG(kLogRefused, "start refused");
      return false;
    }
    service.start();      // always succeeds; its failures are logged inside
    started.store(true);  // publishes the registry start filled
    return true;
  } catch (...) {
    QUILL_LOG(kLogRefused, "start failed");
    return false;
  }
}

bool Quill::stop() {
  try {
    if (!running()) {
      QUILL_LOG(kLogRefused, "stop refused");
      return false;
    }
    // Clear the state first so that operations arriving from now on refuse;
    // the service waits for those already admitted before it saves. The
    // stores are sequentially consistent, as the service's reads are.
    started.store(false);
    initialized.store(false);
    service.stop();  // the save's result is logged by the save itself
    return true;
  } catch (...) {
    QUILL_LOG(kLogRefused, "stop failed");
    return true;  // the state is already Created
  }
}

// ---- Status checks and queries ----

bool Quill::is_running() {
  try {
    return check_running();
  } catch (...) {
    return false;
  }
}

bool Quill::check_status_with_hook() {
  try {
    if (!check_running()) return false;
    service.status_hook();
    return true;
  } catch (...) {
    QUILL_LOG(kLogRefused, "status hook failed");
    return false;
  }
}

bool Quill::is_ready() {
  try {
    return check_running();
  } catch (...) {
    return false;
  }
}

bool Quill::is_alive() {
  try {
    return check_running();
  } catch (...) {
    return false;
  }
}

void Quill::notify() {}

bool Quill::query_supported() { return true; }

void* Quill::get_module_block() { return module_block; }

void* Quill::query_interface(uint32_t number) {
  if (number != Comm::Interfaces::IQuill::kInterfaceNumber) return nullptr;
  return static_cast<Comm::Interfaces::IQuill*>(this);
}

uint64_t Quill::query_value() { return 0; }

// ---- IQuill ----

bool Quill::get_id_for_entity(const IEntity& entity, uint32_t& id,
                              const FieldSet& fields_to_reset) {
  try {
    return service.get_id_for_entity(entity, id, fields_to_reset);
  } catch (...) {
    QUILL_LOG(kLogRefused, "get_id_for_entity failed");
    return false;
  }
}

bool Quill::get_entity_for_id(uint32_t& id, IEntity& entity) {
  try {
    return service.get_entity_for_id(id, entity);
  } catch (...) {
    QUILL_LOG(kLogRefused, "get_entity_for_id failed");
    return false;
  }
}

bool Quill::get_entity_count(uint32_t entity_type, uint32_t& count) {
  try {
    return service.get_entity_count(entity_type, count);
  } catch (...) {
    QUILL_LOG(kLogRefused, "get_entity_count failed");
    return false;
  }
}

bool Quill::merge_entities(IEntity& target, const IEntity& source) {
  try {
    return service.merge_entities(target, source);
  } catch (...) {
    QUILL_LOG(kLogRefused, "merge_entities failed");
    return false;
  }
}

}  // namespace ZOR::Module
