// A stand-in for the desktop applications the Windows agent starts on documents. One program,
// copied under the applications' executable names (NOTEPAD.EXE, WINWORD.EXE, soffice.exe,
// ci_start.exe, ...); its own file name decides how it behaves, as far as the agent can see:
//
//   - whether it keeps the document open while editing, and with which sharing
//     (DOVRIN_STAND_IN_SHARE=none: no sharing at all, as an application that locks its file);
//   - which owner or lock file it creates beside the document, by the application's own rule;
//   - the class of its main window (MindManager's carries the major version of the program's
//     version resource);
//   - the Office applications register each open document in the Running Object Table, under a
//     file moniker of its path, as long as they have it open;
//   - ONENOTE.EXE writes the sections it has open where the stand-in for OneNote's automation
//     server reads them (onenote_stand_in.hpp);
//   - ci_start.exe is a launcher: it starts cadwork.exe from its own folder as its child and
//     exits.
//
// With DOVRIN_STAND_IN_SINGLE=1 it is a single-instance application: a later start hands its
// document to the running instance and exits at once.
//
//   <name> DOCUMENT
//
// It writes <control>\<pid>.opened with the document's path (UTF-8) once it has the document,
// then follows orders, files in the control directory (DOVRIN_STAND_IN_CONTROL), renamed into
// place by the test so that they are never read half written:
//   <pid>.write           replace the document's content with the order's (answer <pid>.written)
//   <pid>.close-document  let the document go, as closing its window does (answer <pid>.closed)
//   <pid>.quit-request    let go of everything and exit (answer <pid>.quit)
//   <pid>.crash           end at once, leaving owner and lock files behind
// Closing the main window quits as well.
#include <windows.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dovrin/win32/wide.hpp"
#include "tests/win32/onenote_stand_in.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace fs = std::filesystem;

namespace {

using dovrin::test_win32::answer;
using dovrin::test_win32::read_all;
using dovrin::win32::widen;
std::string utf8(const std::wstring& text) { return dovrin::win32::narrow(text); }


std::wstring lower(std::wstring text) {
  for (auto& c : text) {
    c = static_cast<wchar_t>(std::towlower(c));
  }
  return text;
}

std::wstring environment(const wchar_t* name) {
  wchar_t value[32768];
  DWORD n = GetEnvironmentVariableW(name, value, 32768);
  return n == 0 || n >= 32768 ? std::wstring() : std::wstring(value, n);
}

fs::path own_path() {
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, 32768);
  return fs::path(std::wstring(path, n));
}

// The major version in the program's own version resource; 0 without one.
int own_major_version() {
  std::wstring path = own_path().wstring();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    return 0;
  }
  std::vector<BYTE> data(size);
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
      !VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
      info == nullptr) {
    return 0;
  }
  return static_cast<int>(HIWORD(info->dwFileVersionMS));
}

enum class OwnerRule { none, office, word, visio, mindmanager, libreoffice };

// How each application shows itself to the agent.
struct Application {
  const wchar_t* executable;  // lower case
  const wchar_t* window_class;
  bool holds_document;  // keeps the document open while editing
  OwnerRule owner;
  bool registers_running = false;  // in the Running Object Table
  bool lists_sections = false;     // in OneNote's hierarchy
};

constexpr Application kApplications[] = {
    {L"notepad.exe", L"Notepad", false, OwnerRule::none},
    {L"mspaint.exe", L"MSPaintApp", false, OwnerRule::none},
    {L"winword.exe", L"OpusApp", true, OwnerRule::word, true},
    {L"excel.exe", L"XLMAIN", true, OwnerRule::office, true},
    {L"powerpnt.exe", L"PPTFrameClass", true, OwnerRule::office, true},
    {L"visio.exe", L"VISIOA", true, OwnerRule::visio, true},
    {L"winproj.exe", L"JWinproj-WhimperMainClass", true, OwnerRule::none, true},
    {L"mindmanager.exe", nullptr, true, OwnerRule::mindmanager},
    {L"mspub.exe", L"MSWinPub", true, OwnerRule::none},
    {L"pdfxedit.exe", L"PXE:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D}", true, OwnerRule::none},
    {L"soffice.exe", L"SALFRAME", true, OwnerRule::libreoffice},
    {L"revu.exe", nullptr, true, OwnerRule::none},
    {L"nitropdf.exe", nullptr, true, OwnerRule::none},
    {L"acrord32.exe", nullptr, true, OwnerRule::none},
    {L"acrobat.exe", L"AcrobatSDIWindow", true, OwnerRule::none},
    {L"cadwork.exe", nullptr, true, OwnerRule::none},
    {L"onenote.exe", L"Framework::CFrame", true, OwnerRule::none, false, true},
};

const Application* application_named(const std::wstring& executable) {
  for (const auto& application : kApplications) {
    if (lower(executable) == application.executable) {
      return &application;
    }
  }
  return nullptr;
}

