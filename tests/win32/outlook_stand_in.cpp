// A stand-in for Outlook's automation server, registered as the local server of
// "Outlook.Application" with the command line
//
//   outlook_stand_in.exe /control:<directory>
//
// (COM adds -Embedding). It serves until told to quit, and has a main window of Outlook's class
// "rctrl_renwnd32". What it answers, by name:
//
//   application: CreateItem(type) -> a new item
//   item:        Attachments -> the item's attachments, with Add(Source) and Count
//                BodyFormat, BCC, HTMLBody (get, put), Display(modal)
//
// An item's HTMLBody is an empty page until Display puts the signature in, as Outlook does: the
// content of <control>\Outlook.signature.html (UTF-8) when that file exists, otherwise a
// signature in the form Outlook writes.
//
// What it was given, in <control>: Outlook.pid (its process id, at start); Outlook.journal, one
// UTF-8 line per call ("CreateItem 0", "Attachments.Add <path>", "BodyFormat 2", "BCC <address>",
// "Display false", "HTMLBody"), with the last body written in Outlook.body.html; Outlook.raised
// once its main window has been moved in the z-order.
//
// Orders (files renamed into place by the test):
//   Outlook.fail          lines "<member> <hresult> [<scode> [<n>]]": the <n>th next call of
//                         <member> (default the next) answers <hresult>; with DISP_E_EXCEPTION
//                         the exception information carries <scode>
//   Outlook.fail-create   "<hresult>": the next creation of the application object answers it
//   Outlook.quit-request  exit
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
#include "tests/win32/outlook_stand_in.hpp"
#include "tests/win32/stand_in_control.hpp"

namespace fs = std::filesystem;

namespace {

using dovrin::test_win32::answer;
using dovrin::test_win32::read_all;
using dovrin::test_win32::take_order;
using dovrin::win32::narrow;
using dovrin::win32::widen;

// The control directory from the /control: argument, set once in wmain before any COM class is
// registered; every file this server reads or writes lies in it.
fs::path control;
// Set only by the main loop once the quit order has been taken; the loop then ends and the server
// shuts down.
bool quit = false;

// Builds "<control>\Outlook<what>", e.g. control_file(L".journal") gives
// <control>\Outlook.journal.
fs::path control_file(const wchar_t* what) { return control / (std::wstring(L"Outlook") + what); }

// Opens, appends and closes the journal on each call, so a line is on disk as soon as the call
// that wrote it returns; binary mode keeps "\n" from becoming "\r\n".
void journal(const std::wstring& line) {
  std::ofstream out(control_file(L".journal"), std::ios::binary | std::ios::app);
  out << narrow(line) << "\n";
}

// The failures ordered for the next calls of a member.
struct Failure {
  // Compared exactly, letter case included, with the name a Dispatch was built with, not with the
  // name the client wrote.
  std::wstring member;
  HRESULT code = S_OK;
  // Put into the exception information only when code is DISP_E_EXCEPTION.
  HRESULT scode = S_OK;
  int calls_before = 0;  // calls of the member that still succeed first
};
// Pending orders in the order read; failing acts on only the first entry for a member, so a later
// order for the same member waits until the earlier one has fired.
std::vector<Failure> failures;

// Base 0 accepts both "0x80020009" and decimal; values above 0x7FFFFFFF wrap to negative HRESULTs
// through the cast, and text with no number gives 0, that is S_OK.
HRESULT parse_code(const std::string& text) {
  return static_cast<HRESULT>(std::strtoul(text.c_str(), nullptr, 0));
}

// Turns the lines of the taken fail order into Failure entries; a line without both a member and a
// code is skipped, and scode and n are optional.
void take_failure_orders() {
  std::string orders;
  if (!take_order(control_file(L".fail"), &orders)) {
    return;
  }
  std::istringstream lines(orders);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string member, code, scode;
    // Stays 1 when the line ends before n, so the next call fails.
    int nth = 1;
    if (!(in >> member >> code)) {
      continue;
    }
    in >> scode >> nth;
    // "Display 0x80020009 0x80004005 3" gives calls_before 2: the next two Display calls succeed
    // and the third fails; an n of 1, 0 or less fails the next call.
    failures.push_back({widen(member), parse_code(code), scode.empty() ? S_OK : parse_code(scode),
                        nth > 1 ? nth - 1 : 0});
  }
}

// The failure due for this call of `member`, if one is.
bool failing(const std::wstring& member, HRESULT* code, HRESULT* scode) {
  // Orders are read again on every call, so a fail file renamed in between calls takes effect at
  // the very next call.
  take_failure_orders();
  for (auto it = failures.begin(); it != failures.end(); ++it) {
    if (it->member != member) {
      continue;
    }
    // A call counted off here still succeeds, and the entry stays for the later call it is meant
    // for.
    if (it->calls_before > 0) {
      --it->calls_before;
      return false;
    }
    *code = it->code;
    *scode = it->scode;
    // Each order fires once and is gone.
    failures.erase(it);
    return true;
  }
  return false;
}

