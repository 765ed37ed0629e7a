// Project: tracked through the Running Object Table.
#pragma once

#include "dovrin/win32/editors/rot.hpp"

namespace dovrin::win32::msproject {

class EditorProcess : public ROTEditorProcess {
 public:
  using ROTEditorProcess::ROTEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"JWinproj-WhimperMainClass"; }
};

}  // namespace dovrin::win32::msproject
