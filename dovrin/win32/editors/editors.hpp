// The table of Windows editor trackers: a key (the file name of an application's executable as
// the file-type association reports it, with "-ROT" or "-LF" for a variant, or the name of a
// strategy an administrator may choose) to the tracker the adapter creates.
//
// Keys compare without regard to letter case, as Windows compares file names: the association
// reports a program in the case it was installed with, which need not be the table's.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "dovrin/editor.hpp"

namespace dovrin {
class Document;
}

namespace dovrin::win32 {

using EditorFactory = std::unique_ptr<EditorProcess> (*)(Document& doc, OSAdapter& os_adapter,
                                                         std::optional<std::filesystem::path>
                                                             executable);

struct EditorEntry {
  std::wstring_view key;
  EditorFactory make;  // null: a tracker this build does not have yet
};

// Every key of the table.
std::span<const EditorEntry> editors();

// The entry for `key`; null when the table has none.
const EditorEntry* find_editor(std::wstring_view key);

// The key for an associated program's file name and the document's extension: the legacy binary
// formats of three Office applications take their Running Object Table variant.
std::wstring editor_key_for(std::wstring_view program, std::wstring_view extension);

}  // namespace dovrin::win32
