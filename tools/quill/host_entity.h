// QuillTool::HostEntity: the entity the host program hands the module. The
// module calls the virtual operations of its fields from inside its own
// frames, and the module carries its own C++ runtime: an exception raised in
// the host's runtime (std::bad_alloc from a string or list the field grows)
// must not unwind through those frames. Each operation of a HostEntity field
// therefore catches on the host side, leaves a neutral answer (nothing set,
// no hash, no conflict, a failed read or write) and counts the failure, so
// that the host can refuse the answer of that call.
//
// The hashes a resolution files a record under are the entity's own, so a
// failure there would file the record without them and answer a call the
// store carried out as refused. They are therefore computed before the call
// (prepare_hashes) and handed over during it without allocating.
// Thread-safety: as the field classes; the failure count is atomic.
#ifndef QUILL_TOOLS_HOST_ENTITY_H_
#define QUILL_TOOLS_HOST_ENTITY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "quill/entities/concrete_entity.h"

namespace QuillTool {

// How many host-side field or entity operations have failed in this process.
inline std::atomic<uint64_t>& host_callback_failures() {
  static std::atomic<uint64_t> failures{0};
  return failures;
}

// The error of an answer given while a host-side operation failed.
inline constexpr const char* kCallbackFailed =
    "out of memory while the module used the entity; the answer does not hold";

// Whether a host-side operation failed since construction.
class CallbackFailureWatch {
 public:
  CallbackFailureWatch() : start_(host_callback_failures().load()) {}
  bool failed() const { return host_callback_failures().load() != start_; }

 private:
  uint64_t start_;
};

// F with every operation the module may call made safe to call.
template <typename F>
class GuardedField final : public F {
 public:
  using IField = ZOR::Comm::Interfaces::IQuill::IField;
  using HashList = ZOR::Comm::Interfaces::IQuill::HashList;

  void assign(const IField& other) override {
    guard([&] { F::assign(other); });
  }
  void update(const IField& other) override {
    guard([&] { F::update(other); });
  }
  void fill(const IField& other) override {
    guard([&] { F::fill(other); });
  }
  bool conflicts_with(const IField& other) const override {
    bool conflicts = false;
    guard([&] { conflicts = F::conflicts_with(other); });
    return conflicts;
  }
  bool is_set() const override {
    bool set = false;
    guard([&] { set = F::is_set(); });
    return set;
  }
  // The prepared hashes, once, when there are some; otherwise computed now.
  HashList get_hashes() const override {
    if (prepared_) {
      prepared_ = false;
      return std::move(prepared_hashes_);
    }
    HashList hashes;
    guard([&] { hashes = F::get_hashes(); });
    return hashes;
  }
  // Computes the hashes that the next get_hashes hands over; false when
  // storage ran out (nothing is prepared then).
  bool prepare_hashes() noexcept {
    prepared_ = false;
    try {
      prepared_hashes_ = F::get_hashes();
    } catch (...) {
      return false;
    }
    prepared_ = true;
    return true;
  }
  void drop_prepared_hashes() noexcept { prepared_ = false; }
  std::string to_string() const override {
    std::string text;
    guard([&] { text = F::to_string(); });
    return text;
  }
  bool serialize(Tarn::Collections::Buffer& out) const override {
    bool written = false;
    guard([&] { written = F::serialize(out); });
    return written;
  }
  bool deserialize(Tarn::Collections::StreamBuffer& in) override {
    bool read = false;
    guard([&] { read = F::deserialize(in); });
    return read;
  }

 private:
  mutable HashList prepared_hashes_;
  mutable bool prepared_ = false;

  template <typename Operation>
  static void guard(Operation&& operation) noexcept {
    try {
      operation();
    } catch (...) {
      host_callback_failures().fetch_add(1, std::memory_order_relaxed);
    }
  }
};

// A ConcreteEntity whose fields are GuardedFields of the same classes.
class HostEntity final : public ZOR::Quill::Entities::ConcreteEntity {
 public:
  // Builds the entity class's shared sets first when they are not built
  // yet, so that the module never meets their first use (std::bad_alloc
  // comes from here instead).
  HostEntity() {
    static_cast<void>(shared_sets());
    guard_fields(std::make_index_sequence<kFieldCount>());
  }

  // Back to the state of a fresh HostEntity: no aliases, and no field holds a
  // value. The storage the fields and the aliases hold is kept, so that an
  // entity read again and again allocates only where it grows.
  void clear() noexcept {
    aliases.clear();
    clear_fields(std::make_index_sequence<kFieldCount>());
  }

  // Computes every field's hashes for the call that follows, which then
  // takes them without allocating. REQUIRES: no value changes before that
  // call. False when storage ran out.
  bool prepare_hashes() noexcept { return prepare(std::make_index_sequence<kFieldCount>()); }

  std::string get_field_name(uint32_t field_number) const override {
    try {
      return ConcreteEntity::get_field_name(field_number);
    } catch (...) {
      host_callback_failures().fetch_add(1, std::memory_order_relaxed);
      return std::string();
    }
  }

 private:
  template <size_t N>
  GuardedField<FieldClass<N>>& guarded() noexcept {
    return static_cast<GuardedField<FieldClass<N>>&>(*fields[N]);
  }
  template <size_t... N>
  bool prepare(std::index_sequence<N...>) noexcept {
    return (guarded<N>().prepare_hashes() && ...);
  }
  template <size_t... N>
  void guard_fields(std::index_sequence<N...>) {
    ((fields[N] = std::make_unique<GuardedField<FieldClass<N>>>()), ...);
  }
  // Each field assigned from an empty one of its class, which copies no
  // value and so allocates nothing.
  template <size_t... N>
  void clear_fields(std::index_sequence<N...>) noexcept {
    ((field<N>().FieldClass<N>::assign(empty_field<N>())), ...);
    (guarded<N>().drop_prepared_hashes(), ...);
  }
  template <size_t N>
  static const FieldClass<N>& empty_field() noexcept {
    static const FieldClass<N> empty;
    return empty;
  }
};

}  // namespace QuillTool

#endif  // QUILL_TOOLS_HOST_ENTITY_H_
