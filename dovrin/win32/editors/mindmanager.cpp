/*
 * Builds MindManager's owner-file tracker from its own owner-file rule, and names its main
 * window's class after the executable's major version.
 */
#include "dovrin/win32/editors/mindmanager.hpp"

#include "dovrin/owner_files.hpp"
#include "dovrin/win32/editors/version.hpp"

namespace dovrin::win32::mindmanager {

OwnerFileEditorProcess::OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                                               std::optional<std::filesystem::path> executable)
    : win32::OwnerFileEditorProcess(doc, os_adapter, std::move(executable),
                                    mindmanager_owner_file) {}

const wchar_t* OwnerFileEditorProcess::window_classname() const {
  std::optional<FileVersion> version;
  if (executable()) {
    version = file_version(*executable());
  }
  // Kept in a member so that the returned pointer stays valid until the next call. For example,
  // version 23.x gives "MindManager23WndClass", and no executable gives "MindManager22WndClass".
  window_classname_ =
      L"MindManager" + (version ? std::to_wstring(version->major()) : L"22") + L"WndClass";
  return window_classname_.c_str();
}

}  // namespace dovrin::win32::mindmanager
