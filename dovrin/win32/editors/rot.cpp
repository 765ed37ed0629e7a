/*
 * Decides whether an Office document is open by reading the system's Running Object Table, through
 * a bind context the tracker creates once and keeps for its lifetime. running_object_names lists
 * the display names of every registered moniker. doc_in_running_object_table matches those names
 * against the document's names. is_open falls back to the inherited open-files check when the
 * document is not listed, while find_doc_process needs both the base class's process and a table
 * entry.
 */
#include "dovrin/win32/editors/rot.hpp"

#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

std::string names_text(const std::vector<std::wstring>& names) {
  std::string text = "[";
  for (const auto& name : names) {
    // Since text starts as "[", only names after the first get a separator: {"a", "b"} gives "[a,
    // b]".
    text += (text.size() > 1 ? ", " : "") + narrow(name);
  }
  return text + "]";
}

}  // namespace

std::optional<std::vector<std::wstring>> running_object_names(IBindCtx* bind_context) {
  if (bind_context == nullptr) {
    return std::nullopt;
  }
  IRunningObjectTable* table = nullptr;
  if (FAILED(bind_context->GetRunningObjectTable(&table)) || table == nullptr) {
    return std::nullopt;
  }
  IEnumMoniker* monikers = nullptr;
  HRESULT listed = table->EnumRunning(&monikers);
  // The table is released as soon as the enumerator exists; from here on only the enumerator is
  // used.
  table->Release();
  if (FAILED(listed) || monikers == nullptr) {
    return std::nullopt;
  }
  std::vector<std::wstring> names;
  IMoniker* moniker = nullptr;
  // Next returns S_FALSE at the end of the list and an error code on failure; either ends the
  // loop, and the names gathered so far are still returned.
  while (monikers->Next(1, &moniker, nullptr) == S_OK) {
    LPOLESTR name = nullptr;
    if (SUCCEEDED(moniker->GetDisplayName(bind_context, nullptr, &name)) && name != nullptr) {
      names.emplace_back(name);
      // GetDisplayName allocates the name with the COM task allocator, so it is freed here once
      // the vector holds its own copy.
      CoTaskMemFree(name);
    }
    moniker->Release();
  }
  monikers->Release();
  return names;
}

ROTEditorProcess::ROTEditorProcess(Document& doc, OSAdapter& os_adapter,
                                   std::optional<std::filesystem::path> executable)
    : PIDEditorProcess(doc, os_adapter, std::move(executable)) {
  // With no bind context the member stays null, running_object_names then returns nothing, and
  // every table check reads false.
  if (FAILED(CreateBindCtx(0, &bind_context_))) {
    bind_context_ = nullptr;
    main_logger()->warn(
        "ROTEditorProcess() no bind context; the Running Object Table is not read.");
  }
}

ROTEditorProcess::~ROTEditorProcess() {
  if (bind_context_ != nullptr) {
    bind_context_->Release();
  }
}

bool ROTEditorProcess::doc_in_running_object_table() {
  auto names = running_object_names(bind_context_);
  if (!names) {
    main_logger()->info(
        "ROTEditorProcess#doc_in_running_object_table() -> False [the table cannot be read]");
    return false;
  }
  for (const auto& name : *names) {
    if (document_names().names(name)) {
      return true;
    }
  }
  main_logger()->info(
      "ROTEditorProcess#doc_in_running_object_table() -> False [filename={}, rot={}]",
      path_to_utf8(doc_.filename), names_text(*names));
  return false;
}

bool ROTEditorProcess::find_doc_process() {
  return PIDEditorProcess::find_doc_process() && doc_in_running_object_table();
}

bool ROTEditorProcess::is_open() {
  if (doc_in_running_object_table()) {
    first_check_ = true;
    return true;
  }
  main_logger()->info("ROTEditorProcess#doc_in_open_files() -> False");
  // Not listed in the table: the inherited open-files check decides.
  return doc_in_open_files();
}

}  // namespace dovrin::win32
