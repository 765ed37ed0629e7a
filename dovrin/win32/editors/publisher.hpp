// Publisher: the process that holds the publication.
#pragma once

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::publisher {

class EditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }

 protected:
  const wchar_t* window_classname() const override { return L"MSWinPub"; }
};

}  // namespace dovrin::win32::publisher
