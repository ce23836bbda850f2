// The host program and the module allocate nothing in their static
// initialisers: there, running out of storage could only end the process
// (std::terminate) before main can report it. The host program runs with a
// preloaded probe (support/static_init_probe.cc) that fails every
// allocation of its own code, of the base library and of the module made
// before main and while the module library loads; and with the sweep's
// preloaded malloc failing every allocation of the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "support/host_fixture.h"
#include "support/quill_process.h"

namespace {

using QuillTest::ProcessResult;

class HostStaticInitTest : public QuillTest::HostFolderTest {
 protected:
  // `quill run` over `requests` in a data folder of its own, with the probe
  // preloaded when `probed`; `fail_after_main`: the allocation after main
  // that fails as well (0: none).
  ProcessResult run(const std::string& folder, const std::string& requests, bool probed,
                    const char* fail_after_main = nullptr) const {
    if (probed) setenv("LD_PRELOAD", QUILL_STATIC_INIT_PROBE, 1);
    if (fail_after_main != nullptr) setenv("QUILL_PROBE_FAIL_AFTER_MAIN", fail_after_main, 1);
    ProcessResult result =
        QuillTest::run_quill({"run", "--data-dir", (root_ / folder).string()}, requests);
    unsetenv("LD_PRELOAD");
    unsetenv("QUILL_PROBE_FAIL_AFTER_MAIN");
    return result;
  }
};

const char* kRequests =
    "{\"op\":\"resolve\",\"entity\":{\"field_2\":\"host-a\",\"field_4\":[\"m1\"]}}\n"
    "{\"op\":\"get\",\"id\":1}\n"
    "{\"op\":\"count\"}\n";

TEST_F(HostStaticInitTest, RunsAsUsualWhenEveryStaticInitialiserAllocationFails) {
  const ProcessResult plain = run("plain", kRequests, false);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const ProcessResult probed = run("probed", kRequests, true);
  EXPECT_EQ(probed.exit_code, 0) << probed.err;
  EXPECT_EQ(probed.out, plain.out);
  std::string plain_err = plain.err;  // names the folder
  const size_t folder = plain_err.find("/plain");
  if (folder != std::string::npos) plain_err.replace(folder, 6, "/probed");
  EXPECT_EQ(probed.err, plain_err);
}

// The probe reaches the program: its first allocation after main fails,
// and main reports it.
TEST_F(HostStaticInitTest, TheProbeReachesTheProgram) {
  const ProcessResult probed = run("probed", kRequests, true, "1");
  EXPECT_EQ(probed.exit_code, 1) << probed.err;
  EXPECT_EQ(probed.err, "quill: out of memory\n");
  EXPECT_TRUE(probed.out.empty()) << probed.out;
}

// With no storage from the process's first allocation on (the C++
// runtime's reserve for exceptions included), quill says so and exits 1:
// no exception can be thrown then, so none may be.
TEST_F(HostStaticInitTest, WithNoStorageAtAllQuillSaysOutOfMemory) {
  setenv("LD_PRELOAD", QUILL_ALLOC_FAULT_PRELOAD, 1);
  setenv("QUILL_FAIL_ALLOC_AT", "1", 1);
  setenv("QUILL_FAIL_ALLOC_FROM_ON", "1", 1);
  const ProcessResult result =
      QuillTest::run_quill({"run", "--data-dir", (root_ / "data").string()}, kRequests);
  unsetenv("LD_PRELOAD");
  unsetenv("QUILL_FAIL_ALLOC_AT");
  unsetenv("QUILL_FAIL_ALLOC_FROM_ON");
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_EQ(result.err, "quill: out of memory\n");
  EXPECT_TRUE(result.out.empty()) << result.out;
}

}  // namespace
