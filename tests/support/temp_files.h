// Helpers for tests that work on real files: a fresh temporary folder, and a
// whole file read back or written as bytes.
#ifndef QUILL_TESTS_SUPPORT_TEMP_FILES_H_
#define QUILL_TESTS_SUPPORT_TEMP_FILES_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>

namespace QuillTest {

// A fresh folder, named `prefix` and a random number, under the system's
// temporary folder; empty on failure. The caller removes it.
inline std::string MakeTempDir(const std::string& prefix) {
  std::random_device random;
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  for (int attempt = 0; attempt < 100 && !error; ++attempt) {
    std::filesystem::path dir = base / (prefix + std::to_string(random()));
    if (std::filesystem::create_directory(dir, error)) return dir.generic_string();
  }
  return "";
}

// Every byte of the file at `path`; empty when it cannot be opened.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Makes the file at `path` hold exactly `bytes`, creating it when absent.
inline void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_TEMP_FILES_H_
