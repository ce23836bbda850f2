// The Windows half of the base library: UTF-8 paths reach the file system as
// the same UTF-16 names (invalid UTF-8 is refused), "${P}" may name a folder
// written with backslashes, and the SRWLOCK mutexes exclude. The portable
// file-system contract is zor_file_test's, which runs under Wine as well.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// The base library's functions share their names with these macros.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarn/env.h"
#include "tarn/file.h"
#include "tarn/file_system.h"
#include "tarn/path.h"
#include "tarn/threading.h"

namespace {

namespace fs = std::filesystem;

std::string Utf8(const std::wstring& wide) {
  int count = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, out.data(), count, nullptr, nullptr);
  out.resize(static_cast<size_t>(count - 1));
  return out;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  Tarn::OS::File file;
  if (!file.Create(path.c_str(), false)) return false;
  if (!file.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), nullptr)) return false;
  return file.Close();
}

// The whole file through the base library; "<unreadable>" when it cannot.
std::string ReadWhole(const std::string& path, uint32_t size) {
  Tarn::OS::File file;
  std::string bytes(size, '\0');
  if (!file.OpenRead(path.c_str()) || !file.Read(bytes.data(), size, nullptr)) {
    return "<unreadable>";
  }
  return bytes;
}

// A fresh folder under the user's temporary folder, removed afterwards.
class WindowsEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::wstring name = L"quill-env-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                        std::to_wstring(GetTickCount64());
    folder_ = fs::temp_directory_path() / name;
    ASSERT_TRUE(fs::create_directories(folder_));
  }
  void TearDown() override {
    Tarn::OS::Path::SetPlaceholderFolder(nullptr);
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  std::wstring Wide(const std::wstring& name) const { return (folder_ / name).wstring(); }
  std::string Narrow(const std::wstring& name) const { return Utf8(Wide(name)); }

  fs::path folder_;
};

TEST_F(WindowsEnvTest, Utf8NamesAreCreatedUnderTheirUtf16Names) {
  const std::vector<std::wstring> names = {
      L"plain.db",
      L"donn\u00e9es.db",                    // Latin-1 range
      L"\u03a9\u043c\u0435\u0433\u0430.db",  // Greek and Cyrillic
      L"\u65e5\u672c\u8a9e.db",              // CJK
      L"smile-\U0001F600.db",                // outside the BMP: a surrogate pair
  };
  for (const std::wstring& name : names) {
    SCOPED_TRACE(Utf8(name));
    const std::string bytes = "payload of " + Utf8(name);
    ASSERT_TRUE(WriteWhole(Narrow(name), bytes));
    EXPECT_NE(GetFileAttributesW(Wide(name).c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(Tarn::OS::FileSystem::FileExists(Narrow(name).c_str()));
    EXPECT_EQ(ReadWhole(Narrow(name), static_cast<uint32_t>(bytes.size())), bytes);
  }
  // Nothing else appeared: no name was mangled into a second file.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, names.size());
}

// A second name of someone else's file in place of the temporary file is
// removed and a new file made, and the loader refuses such a name.
TEST_F(WindowsEnvTest, HardLinkInPlaceOfAFileIsNeverWrittenThroughNorRead) {
  const std::string victim = Narrow(L"victim");
  ASSERT_TRUE(WriteWhole(victim, "someone else's"));
  ASSERT_TRUE(CreateHardLinkW(Wide(L"quill.db.temp").c_str(), Wide(L"victim").c_str(), nullptr));
  ASSERT_TRUE(WriteWhole(Narrow(L"quill.db.temp"), "new"));
  EXPECT_EQ(ReadWhole(victim, 14), "someone else's");
  EXPECT_EQ(ReadWhole(Narrow(L"quill.db.temp"), 3), "new");

  ASSERT_TRUE(CreateHardLinkW(Wide(L"quill.db").c_str(), Wide(L"victim").c_str(), nullptr));
  Tarn::OS::File file;
  EXPECT_FALSE(file.OpenRead(Narrow(L"quill.db").c_str()));
  EXPECT_EQ(Tarn::OS::LastFileError(), Tarn::OS::FileError::kLink);
}

// The access list the base library creates files and folders with: one
// entry, every right for the process's user, protected from inheritance.
// (Wine keeps no access list of its own on the files, so the list is
// checked as it is handed to CreateFileW and CreateDirectoryW.)
TEST(WindowsSecurityTest, NewFilesAndFoldersGrantTheOwnerAlone) {
  auto* attributes = static_cast<SECURITY_ATTRIBUTES*>(Tarn::OS::OwnerOnlySecurityAttributes());
  ASSERT_NE(attributes, nullptr);
  PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherited entries would be added";
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  ASSERT_EQ(dacl->AceCount, 1u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_EQ(allowed->Mask & FILE_ALL_ACCESS, static_cast<DWORD>(FILE_ALL_ACCESS));

  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  alignas(TOKEN_USER) unsigned char user[256];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof(user), &length));
  CloseHandle(token);
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
}

TEST_F(WindowsEnvTest, InvalidUtf8PathIsRefused) {
  const std::string bad = Narrow(L"x") + "\xff\xfe.db";
  Tarn::OS::File file;
  EXPECT_FALSE(file.Create(bad.c_str(), false));
  EXPECT_FALSE(Tarn::OS::FileSystem::CreateDirectory(bad.c_str()));
  EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(WindowsEnvTest, PlaceholderFolderWithBackslashesAndNonAsciiName) {
  const std::wstring data = L"d\u00e4ta";
  ASSERT_TRUE(fs::create_directory(folder_ / data));
  std::string placeholder = Narrow(data);  // backslash-separated, from the wide path
  ASSERT_NE(placeholder.find('\\'), std::string::npos);
  Tarn::OS::Path::SetPlaceholderFolder(placeholder.c_str());

  ASSERT_TRUE(Tarn::OS::FileSystem::CreateDirectory("${P}/quill"));
  ASSERT_TRUE(WriteWhole("${P}/quill/quill.db", "abc"));
  EXPECT_TRUE(fs::is_regular_file(folder_ / data / L"quill" / L"quill.db"));
  EXPECT_EQ(ReadWhole("${P}\\quill\\quill.db", 3), "abc");
}

TEST(WindowsMutexTest, LockExcludesOtherThreads) {
  Tarn::OS::Threading::MutexHandle mutex = Tarn::OS::Threading::MutexCreate();
  ASSERT_NE(mutex, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  // A read-modify-write with a yield in between loses updates unless the lock holds.
  volatile int64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        Tarn::OS::Threading::MutexLockGuard guard(mutex);
        int64_t seen = counter;
        if (i % 64 == 0) std::this_thread::yield();
        counter = seen + 1;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
  Tarn::OS::Threading::MutexDestroy(mutex);
}

}  // namespace
