// Numbers in the host program's messages.
// Thread-safety: pure functions.
#ifndef QUILL_TOOLS_TEXT_H_
#define QUILL_TOOLS_TEXT_H_

#include <cstdint>
#include <string>

namespace QuillTool {

// "63,471": digits in groups of three.
inline std::string with_thousands(uint64_t number) {
  std::string digits = std::to_string(number);
  for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace QuillTool

#endif  // QUILL_TOOLS_TEXT_H_
