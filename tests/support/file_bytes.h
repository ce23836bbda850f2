// Byte helpers for tests that build or patch database files independently of
// the writer: little-endian 32-bit numbers, the zlib CRC-32 and zlib deflate.
// Link ZLIB::ZLIB.
#ifndef QUILL_TESTS_SUPPORT_FILE_BYTES_H_
#define QUILL_TESTS_SUPPORT_FILE_BYTES_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace QuillTest {

// The four bytes of `value`, least significant first.
inline std::string Le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// The little-endian number at `at`. REQUIRES: at + 4 <= bytes.size().
inline uint32_t ReadLe32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Overwrites the four bytes at `at` with `value`, least significant first.
inline void WriteLe32(std::string& bytes, size_t at, uint32_t value) {
  bytes.replace(at, 4, Le32(value));
}

// The zlib CRC-32 of `bytes`.
inline uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// `content` deflated by zlib at the default level; a zlib failure fails the test.
inline std::string Deflate(const std::string& content) {
  uLongf size = compressBound(content.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(content.data()), content.size(),
                      Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

// The database file `bytes` as a build of another user version would write
// it: the version field set and the header CRC signed again, so that only
// the version keeps it from loading. REQUIRES: a 40-byte header or more.
inline std::string WithUserVersion(std::string bytes, uint32_t user_version) {
  WriteLe32(bytes, 8, user_version);
  WriteLe32(bytes, 36, Crc(bytes.substr(0, 36)));
  return bytes;
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_FILE_BYTES_H_
