/*
 * Implements the late-bound automation wrappers. Variant owns one VARIANT and converts it with the
 * invariant locale. Automation holds one counted reference to an IDispatch and turns call, get and
 * put into a name lookup followed by Invoke, with the arguments reversed for IDispatch. Each
 * call's HRESULT, value and any application exception land in an AutomationResult; take_exception
 * fills in the exception part and frees it. classify_failure and hresult_text let trackers judge
 * and log a failed code.
 */
#include "dovrin/win32/editors/automation.hpp"

#include <cstdio>
#include <utility>
#include <vector>

#include <oleauto.h>

namespace dovrin::win32 {

Variant::Variant(const std::wstring& text) {
  VariantInit(&value_);
  value_.vt = VT_BSTR;
  // The explicit length keeps embedded zeros. If the allocation fails, bstrVal is null, which
  // text() answers as an empty string.
  value_.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

Variant::Variant(long number) {
  VariantInit(&value_);
  value_.vt = VT_I4;
  value_.lVal = number;
}

Variant::Variant(bool flag) {
  VariantInit(&value_);
  value_.vt = VT_BOOL;
  value_.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
}

Variant::Variant(const Variant& other) {
  VariantInit(&value_);
  // VariantCopy makes a deep copy: a string is duplicated and an object gets a reference of its
  // own, so each Variant clears its value on its own.
  VariantCopy(&value_, const_cast<VARIANT*>(&other.value_));
}

Variant& Variant::operator=(const Variant& other) {
  // The guard matters: clearing first would free the very value about to be copied.
  if (this != &other) {
    VariantClear(&value_);
    VariantCopy(&value_, const_cast<VARIANT*>(&other.value_));
  }
  return *this;
}

namespace {

// Converts without the user's locale: numbers and flags as the application sent them.
bool convert(const VARIANT& from, VARTYPE type, VARIANT* to) {
  // Empty and null values and objects never convert, so text(), number() and flag() answer nothing
  // for them.
  if (from.vt == VT_EMPTY || from.vt == VT_NULL || from.vt == VT_DISPATCH ||
      from.vt == VT_UNKNOWN) {
    return false;
  }
  // The invariant locale turns 1.5 into "1.5" even where the user's locale writes "1,5".
  return SUCCEEDED(VariantChangeTypeEx(to, const_cast<VARIANT*>(&from), LOCALE_INVARIANT, 0, type));
}

}  // namespace

std::optional<std::wstring> Variant::text() const {
  if (value_.vt == VT_BSTR) {
    return value_.bstrVal != nullptr ? std::wstring(value_.bstrVal, SysStringLen(value_.bstrVal))
                                     : std::wstring();
  }
  Variant converted;
  // Any other kind converts into a fresh Variant that now holds a string, so the recursion ends
  // after one step.
  if (!convert(value_, VT_BSTR, converted.get())) {
    return std::nullopt;
  }
  return converted.text();
}

std::optional<long> Variant::number() const {
  Variant converted;
  // Strings are refused outright: text such as "1" or "True" never becomes a number or a flag.
  if (value_.vt == VT_BSTR || !convert(value_, VT_I4, converted.get())) {
    return std::nullopt;
  }
  return converted.get()->lVal;
}

std::optional<bool> Variant::flag() const {
  Variant converted;
  if (value_.vt == VT_BSTR || !convert(value_, VT_BOOL, converted.get())) {
    return std::nullopt;
  }
  // Any nonzero value is true; a VT_I4 of 5, for example, converts to VARIANT_TRUE.
  return converted.get()->boolVal != VARIANT_FALSE;
}

Automation AutomationResult::object() const {
  const VARIANT* v = value.get();
  if (v->vt == VT_DISPATCH && v->pdispVal != nullptr) {
    return Automation(v->pdispVal);
  }
  return Automation();
}

Automation::Automation(IDispatch* dispatch) : dispatch_(dispatch) {
  if (dispatch_ != nullptr) {
    dispatch_->AddRef();
  }
}

Automation::Automation(const Automation& other) : Automation(other.dispatch_) {}

Automation& Automation::operator=(const Automation& other) {
  if (this != &other) {
    Automation copy(other);
    // Copy-and-swap: the temporary leaves with the old pointer and releases it.
    std::swap(dispatch_, copy.dispatch_);
  }
  return *this;
}

Automation::Automation(Automation&& other) noexcept
    : dispatch_(std::exchange(other.dispatch_, nullptr)) {}

Automation& Automation::operator=(Automation&& other) noexcept {
  // The old object moves to `other` and is released when `other` is destroyed.
  std::swap(dispatch_, other.dispatch_);
  return *this;
}

Automation::~Automation() {
  if (dispatch_ != nullptr) {
    dispatch_->Release();
  }
}

Automation Automation::create(const std::wstring& progid, HRESULT* code) {
  CLSID clsid;
  // `code` gets the result of the last step tried: the ProgID lookup when that fails, otherwise
  // object creation.
  HRESULT result = CLSIDFromProgID(progid.c_str(), &clsid);
  IDispatch* dispatch = nullptr;
  if (SUCCEEDED(result)) {
    result = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(&dispatch));
  }
  if (code != nullptr) {
    *code = result;
  }
  if (FAILED(result) || dispatch == nullptr) {
    return Automation();
  }
  Automation object(dispatch);
  // The wrapper took a reference of its own, so the one CoCreateInstance returned is dropped,
  // leaving a count of one.
  dispatch->Release();
  return object;
}

AutomationResult Automation::call(const wchar_t* name, std::initializer_list<Variant> arguments) {
  // Both call and get let the name resolve either as a method or as a property read.
  return invoke(name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, arguments);
}

AutomationResult Automation::get(const wchar_t* name, std::initializer_list<Variant> arguments) {
  return invoke(name, DISPATCH_PROPERTYGET | DISPATCH_METHOD, arguments);
}

AutomationResult Automation::put(const wchar_t* name, const Variant& value) {
  return invoke(name, DISPATCH_PROPERTYPUT, {value});
}

AutomationResult Automation::invoke(const wchar_t* name, WORD flags,
                                    std::initializer_list<Variant> arguments) {
  AutomationResult result;
  if (dispatch_ == nullptr) {
    result.code = E_POINTER;
    result.info = L"no automation object";
    return result;
  }
  DISPID id = DISPID_UNKNOWN;
  auto* names = const_cast<LPOLESTR>(name);
  // A failed lookup returns its code at once; only an unknown name also gets a text.
  result.code = dispatch_->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(result.code)) {
    if (result.code == DISP_E_UNKNOWNNAME) {
      result.info = std::wstring(L"unknown name: ") + name;
    }
    return result;
  }
  // COM takes the arguments in reverse order.
  std::vector<Variant> reversed(arguments.begin(), arguments.end());
  // call(L"Open", {a, b}) leaves rgvarg as {b, a}.
  std::vector<VARIANT> values;
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) {
    values.push_back(*it->get());  // shallow: `reversed` keeps ownership
  }
  DISPPARAMS parameters{};
  parameters.cArgs = static_cast<UINT>(values.size());
  parameters.rgvarg = values.empty() ? nullptr : values.data();
  DISPID named_put = DISPID_PROPERTYPUT;
  // IDispatch needs a property put to name its single argument DISPID_PROPERTYPUT.
  if (flags == DISPATCH_PROPERTYPUT) {
    parameters.cNamedArgs = 1;
    parameters.rgdispidNamedArgs = &named_put;
  }
  // Zero-initialized so that take_exception frees only what Invoke filled in.
  EXCEPINFO exception{};
  UINT bad_argument = 0;
  result.code = dispatch_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters,
                                  result.value.get(), &exception, &bad_argument);
  take_exception(exception, &result);
  return result;
}

