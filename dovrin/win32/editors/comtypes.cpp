/*
 * Creates the automation object named by app_name_ and hands the document to the subclass's
 * open_document. A failure at either step ends the launch with an error, and success shows the
 * window. Each step is tried once, with no retry or polling.
 */
#include "dovrin/win32/editors/comtypes.hpp"

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

COMTypesEditorProcess::COMTypesEditorProcess(Document& doc, OSAdapter& os_adapter,
                                             std::optional<std::filesystem::path> executable,
                                             std::wstring app_name)
    : PIDEditorProcess(doc, os_adapter, std::move(executable)), app_name_(std::move(app_name)) {}

LaunchResult COMTypesEditorProcess::launch() {
  auto log = main_logger();
  HRESULT code = S_OK;
  // Creation is not retried here, so a busy application fails the launch at once.
  app_ = Automation::create(app_name_, &code);
  if (!app_) {
    log->error("Could not create COM object. [{}, {}]", narrow(app_name_), hresult_text(code));
    return LaunchResult::error();
  }
  log->info("Created COM object {}", narrow(app_name_));
  AutomationResult opened = open_document(doc_.filename);
  if (!opened.ok()) {
    std::string message = hresult_text(opened.code);
    if (!opened.info.empty()) {
      message += " " + narrow(opened.info);
    }
    log->error("Could not open document. [{}]", message);
    // The result's detail is the same text as the log line: the code's text plus any info.
    return LaunchResult::error("open_document_failed", nlohmann::json(message));
  }
  show();
  log->info("COMTypesEditorProcess#launch() -> ok");
  return LaunchResult::ok();
}

}  // namespace dovrin::win32
