// Run-time loading of the module library: dlopen on POSIX, LoadLibraryW on
// Windows.

#include "module_loader.h"

#include <cctype>
#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace QuillTool {

#ifdef _WIN32

namespace {

// Loads a dynamic library, looks up its two entry points and works out a default path for it, once
// for Windows and once for POSIX. The load stores the system handle before it looks for the
// exports, so a library that opens but lacks one of them is still released by the destructor. The
// function pointers lead into the loaded library and are usable only while the ModuleLibrary
// object lives. On Windows paths are UTF-8 outside and UTF-16 towards the system, so the default
// path is turned back into UTF-8, the form the load takes.
std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  // With a null buffer of size 0 this call only measures. The byte length is given, so no
  // terminator is counted: "é.dll" is 6 bytes and needs 5 units.
  int count =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), count);
  return wide;
}

}  // namespace

ModuleLibrary::~ModuleLibrary() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

bool ModuleLibrary::load(const std::string& path, std::string& error) {
  HMODULE module = LoadLibraryW(widen(path).c_str());
  if (module == nullptr) {
    const DWORD code = GetLastError();
    out_of_memory = code == ERROR_NOT_ENOUGH_MEMORY || code == ERROR_OUTOFMEMORY;
    error = "cannot load module " + path + " (error " + std::to_string(code) + ")";
    return false;
  }
  handle_ = module;
  init = reinterpret_cast<ZOR::Module::InitFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, ZOR::Module::kInitName)));
  uninit = reinterpret_cast<ZOR::Module::UninitFunction>(
      reinterpret_cast<void*>(GetProcAddress(module, ZOR::Module::kUninitName)));
  if (init == nullptr || uninit == nullptr) {
    error = "module " + path + " does not export Init and Uninit";
    return false;
  }
  return true;
}

std::string default_module_path() {
  std::wstring buffer(32768, L'\0');
  DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(length);
  const std::filesystem::path program(buffer);
  const std::u8string path = (program.parent_path() / "quill.dll").u8string();
  return std::string(reinterpret_cast<const char*>(path.data()), path.size());
}

#else

ModuleLibrary::~ModuleLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

namespace {

// Whether the loader's reason for failing to load `path` is memory that ran
// out. The loader says so in its own words ("cannot allocate memory", "out
// of memory", "cannot create shared object descriptor"), or gives no reason
// at all (it could not keep one), or says the file is not there when it is
// (it could not build the name).
bool is_out_of_memory(const char* reason, const std::string& path) {
  if (reason == nullptr) return true;
  std::string text(reason);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* words :
       {"allocate", "out of memory", "cannot create shared object descriptor"}) {
    if (text.find(words) != std::string::npos) return true;
  }
  return text.find("no such file or directory") != std::string::npos &&
         ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

bool ModuleLibrary::load(const std::string& path, std::string& error) {
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* reason = dlerror();
    out_of_memory = is_out_of_memory(reason, path);
    error = "cannot load module " + path + ": " + (reason != nullptr ? reason : "unknown error");
    return false;
  }
  init = reinterpret_cast<ZOR::Module::InitFunction>(dlsym(handle_, ZOR::Module::kInitName));
  uninit = reinterpret_cast<ZOR::Module::UninitFunction>(dlsym(handle_, ZOR::Module::kUninitName));
  if (init == nullptr || uninit == nullptr) {
    error = "module " + path + " does not export Init and Uninit";
    return false;
  }
  return true;
}

// Beside the program (the build tree), else in ../lib (an installed tree).
std::string default_module_path() {
  std::error_code ignored;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::filesystem::path beside = program.parent_path() / "libquill.so";
  const std::filesystem::path installed =
      program.parent_path().parent_path() / "lib" / "libquill.so";
  // When neither file exists the path beside the program is returned, so the load error names that
  // one.
  if (!std::filesystem::exists(beside, ignored) && std::filesystem::exists(installed, ignored)) {
    return installed.string();
  }
  return beside.string();
}

#endif

}  // namespace QuillTool
