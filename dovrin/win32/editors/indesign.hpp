// InDesign: driven through its automation object ("InDesign.Application"); the document is open
// while the application's Documents collection lists it.
#pragma once

#include "dovrin/win32/editors/com.hpp"

namespace dovrin::win32::indesign {

class EditorProcess : public DocumentsEditorProcess {
 public:
  static constexpr const DispatchApplication& kApplication =
      dispatch_application(L"InDesign.Application");

  EditorProcess(Document& doc, OSAdapter& os_adapter,
                std::optional<std::filesystem::path> executable)
      : DocumentsEditorProcess(doc, os_adapter, std::move(executable), kApplication) {}
};

}  // namespace dovrin::win32::indesign
