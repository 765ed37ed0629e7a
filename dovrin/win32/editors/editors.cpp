/*
 * Maps editor keys to tracker factories. editor_key_for turns an associated program and a document
 * extension into a key. find_editor looks that key up without regard to case, and the entry's make
 * builds the tracker. Each factory passes the document, the OS adapter and the optional executable
 * straight to the tracker's constructor.
 */
#include "dovrin/win32/editors/editors.hpp"

#include <string>

#include "dovrin/win32/editors/acrobat.hpp"
#include "dovrin/win32/editors/adobereader.hpp"
#include "dovrin/win32/editors/cadwork.hpp"
#include "dovrin/win32/editors/excel.hpp"
#include "dovrin/win32/editors/illustrator.hpp"
#include "dovrin/win32/editors/indesign.hpp"
#include "dovrin/win32/editors/lock.hpp"
#include "dovrin/win32/editors/mindmanager.hpp"
#include "dovrin/win32/editors/mspaint.hpp"
#include "dovrin/win32/editors/msproject.hpp"
#include "dovrin/win32/editors/nitro.hpp"
#include "dovrin/win32/editors/notepad.hpp"
#include "dovrin/win32/editors/onenote.hpp"
#include "dovrin/win32/editors/pdfxedit.hpp"
#include "dovrin/win32/editors/photoshop.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/editors/powerpoint.hpp"
#include "dovrin/win32/editors/publisher.hpp"
#include "dovrin/win32/editors/soffice.hpp"
#include "dovrin/win32/editors/visio.hpp"
#include "dovrin/win32/editors/word.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// Each tracker type used in the table needs a constructor taking a Document&, an OSAdapter& and an
// optional path.
template <class T>
std::unique_ptr<EditorProcess> make(Document& doc, OSAdapter& os_adapter,
                                    std::optional<std::filesystem::path> executable) {
  return std::make_unique<T>(doc, os_adapter, std::move(executable));
}

// Several keys can build the same type; for example, Revu.exe and PIDEditorProcess both make a
// PIDEditorProcess. The -ROT keys are those that editor_key_for produces.
constexpr EditorEntry kEditors[] = {
    {L"Acrobat.exe", &make<acrobat::EditorProcess>},
    {L"AcroRd32.exe", &make<adobereader::EditorProcess>},
    {L"EXCEL.EXE", &make<excel::OwnerFileEditorProcess>},
    {L"EXCEL.EXE-ROT", &make<excel::EditorProcess>},
    {L"ci_start.exe", &make<cadwork::EditorProcess>},
    {L"Illustrator.exe", &make<illustrator::EditorProcess>},
    {L"InDesign.exe", &make<indesign::EditorProcess>},
    {L"MindManager.exe", &make<mindmanager::OwnerFileEditorProcess>},
    {L"mspaint.exe", &make<mspaint::EditorProcess>},
    {L"MSPUB.EXE", &make<publisher::EditorProcess>},
    {L"NitroPDF.exe", &make<nitro::EditorProcess>},
    {L"NOTEPAD.EXE", &make<notepad::EditorProcess>},
    {L"ONENOTE.EXE", &make<onenote::EditorProcess>},
    {L"Photoshop.exe", &make<photoshop::EditorProcess>},
    {L"PDFXEdit.exe", &make<pdfxedit::EditorProcess>},
    {L"PIDEditorProcess", &make<PIDEditorProcess>},
    {L"POWERPNT.EXE", &make<powerpoint::OwnerFileEditorProcess>},
    {L"POWERPNT.EXE-LF", &make<powerpoint::LockedFileEditorProcess>},
    {L"POWERPNT.EXE-ROT", &make<powerpoint::EditorProcess>},
    {L"SingleDocumentEditorProcess", &make<SingleDocumentEditorProcess>},
    {L"VISIO.EXE", &make<visio::OwnerFileEditorProcess>},
    {L"VISIO.EXE-ROT", &make<visio::EditorProcess>},
    {L"WINPROJ.EXE", &make<msproject::EditorProcess>},
    {L"WINWORD.EXE", &make<word::OwnerFileEditorProcess>},
    {L"WINWORD.EXE-ROT", &make<word::EditorProcess>},
    {L"Revu.exe", &make<PIDEditorProcess>},
    {L"soffice.exe", &make<soffice::EditorProcess>},
    {L"LockedFileEditorProcess", &make<lock::EditorProcess>},
};

}  // namespace

std::span<const EditorEntry> editors() {
  return kEditors;
}

// A linear scan in table order, so if two keys differed only in case the earlier one would win.
// Answers null when no key matches.
const EditorEntry* find_editor(std::wstring_view key) {
  for (const auto& entry : kEditors) {
    if (same_name(entry.key, key)) {
      return &entry;
    }
  }
  return nullptr;
}

std::wstring editor_key_for(std::wstring_view program, std::wstring_view extension) {
  static constexpr struct {
    std::wstring_view program, extension;
  } kRunningObjectTable[] = {
      {L"EXCEL.EXE", L".xls"}, {L"POWERPNT.EXE", L".ppt"}, {L"VISIO.EXE", L".vsd"}};
  // For example, EXCEL.EXE with .xls gives EXCEL.EXE-ROT, while .xlsx is not listed and keeps
  // EXCEL.EXE. The returned key uses the table's spelling, not the caller's case.
  for (const auto& row : kRunningObjectTable) {
    if (same_name(program, row.program) && same_name(extension, row.extension)) {
      return std::wstring(row.program) + L"-ROT";
    }
  }
  // Any other pair returns the program in the caller's own case; find_editor then matches it
  // without regard to case.
  return std::wstring(program);
}

}  // namespace dovrin::win32