using Arguments = std::vector<VARIANT*>;  // in the order written, not COM's reversed order
using Member = std::function<HRESULT(WORD flags, const Arguments& arguments, VARIANT* result)>;

// An automation object answering calls by name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class Dispatch final : public IDispatch {
 public:
  // A member's position gives its DISPID, index + 1, so the first member is 1 and DISPID_VALUE (0)
  // is never handed out.
  explicit Dispatch(std::vector<std::pair<std::wstring, Member>> members)
      : members_(std::move(members)) {}

  // Only IUnknown and IDispatch are answered, both with the same pointer, with one reference added
  // for the caller.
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
  // The count starts at 1 (references_), so the creator holds the first reference; Release deletes
  // the object when the last one goes.
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = InterlockedDecrement(&references_);
    if (left == 0) {
      delete this;
    }
    return left;
  }
  // Reports no type information, so clients must find members through GetIDsOfNames.
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  // Only names[0], the member, is looked up, ordinally and without regard to case ("htmlbody"
  // finds HTMLBody); any further name, a named argument, stays DISPID_UNKNOWN and makes the answer
  // DISP_E_UNKNOWNNAME while ids[0] is still filled.
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                          DISPID* ids) override {
    HRESULT answer = S_OK;
    for (UINT i = 0; i < count; ++i) {
      ids[i] = DISPID_UNKNOWN;
      for (std::size_t m = 0; i == 0 && m < members_.size(); ++m) {
        if (CompareStringOrdinal(members_[m].first.c_str(), -1, names[0], -1, TRUE) ==
            CSTR_EQUAL) {
          ids[0] = static_cast<DISPID>(m + 1);
        }
      }
      if (ids[i] == DISPID_UNKNOWN) {
        answer = DISP_E_UNKNOWNNAME;
      }
    }
    return answer;
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* parameters,
                                   VARIANT* result, EXCEPINFO* exception, UINT*) override {
    // Rejects any DISPID outside 1..members_.size(), including DISPID_VALUE (0) and the negative
    // standard ids.
    if (id < 1 || id > static_cast<DISPID>(members_.size())) {
      return DISP_E_MEMBERNOTFOUND;
    }
    const auto& [name, member] = members_[static_cast<std::size_t>(id - 1)];
    HRESULT code = S_OK;
    HRESULT scode = S_OK;
    // An ordered failure is answered before the arguments are read, so the failing call journals
    // nothing and leaves the item as it was.
    if (failing(name, &code, &scode)) {
      // The exception information is filled only for DISP_E_EXCEPTION and only when the caller
      // passed a buffer; any other ordered code comes back bare.
      if (code == DISP_E_EXCEPTION && exception != nullptr) {
        *exception = EXCEPINFO{};
        exception->scode = scode;
        exception->bstrSource = SysAllocString(L"Microsoft Outlook");
        exception->bstrDescription = SysAllocString(L"Ordered failure.");
      }
      return code;
    }
    Arguments arguments;
    if (parameters != nullptr) {
      // rgvarg holds the arguments last first; walking from cArgs down gives the written order,
      // e.g. with cArgs 2, rgvarg[1] then rgvarg[0]; for a property put the new value is
      // arguments[0].
      for (UINT i = parameters->cArgs; i > 0; --i) {
        arguments.push_back(&parameters->rgvarg[i - 1]);
      }
    }
    // Members always write a result; when the caller wants none it lands here and VariantClear
    // frees it, so an object created for a discarded result is released at once.
    VARIANT ignored;
    VariantInit(&ignored);
    HRESULT answer = member(flags, arguments, result != nullptr ? result : &ignored);
    VariantClear(&ignored);
    return answer;
  }

 private:
  LONG references_ = 1;
  std::vector<std::pair<std::wstring, Member>> members_;
};
#pragma GCC diagnostic pop

// A new object as a result (the result holds the only reference).
HRESULT set_object(VARIANT* result, Dispatch* object) {
  result->vt = VT_DISPATCH;
  result->pdispVal = object;
  return S_OK;
}

