// The Running Object Table family of the Windows editor trackers: Office applications register
// every document they have open in the system's Running Object Table, under a file moniker of its
// path. The document counts as open while it is registered there; when it is not (Office drops the
// registration now and then, for instance while saving), while the application's process holds
// any file in the document's folder; and then once more under the grace check.
//
// Threads: the main thread, in its single-threaded apartment.
#pragma once

#include <objidl.h>

#include <string>
#include <vector>

#include "dovrin/win32/editors/pid.hpp"

namespace dovrin::win32 {

// The display names of the monikers in the Running Object Table; nothing when the table cannot
// be read. Names that cannot be read are left out.
std::optional<std::vector<std::wstring>> running_object_names(IBindCtx* bind_context);

class ROTEditorProcess : public PIDEditorProcess {
 public:
  ROTEditorProcess(Document& doc, OSAdapter& os_adapter,
                   std::optional<std::filesystem::path> executable);
  ~ROTEditorProcess() override;

  bool is_open() override;
  std::string type_name() const override { return "ROTEditorProcess"; }

  // True when the table lists the document under its path or its UNC form (letter case aside,
  // as Windows compares paths).
  bool doc_in_running_object_table();

 protected:
  // The process that holds the document, and the document in the table.
  bool find_doc_process() override;
  bool check_dir() const override { return true; }
  bool check_again() const override { return true; }

 private:
  IBindCtx* bind_context_ = nullptr;
};

}  // namespace dovrin::win32
