// The automation-dispatch family of the Windows editor trackers: the application's automation
// object (reached by ProgID, late bound) is asked to open the document, and the document counts as
// open while the application's list of open documents holds it. No process is started by the
// agent: the application decides whether a running instance takes the document.
//
// How a failed read of the list is taken:
//   - the application is gone or has let go of its objects (it quit, it died, the object was
//     disconnected): closed;
//   - the application is busy (a modal dialog, an input-synchronous call): open, so a dialog in
//     the application never ends the editing;
//   - a member the application does not know yet (it is still starting), and any other failure
//     inside the application: open;
//   - an answer of the wrong kind (a count that is no number): closed.
//
// Threads: the main thread, in its single-threaded apartment; the automation object is used only
// there. launch() blocks while it retries, answering hand-offs from later starts meanwhile.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrin/editor.hpp"
#include "dovrin/win32/editors/automation.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/editors/processes.hpp"

namespace dovrin {
class Document;
}

namespace dovrin::win32 {

// The applications driven through a "Documents" collection, with the names of every member the
// trackers call. One row per application; the rows are what needs checking against the real
// applications.
struct DispatchApplication {
  std::wstring_view editor_key;     // key in the editor table
  std::wstring_view progid;         // the application object's ProgID
  const wchar_t* window_classname;  // class of the main window
  const wchar_t* open;              // Open(path): opens the document
  const wchar_t* documents;         // the collection of open documents
  const wchar_t* count;             // documents.Count
  const wchar_t* item;              // documents.Item(i), 1-based
  const wchar_t* full_name;         // item.FullName: the document's full path
  const wchar_t* visible;           // the application's Visible property
};

inline constexpr DispatchApplication kDispatchApplications[] = {
    {L"Illustrator.exe", L"Illustrator.Application", L"illustrator", L"Open", L"Documents",
     L"Count", L"Item", L"FullName", L"Visible"},
    {L"InDesign.exe", L"InDesign.Application", L"indesign", L"Open", L"Documents", L"Count",
     L"Item", L"FullName", L"Visible"},
    {L"Photoshop.exe", L"Photoshop.Application", L"Photoshop", L"Open", L"Documents", L"Count",
     L"Item", L"FullName", L"Visible"},
};

// The row for a ProgID; a ProgID without a row does not compile where this is evaluated at
// compile time.
constexpr const DispatchApplication& dispatch_application(std::wstring_view progid) {
  for (const auto& row : kDispatchApplications) {
    if (row.progid == progid) {
      return row;
    }
  }
  throw "no such automation application";
}

// The first top-level window of the class, tried 10 times 1 s apart (waiting as above). Null,
// with a warning in the log, when none comes.
HWND find_window_of_class(const wchar_t* classname);

// How an automation failure counts in an open check.
enum class FailureMeaning { open, closed };
FailureMeaning failure_meaning(HRESULT code);

// What reading the application's list of open documents gave: the documents' full paths, or the
// failure.
struct DocumentList {
  std::vector<std::wstring> paths;
  HRESULT code = S_OK;      // the failed call's code; S_OK when the list was read
  bool wrong_type = false;  // an answer of a kind the list cannot be read from
  std::wstring info;        // what failed, for the log

  bool ok() const { return SUCCEEDED(code) && !wrong_type; }
};

class COMEditorProcess : public EditorProcess {
 public:
  // The executable is not used: the application is reached through its automation object.
  COMEditorProcess(Document& doc, OSAdapter& os_adapter,
                   std::optional<std::filesystem::path> executable);

  // Creates (or connects to) the application object, opens the document through it and brings
  // the main window to the front.
  LaunchResult launch() override;
  // True while the application lists the document (busy spells count as open).
  bool is_open() override { return doc_in_open_files(); }
  // True while the application reports itself visible.
  bool is_alive() override;
  std::string type_name() const override { return "COMEditorProcess"; }

  // The application's automation object; empty until the launch obtained it.
  const Automation& app() const { return app_; }

  // Brings the main window to the front and makes the application visible.
  virtual void show();
  // The first top-level window of the class, tried 10 times 1 s apart; its process becomes the
  // watched one. Null, with a warning in the log, when none comes.
  HWND find_window(const wchar_t* classname);
  // Raises the window to the top of the z-order without leaving it topmost, unless it is the
  // foreground window already.
  static void bring_window_to_top(HWND window);

 protected:
  // The application object's ProgID and its main window's class.
  virtual const wchar_t* app_name() const = 0;
  virtual const wchar_t* window_classname() const { return nullptr; }
  // The name of the application's Visible property.
  virtual const wchar_t* visible_member() const { return L"Visible"; }

  // Asks the application to open `filename`.
  virtual AutomationResult open_document(const std::wstring& filename) = 0;
  // The full paths of every document the application has open.
  virtual DocumentList open_documents_list() = 0;

  bool doc_in_open_files();

  Document& doc_;
  OSAdapter& os_adapter_;
  Automation app_;
  std::unique_ptr<Process> process_;  // the process of the main window, once found
  // The names of the document, worked out again only when its path changes.
  const DocumentNames& document_names();
  std::optional<DocumentNames> names_;
};

// An application whose documents are listed in a "Documents" collection (Illustrator, InDesign,
// Photoshop): the members are those of its row in kDispatchApplications.
class DocumentsEditorProcess : public COMEditorProcess {
 public:
  DocumentsEditorProcess(Document& doc, OSAdapter& os_adapter,
                         std::optional<std::filesystem::path> executable,
                         const DispatchApplication& application);

  std::string type_name() const override { return "EditorProcess"; }
  // The window steps alone: these applications are not made visible through automation.
  void show() override;

 protected:
  const wchar_t* app_name() const override { return progid_.c_str(); }
  const wchar_t* window_classname() const override { return application_.window_classname; }
  const wchar_t* visible_member() const override { return application_.visible; }
  AutomationResult open_document(const std::wstring& filename) override;
  DocumentList open_documents_list() override;

 private:
  const DispatchApplication& application_;
  std::wstring progid_;
};

}  // namespace dovrin::win32
