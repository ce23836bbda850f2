// Numbers in the host program's messages.
// Thread-safety: pure functions.
#ifndef QUILL_TOOLS_TEXT_H_
#define QUILL_TOOLS_TEXT_H_

#include <cstdint>
#include <string>

namespace QuillTool {

// "63,471": digits in groups of three.
inline std::string with_thousands(uint64_t number) {
  const std::string digits = std::to_string(number);
  std::string text;
  text.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

// "1 record", "63,471 records": the number and the noun that agrees with it.
inline std::string counted(uint64_t number, const char* one, const char* many) {
  return with_thousands(number) + " " + (number == 1 ? one : many);
}

}  // namespace QuillTool

#endif  // QUILL_TOOLS_TEXT_H_
