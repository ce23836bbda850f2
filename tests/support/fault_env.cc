/*
 * Wraps a file environment so that a chosen call of a chosen kind fails with a chosen error while
 * the others reach the target. Operations pass through ShouldFail, which journals them, counts
 * them by kind and compares the count with the number Arm stored. Files from OpenRead and Create
 * are wrapped in handles that consult the same FaultEnv, so it must outlive them. ScopedEnv makes
 * an environment current for its own lifetime, then puts the previous one back.
 */
#include "support/fault_env.h"

#include <memory>

namespace QuillTest {

namespace {

using Tarn::OS::FileError;

size_t IndexOf(FaultEnv::Op op) { return static_cast<size_t>(op); }

// A file handle that asks its FaultEnv before every read, write, seek, sync
// and close.
class FaultFileHandle : public Tarn::OS::FileHandle {
 public:
  FaultFileHandle(FaultEnv* env, Tarn::OS::FileHandle* target) : env_(env), target_(target) {}

  bool Read(void* data, uint32_t size) override {
    // The short circuit keeps an injected failure from touching the target, so its position does
    // not move.
    return !env_->ShouldFail(FaultEnv::Op::kRead) && target_->Read(data, size);
  }
  bool Write(const void* data, uint32_t size) override {
    return !env_->ShouldFail(FaultEnv::Op::kWrite) && target_->Write(data, size);
  }
  uint64_t Position() override { return target_->Position(); }
  bool Seek(uint64_t offset) override {
    return !env_->ShouldFail(FaultEnv::Op::kSeek) && target_->Seek(offset);
  }
  bool Sync() override { return !env_->ShouldFail(FaultEnv::Op::kSync) && target_->Sync(); }
  // The file is closed either way, as a close that reports an error does.
  bool Close() override {
    bool fail = env_->ShouldFail(FaultEnv::Op::kClose);
    // Saved before the real close, which may change the last error.
    FileError error = Tarn::OS::LastFileError();
    bool closed = target_->Close();
    if (!fail) return closed;
    return Tarn::OS::FailFileCall(error);
  }

 private:
  FaultEnv* env_;
  // Owned, so deleting the wrapper deletes the wrapped handle too; env_ is only borrowed.
  std::unique_ptr<Tarn::OS::FileHandle> target_;
};

Tarn::OS::FileHandle* Wrap(FaultEnv* env, Tarn::OS::FileHandle* handle) {
  // A real open failure stays null, so callers see it as they would without the wrapper.
  if (handle == nullptr) return nullptr;
  return new FaultFileHandle(env, handle);
}

}  // namespace

const char* FaultEnv::Name(Op op) {
  static const char* const kNames[kOpCount] = {"write", "sync", "rename", "folder sync", "open",
                                               "read",  "seek", "close",  "remove",      "exists"};
  return kNames[IndexOf(op)];
}

FaultEnv::FaultEnv(Tarn::OS::Env* target) : Tarn::OS::EnvWrapper(target) {}

// Restarts the count for this kind only, leaving other kinds armed as they were. fired_ is shared
// by all kinds, so arming a second one clears it.
void FaultEnv::Arm(Op op, uint32_t nth, FileError error) {
  calls_[IndexOf(op)].store(0);
  fail_at_[IndexOf(op)].store(nth);
  error_[IndexOf(op)].store(error);
  fired_.store(false);
}

// Leaves the counts, the journal and fired_ in place, so they can still be read afterwards; Reset
// clears them too.
void FaultEnv::Disarm() {
  for (auto& fail_at : fail_at_) fail_at.store(0);
}

void FaultEnv::Reset() {
  Disarm();
  for (auto& calls : calls_) calls.store(0);
  fired_.store(false);
  std::lock_guard<std::mutex> lock(journal_mutex_);
  journal_.clear();
}

uint32_t FaultEnv::calls(Op op) const { return calls_[IndexOf(op)].load(); }

std::vector<FaultEnv::Op> FaultEnv::journal() const {
  std::lock_guard<std::mutex> lock(journal_mutex_);
  return journal_;
}

bool FaultEnv::ShouldFail(Op op) {
  {
    std::lock_guard<std::mutex> lock(journal_mutex_);
    journal_.push_back(op);
  }
  uint32_t call = calls_[IndexOf(op)].fetch_add(1) + 1;
  uint32_t fail_at = fail_at_[IndexOf(op)].load();
  // Equality makes the fault single: armed with 2, the first call passes, the second fails and the
  // third passes again.
  if (fail_at == 0 || call != fail_at) return false;
  fired_.store(true);
  Tarn::OS::SetLastFileError(error_[IndexOf(op)].load());
  return true;
}

bool FaultEnv::DeleteFile(const char* path) {
  return !ShouldFail(Op::kRemove) && EnvWrapper::DeleteFile(path);
}

bool FaultEnv::FileExists(const char* path) {
  return !ShouldFail(Op::kExists) && EnvWrapper::FileExists(path);
}

bool FaultEnv::MoveFile(const char* from, const char* to) {
  return !ShouldFail(Op::kRename) && EnvWrapper::MoveFile(from, to);
}

bool FaultEnv::SyncDirectory(const char* path) {
  return !ShouldFail(Op::kFolderSync) && EnvWrapper::SyncDirectory(path);
}

Tarn::OS::FileHandle* FaultEnv::OpenRead(const char* path) {
  if (ShouldFail(Op::kOpen)) return nullptr;
  return Wrap(this, EnvWrapper::OpenRead(path));
}

Tarn::OS::FileHandle* FaultEnv::Create(const char* path) {
  bool fail = ShouldFail(Op::kOpen);
  FileError error = Tarn::OS::LastFileError();
  Tarn::OS::FileHandle* handle = EnvWrapper::Create(path);
  if (!fail) return Wrap(this, handle);
  delete handle;  // made, then lost: the file stays behind, empty
  Tarn::OS::SetLastFileError(error);
  return nullptr;
}

// previous_ is captured before the body switches environments, so nested scopes must end in
// reverse order.
ScopedEnv::ScopedEnv(Tarn::OS::Env* env) : previous_(Tarn::OS::CurrentEnv()) {
  Tarn::OS::SetEnv(env);
}

ScopedEnv::~ScopedEnv() {
  Tarn::OS::SetEnv(previous_ == Tarn::OS::Env::Default() ? nullptr : previous_);
}

}  // namespace QuillTest
