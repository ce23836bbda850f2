// PrimitiveField: a field holding at most one unsigned 32-bit number.
// Thread-safety: none; a field is used by one thread at a time.
#ifndef QUILL_FIELDS_PRIMITIVE_FIELD_H_
#define QUILL_FIELDS_PRIMITIVE_FIELD_H_

#include <cstdint>
#include <string>

#include "quill/fields/base_field.h"

namespace ZOR::Quill::Fields {

class PrimitiveField : public BaseField<uint32_t> {
 public:
  // Decimal digits, no sign, no leading zeros; empty without a value.
  std::string to_string() const override { return present ? std::to_string(value) : std::string(); }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_PRIMITIVE_FIELD_H_