// A put by reference counts as a put as well.
bool is_put(WORD flags) { return (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0; }

// out is initialized first, so it is safe to clear on every path; only the first argument is read,
// none gives DISP_E_BADPARAMCOUNT and any failed conversion DISP_E_TYPEMISMATCH; the caller must
// clear out.
HRESULT converted(const Arguments& arguments, VARTYPE type, VARIANT* out) {
  VariantInit(out);
  if (arguments.empty()) {
    return DISP_E_BADPARAMCOUNT;
  }
  return FAILED(VariantChangeType(out, arguments[0], 0, type)) ? DISP_E_TYPEMISMATCH : S_OK;
}

// Any argument that converts to a string is accepted; a null BSTR reads as the empty string.
HRESULT text_argument(const Arguments& arguments, std::wstring* text) {
  VARIANT value;
  if (HRESULT bad = converted(arguments, VT_BSTR, &value); FAILED(bad)) {
    return bad;
  }
  *text = value.bstrVal != nullptr ? value.bstrVal : L"";
  VariantClear(&value);
  return S_OK;
}

// A text property of an item: recorded when written.
Member text_property(const wchar_t* name, std::shared_ptr<std::wstring> value) {
  return [name, value](WORD flags, const Arguments& arguments, VARIANT* result) {
    if (is_put(flags)) {
      if (HRESULT bad = text_argument(arguments, value.get()); FAILED(bad)) {
        return bad;
      }
      journal(std::wstring(name) + L" " + *value);
      return S_OK;
    }
    // The getter answers a fresh BSTR copy that the caller frees.
    result->vt = VT_BSTR;
    result->bstrVal = SysAllocString(value->c_str());
    return S_OK;
  };
}

// What Display puts into the body when <control>\Outlook.signature.html does not exist; lines end
// in CRLF.
const char kDefaultSignature[] =
    "<html xmlns:o=\"urn:schemas-microsoft-com:office:office\">\r\n"
    "<head>\r\n<meta http-equiv=Content-Type content=\"text/html; charset=us-ascii\">\r\n"
    "<style><!--\r\n/* Style Definitions */\r\n"
    "p.MsoNormal, li.MsoNormal, div.MsoNormal\r\n"
    "\t{margin:0cm;\r\n\tfont-size:11.0pt;\r\n\tfont-family:\"Calibri\",sans-serif;}\r\n"
    "--></style>\r\n</head>\r\n"
    "<body lang=DE-CH link=\"#0563C1\">\r\n<div class=WordSection1>\r\n"
    "<p class=MsoNormal><o:p>&nbsp;</o:p></p>\r\n"
    "<p class=MsoNormal><span style='mso-fareast-language:DE-CH'>Freundliche Gr&uuml;sse"
    "<o:p></o:p></span></p>\r\n</div>\r\n</body>\r\n</html>\r\n";

// Each read of Attachments builds a new collection, but all share the item's `added`, so Count
// reflects every Add made through any of them.
Dispatch* attachments_object(std::shared_ptr<std::vector<std::wstring>> added) {
  return new Dispatch({
      {L"Add",
       [added](WORD, const Arguments& arguments, VARIANT* result) {
         std::wstring source;
         if (HRESULT bad = text_argument(arguments, &source); FAILED(bad)) {
           return bad;
         }
         // A path that does not exist answers DISP_E_EXCEPTION with no exception information, is
         // not journaled and is not counted.
         if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) {
           return DISP_E_EXCEPTION;  // Outlook attaches only files that are there
         }
         added->push_back(source);
         journal(L"Attachments.Add " + source);
         // The attachment answered has no members: any name asked of it is unknown.
         return set_object(result, new Dispatch({}));
       }},
      {L"Count",
       [added](WORD, const Arguments&, VARIANT* result) {
         result->vt = VT_I4;
         result->lVal = static_cast<LONG>(added->size());
         return S_OK;
       }},
  });
}

// The item's state lives in shared pointers held by its members' lambdas, so it lasts as long as
// the item and any collection taken from it.
Dispatch* mail_item() {
  auto added = std::make_shared<std::vector<std::wstring>>();
  auto format = std::make_shared<long>(1);  // plain text until told otherwise
  auto bcc = std::make_shared<std::wstring>();
  // A get of HTMLBody before Display answers this empty page.
  auto body = std::make_shared<std::wstring>(L"<html><body></body></html>");
  return new Dispatch({
      {L"Attachments",
       [added](WORD, const Arguments&, VARIANT* result) {
         return set_object(result, attachments_object(added));
       }},
      {L"BodyFormat",
       [format](WORD flags, const Arguments& arguments, VARIANT* result) {
         // Any argument that converts to a 4-byte integer is taken, e.g. the string "2" becomes 2
         // and journals "BodyFormat 2".
         if (is_put(flags)) {
           VARIANT value;
           if (HRESULT bad = converted(arguments, VT_I4, &value); FAILED(bad)) {
             return bad;
           }
           *format = value.lVal;
           journal(L"BodyFormat " + std::to_wstring(*format));
           return S_OK;
         }
         result->vt = VT_I4;
         result->lVal = *format;
         return S_OK;
       }},
      {L"BCC", text_property(L"BCC", bcc)},
      {L"HTMLBody",
       [body](WORD flags, const Arguments& arguments, VARIANT* result) {
         // The written body goes to its own file and the journal line carries no text, so a
         // multi-line body never splits a journal line.
         if (is_put(flags)) {
           if (HRESULT bad = text_argument(arguments, body.get()); FAILED(bad)) {
             return bad;
           }
           answer(control_file(L".body.html"), narrow(*body));
           journal(L"HTMLBody");
           return S_OK;
         }
         result->vt = VT_BSTR;
         result->bstrVal = SysAllocString(body->c_str());
         return S_OK;
       }},
      {L"Display",
       [body](WORD, const Arguments& arguments, VARIANT*) {
         VARIANT modal;
         if (HRESULT bad = converted(arguments, VT_BOOL, &modal); FAILED(bad)) {
           return bad;
         }
         // An error while checking for the signature file counts as no file and falls back to the
         // built-in signature.
         std::error_code ec;
         fs::path signature = control_file(L".signature.html");
         *body = widen(fs::exists(signature, ec) ? read_all(signature)
                                                 : std::string(kDefaultSignature));
         // Any boolVal other than VARIANT_FALSE journals "true".
         journal(std::wstring(L"Display ") + (modal.boolVal != VARIANT_FALSE ? L"true" : L"false"));
         return S_OK;
       }},
  });
}