// The owner or lock file the application keeps beside a document it has open.
fs::path owner_file(OwnerRule rule, const fs::path& document) {
  std::wstring name = document.filename().wstring();
  auto dot = name.rfind(L'.');
  std::wstring stem = dot == std::wstring::npos ? name : name.substr(0, dot);
  std::wstring extension = dot == std::wstring::npos ? std::wstring() : name.substr(dot);
  std::wstring owner;
  switch (rule) {
    case OwnerRule::none:
      return {};
    case OwnerRule::office:
      owner = L"~$" + name;
      break;
    case OwnerRule::word:
      owner = stem.size() < 7    ? L"~$" + name
              : stem.size() == 7 ? L"~$" + stem.substr(1) + extension
                                 : L"~$" + stem.substr(2) + extension;
      break;
    case OwnerRule::visio:
      owner = L"~$$" + stem + L".~" + (extension.empty() ? L"" : extension.substr(1));
      break;
    case OwnerRule::mindmanager:
      owner = L"~$" + name + L".~$lock";
      break;
    case OwnerRule::libreoffice:
      owner = L".~lock." + name + L"#";
      break;
  }
  return document.parent_path() / owner;
}

// What the Running Object Table holds for an open document; nobody calls it. COM objects end
// through Release, never through a destructor of the interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RunningDocument final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown)) {
      *object = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      delete this;
    }
    return left;
  }

 private:
  LONG references_ = 1;
};
#pragma GCC diagnostic pop

// Registers `path` in the Running Object Table; answers the registration's cookie, 0 on failure.
DWORD register_running(const fs::path& path) {
  IRunningObjectTable* table = nullptr;
  if (FAILED(GetRunningObjectTable(0, &table))) {
    return 0;
  }
  IMoniker* moniker = nullptr;
  DWORD cookie = 0;
  if (SUCCEEDED(CreateFileMoniker(path.c_str(), &moniker))) {
    auto* document = new RunningDocument;
    if (FAILED(table->Register(ROTFLAGS_REGISTRATIONKEEPSALIVE, document, moniker, &cookie))) {
      cookie = 0;
    }
    document->Release();
    moniker->Release();
  }
  table->Release();
  return cookie;
}

