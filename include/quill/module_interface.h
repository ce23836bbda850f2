// ZOR::Module::Interface: the host's module interface, and the two functions a
// module library exports. The host loads the library, calls Init with its
// allocator, drives the returned object through these sixteen operations, and
// destroys it before it calls Uninit.
//
// The slot order of Interface is the host's and is fixed. Operations the host
// names only by position carry names of our own choosing.
// Thread-safety: the life-cycle operations (initialize, start, stop, the
// destructor) run on the host's thread; the status checks may be called from
// any thread.
#ifndef QUILL_MODULE_INTERFACE_H_
#define QUILL_MODULE_INTERFACE_H_

#include <cstdint>

#include "quill/host.h"

#if defined(_WIN32)
#if defined(QUILL_MODULE_BUILDING)
#define QUILL_MODULE_API __declspec(dllexport)
#else
#define QUILL_MODULE_API __declspec(dllimport)
#endif
#else
#define QUILL_MODULE_API __attribute__((visibility("default")))
#endif

namespace ZOR::Module {

class Interface {
 public:
  // 1. True when the module is running.
  virtual bool is_running() = 0;
  // 2.
  virtual bool start() = 0;
  // 3. As is_running; while running it also lets the module run its status hook.
  virtual bool check_status_with_hook() = 0;
  // 4.
  virtual bool is_ready() = 0;
  // 5.
  virtual bool stop() = 0;
  // 6.
  virtual void notify() = 0;
  // 7.
  virtual bool query_supported() = 0;
  // 8. A module-wide block of 16 bytes; the host's to use.
  virtual void* get_module_block() = 0;
  // 9. The service interface `number`, or null. The result is owned by the
  // module object and lives as long as it does.
  virtual void* query_interface(uint32_t number) = 0;
  // 10. REQUIRES: `host` and `host_context` outlive the module object.
  virtual bool initialize(HostServices* host, void* host_context) = 0;
  // 11.
  virtual bool is_alive() { return true; }
  // 12.
  virtual bool is_suspended() { return false; }
  // 13.
  virtual bool is_busy() { return false; }
  // 14.
  virtual uint64_t query_value() = 0;
  // 15.
  virtual bool needs_restart() { return false; }
  // 16. Destroys the module object and everything it owns.
  virtual ~Interface() = default;
};

// The exports, looked up by these unmangled names.
inline constexpr const char* kInitName = "Init";
inline constexpr const char* kUninitName = "Uninit";
using InitFunction = Interface* (*)(HostAllocator* allocator);
using UninitFunction = void (*)();

}  // namespace ZOR::Module

extern "C" {
// Records `allocator` (null: the module uses malloc and free) and creates the
// module object. Caller owns the result and destroys it with delete before
// Uninit. Null when the object's storage cannot be obtained.
QUILL_MODULE_API ZOR::Module::Interface* Init(ZOR::Module::HostAllocator* allocator);
// Forgets the allocator. REQUIRES: the module object was destroyed.
QUILL_MODULE_API void Uninit();
}

#endif  // QUILL_MODULE_INTERFACE_H_
