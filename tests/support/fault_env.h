// FaultEnv: a Tarn::OS::EnvWrapper for tests that makes one chosen call of
// the file layer fail: the Nth file write, the Nth file sync, the Nth rename
// (MoveFile) or the Nth folder sync, counted from when the fault is armed.
// Every other call passes through to the wrapped Env (the platform's by
// default). A failed write writes nothing.
//
//   QuillTest::FaultEnv env;
//   env.Arm(QuillTest::FaultEnv::Op::kWrite, 2);  // the second write fails
//   QuillTest::ScopedEnv installed(&env);          // SetEnv for this scope
//
// Thread-safety: the counters are atomic; arm before the calls under test.
#ifndef QUILL_TESTS_SUPPORT_FAULT_ENV_H_
#define QUILL_TESTS_SUPPORT_FAULT_ENV_H_

#include <array>
#include <atomic>
#include <cstdint>

#include "tarn/env.h"

namespace QuillTest {

class FaultEnv : public Tarn::OS::EnvWrapper {
 public:
  enum class Op : uint8_t { kWrite, kSync, kRename, kFolderSync };
  static constexpr size_t kOpCount = 4;

  explicit FaultEnv(Tarn::OS::Env* target = Tarn::OS::Env::Default());

  // The `nth` (from 1) call of `op` after this fails; 0 disarms. Resets the
  // count of `op` and the fired flag.
  void Arm(Op op, uint32_t nth);
  void Disarm();  // every op

  // Calls of `op` seen since it was last armed (or since construction).
  uint32_t calls(Op op) const;
  // True once an armed fault has fired.
  bool fired() const { return fired_.load(); }

  bool MoveFile(const char* from, const char* to) override;
  bool SyncDirectory(const char* path) override;
  Tarn::OS::FileHandle* OpenRead(const char* path) override;
  Tarn::OS::FileHandle* Create(const char* path) override;

  // Used by the wrapped file handles: counts the call and tells whether it fails.
  bool ShouldFail(Op op);

 private:
  std::array<std::atomic<uint32_t>, kOpCount> calls_{};
  std::array<std::atomic<uint32_t>, kOpCount> fail_at_{};
  std::atomic<bool> fired_{false};
};

// Installs an Env with Tarn::OS::SetEnv for its lifetime, then restores the
// one that was current before.
class ScopedEnv {
 public:
  explicit ScopedEnv(Tarn::OS::Env* env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Tarn::OS::Env* previous_;
};

}  // namespace QuillTest

#endif  // QUILL_TESTS_SUPPORT_FAULT_ENV_H_
