// Nitro: the process that holds the PDF. Its main window has no fixed class; it is found by its
// title, "<file name> - Nitro Pro".
#pragma once

#include <string>

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32::nitro {

// The title of the window showing `filename`.
std::wstring window_title(const std::filesystem::path& filename);

class EditorProcess : public PIDEditorProcess {
 public:
  using PIDEditorProcess::PIDEditorProcess;
  std::string type_name() const override { return "EditorProcess"; }
  void show() override;
};

}  // namespace dovrin::win32::nitro
