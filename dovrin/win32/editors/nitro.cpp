/*
 * Raises Nitro's window by finding it through its title, built from the document's file name.
 */
#include "dovrin/win32/editors/nitro.hpp"

#include "dovrin/document.hpp"

namespace dovrin::win32::nitro {

std::wstring window_title(const std::filesystem::path& filename) {
  // For example, "C:\docs\report.pdf" gives "report.pdf - Nitro Pro"; the directory is dropped.
  return filename.filename().wstring() + L" - Nitro Pro";
}

void EditorProcess::show() {
  std::wstring title = window_title(doc_.filename);
  if (HWND window = find_window(nullptr, title.c_str())) {
    bring_window_to_top(window);
  }
}

}  // namespace dovrin::win32::nitro