void revoke_running(DWORD cookie) {
  IRunningObjectTable* table = nullptr;
  if (cookie != 0 && SUCCEEDED(GetRunningObjectTable(0, &table))) {
    table->Revoke(cookie);
    table->Release();
  }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The main window: the agent looks for it by its class to bring it to the front.
HWND create_window(const std::wstring& window_class, const fs::path& document) {
  WNDCLASSEXW description{};
  description.cbSize = sizeof description;
  description.lpfnWndProc = window_procedure;
  description.hInstance = GetModuleHandleW(nullptr);
  description.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  description.lpszClassName = window_class.c_str();
  RegisterClassExW(&description);
  std::wstring title = document.filename().wstring() + L" - Stand-in";
  HWND window = CreateWindowExW(0, window_class.c_str(), title.c_str(), WS_OVERLAPPEDWINDOW,
                                CW_USEDEFAULT, CW_USEDEFAULT, 400, 300, nullptr, nullptr,
                                description.hInstance, nullptr);
  if (window != nullptr) {
    ShowWindow(window, SW_SHOWNOACTIVATE);
  }
  return window;
}

// Handles the window's messages for up to `ms` milliseconds; false once the window is closed.
bool pump(DWORD ms) {
  MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

// A document the stand-in has open.
class OpenDocument {
 public:
  OpenDocument(fs::path path, const Application* application, DWORD share)
      : path_(std::move(path)) {
    if (application != nullptr && application->holds_document) {
      held_ = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
      // Read once and let go, as Notepad does.
      std::ifstream in(path_, std::ios::binary);
      readable_ = static_cast<bool>(in);
    }
    if (application != nullptr) {
      owner_ = owner_file(application->owner, path_);
      if (!owner_.empty()) {
        std::ofstream(owner_, std::ios::binary) << "stand-in";
      }
      if (application->registers_running) {
        running_ = register_running(path_);
      }
    }
  }
  ~OpenDocument() { close(); }
  OpenDocument(const OpenDocument&) = delete;
  OpenDocument& operator=(const OpenDocument&) = delete;

  bool usable() const { return held_ != INVALID_HANDLE_VALUE || readable_; }
  const fs::path& path() const { return path_; }

  void write(const std::string& content) {
    if (held_ != INVALID_HANDLE_VALUE) {
      DWORD written = 0;
      SetFilePointer(held_, 0, nullptr, FILE_BEGIN);
      WriteFile(held_, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
      SetEndOfFile(held_);
      FlushFileBuffers(held_);
    } else {
      std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
    }
  }

  void close() {
    revoke_running(running_);
    running_ = 0;
    if (held_ != INVALID_HANDLE_VALUE) {
      CloseHandle(held_);
      held_ = INVALID_HANDLE_VALUE;
    }
    if (!owner_.empty()) {
      std::error_code ec;
      fs::remove(owner_, ec);
      owner_.clear();
    }
  }

 private:
  fs::path path_;
  HANDLE held_ = INVALID_HANDLE_VALUE;
  bool readable_ = false;
  fs::path owner_;
  DWORD running_ = 0;  // the Running Object Table's cookie
};

// The launcher: starts the real application, cadwork.exe beside it, as its child, and exits.
int launch_child(const fs::path& document) {
  std::wstring command = L"\"" + (own_path().parent_path() / L"cadwork.exe").wstring() + L"\" \"" +
                         document.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return 1;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  // Long enough for the agent to see the child under its parent.
  Sleep(1500);
  return 0;
}

// Publishes the documents open in OneNote as its hierarchy's sections.
void publish_sections(const Application* application,
                      const std::vector<std::unique_ptr<OpenDocument>>& documents) {
  if (application == nullptr || !application->lists_sections) {
    return;
  }
  std::vector<std::wstring> paths;
  for (const auto& document : documents) {
    paths.push_back(document->path().wstring());
  }
  dovrin::test_win32::set_onenote_sections(GetCurrentProcessId(), paths);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    return 2;
  }
  fs::path control(environment(L"DOVRIN_STAND_IN_CONTROL"));
  if (control.empty()) {
    return 2;
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  fs::path document = fs::absolute(argv[1]);
  std::wstring executable = own_path().filename().wstring();
  if (lower(executable) == L"ci_start.exe") {
    return launch_child(document);
  }
  const Application* application = application_named(executable);
  DWORD share = environment(L"DOVRIN_STAND_IN_SHARE") == L"none"
                    ? 0
                    : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  // A single-instance application hands the document to the instance that runs already.
  HANDLE instance = nullptr;
  fs::path instance_file = control / (lower(executable) + L".instance");
  if (environment(L"DOVRIN_STAND_IN_SINGLE") == L"1") {
    std::wstring mutex_name = L"DovrinStandIn-" + lower(executable);
    instance = CreateMutexW(nullptr, FALSE, mutex_name.c_str());
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      std::string running = read_all(instance_file);
      if (!running.empty()) {
        fs::path order = control / (widen(running) + L".open");
        fs::path aside = order;
        aside += L".part";
        std::ofstream(aside, std::ios::binary) << utf8(document.wstring());
        std::error_code ec;
        fs::rename(aside, order, ec);
        return 0;
      }
    }
  }

  std::wstring window_class = application != nullptr && application->window_class != nullptr
                                  ? application->window_class
                                  : L"";
  if (application != nullptr && application->owner == OwnerRule::mindmanager) {
    window_class = L"MindManager" + std::to_wstring(own_major_version()) + L"WndClass";
  }
  if (window_class.empty()) {
    window_class = L"DovrinStandIn";
  }

  std::vector<std::unique_ptr<OpenDocument>> documents;
  documents.push_back(std::make_unique<OpenDocument>(document, application, share));
  if (!documents.back()->usable()) {
    return 1;
  }
  publish_sections(application, documents);
  HWND window = create_window(window_class, document);
  std::wstring me = std::to_wstring(GetCurrentProcessId());
  if (instance != nullptr) {
    answer(instance_file, utf8(me));
  }
  answer(control / (me + L".opened"), utf8(document.wstring()));

  auto quit = [&] {
    documents.clear();
    publish_sections(application, documents);
    std::error_code ec;
    if (instance != nullptr) {
      fs::remove(instance_file, ec);
    }
    answer(control / (me + L".quit"), "");
    return 0;
  };
  auto take = [&](const wchar_t* what, std::string* content = nullptr) {
    return dovrin::test_win32::take_order(control / (me + what), content);
  };
  for (;;) {
    if (!pump(50)) {
      return quit();
    }
    std::string content;
    if (take(L".open", &content)) {
      // Handed over by a later start: the newest document is the one orders go to.
      documents.push_back(std::make_unique<OpenDocument>(fs::path(widen(content)), application,
                                                         share));
      publish_sections(application, documents);
      answer(control / (me + L".opened"), content);
    }
    if (take(L".write", &content)) {
      if (!documents.empty()) {
        documents.back()->write(content);
      }
      answer(control / (me + L".written"), content);
    }
    if (take(L".close-document")) {
      if (!documents.empty()) {
        documents.pop_back();
      }
      publish_sections(application, documents);
      answer(control / (me + L".closed"), "");
    }
    if (take(L".crash")) {
      TerminateProcess(GetCurrentProcess(), 3);
    }
    if (take(L".quit-request")) {
      if (window != nullptr) {
        DestroyWindow(window);
      }
      return quit();
    }
  }
}
