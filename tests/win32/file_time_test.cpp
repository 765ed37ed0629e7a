// The Windows second reading of a document's write time, with the file held by another process.
#include "dovrin/file_time.hpp"

#include <windows.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "dovrin/document.hpp"
#include "dovrin/osutils.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

// Checks that ExclusiveFileTime reads 0 for a file another process holds open or for a missing
// file, and that Document::is_modified then counts the document as modified. HeldFile starts
// hold_file.exe from the test binary's folder with the file's path, then waits for a ".held"
// marker next to the file. release ends the helper, and the reading returns to normal.
class HeldFile {
 public:
  HeldFile(const std::filesystem::path& helper, const std::filesystem::path& file) {
    // Both paths are quoted, so names with spaces such as "Bericht Grüße.docx" stay single
    // arguments.
    std::wstring command = L"\"" + helper.wstring() + L"\" \"" + file.wstring() + L"\" 20000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into the command line, so it gets the string's mutable buffer.
    if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info_) == 0) {
      throw std::runtime_error("cannot start the helper");
    }
    auto marker = file;
    marker += ".held";
    // Waits at most 200 × 50 ms = 10 s for the marker, then goes on without error even if the
    // marker never appeared.
    for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~HeldFile() { release(); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  void release() {
    if (info_.hProcess != nullptr) {
      TerminateProcess(info_.hProcess, 0);
      WaitForSingleObject(info_.hProcess, 10000);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
      // Zeroing info_ makes later calls, including the destructor's, do nothing.
      info_ = {};
    }
  }

 private:
  PROCESS_INFORMATION info_{};
};

std::filesystem::path helper_path() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path() / L"hold_file.exe";
}

using FileTimeTest = test::Sandbox;

TEST_F(FileTimeTest, AFileHeldByAnotherProcessCountsAsModified) {
  auto file = write_file("doc/Bericht Grüße.docx", "content");
  double mtime = retrying_getmtime(file);
  Document doc(file, {{"url", "http://s/d"}, {"synced_at", mtime}});

  // Nobody holds it: both readings agree to the millisecond.
  auto exclusive = ExclusiveFileTime::system().read(file);
  ASSERT_TRUE(exclusive);
  // Both readings are cut to whole milliseconds before they are compared.
  EXPECT_EQ(static_cast<long long>(*exclusive * 1000), static_cast<long long>(mtime * 1000));
  EXPECT_FALSE(doc.is_modified());

  HeldFile held(helper_path(), file);
  // While the helper holds the file, the exclusive reading gives 0.0 instead of the write time.
  EXPECT_EQ(ExclusiveFileTime::system().read(file), 0.0);
  EXPECT_TRUE(doc.is_modified());
  EXPECT_FALSE(doc.is_modified(false));  // the check is off while the editor has the document

  held.release();
  // Once the helper is gone, both readings agree again and the document is unmodified.
  EXPECT_FALSE(doc.is_modified());
}

TEST_F(FileTimeTest, AMissingFileReadsAsZero) {
  EXPECT_EQ(ExclusiveFileTime::system().read(sandbox() / "missing.txt"), 0.0);
}

}  // namespace
}  // namespace dovrin
