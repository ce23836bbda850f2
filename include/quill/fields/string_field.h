// StringField: a field holding at most one byte string. The bytes carry no
// assumed encoding; they are hashed, compared and stored byte for byte, zero
// bytes included.
// Thread-safety: none; a field is used by one thread at a time.
#ifndef QUILL_FIELDS_STRING_FIELD_H_
#define QUILL_FIELDS_STRING_FIELD_H_

#include <string>
#include <utility>

#include "quill/fields/base_field.h"

namespace ZOR::Quill::Fields {

class StringField : public BaseField<std::string> {
 public:
  StringField() = default;
  StringField(const StringField& other) = default;
  // Takes the string and copies the presence byte; `other` is left with an
  // empty string and its presence unchanged.
  StringField(StringField&& other) noexcept : BaseField<std::string>(std::move(other)) {
    other.value.clear();  // NOLINT(bugprone-use-after-move): the base moved only its own part
  }
  StringField& operator=(const StringField& other) = default;
  StringField& operator=(StringField&& other) noexcept {
    if (this != &other) {
      value = std::move(other.value);
      other.value.clear();
      present = other.present;
    }
    return *this;
  }
  ~StringField() override = default;

  // The bytes between two double quotes, unescaped; empty without a value.
  std::string to_string() const override {
    if (!present) return std::string();
    std::string text;
    text.reserve(value.size() + 2);
    text.push_back('"');
    text.append(value);
    text.push_back('"');
    return text;
  }

  // An empty string is ignored: the field keeps its value and presence.
  void set_value(std::string&& new_value) override {
    if (new_value.empty()) return;
    BaseField<std::string>::set_value(std::move(new_value));
  }

  void set_value(const std::string& new_value) override {
    if (new_value.empty()) return;
    BaseField<std::string>::set_value(new_value);
  }
};

}  // namespace ZOR::Quill::Fields

#endif  // QUILL_FIELDS_STRING_FIELD_H_
