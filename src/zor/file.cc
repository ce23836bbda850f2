// Tarn::OS::File over a FileHandle of the current Env.
#include "tarn/file.h"

#include "tarn/env.h"
#include "zor/path_internal.h"

namespace Tarn::OS {

namespace {
// Holds at most one open handle and forwards each operation to it. Create and OpenRead close the
// previous handle before they look at the new path, so a failed open leaves nothing open. Calls
// made without a handle, other than Close, fail and set the last file error.
constexpr uint64_t kNoPosition = 0xFFFFFFFFFFFFFFFFull;

}  // namespace

File::File() = default;

// The result of this close is lost; a caller that must know whether it succeeded calls Close
// first.
File::~File() { Close(); }

bool File::Create(const char* path, bool /*shared*/) {
  Close();
  zor::ZString expanded;
  if (!zor::ExpandFilePath(path, &expanded)) return false;
  handle_ = CurrentEnv()->Create(expanded.c_str());
  return handle_ != nullptr;
}

bool File::OpenRead(const char* path) {
  Close();
  zor::ZString expanded;
  if (!zor::ExpandFilePath(path, &expanded)) return false;
  handle_ = CurrentEnv()->OpenRead(expanded.c_str());
  return handle_ != nullptr;
}

bool File::Close() {
  if (handle_ == nullptr) return true;
  bool closed = handle_->Close();
  // The handle is deleted even when closing failed, so a second Close returns true and cannot
  // repeat the error.
  delete handle_;
  handle_ = nullptr;
  return closed;
}

bool File::Read(void* data, uint32_t size, void* reserved) {
  // reserved must be null; anything else fails without touching the file.
  if (handle_ == nullptr || reserved != nullptr) return FailFileCall(FileError::kOther);
  return handle_->Read(data, size);
}

bool File::Write(const void* data, uint32_t size, void* reserved) {
  if (handle_ == nullptr || reserved != nullptr) return FailFileCall(FileError::kOther);
  return handle_->Write(data, size);
}

// kNoPosition (all bits set) when nothing is open or the position is unknown.
uint64_t File::GetCurrentPosition() {
  if (handle_ != nullptr) return handle_->Position();
  FailFileCall(FileError::kOther);
  return kNoPosition;
}

bool File::Seek(uint64_t offset) {
  return handle_ != nullptr ? handle_->Seek(offset) : FailFileCall(FileError::kOther);
}

bool File::Sync() { return handle_ != nullptr ? handle_->Sync() : FailFileCall(FileError::kOther); }

}  // namespace Tarn::OS