void take_exception(EXCEPINFO& exception, AutomationResult* result) {
  if (result->code == DISP_E_EXCEPTION) {
    // The deferred fill-in supplies the fields, so it must run before they are read.
    if (exception.pfnDeferredFillIn != nullptr) {
      exception.pfnDeferredFillIn(&exception);
    }
    result->scode = exception.scode;
    std::wstring info;
    if (exception.bstrSource != nullptr) {
      info = exception.bstrSource;
    }
    if (exception.bstrDescription != nullptr) {
      // Source S and description D give "S: D"; either one alone is taken as it is.
      info += (info.empty() ? L"" : L": ") + std::wstring(exception.bstrDescription);
    }
    result->info = info;
  }
  // Freed on every path, exception or not; SysFreeString accepts null.
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  // Reset so that a second call frees nothing twice.
  exception = EXCEPINFO{};
}

CallFailure classify_failure(HRESULT code) {
  // The cast lets the codes be written as unsigned literals; any code not listed is other.
  switch (static_cast<unsigned long>(code)) {
    case 0x800706BAUL:  // RPC_S_SERVER_UNAVAILABLE: the server has ended
    case 0x800706BEUL:  // RPC_S_CALL_FAILED: it ended during the call
    case 0x800706B5UL:  // RPC_S_UNKNOWN_IF: the object was disconnected (seen under Wine)
    case 0x80010108UL:  // RPC_E_DISCONNECTED: the object was disconnected
    case 0x800401FDUL:  // CO_E_OBJNOTCONNECTED
    case 0x80010007UL:  // RPC_E_SERVER_DIED
    case 0x80010012UL:  // RPC_E_SERVER_DIED_DNE
      return CallFailure::gone;
    case 0x80010001UL:  // RPC_E_CALL_REJECTED
    case 0x8001010AUL:  // RPC_E_SERVERCALL_RETRYLATER
    case 0x8001010DUL:  // RPC_E_CANTCALLOUT_ININPUTSYNCCALL
      return CallFailure::busy;
    default:
      return CallFailure::other;
  }
}

std::string hresult_text(HRESULT code) {
  char text[16];
  // "0x" plus eight digits and a terminator fit the buffer; E_FAIL gives "0x80004005".
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

}  // namespace dovrin::win32
