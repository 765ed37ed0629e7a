// Visio: tracked through its owner file, named by Visio's own rule.
#pragma once

#include "dovrin/owner_files.hpp"
#include "dovrin/win32/editors/owner.hpp"
#include "dovrin/win32/editors/rot.hpp"

namespace dovrin::win32::visio {

class OwnerFileEditorProcess : public win32::OwnerFileEditorProcess {
 public:
  OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable)
      : win32::OwnerFileEditorProcess(doc, os_adapter, std::move(executable), visio_owner_file) {}

 protected:
  const wchar_t* window_classname() const override { return L"VISIOA"; }
};

// Visio tracked through the Running Object Table.
class EditorProcess : public ROTEditorProcess {
 public:
  using ROTEditorProcess::ROTEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"VISIOA"; }
};

}  // namespace dovrin::win32::visio
