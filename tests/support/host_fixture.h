// QuillTest::HostFolderTest: a fixture for tests of the host program as a
// process: a fresh temporary folder per test (root_) with the data folder
// path DIR under it (data_, not made), removed after the test.
#ifndef QUILL_TESTS_SUPPORT_HOST_FIXTURE_H_
#define QUILL_TESTS_SUPPORT_HOST_FIXTURE_H_

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_files.h"

namespace QuillTest {

class HostFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempDir("quill-host-");
    ASSERT_FALSE(root_.empty());
    data_ = (root_ / "data").string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
  std::string data_;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_HOST_FIXTURE_H_
