// The version of the Quill SDK: these headers, the module and the libraries
// installed with them (zor, quill_log_text). The build reads the numbers
// from here, so they are written once.
//
//   #if QUILL_VERSION_NUMBER >= 0x000100  // 0.1.0 or later
//
// Thread-safety: constants, and a function that returns a constant.
#ifndef QUILL_VERSION_H_
#define QUILL_VERSION_H_

#define QUILL_VERSION_MAJOR 0
#define QUILL_VERSION_MINOR 1
#define QUILL_VERSION_PATCH 0
#define QUILL_VERSION_STRING "0.1.0"
// One number to compare: 0xMMmmpp.
#define QUILL_VERSION_NUMBER \
  ((QUILL_VERSION_MAJOR << 16) | (QUILL_VERSION_MINOR << 8) | QUILL_VERSION_PATCH)

namespace ZOR::Quill {

// The version of the quill_log_text library the program runs with, as
// QUILL_VERSION_STRING of its build ("0.1.0"): a host can tell that the
// library it was linked with matches the headers it was built against.
const char* version();

}  // namespace ZOR::Quill

#endif  // QUILL_VERSION_H_
