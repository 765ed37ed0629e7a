// MindManager: tracked through its owner file. Its main window's class carries the major
// version of the executable.
#pragma once

#include <string>

#include "dovrin/win32/editors/owner.hpp"

namespace dovrin::win32::mindmanager {

class OwnerFileEditorProcess : public win32::OwnerFileEditorProcess {
 public:
  OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable);

  // "MindManager<major>WndClass", read from the executable's version on every call; "22" stands
  // in for an unreadable version.
  const wchar_t* window_classname() const override;

 private:
  mutable std::wstring window_classname_;
};

}  // namespace dovrin::win32::mindmanager
