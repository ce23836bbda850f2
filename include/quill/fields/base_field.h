// BaseField<T>: a field holding at most one value of T, with a presence byte.
// T is an unsigned 32-bit number (PrimitiveField) or a byte string
// (StringField). It implements every IField operation except to_string.
//
// Encoding (little-endian, no padding):
//   presence byte (0: no value, 1: a value follows)
//   uint32_t:    the value, 4 bytes
//   std::string: length L, 4 bytes; then L bytes, no terminator
// Thread-safety: none; a field is used by one thread at a time.
#ifndef QUILL_FIELDS_BASE_FIELD_H_
#define QUILL_FIELDS_BASE_FIELD_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "quill/fields/fnv1a.h"
#include "quill/fields/inline_hashes.h"
#include "quill/iquill.h"
#include "quill/log.h"
#include "tarn/buffer.h"
#include "tarn/coding.h"

namespace ZOR::Quill::Fields {

using IField = ::ZOR::Comm::Interfaces::IQuill::IField;
using HashList = ::ZOR::Comm::Interfaces::IQuill::HashList;

template <typename T>
class BaseField : public IField {
  static_assert(std::is_same_v<T, uint32_t> || std::is_same_v<T, std::string>,
                "BaseField holds an unsigned 32-bit number or a byte string");
  static constexpr bool kIsString = std::is_same_v<T, std::string>;

 public:
  // What ListField and PriorityTupleField need of an element class.
  static constexpr size_t kMaxHashes = 1;
  static constexpr uint32_t kMinEncodedSize = 1;  // the presence byte
  static constexpr bool kConflictsInLists = false;

  // Invariant: present is 0 or 1.
  T value{};
  uint8_t present = 0;

  // Every operation taking another field requires one of exactly this class.
  void assign(const IField& other) override {
    const auto& source = static_cast<const BaseField&>(other);
    value = source.value;
    present = source.present;
  }

  void update(const IField& other) override {
    const auto& source = static_cast<const BaseField&>(other);
    if (!source.present) return;
    value = source.value;
    present = 1;
  }

  void fill(const IField& other) override {
    const auto& source = static_cast<const BaseField&>(other);
    if (present || !source.present) return;
    value = source.value;
    present = 1;
  }

  bool conflicts_with(const IField& other) const override {
    const auto& peer = static_cast<const BaseField&>(other);
    return present && peer.present && value != peer.value;
  }

  bool is_set() const override { return present != 0; }

  HashList get_hashes() const override {
    HashList hashes;
    append_hashes(hashes);
    return hashes;
  }

  bool serialize(Tarn::Collections::Buffer& out) const override {
    const uint8_t presence = present ? 1 : 0;
    if (out.PushBuffer(&presence, 1) == Tarn::Collections::Buffer::kFailed) {
      QUILL_LOG(kLogRefused, "field presence could not be written");
      return false;
    }
    if (!present) return true;
    if (!serialize_value(out)) {
      QUILL_LOG(kLogRefused, "field value could not be written");
      return false;
    }
    return true;
  }

  // On failure the field keeps what was read before it (for example present
  // set while value is unchanged); the caller discards the whole entity.
  bool deserialize(Tarn::Collections::StreamBuffer& in) override {
    uint8_t presence = 0;
    if (!in.Read(&presence, 1)) {
      QUILL_LOG(kLogRefused, "field presence missing from input");
      return false;
    }
    present = presence != 0 ? 1 : 0;
    if (!present) return true;
    return deserialize_value(in);
  }

  virtual void set_value(T&& new_value) {
    value = std::move(new_value);
    present = 1;
  }

  virtual void set_value(const T& new_value) {
    value = new_value;
    present = 1;
  }

  virtual T get_value() const { return present ? value : T{}; }

  // The FNV-1a hash of the value: its four bytes least significant first, or
  // the string's bytes. REQUIRES: present.
  uint64_t value_hash() const {
    if constexpr (kIsString) {
      return fnv1a_64(value.data(), value.size());
    } else {
      return fnv1a_64_u32(value);
    }
  }

  InlineHashes<kMaxHashes> inline_hashes() const {
    InlineHashes<kMaxHashes> hashes;
    if (present) hashes.push(value_hash());
    return hashes;
  }

  // The hashes `mine` will have once it takes over `theirs` by update
  // (`theirs_win`) or by fill, worked out from the hashes of both as they are
  // before; so a value copied from a field already hashed is not hashed again.
  static InlineHashes<kMaxHashes> merged_hashes(const BaseField& mine,
                                                const InlineHashes<kMaxHashes>& mine_hashes,
                                                const BaseField& theirs,
                                                const InlineHashes<kMaxHashes>& their_hashes,
                                                bool theirs_win) {
    const bool take_theirs = theirs.present && (theirs_win || !mine.present);
    return take_theirs ? their_hashes : mine_hashes;
  }

  size_t hash_count() const { return present ? 1 : 0; }

  // Bit 0 set when the field holds a value.
  uint32_t presence_mask() const { return present ? 1 : 0; }

  void append_hashes(HashList& hashes) const {
    if (present) hashes.push_back(value_hash());
  }

 private:
  bool serialize_value(Tarn::Collections::Buffer& out) const {
    using Tarn::Collections::Buffer;
    if constexpr (kIsString) {
      // Strings are limited to 2^32 - 1 bytes; longer ones keep the low 32 bits.
      const auto length = static_cast<uint32_t>(value.size());
      if (out.PushUInt32(length) == Buffer::kFailed) return false;
      return length == 0 || out.PushBuffer(value.data(), length) != Buffer::kFailed;
    } else {
      return out.PushUInt32(value) != Buffer::kFailed;
    }
  }

  bool deserialize_value(Tarn::Collections::StreamBuffer& in) {
    if constexpr (kIsString) {
      uint32_t length = 0;
      if (!in.ReadUInt32(length)) {
        QUILL_LOG(kLogRefused, "string length missing from input");
        return false;
      }
      // A length of zero leaves the value as it was (empty for a new field).
      if (length == 0) return true;
      // Checked before anything is sized by the length.
      if (in.Remaining() < length) {
        QUILL_LOG(kLogRefused, "string bytes missing from input", 0, {length, in.Remaining()});
        return false;
      }
      value.assign(reinterpret_cast<const char*>(in.Current()), length);
      in.Skip(length);
      return true;
    } else {
      uint32_t number = 0;
      if (!in.ReadUInt32(number)) {
        QUILL_LOG(kLogRefused, "field value missing from input");
        return false;
      }
      value = number;
      return true;
    }
  }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_BASE_FIELD_H_
