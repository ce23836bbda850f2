// Byte string of the base library, zero-terminated. Its memory is the base
// library's own. Thread-safety: none.
#ifndef TARN_STRING_H_
#define TARN_STRING_H_

#include <cstdint>

#include "tarn/export.h"

namespace Tarn::Collections {
class Buffer;
}

namespace Tarn::Utils {

class ZOR_API String {
 public:
  String();
  // `text` may be null (the empty string). `borrow` is accepted for
  // compatibility and ignored: the text is always copied.
  explicit String(const char* text, bool borrow = false);
  String(const String& other);
  String& operator=(const String& other);
  ~String();

  bool Add(const char* text);  // append; false on allocation failure
  bool Set(const char* text);
  uint32_t Len() const { return length_; }
  const char* CStr() const { return data_ != nullptr ? data_ : ""; }
  // Appends the bytes (no terminator) to `out`.
  bool Serialize(Collections::Buffer& out) const;

 private:
  char* data_ = nullptr;
  uint32_t length_ = 0;
};

}  // namespace Tarn::Utils

#endif  // TARN_STRING_H_
