// FaultEnv: a Tarn::OS::EnvWrapper for tests that makes one chosen call of
// the file layer fail: the Nth call of one kind (open, read, write, seek,
// sync, close, rename, folder sync, remove or exists), counted from when the fault is
// armed, with the file error it is armed with (an I/O error by default).
// Every other call passes through to the wrapped Env (the platform's by
// default).
//
// How each kind fails:
//   kOpen        OpenRead opens nothing; Create makes the file and then
//                fails, as when the handle cannot be had after the open
//   kRead        reads nothing
//   kWrite       writes nothing
//   kSeek        moves nothing (Position is not counted)
//   kSync        syncs nothing
//   kClose       closes the file and reports failure
//   kRename      renames nothing
//   kFolderSync  syncs nothing
//   kRemove      removes nothing
//   kExists      tells that the file is not there (with the armed error)
//
//   QuillTest::FaultEnv env;
//   env.Arm(QuillTest::FaultEnv::Op::kWrite, 2);  // the second write fails
//   QuillTest::ScopedEnv installed(&env);          // SetEnv for this scope
//
// journal() lists every call it saw, of every kind, in the order they came.
//
// Thread-safety: the counters are atomic and the journal is locked; arm
// before the calls under test.
#ifndef QUILL_TESTS_SUPPORT_FAULT_ENV_H_
#define QUILL_TESTS_SUPPORT_FAULT_ENV_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "tarn/env.h"

namespace QuillTest {

class FaultEnv : public Tarn::OS::EnvWrapper {
 public:
  enum class Op : uint8_t {
    kWrite,
    kSync,
    kRename,
    kFolderSync,
    kOpen,
    kRead,
    kSeek,
    kClose,
    kRemove,
    kExists,
  };
  static constexpr size_t kOpCount = 10;
  static constexpr std::array<Op, kOpCount> kAllOps = {
      Op::kOpen,  Op::kRead,   Op::kWrite,      Op::kSeek,   Op::kSync,
      Op::kClose, Op::kRename, Op::kFolderSync, Op::kRemove, Op::kExists};
  static const char* Name(Op op);

  explicit FaultEnv(Tarn::OS::Env* target = Tarn::OS::Env::Default());

  // The `nth` (from 1) call of `op` after this fails with `error`; 0 disarms.
  // Resets the count of `op` and the fired flag.
  void Arm(Op op, uint32_t nth, Tarn::OS::FileError error = Tarn::OS::FileError::kIo);
  void Disarm();  // every op
  // Disarms every op and sets every count to 0.
  void Reset();

  // Calls of `op` seen since it was last armed (or since construction).
  uint32_t calls(Op op) const;
  // True once an armed fault has fired.
  bool fired() const { return fired_.load(); }
  // Every call since construction or Reset, oldest first.
  std::vector<Op> journal() const;

  bool DeleteFile(const char* path) override;
  bool FileExists(const char* path) override;
  bool MoveFile(const char* from, const char* to) override;
  bool SyncDirectory(const char* path) override;
  Tarn::OS::FileHandle* OpenRead(const char* path) override;
  Tarn::OS::FileHandle* Create(const char* path) override;

  // Used by the wrapped file handles: counts the call and tells whether it
  // fails; a failing call has set the last file error.
  bool ShouldFail(Op op);

 private:
  std::array<std::atomic<uint32_t>, kOpCount> calls_{};
  std::array<std::atomic<uint32_t>, kOpCount> fail_at_{};
  std::array<std::atomic<Tarn::OS::FileError>, kOpCount> error_{};
  std::atomic<bool> fired_{false};
  mutable std::mutex journal_mutex_;
  std::vector<Op> journal_;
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
