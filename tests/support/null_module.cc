// A module library whose Init has no module object to give, as the real
// module's Init when the host's allocator has no storage for one.
#include "quill/module_interface.h"

extern "C" {

QUILL_MODULE_API ZOR::Module::Interface* Init(ZOR::Module::HostAllocator* /*allocator*/) {
  return nullptr;
}

QUILL_MODULE_API void Uninit() {}

}  // extern "C"
