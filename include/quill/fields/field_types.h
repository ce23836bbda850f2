// The field classes, and short names for the instances the module's entity
// uses.
#ifndef QUILL_FIELDS_FIELD_TYPES_H_
#define QUILL_FIELDS_FIELD_TYPES_H_

#include "quill/fields/base_field.h"
#include "quill/fields/list_field.h"
#include "quill/fields/primitive_field.h"
#include "quill/fields/priority_tuple_field.h"
#include "quill/fields/string_field.h"

namespace ZOR::Quill::Fields {

using PairField = PriorityTupleField<StringField, 2>;
using TripleField = PriorityTupleField<StringField, 3>;
using UIntListField = ListField<PrimitiveField>;
using StringListField = ListField<StringField>;
using PairListField = ListField<PairField>;

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_FIELD_TYPES_H_
