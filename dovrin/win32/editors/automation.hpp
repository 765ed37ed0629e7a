// Late-bound calls to an application's automation object (IDispatch, members by name), as the
// trackers of applications that are driven through automation need them. Every call answers a
// result: its HRESULT (for a failure inside the application also the application's own code from
// the exception information) and the value or the exception's text. Nothing here throws.
//
// Threads: objects are used only on the thread that created them (the main thread, a
// single-threaded apartment).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include <windows.h>

#include <oaidl.h>

namespace dovrin::win32 {

// A VARIANT that clears itself.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  explicit Variant(const std::wstring& text);
  explicit Variant(long number);
  explicit Variant(bool flag);
  Variant(const Variant& other);
  Variant& operator=(const Variant& other);
  ~Variant() { VariantClear(&value_); }

  VARIANT* get() { return &value_; }
  const VARIANT* get() const { return &value_; }

  // The value as text, number or flag; nothing when it is of another kind that does not convert.
  std::optional<std::wstring> text() const;
  std::optional<long> number() const;
  std::optional<bool> flag() const;

 private:
  VARIANT value_;
};

class Automation;

struct AutomationResult {
  HRESULT code = E_FAIL;
  HRESULT scode = S_OK;  // with DISP_E_EXCEPTION: the application's own code, where it gave one
  Variant value;
  std::wstring info;  // the exception's source and description, or a text naming the failure

  bool ok() const { return SUCCEEDED(code); }
  // The value as an automation object; an empty object when it is none.
  Automation object() const;
};

class Automation {
 public:
  Automation() = default;
  explicit Automation(IDispatch* dispatch);  // takes a reference of its own
  Automation(const Automation& other);
  Automation& operator=(const Automation& other);
  Automation(Automation&& other) noexcept;
  Automation& operator=(Automation&& other) noexcept;
  ~Automation();

  // Creates (or connects to) the object of `progid` in its local server; the result's code on
  // failure, with an empty object.
  static Automation create(const std::wstring& progid, HRESULT* code);

  explicit operator bool() const { return dispatch_ != nullptr; }
  IDispatch* get() const { return dispatch_; }

  // A method call with the arguments in the order written.
  AutomationResult call(const wchar_t* name, std::initializer_list<Variant> arguments = {});
  // A property read (with arguments: an indexed property such as Item(i)).
  AutomationResult get(const wchar_t* name, std::initializer_list<Variant> arguments = {});
  AutomationResult put(const wchar_t* name, const Variant& value);

 private:
  AutomationResult invoke(const wchar_t* name, WORD flags,
                          std::initializer_list<Variant> arguments);

  IDispatch* dispatch_ = nullptr;
};

// Takes the exception information of a call into its result (for DISP_E_EXCEPTION: the
// application's code and its source and description) and frees it.
void take_exception(EXCEPINFO& exception, AutomationResult* result);

// What a failed call to an application's object says about the application.
enum class CallFailure {
  gone,   // the application has ended, or let go of the object (quit, or closed the document)
  busy,   // the application cannot take calls now (a dialog, a long task): ask again later
  other,
};
CallFailure classify_failure(HRESULT code);

// The text of an HRESULT for the log ("0x800706BA").
std::string hresult_text(HRESULT code);

}  // namespace dovrin::win32
