// The automation-object family for applications that open a document through an object of
// their own: the launch creates the object and the subclass opens the document with it. Nothing
// is started by the agent and nothing is polled; the subclass decides when the document is open.
//
// Threads: the main thread, in its single-threaded apartment.
#pragma once

#include <string>

#include "dovrin/win32/editors/automation.hpp"
#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32 {

class COMTypesEditorProcess : public PIDEditorProcess {
 public:
  COMTypesEditorProcess(Document& doc, OSAdapter& os_adapter,
                        std::optional<std::filesystem::path> executable, std::wstring app_name);

  LaunchResult launch() override;
  std::string type_name() const override { return "COMTypesEditorProcess"; }

 protected:
  using PIDEditorProcess::open_document;
  // Opens the document through `app_`; the failure of the call that went wrong.
  virtual AutomationResult open_document(const std::filesystem::path& filename) = 0;

  std::wstring app_name_;  // ProgID of the automation object
  Automation app_;
};

}  // namespace dovrin::win32
