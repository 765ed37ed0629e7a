// Notepad: one document per process.
#pragma once

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::notepad {

class EditorProcess : public SingleDocumentEditorProcess {
 public:
  using SingleDocumentEditorProcess::SingleDocumentEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }

 protected:
  // The class that PIDEditorProcess::show looks for when it raises the editor; a null or empty
  // class would skip the raise.
  const wchar_t* window_classname() const override { return L"Notepad"; }
};

}  // namespace dovrin::win32::notepad
