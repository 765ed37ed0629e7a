// Word: tracked through its owner file, which shortens long stems.
#pragma once

#include "dovrin/owner_files.hpp"
#include "dovrin/win32/editors/owner.hpp"
#include "dovrin/win32/editors/rot.hpp"

namespace dovrin::win32::word {

class OwnerFileEditorProcess : public win32::OwnerFileEditorProcess {
 public:
  OwnerFileEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable)
      : win32::OwnerFileEditorProcess(doc, os_adapter, std::move(executable), word_owner_file) {}

 protected:
  const wchar_t* window_classname() const override { return L"OpusApp"; }
};

// Word tracked through the Running Object Table.
class EditorProcess : public ROTEditorProcess {
 public:
  using ROTEditorProcess::ROTEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"OpusApp"; }
};

}  // namespace dovrin::win32::word
