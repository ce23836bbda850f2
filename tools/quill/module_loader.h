// QuillTool::ModuleLibrary: loads the module library at run time and finds
// its two exports. The library stays loaded until the object is destroyed.
// Thread-safety: none.
#ifndef QUILL_TOOLS_MODULE_LOADER_H_
#define QUILL_TOOLS_MODULE_LOADER_H_

#include <string>

#include "quill/module_interface.h"

namespace QuillTool {

class ModuleLibrary {
 public:
  ModuleLibrary() = default;
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;
  ~ModuleLibrary();

  // Loads `path` (UTF-8) and resolves Init and Uninit; false with `error`
  // set, and `out_of_memory` when the system had no memory to load it.
  bool load(const std::string& path, std::string& error);

  ZOR::Module::InitFunction init = nullptr;
  ZOR::Module::UninitFunction uninit = nullptr;
  bool out_of_memory = false;

 private:
  void* handle_ = nullptr;
};

// The module library beside the running program ("libquill.so" / "quill.dll").
std::string default_module_path();

}  // namespace QuillTool

#endif  // QUILL_TOOLS_MODULE_LOADER_H_
