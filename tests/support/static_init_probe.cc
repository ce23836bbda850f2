// A library preloaded into the host program (LD_PRELOAD) that makes every
// allocation of the program's own static initialisation fail: every call of
// malloc, calloc, realloc and the aligned forms made from the program, from
// the base library or from the module, before the program's main begins and
// while the module library is being loaded (dlopen, which runs the module's
// static initialisers). The dynamic loader's and the C and C++ runtimes' own
// calls pass. With QUILL_PROBE_FAIL_AFTER_MAIN=N, the Nth such call after
// main began fails as well (counted from 1), so a test can see that the
// probe reaches the program at all.
//
// Thread-safety: the counters are atomic; the program's static
// initialisation runs on one thread.

#include <dlfcn.h>
#include <sys/auxv.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

using MainFunction = int (*)(int, char**, char**);
using StartMain = int (*)(MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);

std::atomic<bool> main_began{false};
std::atomic<int> loading_module{0};
std::atomic<uint64_t> after_main_calls{0};
uint64_t fail_after_main = 0;  // read before main
MainFunction real_main = nullptr;
const void* program_base = nullptr;

bool ends_with(const char* text, const char* tail) {
  const size_t length = std::strlen(text);
  const size_t tail_length = std::strlen(tail);
  return length >= tail_length && std::strcmp(text + length - tail_length, tail) == 0;
}

// Whether the code at `caller` belongs to the program, the base library or
// the module.
bool is_ours(const void* caller) {
  Dl_info info{};
  if (dladdr(caller, &info) == 0) return false;
  if (program_base == nullptr) {
    Dl_info program{};
    if (dladdr(reinterpret_cast<const void*>(getauxval(AT_PHDR)), &program) != 0) {
      program_base = program.dli_fbase;
    }
  }
  if (info.dli_fbase == program_base) return true;
  return info.dli_fname != nullptr &&
         (ends_with(info.dli_fname, "/libquill.so") || ends_with(info.dli_fname, "/libzor.so"));
}

// Whether the call from `caller` is to fail.
bool fails(const void* caller) {
  if (!is_ours(caller)) return false;
  if (!main_began.load() || loading_module.load() != 0) return true;
  return fail_after_main != 0 && ++after_main_calls == fail_after_main;
}

int probed_main(int argc, char** argv, char** env) {
  main_began = true;
  return real_main(argc, argv, env);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(pointer, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t alignment,
                                                          size_t size) {
  if (fails(__builtin_return_address(0))) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t alignment, size_t size) {
  if (fails(__builtin_return_address(0))) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_memalign(alignment, size);
}

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) {
  static const auto real_dlopen =
      reinterpret_cast<void* (*)(const char*, int)>(dlsym(RTLD_NEXT, "dlopen"));
  const bool module = file != nullptr && ends_with(file, "libquill.so");
  if (module) ++loading_module;
  void* handle = real_dlopen(file, mode);
  if (module) --loading_module;
  return handle;
}

__attribute__((visibility("default"))) int __libc_start_main(MainFunction main, int argc,
                                                             char** argv, void (*init)(),
                                                             void (*fini)(), void (*rtld_fini)(),
                                                             void* stack_end) {
  const char* after = std::getenv("QUILL_PROBE_FAIL_AFTER_MAIN");
  fail_after_main = after == nullptr ? 0 : std::strtoull(after, nullptr, 10);
  real_main = main;
  const auto real_start = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
  return real_start(probed_main, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
