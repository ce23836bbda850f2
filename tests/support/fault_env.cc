#include "support/fault_env.h"

#include <memory>

namespace QuillTest {

namespace {

size_t IndexOf(FaultEnv::Op op) { return static_cast<size_t>(op); }

// A file handle that asks its FaultEnv before every write and sync.
class FaultFileHandle : public Tarn::OS::FileHandle {
 public:
  FaultFileHandle(FaultEnv* env, Tarn::OS::FileHandle* target) : env_(env), target_(target) {}

  bool Read(void* data, uint32_t size) override { return target_->Read(data, size); }
  bool Write(const void* data, uint32_t size) override {
    if (env_->ShouldFail(FaultEnv::Op::kWrite)) return false;
    return target_->Write(data, size);
  }
  uint64_t Position() override { return target_->Position(); }
  bool Seek(uint64_t offset) override { return target_->Seek(offset); }
  bool Sync() override {
    if (env_->ShouldFail(FaultEnv::Op::kSync)) return false;
    return target_->Sync();
  }
  bool Close() override { return target_->Close(); }

 private:
  FaultEnv* env_;
  std::unique_ptr<Tarn::OS::FileHandle> target_;
};

Tarn::OS::FileHandle* Wrap(FaultEnv* env, Tarn::OS::FileHandle* handle) {
  if (handle == nullptr) return nullptr;
  return new FaultFileHandle(env, handle);
}

}  // namespace

FaultEnv::FaultEnv(Tarn::OS::Env* target) : Tarn::OS::EnvWrapper(target) {}

void FaultEnv::Arm(Op op, uint32_t nth) {
  calls_[IndexOf(op)].store(0);
  fail_at_[IndexOf(op)].store(nth);
  fired_.store(false);
}

void FaultEnv::Disarm() {
  for (auto& fail_at : fail_at_) fail_at.store(0);
}

uint32_t FaultEnv::calls(Op op) const { return calls_[IndexOf(op)].load(); }

bool FaultEnv::ShouldFail(Op op) {
  uint32_t call = calls_[IndexOf(op)].fetch_add(1) + 1;
  uint32_t fail_at = fail_at_[IndexOf(op)].load();
  if (fail_at == 0 || call != fail_at) return false;
  fired_.store(true);
  return true;
}

bool FaultEnv::MoveFile(const char* from, const char* to) {
  if (ShouldFail(Op::kRename)) return false;
  return EnvWrapper::MoveFile(from, to);
}

bool FaultEnv::SyncDirectory(const char* path) {
  if (ShouldFail(Op::kFolderSync)) return false;
  return EnvWrapper::SyncDirectory(path);
}

Tarn::OS::FileHandle* FaultEnv::OpenRead(const char* path) {
  return Wrap(this, EnvWrapper::OpenRead(path));
}

Tarn::OS::FileHandle* FaultEnv::Create(const char* path) {
  return Wrap(this, EnvWrapper::Create(path));
}

ScopedEnv::ScopedEnv(Tarn::OS::Env* env) : previous_(Tarn::OS::CurrentEnv()) {
  Tarn::OS::SetEnv(env);
}

ScopedEnv::~ScopedEnv() {
  Tarn::OS::SetEnv(previous_ == Tarn::OS::Env::Default() ? nullptr : previous_);
}

}  // namespace QuillTest
