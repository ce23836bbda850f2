// The module library's two exports. Everything else in the library is hidden
// (version script quill_module.map).

#include <new>

#include "module/memory_routing.h"
#include "module/quill_module.h"
#include "quill/entities/concrete_entity.h"
#include "quill/log.h"
#include "quill/module_interface.h"

#if defined(__GLIBCXX__) && !defined(_WIN32)
namespace __gnu_cxx {
void __freeres() noexcept;  // the C++ runtime's own release of its startup buffers
}
#endif

namespace {

using ZOR::Module::Quill;

#if defined(__GLIBCXX__) && !defined(_WIN32)
// The library carries its own copy of the C++ runtime, whose exception
// emergency buffer is obtained with malloc when the library is loaded. Hand it
// back when the library is unloaded, so that loading and unloading the module
// repeatedly costs nothing.
__attribute__((destructor)) void release_runtime_buffers() { __gnu_cxx::__freeres(); }
#endif

#if defined(__ELF__)
// An access of the initial-exec model marks the library for the static TLS
// block, so that its thread-local data (the exception state of its C++
// runtime among it) is placed when the library is loaded, where a failure
// fails the load. Otherwise glibc obtains that data with malloc at a thread's
// first access, and ends the process when malloc fails.
__attribute__((tls_model("initial-exec"))) thread_local unsigned char static_tls_mark = 0;
void mark_static_tls() { *static_cast<volatile unsigned char*>(&static_tls_mark) = 1; }
#else
void mark_static_tls() {}
#endif

// Storage through the memory routing, then construction. Null when either
// fails; nothing escapes.
Quill* create_module_object() {
  void* storage = ::operator new(sizeof(Quill), std::nothrow);
  if (storage == nullptr) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "no storage for the module object");
    return nullptr;
  }
  try {
    return new (storage) Quill();
  } catch (...) {
    ::operator delete(storage);
    QUILL_LOG(ZOR::Quill::kLogRefused, "module object construction failed");
    return nullptr;
  }
}

}  // namespace

extern "C" {

QUILL_MODULE_API ZOR::Module::Interface* Init(ZOR::Module::HostAllocator* allocator) {
  mark_static_tls();
  // The entity class's shared sets live as long as the library: built before
  // the host's allocator is installed, they are not counted as the module's.
  if (!ZOR::Quill::Entities::ConcreteEntity::prepare_shared_sets()) {
    QUILL_LOG(ZOR::Quill::kLogRefused, "no storage for the entity field sets");
    return nullptr;
  }
  ZOR::Module::set_host_allocator(allocator);
  return create_module_object();
}

QUILL_MODULE_API void Uninit() { ZOR::Module::set_host_allocator(nullptr); }

}  // extern "C"
