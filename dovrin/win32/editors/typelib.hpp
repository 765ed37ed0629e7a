// Calls through an application's automation interface as its registered type library describes
// it. Some applications offer interfaces that are not dispatch interfaces: their methods are
// reached through the interface's own function table, which the type library lays out, and
// across processes through the system's type-library marshaller. Calls name the method as the
// library does; results are automation results, as with late binding. Nothing here throws.
//
// Threads: objects are used only on the thread that created them (the main thread).
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>

#include <oaidl.h>

#include "dovrin/win32/editors/automation.hpp"

namespace dovrin::win32 {

// A registered type library, loaded by its id and version.
class TypeLibrary {
 public:
  TypeLibrary() = default;
  ~TypeLibrary();
  TypeLibrary(TypeLibrary&& other) noexcept;
  TypeLibrary& operator=(TypeLibrary&& other) noexcept;
  TypeLibrary(const TypeLibrary&) = delete;
  TypeLibrary& operator=(const TypeLibrary&) = delete;

  // The library registered under `id` and `major`.`minor`; an empty one, with the failure in
  // `code`, when it is not registered or cannot be read.
  static TypeLibrary load(const GUID& id, WORD major, WORD minor, HRESULT* code);

  explicit operator bool() const { return library_ != nullptr; }

  // The description of the interface called `name`, ready for calls through its function table
  // (for a dual interface: its function-table half); null when the library has no such
  // interface. The caller releases it.
  ITypeInfo* interface_named(const std::wstring& name) const;

 private:
  ITypeLib* library_ = nullptr;
};

// An automation object held through one interface of its type library.
class TypedObject {
 public:
  TypedObject() = default;
  ~TypedObject();
  TypedObject(TypedObject&& other) noexcept;
  TypedObject& operator=(TypedObject&& other) noexcept;
  TypedObject(const TypedObject&) = delete;
  TypedObject& operator=(const TypedObject&) = delete;

  // Creates (or connects to) the object of `progid` in its local server and asks it for the
  // interface `type` describes; an empty object, with the failure in `code`, when either fails.
  static TypedObject create(const std::wstring& progid, ITypeInfo* type, HRESULT* code);

  explicit operator bool() const { return object_ != nullptr; }

  // A method call with the arguments in the order written. With `text_out`, the method has one
  // more parameter after them, an [out] text, which becomes the result's value. Parameters left
  // out after that take their defaults from the library.
  AutomationResult call(const std::wstring& name, std::initializer_list<Variant> arguments,
                        bool text_out = false);

 private:
  IUnknown* object_ = nullptr;  // the interface `type_` describes
  ITypeInfo* type_ = nullptr;
};

}  // namespace dovrin::win32
