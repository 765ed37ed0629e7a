// OneNote: the sections it has open are read from its notebook hierarchy, through its automation
// interface. OneNote keeps one process for all notebooks: a later start hands the section to the
// running instance and exits, so the watched process is then taken from OneNote's main window.
// The document is open while that process runs and the hierarchy lists a section at the
// document's path.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/editors/typelib.hpp"

namespace dovrin::win32::onenote {

// What the automation interface looks like for one OneNote version.
struct Profile {
  std::wstring app_name;  // ProgID of the application object
  std::string ns;         // namespace of the hierarchy's elements
};

// OneNote 2013 and later; 2010 (version 14) and before use the older ProgID and schema.
Profile profile_for(double version);

// The id and version of OneNote's type library.
inline constexpr GUID kTypeLibrary = {
    0x0EA692EE, 0xBB50, 0x4E3C, {0xAE, 0xF0, 0x35, 0x6D, 0x91, 0x73, 0x27, 0x25}};
inline constexpr WORD kTypeLibraryMajor = 1;
inline constexpr WORD kTypeLibraryMinor = 1;

// The "path" of every Section element of namespace `ns` in a hierarchy, in document order, at
// any depth. Nothing when the text is not well-formed XML.
std::optional<std::vector<std::wstring>> section_paths(const std::wstring& hierarchy,
                                                       const std::string& ns);

class EditorProcess : public PIDEditorProcess {
 public:
  EditorProcess(Document& doc, OSAdapter& os_adapter,
                std::optional<std::filesystem::path> executable);
  ~EditorProcess() override;

  bool is_open() override;
  std::string type_name() const override { return "EditorProcess"; }

  const Profile& profile() const { return profile_; }
  bool was_running_before() const { return was_running_before_; }

 protected:
  LaunchResult pre_open_document() override;
  bool find_doc_process() override;
  const wchar_t* window_classname() const override { return L"Framework::CFrame"; }

  // The sections open in OneNote; nothing when OneNote cannot be asked.
  std::optional<std::vector<std::wstring>> open_documents_list();
  // True when OneNote lists the document; `on_failure` when it cannot be asked.
  bool doc_in_open_files(bool on_failure);
  // True once OneNote's process is known and watched.
  bool find_process();

 private:
  Profile profile_;
  double version_ = 0;
  bool was_running_before_ = false;
  ITypeInfo* application_ = nullptr;  // the library's IApplication; null without the library
  TypeLibrary library_;
};

}  // namespace dovrin::win32::onenote
