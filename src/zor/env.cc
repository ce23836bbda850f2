// The Env in use: the platform's, unless a test installed another.
#include "tarn/env.h"

#include <atomic>

namespace Tarn::OS {

namespace {
std::atomic<Env*> current_env{nullptr};
thread_local FileError last_file_error = FileError::kNone;
}  // namespace

FileError LastFileError() { return last_file_error; }

void SetLastFileError(FileError error) { last_file_error = error; }

FileHandle::~FileHandle() = default;

Env::~Env() = default;

void SetEnv(Env* env) { current_env.store(env); }

Env* CurrentEnv() {
  Env* env = current_env.load();
  return env != nullptr ? env : Env::Default();
}

}  // namespace Tarn::OS
