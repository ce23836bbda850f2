// The identity service: life-cycle steps and the IQuill operations.
#include "module/identity_service.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "persistence/store_lock.h"
#include "quill/entities/concrete_entity.h"
#include "quill/log.h"

namespace ZOR::Quill {

// ---- Trace messages ----

TraceText& TraceText::append(std::string_view text) {
  // Text that doesn't fit is cut, so no append writes past text_: with 110 characters in place,
  // "false" adds only "fa".
  const size_t room = kCapacity - size_;
  const size_t length = text.size() < room ? text.size() : room;
  std::memcpy(text_ + size_, text.data(), length);
  size_ += length;
  return *this;
}

TraceText& TraceText::append_decimal(uint32_t value) {
  // Ten digits hold the largest uint32_t, 4294967295, so to_chars can't run out of room. It writes
  // no terminator; the length comes from the end pointer.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  return append(std::string_view(digits, static_cast<size_t>(end - digits)));
}

TraceText TraceText::after_get_id(bool result, uint32_t id) {
  TraceText text;
  text.append("after get_id_for_entity() - return value ")
      .append_bool(result)
      .append(" - returned ID ")
      .append_decimal(id);
  return text;
}

// With two ten-digit numbers and "false" the text is 81 characters long, so the capacity of 112
// never cuts it.
TraceText TraceText::after_get_entity(uint32_t requested, bool result, uint32_t id) {
  TraceText text;
  text.append("after get_entity_for_id(")
      .append_decimal(requested)
      .append(") - return value ")
      .append_bool(result)
      .append(" - returned ID ")
      .append_decimal(id);
  return text;
}

void trace_hook(const EntityStore& /*store*/, std::string_view /*message*/) {}
void trace_probe(const EntityStore& /*store*/) {}

// ---- Life cycle ----

IdentityService::IdentityService(const std::atomic<bool>& initialized,
                                 const std::atomic<bool>& started)
    : initialized_(initialized), started_(started) {}

// The loads are sequentially consistent, as are stop's stores of the flags
// and its reads of the count: of a call and a stop that race, at least one
// sees the other.
bool IdentityService::running() const { return initialized_.load() && started_.load(); }

// A refused call leaves the count at once, so that refused calls arriving
// in a stream keep stop waiting no longer than the admitted ones do.
IdentityService::CallInFlight::CallInFlight(IdentityService& service) : service_(service) {
  // Counting must come before the check. The other way round, stop could find the count at zero
  // between the two steps and write the stores while this call goes on to use them.
  service_.calls_in_flight_.enter();
  admitted_ = service_.running();
  if (!admitted_) service_.calls_in_flight_.leave();
}

IdentityService::CallInFlight::~CallInFlight() {
  // A refused call already left in the constructor. Leaving twice would wrap the unsigned count
  // from 0 to 0xFFFFFFFF and keep stop waiting.
  if (admitted_) service_.calls_in_flight_.leave();
}

bool IdentityService::initialize(Module::HostServices* host_services, void* context) {
  host = host_services;
  host_context = context;
  if (host_context == nullptr) {
    QUILL_LOG(kLogRefused, "initialize without host context");
    return false;
  }
  host_flag = host->get_module_setting(kModuleNumber) != Module::kNoModuleSetting;
  database_file_.locate();  // a failure is logged, and refuses the start
  return true;
}

Tarn::Utils::DatabaseManager* IdentityService::database_manager() const {
  return host == nullptr ? nullptr : host->get_database_manager();
}

bool IdentityService::start() {
  life_cycle_holds_registry();
  // A path initialize could not compose is composed once more, never
  // guessed: without it the start fails, and a later start tries again.
  if (!database_file_.located() && !database_file_.locate()) {
    QUILL_LOG(kLogRefused, "start refused: no database path");
    return false;
  }
  // Logs its failures.
  Serializer(registry, database_file_).deserialize(database_manager(), host_flag);
  ensure_store(Entities::ConcreteEntity::kType);
  registry.for_each([](uint32_t, EntityStore& store) { trace_hook(store, "after deserialize()"); });
  return true;
}

void IdentityService::ensure_store(uint32_t type) {
  if (registry.find(type) != nullptr) return;
  EntityStore store(host_flag);
  std::unique_ptr<IEntity> prototype = EntityStore::make_entity(type);
  const bool configured = prototype != nullptr && store.configure(*prototype);
  prototype.reset();
  // The type then stays unregistered and start still completes; later calls for that type are
  // refused by store_or_log.
  if (!configured) {
    QUILL_LOG(kLogData, "store could not be configured", 0, {type});
    return;
  }
  registry.put(type, std::move(store));
}

bool IdentityService::stop() {
  calls_in_flight_.wait_until_zero();
  life_cycle_holds_registry();
  registry.for_each([](uint32_t, EntityStore& store) { trace_hook(store, "before serialize()"); });
  return Serializer(registry, database_file_).serialize(database_manager());
}

void IdentityService::status_hook() {}

// ---- IQuill operations ----

bool IdentityService::admitted_or_log(const CallInFlight& call, const LogSite& site) {
  if (call.admitted()) return true;
  log_at(site, kLogRefused, "module not running");
  return false;
}

EntityStore* IdentityService::store_or_log(uint32_t type, const LogSite& site) {
  EntityStore* store = registry.find(type);
  if (store == nullptr) log_at(site, kLogRefused, "no store for entity type", 0, {type});
  return store;
}

EntityStore* IdentityService::admitted_store(const CallInFlight& call, uint32_t type,
                                             const LogSite& site) {
  // Admission is settled first, since only an admitted call may read the registry.
  if (!admitted_or_log(call, site)) return nullptr;
  admitted_call_holds_registry(call);
  return store_or_log(type, site);
}

bool IdentityService::get_id_for_entity(const IEntity& entity, uint32_t& id,
                                        const FieldSet& fields_to_reset) {
  return resolve(entity, id, fields_to_reset, nullptr, QUILL_LOG_SITE());
}

bool IdentityService::resolve_with_outcome(const IEntity& entity, uint32_t& id,
                                           const FieldSet& fields_to_reset, Outcome& outcome) {
  return resolve(entity, id, fields_to_reset, &outcome, QUILL_LOG_SITE());
}

bool IdentityService::resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                              Outcome* outcome, const LogSite& site) {
  const CallInFlight call(*this);
  EntityStore* store = admitted_store(call, entity.get_type(), site);
  if (store == nullptr) return false;
  // The entity's shape and hashes depend on the entity alone: worked out
  // before the lock, so that the lock covers only the store's own work.
  EntityStore::PreparedEntity prepared;
  store->prepare(entity, prepared);  // an entity that does not fit is logged here
  const StoreLock lock(*store);
  trace_hook(*store, "before get_id_for_entity()");
  trace_probe(*store);
  const bool result =
      outcome == nullptr
          ? store->get_id_for_entity(entity, prepared, id, fields_to_reset)
          : store->resolve_with_outcome(entity, prepared, id, fields_to_reset, *outcome);
  trace_hook(*store, TraceText::after_get_id(result, id).view());
  return result;
}

