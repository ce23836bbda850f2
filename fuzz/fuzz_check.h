// FUZZ_CHECK: the fuzz targets' assertion. A broken property prints where and
// what, then aborts, so libFuzzer keeps the input as a crash and the replay
// executables fail.
#ifndef QUILL_FUZZ_FUZZ_CHECK_H_
#define QUILL_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

#endif  // QUILL_FUZZ_FUZZ_CHECK_H_
