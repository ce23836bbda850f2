// The module library's two exports. Everything else in the library is hidden
// (version script quill_module.map).

#include <new>

#include "module/memory_routing.h"
#include "module/quill_module.h"
#include "quill/log.h"
#include "quill/module_interface.h"

namespace {

using ZOR::Module::Quill;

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
    ::operator delete(storage, sizeof(Quill));
    QUILL_LOG(ZOR::Quill::kLogRefused, "module object construction failed");
    return nullptr;
  }
}

}  // namespace

extern "C" {

QUILL_MODULE_API ZOR::Module::Interface* Init(ZOR::Module::HostAllocator* allocator) {
  ZOR::Module::set_host_allocator(allocator);
  return create_module_object();
}

QUILL_MODULE_API void Uninit() { ZOR::Module::set_host_allocator(nullptr); }

}  // extern "C"