// The application object has a single member; each CreateItem 0 makes a separate mail item with
// its own state.
Dispatch* application_object() {
  return new Dispatch({
      {L"CreateItem",
       [](WORD, const Arguments& arguments, VARIANT* result) {
         VARIANT type;
         if (HRESULT bad = converted(arguments, VT_I4, &type); FAILED(bad)) {
           return bad;
         }
         // Journaled before the type is checked, so a refused CreateItem with another type still
         // shows in the journal.
         journal(L"CreateItem " + std::to_wstring(type.lVal));
         if (type.lVal != 0) {
           return DISP_E_EXCEPTION;  // only mail items here
         }
         return set_object(result, mail_item());
       }},
  });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// One static instance registered in wmain; AddRef and Release answer constants and never delete
// it.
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
  // The fail-create order is checked on each creation, so one order fails exactly one creation and
  // the next succeeds.
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    *object = nullptr;
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    std::string code;
    if (take_order(control_file(L".fail-create"), &code)) {
      return parse_code(code);
    }
    // The new object holds 1 reference, QueryInterface adds the caller's, Release drops its own;
    // when the IID is refused, Release brings it to 0 and deletes it.
    Dispatch* created = application_object();
    HRESULT result = created->QueryInterface(iid, object);
    created->Release();
    return result;
  }
  // Locks are ignored: only the quit order ends the server.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};
#pragma GCC diagnostic pop

// Writes the raised file on any position change that moves the window in the z-order, that is
// whenever SWP_NOZORDER is absent.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_WINDOWPOSCHANGED) {
    const auto* position = reinterpret_cast<const WINDOWPOS*>(lparam);
    if ((position->flags & SWP_NOZORDER) == 0) {
      answer(control_file(L".raised"), "");
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// Answers the rest of the first argument that starts with `name`, matched with letter case, e.g.
// "/control:C:\t" gives "C:\t"; empty when none does.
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
  control = fs::path(option(argc, argv, L"/control:"));
  // Exit code 2 tells a missing control option apart from the setup failures, which exit with 1.
  if (control.empty()) {
    return 2;
  }
  fs::create_directories(control);
  // A single-threaded apartment delivers COM calls as window messages, so the loop below must pump
  // messages for Invoke to run.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    return 1;
  }

  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"rctrl_renwnd32";
  RegisterClassW(&window_class);
  HWND main_window = CreateWindowExW(0, L"rctrl_renwnd32", L"Posteingang - Outlook",
                                     WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                                     GetModuleHandleW(nullptr), nullptr);
  if (main_window == nullptr) {
    return 1;
  }
  ShowWindow(main_window, SW_SHOWNOACTIVATE);

  CLSID clsid;
  if (FAILED(CLSIDFromString(dovrin::test_win32::kOutlookClsid, &clsid))) {
    return 1;
  }
  static Factory factory;
  DWORD registration = 0;
  // One registration serves every client's creation until it is revoked.
  if (FAILED(CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                   &registration))) {
    return 1;
  }
  // Written only once the class object is registered, so a test that sees the pid file can expect
  // COM to reach this server.
  answer(control_file(L".pid"), std::to_string(GetCurrentProcessId()));

  while (!quit) {
    // Waits for input at most 50 ms, so the quit order is checked about every 50 ms even when no
    // message arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    MSG msg;
    // Drains every queued message, the COM calls among them, before the quit order is checked.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (take_order(control_file(L".quit-request"))) {
      quit = true;
    }
  }
  // The class is revoked first, so no new client reaches the server while the window and COM are
  // torn down.
  CoRevokeClassObject(registration);
  DestroyWindow(main_window);
  CoUninitialize();
  return 0;
}
