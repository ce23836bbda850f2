// Test support for tests that drive a module object: a host without a
// database manager or a module setting, and a data folder of the test's own.
#ifndef QUILL_TESTS_SUPPORT_MODULE_HOST_H_
#define QUILL_TESTS_SUPPORT_MODULE_HOST_H_

#include <filesystem>
#include <string>
#include <system_error>

#include "quill/host.h"
#include "tarn/path.h"
#include "temp_files.h"

namespace QuillTest {

class BareHostServices final : public ZOR::Module::HostServices {
 public:
  Tarn::Utils::DatabaseManager* get_database_manager() override { return nullptr; }
  uint8_t get_module_setting(uint32_t) override { return ZOR::Module::kNoModuleSetting; }
};

// A fresh temporary folder that stands for "${P}" while this lives; removed
// with everything in it at the end. empty() when it could not be made.
class DataFolder {
 public:
  explicit DataFolder(const std::string& prefix) : path_(MakeTempDir(prefix)) {
    if (!path_.empty()) Tarn::OS::Path::SetPlaceholderFolder(path_.c_str());
  }
  ~DataFolder() {
    if (path_.empty()) return;
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  bool empty() const { return path_.empty(); }

 private:
  std::string path_;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_MODULE_HOST_H_