// A find changes nothing, so it writes no trace messages of a resolution.
bool IdentityService::find(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
                           Outcome& outcome, Trace* trace) {
  const CallInFlight call(*this);
  EntityStore* store = admitted_store(call, entity.get_type(), QUILL_LOG_SITE());
  if (store == nullptr) return false;
  EntityStore::PreparedEntity prepared;
  store->prepare(entity, prepared);
  const StoreLock lock(*store);
  return store->find(entity, prepared, id, fields_to_reset, outcome, trace);
}

bool IdentityService::get_entity_for_id(uint32_t& id, IEntity& entity) {
  const CallInFlight call(*this);
  EntityStore* store = admitted_store(call, entity.get_type(), QUILL_LOG_SITE());
  if (store == nullptr) return false;
  // `id` is a reference that the store may overwrite, so the requested value is copied for the
  // trace message.
  const uint32_t requested = id;
  const StoreLock lock(*store);
  const bool result = store->get_entity_for_id(id, entity);
  trace_hook(*store, TraceText::after_get_entity(requested, result, id).view());
  return result;
}

bool IdentityService::get_entity_count(uint32_t entity_type, uint32_t& count) {
  const CallInFlight call(*this);
  EntityStore* store = admitted_store(call, entity_type, QUILL_LOG_SITE());
  if (store == nullptr) return false;
  const StoreLock lock(*store);
  // Written only on success; a refused call leaves the caller's `count` as it was.
  count = store->get_entity_count();
  return true;
}

// No lock: the store reads only its configuration numbers.
bool IdentityService::merge_entities(IEntity& target, const IEntity& source) {
  const CallInFlight call(*this);
  if (!admitted_or_log(call, QUILL_LOG_SITE())) return false;
  admitted_call_holds_registry(call);
  // Checked before the lookup, so that the one store found for the target's type fits the source
  // as well.
  if (target.get_type() != source.get_type()) {
    QUILL_LOG(kLogRefused, "entity types differ", 0, {target.get_type(), source.get_type()});
    return false;
  }
  const EntityStore* store = store_or_log(target.get_type(), QUILL_LOG_SITE());
  if (store == nullptr) return false;
  return store->merge_entities(target, source);
}

}  // namespace ZOR::Quill
