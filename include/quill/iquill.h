// ZOR::Comm::Interfaces::IQuill: the identity service, interface number 26,
// with the field and entity interfaces that callers and the module share.
// Callers build entities from the classes in quill/fields and quill/entities;
// the module reads and writes them through these virtual tables, so the slot
// order of every class here is fixed.
// Thread-safety: the IQuill operations may be called from any thread. An
// entity is used only by the call it is handed to.
#ifndef QUILL_IQUILL_H_
#define QUILL_IQUILL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace Tarn::Collections {
class Buffer;
class StreamBuffer;
}  // namespace Tarn::Collections

namespace ZOR::Comm::Interfaces {

class IQuill {
 public:
  static constexpr uint32_t kInterfaceNumber = 26;

  // A set of field numbers (indexes into IEntity::fields).
  using FieldSet = std::unordered_set<uint32_t>;
  // 64-bit FNV-1a hashes of a field's value.
  using HashList = std::vector<uint64_t>;

  class IField {
   public:
    // Every operation taking another field requires one of exactly the same class.
    virtual void assign(const IField& other) = 0;
    virtual void update(const IField& other) = 0;
    virtual void fill(const IField& other) = 0;
    virtual bool conflicts_with(const IField& other) const = 0;
    virtual bool is_set() const = 0;
    virtual HashList get_hashes() const = 0;  // a new list; empty without a value
    virtual std::string to_string() const = 0;
    virtual bool serialize(Tarn::Collections::Buffer& out) const = 0;
    virtual bool deserialize(Tarn::Collections::StreamBuffer& in) = 0;
    virtual ~IField() = default;
  };

  class IEntity {
   public:
    // IDs of the records merged into this one, in the order they were added.
    std::vector<uint32_t> aliases;
    // Owned fields, indexed by field number.
    std::vector<std::unique_ptr<IField>> fields;

    virtual uint32_t get_type() const = 0;
    virtual uint32_t get_version() const = 0;
    virtual uint32_t get_max_ids() const = 0;
    virtual const FieldSet& get_compared_fields() const = 0;
    virtual const FieldSet& get_indexed_fields() const = 0;
    virtual const FieldSet& get_kept_fields() const = 0;
    virtual std::string get_field_name(uint32_t field_number) const = 0;
    // Destroys the fields in index order, then the alias list.
    virtual ~IEntity() {
      for (auto& field : fields) field.reset();
    }
  };

  // Resolves `entity` to the ID of the record it describes (making or merging
  // records as needed) and writes it to `id`.
  virtual bool get_id_for_entity(const IEntity& entity, uint32_t& id,
                                 const FieldSet& fields_to_reset) = 0;
  // Fills `entity` with the record `id` names (directly or as an alias) and
  // rewrites `id` to that record's ID.
  virtual bool get_entity_for_id(uint32_t& id, IEntity& entity) = 0;
  virtual bool get_entity_count(uint32_t entity_type, uint32_t& count) = 0;
  // Merges `source` into `target` by the rules resolution applies.
  virtual bool merge_entities(IEntity& target, const IEntity& source) = 0;

 protected:
  ~IQuill() = default;  // callers never destroy the service through this interface
};

}  // namespace ZOR::Comm::Interfaces

#endif  // QUILL_IQUILL_H_
