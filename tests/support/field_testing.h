// Helpers for the field tests: a field's byte encoding as a string, a read of
// a field from such a string, and the round trip through both.
#ifndef QUILL_TESTS_SUPPORT_FIELD_TESTING_H_
#define QUILL_TESTS_SUPPORT_FIELD_TESTING_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quill/fields/base_field.h"
#include "tarn/buffer.h"

namespace QuillTest {

// The FNV-1a hash of the one-byte text "a".
inline constexpr uint64_t kHashOfA = 0xaf63dc4c8601ec8cull;

// The bytes `field` serializes to; a failed write fails the test.
inline std::string encode(const ZOR::Quill::Fields::IField& field) {
  Tarn::Collections::Buffer out;
  EXPECT_TRUE(field.serialize(out));
  return std::string(reinterpret_cast<const char*>(out.Data()), out.Length());
}

// Decodes `bytes` into `field`; `left` receives the bytes not consumed.
inline bool decode(ZOR::Quill::Fields::IField& field, const std::string& bytes,
                   uint64_t* left = nullptr) {
  Tarn::Collections::StreamBuffer in(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  const bool ok = field.deserialize(in);
  if (left != nullptr) *left = in.Remaining();
  return ok;
}

// Checks that `written` encodes to `bytes`, and that reading `bytes` into the
// blank field `read` succeeds, consumes every byte and gives the same text. A
// failed read is a fatal failure (see ASSERT_NO_FATAL_FAILURE).
inline void ExpectRoundTrip(const ZOR::Quill::Fields::IField& written,
                            ZOR::Quill::Fields::IField& read, const std::string& bytes) {
  EXPECT_EQ(encode(written), bytes);
  uint64_t left = 1;
  ASSERT_TRUE(decode(read, bytes, &left));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(read.to_string(), written.to_string());
}

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_FIELD_TESTING_H_
