// PDF-XChange Editor: the process that holds the document. It lets go of the file for a moment
// now and then while the document stays open, so one negative check after a positive one is
// tolerated.
#pragma once

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::pdfxedit {

class EditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }

 protected:
  const wchar_t* window_classname() const override {
    return L"PXE:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D}";
  }
  bool check_again() const override { return true; }
};

}  // namespace dovrin::win32::pdfxedit
