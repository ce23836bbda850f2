// Tarn::Utils::String: a zero-terminated copy in malloc'd memory.
// Invariant: data_ is null or holds length_ bytes plus a terminator.
#include "tarn/string.h"

#include <cstdlib>
#include <cstring>

#include "tarn/buffer.h"

namespace Tarn::Utils {

String::String() = default;

String::String(const char* text, bool /*borrow*/) { Set(text); }

String::String(const String& other) { Set(other.CStr()); }

String& String::operator=(const String& other) {
  if (this != &other) Set(other.CStr());
  return *this;
}

String::~String() { std::free(data_); }

bool String::Add(const char* text) {
  if (text == nullptr) return true;
  size_t extra = std::strlen(text);
  if (extra == 0) return true;
  if (extra >= 0xFFFFFFFFu - length_) return false;  // length + terminator must fit
  uint32_t length = length_ + static_cast<uint32_t>(extra);
  char* grown = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
  if (grown == nullptr) return false;
  if (length_ > 0) std::memcpy(grown, data_, length_);
  std::memcpy(grown + length_, text, extra);
  grown[length] = '\0';
  std::free(data_);
  data_ = grown;
  length_ = length;
  return true;
}

bool String::Set(const char* text) {
  String fresh;
  if (!fresh.Add(text)) return false;
  std::free(data_);
  data_ = fresh.data_;
  length_ = fresh.length_;
  fresh.data_ = nullptr;
  fresh.length_ = 0;
  return true;
}

bool String::Serialize(Collections::Buffer& out) const {
  return out.PushBuffer(CStr(), length_) != Collections::Buffer::kFailed;
}

}  // namespace Tarn::Utils
