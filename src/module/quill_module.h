// ZOR::Module::Quill: the module object. The host drives it through
// ZOR::Module::Interface (its first base, the pointer Init returns) and other
// modules use the identity service through ZOR::Comm::Interfaces::IQuill (its
// second base, query_interface 26) and the insight service through
// ZOR::Comm::Interfaces::IQuillInsight (its third, query_interface 27).
//
// State is the pair (initialized, started): Created (false, false),
// Initialized (true, false), Running (true, true). Every operation refused in
// the current state writes one level-5 log entry and changes nothing. No
// operation lets an exception escape.
// Thread-safety: life-cycle operations run on the host's thread; status checks
// and IQuill operations may come from any thread. An IQuill operation that
// races stop is either refused or completes before stop writes the stores, so
// its effect is in the file that stop writes; stop waits for it.
#ifndef QUILL_MODULE_QUILL_MODULE_H_
#define QUILL_MODULE_QUILL_MODULE_H_

#include <atomic>
#include <cstdint>

#include "module/identity_service.h"
#include "quill/insight.h"
#include "quill/iquill.h"
#include "quill/module_interface.h"

namespace ZOR::Module {

class Quill final : public Interface,
                    public Comm::Interfaces::IQuill,
                    public Comm::Interfaces::IQuillInsight {
 public:
  // Both service interfaces name the same entity types.
  using IEntity = Comm::Interfaces::IQuill::IEntity;
  using FieldSet = Comm::Interfaces::IQuill::FieldSet;

  Quill();
  Quill(const Quill&) = delete;
  Quill& operator=(const Quill&) = delete;
  // Destroys the service, its registry and every store, without saving.
  // REQUIRES: no IQuill call in flight.
  ~Quill() override = default;

  bool is_running() override;
  bool start() override;
  bool check_status_with_hook() override;
  bool is_ready() override;
  bool stop() override;
  void notify() override;
  bool query_supported() override;
  void* get_module_block() override;
  void* query_interface(uint32_t number) override;
  bool initialize(HostServices* host_services, void* host_context) override;
  bool is_alive() override;
  uint64_t query_value() override;

  bool get_id_for_entity(const IEntity& entity, uint32_t& id,
                         const FieldSet& fields_to_reset) override;
  bool get_entity_for_id(uint32_t& id, IEntity& entity) override;
  bool get_entity_count(uint32_t entity_type, uint32_t& count) override;
  bool merge_entities(IEntity& target, const IEntity& source) override;

  bool resolve(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
               Outcome& outcome) override;
  bool find(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
            Outcome& outcome) override;
  bool explain(const IEntity& entity, uint32_t& id, const FieldSet& fields_to_reset,
               Outcome& outcome, Trace& trace) override;

  // Invariant: started implies initialized. Written only by initialize, start
  // and stop.
  std::atomic<bool> initialized{false};
  std::atomic<bool> started{false};
  HostServices* host = nullptr;  // not owned; the service keeps its own copy
  ZOR::Quill::IdentityService service;

 private:
  bool running() const;
  // The status checks: true when running, else one level-5 entry.
  bool check_running();
};

}  // namespace ZOR::Module

#endif  // QUILL_MODULE_QUILL_MODULE_H_
