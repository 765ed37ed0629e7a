// PowerPoint: tracked through its owner file by default, or through the lock it holds on the
// document where the editor settings choose that.
#pragma once

#include "dovrin/win32/editors/lock.hpp"
#include "dovrin/win32/editors/owner.hpp"
#include "dovrin/win32/editors/rot.hpp"

namespace dovrin::win32::powerpoint {

class OwnerFileEditorProcess : public win32::OwnerFileEditorProcess {
 public:
  using win32::OwnerFileEditorProcess::OwnerFileEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"PPTFrameClass"; }
};

class LockedFileEditorProcess : public lock::EditorProcess {
 public:
  using lock::EditorProcess::EditorProcess;
  std::string type_name() const override { return "LockedFileEditorProcess"; }

 protected:
  const wchar_t* window_classname() const override { return L"PPTFrameClass"; }
};

// PowerPoint tracked through the Running Object Table.
class EditorProcess : public ROTEditorProcess {
 public:
  using ROTEditorProcess::ROTEditorProcess;

 protected:
  const wchar_t* window_classname() const override { return L"PPTFrameClass"; }
};

}  // namespace dovrin::win32::powerpoint
