// A stand-in automation server for the applications the Windows agent drives through their
// automation objects, by name (late binding). It is registered as the local server of each
// ProgID it plays, with the command line
//
//   automation_stand_in.exe /progid:<ProgID> /control:<directory>
//
// (COM adds -Embedding), and serves that class until told to quit. What it answers:
//
//   application objects ("Illustrator.Application", "InDesign.Application",
//   "Photoshop.Application"):
//     Open(path) -> document      opens the document (holds the file, shared)
//     Documents.Count, Documents.Item(i).FullName   1-based, in the order opened
//     Visible (get, put)
//     Quit()
//   "AcroExch.AVDoc": Open(path, title) -> bool, BringToFront() -> bool, IsValid() -> bool (true
//   while its document is open)
//
// It writes <control>\<ProgID>.pid with its process id when it starts and <ProgID>.opened with
// the last document's path (UTF-8), and follows orders (files renamed into place by the test):
//   <ProgID>.fail            "<hresult> <count>": the next <count> calls answer <hresult>
//                            (0x80020006, unknown name, is answered by the name lookup)
//   <ProgID>.fail-create     "<hresult> <count>": the next <count> creations of an object of
//                            the class answer <hresult>
//   <ProgID>.garble          the next Documents.Count answers a text
//   <ProgID>.write           replace the last document's content (answer <ProgID>.written)
//   <ProgID>.close-document  let the last document go (answer <ProgID>.closed)
//   <ProgID>.disconnect      disconnect every object it handed out, as an application does
//                            when it quits cleanly (answer <ProgID>.disconnected)
//   <ProgID>.quit-request    exit
//   <ProgID>.crash           end at once
#include <windows.h>

#include <oleauto.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "dovrin/win32/wide.hpp"
#include "tests/win32/automation_stand_in.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace fs = std::filesystem;

namespace {

using dovrin::test_win32::answer;
using dovrin::test_win32::read_all;
using dovrin::win32::widen;
std::string utf8(const std::wstring& text) { return dovrin::win32::narrow(text); }


std::wstring progid;
fs::path control;

fs::path control_file(const wchar_t* what) { return control / (progid + what); }

// The failure the next calls answer, as ordered.
struct Failure {
  HRESULT code = S_OK;
  int count = 0;
} failure;

Failure create_failure;  // for the creations of objects

void take_failure_order(const wchar_t* what = L".fail", Failure* into = &failure) {
  fs::path order = control_file(what);
  std::error_code ec;
  if (!fs::exists(order, ec)) {
    return;
  }
  std::istringstream in(read_all(order));
  fs::remove(order, ec);
  std::string code;
  int count = 0;
  in >> code >> count;
  into->code = static_cast<HRESULT>(std::strtoul(code.c_str(), nullptr, 0));
  into->count = count;
}

// Answers the ordered failure if one is due for a call of this kind.
bool failing(bool name_lookup, HRESULT* code) {
  take_failure_order();
  if (failure.count <= 0 || (failure.code == DISP_E_UNKNOWNNAME) != name_lookup) {
    return false;
  }
  --failure.count;
  *code = failure.code;
  return true;
}

std::vector<IUnknown*> handed_out;  // every object given to a client, for the disconnect order

// An automation object answering calls by name: each member is a function of the call's
// arguments (in the order written, not COM's reversed order) giving the result.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Dispatch final : public IDispatch {
 public:
  using Member = std::function<HRESULT(WORD flags, const std::vector<VARIANT*>& arguments,
                                       VARIANT* result)>;

  static Dispatch* make(std::map<std::wstring, Member> members) {
    auto* object = new Dispatch(std::move(members));
    handed_out.push_back(object);
    object->AddRef();  // the list's reference
    return object;
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch)) {
      *object = static_cast<IDispatch*>(this);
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
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    HRESULT code = S_OK;
    if (failing(true, &code)) {
      for (UINT i = 0; i < count; ++i) {
        ids[i] = DISPID_UNKNOWN;
      }
      return code;
    }
    HRESULT answer = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      if (i == 0) {
        DISPID id = 1;
        for (const auto& member : members_) {
          if (CompareStringOrdinal(member.first.c_str(), -1, names[0], -1, TRUE) == CSTR_EQUAL) {
            ids[0] = id;
            break;
          }
          ++id;
        }
      }
      if (ids[i] == DISPID_UNKNOWN) {
        answer = DISP_E_UNKNOWNNAME;
      }
    }
    return answer;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                   VARIANT* result, EXCEPINFO*, UINT*) override {
    HRESULT code = S_OK;
    if (failing(false, &code)) {
      return code;
    }
    if (id < 1 || id > static_cast<DISPID>(members_.size())) {
      return DISP_E_MEMBERNOTFOUND;
    }
    auto member = members_.begin();
    std::advance(member, id - 1);
    std::vector<VARIANT*> arguments;
    if (parameters != nullptr) {
      for (UINT i = parameters->cArgs; i > 0; --i) {
        arguments.push_back(&parameters->rgvarg[i - 1]);
      }
    }
    VARIANT ignored;
    VariantInit(&ignored);
    HRESULT answer = member->second(flags, arguments, result != nullptr ? result : &ignored);
    VariantClear(&ignored);
    return answer;
  }

 private:
  explicit Dispatch(std::map<std::wstring, Member> members) : members_(std::move(members)) {}

  LONG references_ = 1;
  std::map<std::wstring, Member> members_;
};
#pragma GCC diagnostic pop

