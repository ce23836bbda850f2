// The two host objects the module calls: its allocator and its services.
// Both belong to the host and must outlive the module object.
#ifndef QUILL_HOST_H_
#define QUILL_HOST_H_

#include <cstdint>

namespace Tarn::Utils {
class DatabaseManager;
}

namespace ZOR::Module {

// The host's allocator. The module calls only these two operations, the first
// two of the table. Thread-safety: must be callable from any thread.
class HostAllocator {
 public:
  // Storage of at least `size` bytes, or null.
  virtual void* allocate(uint64_t size) = 0;
  // Returns storage from allocate. The module zeroes *info before each call
  // and reads nothing back.
  virtual void release(void* pointer, uint64_t* info) = 0;

 protected:
  ~HostAllocator() = default;
};

// The host's services object, given to initialize.
class HostServices {
 public:
  // Null: the module reads and writes its database file directly.
  virtual Tarn::Utils::DatabaseManager* get_database_manager() = 0;
  // The host setting of module `module_number`; 255 means none.
  virtual uint8_t get_module_setting(uint32_t module_number) = 0;

 protected:
  ~HostServices() = default;
};

inline constexpr uint8_t kNoModuleSetting = 255;

}  // namespace ZOR::Module

#endif  // QUILL_HOST_H_
