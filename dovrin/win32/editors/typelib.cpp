/*
 * Wraps a registered type library, and an object reached through one of its interfaces. Each class
 * owns one or two COM references, which its destructor releases and its moves hand over.
 * TypeLibrary::load opens the library and interface_named picks one interface description from it.
 * TypedObject::create makes the object in its local server under that interface's id, and call
 * resolves a method name through the description and invokes it on the object. Failures come back
 * as HRESULTs and empty objects.
 */
#include "dovrin/win32/editors/typelib.hpp"

#include <utility>
#include <vector>

#include <oleauto.h>

namespace dovrin::win32 {

TypeLibrary::~TypeLibrary() {
  if (library_ != nullptr) {
    library_->Release();
  }
}

TypeLibrary::TypeLibrary(TypeLibrary&& other) noexcept
    : library_(std::exchange(other.library_, nullptr)) {}

TypeLibrary& TypeLibrary::operator=(TypeLibrary&& other) noexcept {
  // Swapping hands the previous library to `other`, whose destructor then releases it.
  std::swap(library_, other.library_);
  return *this;
}

TypeLibrary TypeLibrary::load(const GUID& id, WORD major, WORD minor, HRESULT* code) {
  TypeLibrary loaded;
  HRESULT result = LoadRegTypeLib(id, major, minor, LOCALE_NEUTRAL, &loaded.library_);
  if (FAILED(result)) {
    // A failed load leaves the wrapper empty even if the call wrote the out pointer, so operator
    // bool reads false.
    loaded.library_ = nullptr;
  }
  if (code != nullptr) {
    *code = result;
  }
  return loaded;
}

ITypeInfo* TypeLibrary::interface_named(const std::wstring& name) const {
  if (library_ == nullptr) {
    return nullptr;
  }
  const UINT count = library_->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    BSTR type_name = nullptr;
    TYPEKIND kind{};
    // Only interface and dispatch entries are candidates; an entry whose kind or name cannot be
    // read is skipped, and the search goes on.
    if (FAILED(library_->GetTypeInfoType(i, &kind)) ||
        (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) ||
        FAILED(library_->GetDocumentation(static_cast<INT>(i), &type_name, nullptr, nullptr,
                                          nullptr))) {
      continue;
    }
    // The name must match exactly, letter case included.
    bool same = type_name != nullptr && name == type_name;
    SysFreeString(type_name);
    if (!same) {
      continue;
    }
    ITypeInfo* type = nullptr;
    if (FAILED(library_->GetTypeInfo(i, &type))) {
      // The first entry with the matching name decides: if its description cannot be fetched, the
      // search ends with null instead of trying later entries.
      return nullptr;
    }
    if (kind == TKIND_DISPATCH) {
      // A dual interface: its function table is described by the type it refers to as -1.
      HREFTYPE table = 0;
      ITypeInfo* functions = nullptr;
      // If the dispatch entry has no function-table half, its own description is returned
      // unchanged.
      if (SUCCEEDED(type->GetRefTypeOfImplType(static_cast<UINT>(-1), &table)) &&
          SUCCEEDED(type->GetRefTypeInfo(table, &functions))) {
        type->Release();
        type = functions;
      }
    }
    return type;
  }
  return nullptr;
}

TypedObject::~TypedObject() {
  if (object_ != nullptr) {
    object_->Release();
  }
  if (type_ != nullptr) {
    type_->Release();
  }
}

TypedObject::TypedObject(TypedObject&& other) noexcept
    : object_(std::exchange(other.object_, nullptr)), type_(std::exchange(other.type_, nullptr)) {}

TypedObject& TypedObject::operator=(TypedObject&& other) noexcept {
  std::swap(object_, other.object_);
  std::swap(type_, other.type_);
  return *this;
}

TypedObject TypedObject::create(const std::wstring& progid, ITypeInfo* type, HRESULT* code) {
  TypedObject created;
  // Each step runs only if the one before it succeeded, so `code` reports the first failure; a
  // null type, for instance, gives E_POINTER and no object is created.
  HRESULT result = type != nullptr ? S_OK : E_POINTER;
  IID iid{};
  if (SUCCEEDED(result)) {
    TYPEATTR* attributes = nullptr;
    result = type->GetTypeAttr(&attributes);
    if (SUCCEEDED(result)) {
      iid = attributes->guid;
      type->ReleaseTypeAttr(attributes);
    }
  }
  CLSID clsid{};
  if (SUCCEEDED(result)) {
    result = CLSIDFromProgID(progid.c_str(), &clsid);
  }
  IUnknown* object = nullptr;
  if (SUCCEEDED(result)) {
    // Asking for the interface's own id, not IDispatch, gets back the interface whose function
    // table type_ describes, which is what Invoke on type_ needs.
    result = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, iid,
                              reinterpret_cast<void**>(&object));
  }
  if (code != nullptr) {
    *code = result;
  }
  if (FAILED(result) || object == nullptr) {
    return created;
  }
  created.object_ = object;
  // The object takes its own reference to the description; the caller keeps its reference and
  // still releases it.
  created.type_ = type;
  type->AddRef();
  return created;
}

AutomationResult TypedObject::call(const std::wstring& name,
                                   std::initializer_list<Variant> arguments, bool text_out) {
  AutomationResult result;
  if (object_ == nullptr) {
    result.code = E_POINTER;
    result.info = L"no automation object";
    return result;
  }
  MEMBERID id = MEMBERID_NIL;
  auto* names = const_cast<LPOLESTR>(name.c_str());
  // The name is resolved through the type description as the library spells it; GetIDsOfNames
  // takes a non-const array, hence the cast above, though the name is only read.
  result.code = type_->GetIDsOfNames(&names, 1, &id);
  if (FAILED(result.code)) {
    if (result.code == DISP_E_UNKNOWNNAME) {
      result.info = L"unknown name: " + name;
    }
    return result;
  }
  // The parameters go in reverse order: the [out] text, written last, comes first.
  BSTR text = nullptr;
  std::vector<VARIANT> values;
  if (text_out) {
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_BSTR;
    out.pbstrVal = &text;
    values.push_back(out);
  }
  // Copying into `in` keeps the Variants alive until Invoke returns, because `values` holds only
  // shallow copies of them.
  std::vector<Variant> in(arguments.begin(), arguments.end());
  // Arguments are pushed in reverse: for call(L"M", {a, b}, true) the array is [text, b, a], the
  // reverse of the parameter order M(a, b, text) that rgvarg expects.
  for (auto it = in.rbegin(); it != in.rend(); ++it) {
    values.push_back(*it->get());  // shallow: `in` keeps ownership
  }
  DISPPARAMS parameters{};
  parameters.cArgs = static_cast<UINT>(values.size());
  parameters.rgvarg = values.empty() ? nullptr : values.data();
  EXCEPINFO exception{};
  UINT bad_argument = 0;
  VARIANT returned;
  VariantInit(&returned);
  result.code = type_->Invoke(object_, id, DISPATCH_METHOD, &parameters, &returned, &exception,
                              &bad_argument);
  take_exception(exception, &result);
  if (SUCCEEDED(result.code) && text_out) {
    // The method wrote a new string through the pointer to text; it is copied out here and freed
    // below, and a null string becomes empty text.
    result.value = Variant(text != nullptr ? std::wstring(text, SysStringLen(text)) : L"");
  } else if (SUCCEEDED(result.code)) {
    VariantCopy(result.value.get(), &returned);
  }
  // SysFreeString accepts null, so text is freed whether or not the method wrote one.
  SysFreeString(text);
  VariantClear(&returned);
  return result;
}

}  // namespace dovrin::win32