HRESULT text_argument(const std::vector<VARIANT*>& arguments, std::size_t index,
                      std::wstring* text) {
  if (arguments.size() <= index) {
    return DISP_E_BADPARAMCOUNT;
  }
  VARIANT converted;
  VariantInit(&converted);
  HRESULT result = VariantChangeType(&converted, arguments[index], 0, VT_BSTR);
  if (FAILED(result)) {
    return DISP_E_TYPEMISMATCH;
  }
  *text = converted.bstrVal != nullptr ? converted.bstrVal : L"";
  VariantClear(&converted);
  return S_OK;
}

void set_bool(VARIANT* result, bool value) {
  result->vt = VT_BOOL;
  result->boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

void set_text(VARIANT* result, const std::wstring& value) {
  result->vt = VT_BSTR;
  result->bstrVal = SysAllocString(value.c_str());
}

void set_object(VARIANT* result, IDispatch* object) {
  result->vt = VT_DISPATCH;
  result->pdispVal = object;  // the caller's reference
  object->AddRef();
}

// A document the application has open: it holds the file as an editing application does.
struct OpenDocument {
  fs::path path;
  HANDLE held = INVALID_HANDLE_VALUE;
  bool open() {
    held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return held != INVALID_HANDLE_VALUE;
  }
  void write(const std::string& content) {
    DWORD written = 0;
    SetFilePointer(held, 0, nullptr, FILE_BEGIN);
    WriteFile(held, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    SetEndOfFile(held);
    FlushFileBuffers(held);
  }
  ~OpenDocument() {
    if (held != INVALID_HANDLE_VALUE) {
      CloseHandle(held);
    }
  }
};

std::vector<std::unique_ptr<OpenDocument>> documents;
bool visible = false;
bool quit = false;

HRESULT open_document(const std::wstring& path) {
  auto document = std::make_unique<OpenDocument>();
  document->path = fs::path(path);
  if (!document->open()) {
    return DISP_E_EXCEPTION;
  }
  documents.push_back(std::move(document));
  answer(control_file(L".opened"), utf8(path));
  return S_OK;
}

IDispatch* document_object(const fs::path& path) {
  return Dispatch::make({{L"FullName", [path](WORD, const auto&, VARIANT* result) {
                            set_text(result, path.wstring());
                            return S_OK;
                          }}});
}

IDispatch* documents_object() {
  return Dispatch::make({
      {L"Count",
       [](WORD, const auto&, VARIANT* result) {
         if (dovrin::test_win32::take_order(control_file(L".garble"))) {
           set_text(result, L"many");
           return S_OK;
         }
         result->vt = VT_I4;
         result->lVal = static_cast<LONG>(documents.size());
         return S_OK;
       }},
      {L"Item",
       [](WORD, const std::vector<VARIANT*>& arguments, VARIANT* result) {
         if (arguments.empty()) {
           return DISP_E_BADPARAMCOUNT;
         }
         VARIANT index;
         VariantInit(&index);
         if (FAILED(VariantChangeType(&index, arguments[0], 0, VT_I4))) {
           return DISP_E_TYPEMISMATCH;
         }
         if (index.lVal < 1 || index.lVal > static_cast<LONG>(documents.size())) {
           return DISP_E_BADINDEX;
         }
         IDispatch* document = document_object(documents[index.lVal - 1]->path);
         set_object(result, document);
         document->Release();
         return S_OK;
       }},
  });
}

IDispatch* application_object() {
  return Dispatch::make({
      {L"Open",
       [](WORD, const std::vector<VARIANT*>& arguments, VARIANT* result) {
         std::wstring path;
         if (HRESULT bad = text_argument(arguments, 0, &path); FAILED(bad)) {
           return bad;
         }
         if (HRESULT failed = open_document(path); FAILED(failed)) {
           return failed;
         }
         IDispatch* document = document_object(fs::path(path));
         set_object(result, document);
         document->Release();
         return S_OK;
       }},
      {L"Documents",
       [](WORD, const auto&, VARIANT* result) {
         IDispatch* list = documents_object();
         set_object(result, list);
         list->Release();
         return S_OK;
       }},
      {L"Visible",
       [](WORD flags, const std::vector<VARIANT*>& arguments, VARIANT* result) {
         if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0) {
           VARIANT value;
           VariantInit(&value);
           if (arguments.empty() || FAILED(VariantChangeType(&value, arguments[0], 0, VT_BOOL))) {
             return DISP_E_TYPEMISMATCH;
           }
           visible = value.boolVal != VARIANT_FALSE;
           return S_OK;
         }
         set_bool(result, visible);
         return S_OK;
       }},
      {L"Quit",
       [](WORD, const auto&, VARIANT*) {
         quit = true;
         return S_OK;
       }},
  });
}

// One AVDoc object stands for one document.
IDispatch* avdoc_object() {
  auto opened = std::make_shared<fs::path>();
  return Dispatch::make({
      {L"Open",
       [opened](WORD, const std::vector<VARIANT*>& arguments, VARIANT* result) {
         std::wstring path;
         if (HRESULT bad = text_argument(arguments, 0, &path); FAILED(bad)) {
           return bad;
         }
         bool ok = SUCCEEDED(open_document(path));
         if (ok) {
           *opened = fs::path(path);
         }
         set_bool(result, ok);
         return S_OK;
       }},
      {L"BringToFront",
       [](WORD, const auto&, VARIANT* result) {
         set_bool(result, true);
         return S_OK;
       }},
      {L"IsValid",
       [opened](WORD, const auto&, VARIANT* result) {
         bool valid = false;
         for (const auto& document : documents) {
           valid = valid || (!opened->empty() && document->path == *opened);
         }
         set_bool(result, valid);
         return S_OK;
       }},
  });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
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
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    take_failure_order(L".fail-create", &create_failure);
    if (create_failure.count > 0) {
      --create_failure.count;
      *object = nullptr;
      return create_failure.code;
    }
    IDispatch* created = progid == L"AcroExch.AVDoc" ? avdoc_object() : application_object();
    HRESULT result = created->QueryInterface(iid, object);
    created->Release();
    return result;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
#pragma GCC diagnostic pop

std::wstring option(int argc, wchar_t** argv, const std::wstring& name) {
  for (int i = 1; i < argc; ++i) {
    std::wstring argument = argv[i];
    if (argument.starts_with(name)) {
      return argument.substr(name.size());
    }
  }
  return {};
}

bool take(const wchar_t* what, std::string* content = nullptr) {
  return dovrin::test_win32::take_order(control_file(what), content);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  progid = option(argc, argv, L"/progid:");
  control = fs::path(option(argc, argv, L"/control:"));
  const dovrin::test_win32::AutomationClass* served = nullptr;
  for (const auto& entry : dovrin::test_win32::kAutomationClasses) {
    if (progid == entry.progid) {
      served = &entry;
    }
  }
  if (served == nullptr || control.empty()) {
    return 2;
  }
  fs::create_directories(control);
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
  answer(control_file(L".pid"), std::to_string(GetCurrentProcessId()));

  while (!quit) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    take_failure_order();
    std::string content;
    if (take(L".write", &content)) {
      if (!documents.empty()) {
        documents.back()->write(content);
      }
      answer(control_file(L".written"), content);
    }
    if (take(L".close-document")) {
      if (!documents.empty()) {
        documents.pop_back();
      }
      answer(control_file(L".closed"), "");
    }
    if (take(L".disconnect")) {
      for (IUnknown* object : handed_out) {
        CoDisconnectObject(object, 0);
      }
      answer(control_file(L".disconnected"), "");
    }
    if (take(L".crash")) {
      TerminateProcess(GetCurrentProcess(), 3);
    }
    if (take(L".quit-request")) {
      quit = true;
    }
  }
  CoRevokeClassObject(registration);
  documents.clear();
  for (IUnknown* object : handed_out) {
    CoDisconnectObject(object, 0);
    object->Release();
  }
  CoUninitialize();
  return 0;
}
