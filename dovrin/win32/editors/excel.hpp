// Excel: tracked through its owner file. Excel can take long to open a workbook, so the launch
// looks more often.
#pragma once

#include "dovrin/win32/editors/owner.hpp"
#include "dovrin/win32/editors/rot.hpp"

namespace dovrin::win32::excel {

class OwnerFileEditorProcess : public win32::OwnerFileEditorProcess {
 public:
  using win32::OwnerFileEditorProcess::OwnerFileEditorProcess;

 protected:
  int attempts() const override { return 20; }
  const wchar_t* window_classname() const override { return L"XLMAIN"; }
};

// Excel tracked through the Running Object Table.
class EditorProcess : public ROTEditorProcess {
 public:
  using ROTEditorProcess::ROTEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"XLMAIN"; }
};

}  // namespace dovrin::win32::excel
