// A stand-in for OneNote's automation server, registered as the local server of the OneNote
// ProgIDs with
//
//   onenote_stand_in.exe /progid:<ProgID>
//
// Its application object offers IApplication, a plain (non-dispatch) interface, reached across
// processes through the type-library marshaller as OneNote's is. GetHierarchy answers the
// notebooks' sections from the state the stand-in application writes (see onenote_stand_in.hpp),
// in the namespace of the ProgID's OneNote version. A "Fail" order in the state ("<hresult>
// <count>") makes the next calls fail. The server ends once no object has been alive for a
// while, as OneNote's own server does when the application is not shown.
#include "tests/win32/onenote_stand_in.hpp"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <oleauto.h>

namespace {

using dovrin::test_win32::kOneNoteState;

// The class entry picked by /progid in wmain; hierarchy reads its namespace, and it is set before
// the factory is registered, so no Application can run without it.
const dovrin::test_win32::OneNoteClass* served = nullptr;
// Counts Application objects not yet deleted; together with idle_since it decides when wmain's
// loop ends.
LONG live_objects = 0;
ULONGLONG idle_since = 0;

// Escapes the characters that would break a double-quoted attribute value; for example, "Q&A.one"
// becomes "Q&amp;A.one".
std::wstring xml_escaped(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    switch (c) {
      case L'&':
        out += L"&amp;";
        break;
      case L'<':
        out += L"&lt;";
        break;
      case L'>':
        out += L"&gt;";
        break;
      case L'"':
        out += L"&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::wstring read_text(const wchar_t* name) {
  wchar_t value[256] = {};
  // RegGetValueW takes the size in bytes (512 here), so a value longer than 255 characters fails
  // and reads as empty, as does a missing one.
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kOneNoteState, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  return value;
}

// The ordered failure, if one is due; the order counts down.
HRESULT ordered_failure() {
  // A missing Fail value means no failure is due.
  std::wstring order = read_text(L"Fail");
  if (order.empty()) {
    return S_OK;
  }
  wchar_t* rest = nullptr;
  // Base 0 accepts the "0x" prefix that order_onenote_failure writes; rest is left just past the
  // code, where the count begins.
  auto code = static_cast<HRESULT>(std::wcstoul(order.c_str(), &rest, 0));
  long count = std::wcstol(rest, nullptr, 10);
  // A spent order ("... 0") stays in the state but no longer fails calls.
  if (count <= 0) {
    return S_OK;
  }
  wchar_t text[64];
  // Writes the order back one lower before failing, so "0x80010001 2" fails this call and leaves
  // "0x80010001 1".
  swprintf(text, 64, L"0x%08lX %ld", static_cast<unsigned long>(code), count - 1);
  dovrin::test_win32::set_text_value(HKEY_CURRENT_USER, kOneNoteState, L"Fail", text);
  return code;
}

bool running(DWORD pid) {
  // A process that cannot be opened counts as gone; a zero-time wait times out only while it still
  // runs.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    return false;
  }
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

// The sections of the running stand-in application.
std::vector<std::wstring> open_sections() {
  DWORD pid = 0;
  DWORD size = sizeof pid;
  if (RegGetValueW(HKEY_CURRENT_USER, kOneNoteState, L"Pid", RRF_RT_REG_DWORD, nullptr, &pid,
                   &size) != ERROR_SUCCESS ||
      !running(pid)) {
    return {};
  }
  // The buffer holds 65536 characters; a longer list fails to read and yields no sections.
  std::vector<wchar_t> list(65536);
  size = static_cast<DWORD>(list.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_CURRENT_USER, kOneNoteState, L"Sections", RRF_RT_REG_MULTI_SZ, nullptr,
                   list.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::wstring> sections;
  // Walks the multi-string until the empty string that ends it.
  for (const wchar_t* each = list.data(); *each != L'\0'; each += wcslen(each) + 1) {
    sections.emplace_back(each);
  }
  return sections;
}

std::wstring hierarchy() {
  // Widens the narrow namespace one char at a time, which holds for the ASCII namespaces of
  // kOneNoteClasses.
  std::wstring ns(served->ns, served->ns + strlen(served->ns));
  std::wstring xml =
      L"<?xml version=\"1.0\"?>\r\n<one:Notebooks xmlns:one=\"" + ns +
      L"\">\r\n  <one:Notebook name=\"Dovrin\" ID=\"{1}\" path=\"C:\\Notebooks\\Dovrin\">"
      L"\r\n    <one:SectionGroup name=\"Dokumente\" ID=\"{2}\">\r\n";
  // IDs 1 and 2 belong to the notebook and the section group, so sections are numbered from 3 in
  // list order.
  int id = 3;
  for (const auto& path : open_sections()) {
    // The name is the text after the last slash or backslash; with neither, npos + 1 wraps to 0
    // and the whole path is the name.
    std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    xml += L"      <one:Section name=\"" + xml_escaped(name) + L"\" ID=\"{" +
           std::to_wstring(id++) + L"}\" path=\"" + xml_escaped(path) + L"\"/>\r\n";
  }
  xml += L"    </one:SectionGroup>\r\n  </one:Notebook>\r\n</one:Notebooks>\r\n";
  return xml;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// The stand-in's IApplication, laid out as its type library describes it.
struct IApplication : IUnknown {
  // Its only slot after IUnknown's three, so the vtable matches what the type-library marshaller
  // calls.
  virtual HRESULT STDMETHODCALLTYPE GetHierarchy(BSTR start, int scope, BSTR* xml, int schema) = 0;
};

class Application final : public IApplication {
 public:
  // Each object counts itself live; references_ starts at 1, the reference its creator holds.
  Application() { InterlockedIncrement(&live_objects); }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) ||
        IsEqualIID(iid, dovrin::test_win32::kOneNoteApplicationInterface)) {
      *object = static_cast<IApplication*>(this);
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
      // The last object gone starts the idle time that lets wmain end.
      if (InterlockedDecrement(&live_objects) == 0) {
        idle_since = GetTickCount64();
      }
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetHierarchy(BSTR, int scope, BSTR* xml, int) override {
    if (xml == nullptr) {
      return E_POINTER;
    }
    *xml = nullptr;
    // The failure is taken before the scope is checked, so any call counts the order down, and
    // *xml stays null when it fails.
    if (HRESULT failure = ordered_failure(); FAILED(failure)) {
      return failure;
    }
    if (scope != 3) {
      return E_INVALIDARG;  // the stand-in knows sections only
    }
    *xml = SysAllocString(hierarchy().c_str());
    return S_OK;
  }

 private:
  LONG references_ = 1;
};

class Factory final : public IClassFactory {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is static and counts no references, so clients holding it neither keep it alive
  // nor count as live objects.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    auto* created = new Application;
    // QueryInterface adds a reference and Release drops the creator's, so on failure the object is
    // deleted and on success the caller holds the only reference.
    HRESULT result = created->QueryInterface(iid, object);
    created->Release();
    return result;
  }
  // Locks are ignored; only live_objects and the idle time keep the server running.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
#pragma GCC diagnostic pop

// Answers the rest of the first argument that starts with name, or empty if none does.
std::wstring option(int argc, wchar_t** argv, const std::wstring& name) {
  for (int i = 1; i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.starts_with(name)) {
      return argument.substr(name.size());
    }
  }
  return {};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring progid = option(argc, argv, L"/progid:");
  for (const auto& entry : dovrin::test_win32::kOneNoteClasses) {
    // Only an exact ProgID match is served; otherwise the server exits with 2.
    if (progid == entry.progid) {
      served = &entry;
    }
  }
  if (served == nullptr) {
    return 2;
  }
  // A single-threaded apartment gets its incoming calls as window messages, which the loop below
  // dispatches.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return 1;
  }
  CLSID clsid;
  if (FAILED(CLSIDFromString(served->clsid, &clsid))) {
    return 1;
  }
  static Factory factory;
  DWORD registration = 0;
  if (FAILED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                   &registration))) {
    return 1;
  }
  // The idle time starts at registration, so a server no client reaches ends after kIdleEnd
  // milliseconds.
  idle_since = GetTickCount64();
  constexpr ULONGLONG kIdleEnd = 5000;
  while (live_objects > 0 || GetTickCount64() - idle_since < kIdleEnd) {
    // Waits at most 100 ms for input, then drains the queue so COM can run the calls, before the
    // exit condition is checked again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  CoRevokeClassObject(registration);
  CoUninitialize();
  return 0;
}
