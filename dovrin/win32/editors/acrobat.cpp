/*
 * Picks, at construction, which tracker an Acrobat document gets, and implements the Pro one. The
 * installed product code is read from the machine-wide installer key and mapped to a product. Only
 * the Pro code yields ProEditorProcess, which opens the file through its automation object and
 * asks that object IsValid to tell whether the document is still open. Every other code, unknown
 * and missing included, yields ReaderEditorProcess, which hands the file to the shell's
 * association. The wrapper forwards launch, is_open, is_alive and pid to whichever was built.
 */
#include "dovrin/win32/editors/acrobat.hpp"

#include "dovrin/document.hpp"
#include "dovrin/log.hpp"
#include "dovrin/win32/editors/adobereader.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::acrobat {

namespace fs = std::filesystem;

// Exact, case-sensitive match against the two known codes; any other string, including the empty
// one from a missing installation, is unknown.
Product product_of(const std::wstring& product_code) {
  if (product_code == L"{AC76BA86-1033-FFFF-7760-BC15014EA700}") {
    return Product::pro;
  }
  if (product_code == L"{AC76BA86-1031-1033-7760-BC15014EA700}") {
    return Product::other;
  }
  return Product::unknown;
}

std::wstring installed_product_code() {
  std::wstring value(1024, L'\0');
  // RegGetValueW takes the buffer size in bytes, not characters: 1024 wide characters are 2048
  // bytes.
  DWORD size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (RegGetValueW(HKEY_LOCAL_MACHINE, L"Software\\Adobe\\Adobe Acrobat\\DC\\Installer",
                   L"ProductCode", RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS) {
    // A missing key or value, a value of another type, or one too long for the buffer all answer
    // empty.
    return {};
  }
  // Cuts the string at its first terminating zero, dropping the unused rest of the 1024
  // characters.
  value.resize(wcsnlen(value.c_str(), value.size()));
  return value;
}

ProEditorProcess::ProEditorProcess(Document& doc, OSAdapter& os_adapter,
                                   std::optional<fs::path> executable)
    : COMTypesEditorProcess(doc, os_adapter, std::move(executable), L"AcroExch.AVDoc") {}

AutomationResult ProEditorProcess::open_document(const fs::path& filename) {
  // Passes the file name and an empty string; a failed call is returned with its own code and
  // text.
  AutomationResult opened =
      app_.call(L"Open", {Variant(filename.wstring()), Variant(std::wstring())});
  if (!opened.ok()) {
    return opened;
  }
  // Acrobat answers false when it could not open the file; the document would never be valid.
  if (!opened.value.flag().value_or(false)) {
    opened.code = E_FAIL;
    opened.info = L"Acrobat could not open the document";
    return opened;
  }
  app_.call(L"BringToFront");
  return opened;
}

bool ProEditorProcess::is_open() {
  auto log = main_logger();
  // At most ten tries. Only an unknown-name answer leads to another one, after a pause, so an
  // object that never knows IsValid is reported closed after ten pauses.
  for (int attempt = 0; attempt < 10; ++attempt) {
    AutomationResult valid = app_.call(L"IsValid");
    if (valid.ok()) {
      auto flag = valid.value.flag();
      if (!flag) {
        log->warn("acrobat.ProEditorProcess#is_open() -> False [IsValid answered no flag]");
      }
      return flag.value_or(false);
    }
    if (valid.code == DISP_E_UNKNOWNNAME) {
      pause(0.5);
      continue;
    }
    switch (classify_failure(valid.code)) {
      case CallFailure::gone:
        log->info("acrobat.ProEditorProcess#is_open() -> False [{}]", hresult_text(valid.code));
        return false;
      case CallFailure::busy:
      case CallFailure::other:
        // A busy Acrobat (a dialog open) still has the document.
        log->info("acrobat.ProEditorProcess#is_open() -> True [{}]", hresult_text(valid.code));
        return true;
    }
  }
  log->warn("acrobat.ProEditorProcess#is_open() -> False [IsValid unknown]");
  return false;
}

bool ReaderEditorProcess::open_document() {
  HANDLE started = nullptr;
  DWORD error = 0;
  if (!adobereader::open_through_association(doc_.filename, &started, &error)) {
    main_logger()->error("acrobat.ReaderEditorProcess#open_document() -> [failed, error={}]",
                         error);
    return false;
  }
  watch_started(started);
  main_logger()->info("acrobat.ReaderEditorProcess#open_document() -> [ok, pid={}]",
                      pid_ ? *pid_ : -1);
  return true;
}

EditorProcess::EditorProcess(Document& doc, OSAdapter& os_adapter,
                             std::optional<fs::path> executable)
    : dovrin::EditorProcess(doc.filename) {
  // An unknown code is only logged; it then gets the same non-Pro tracker as the other known
  // product.
  const std::wstring code = installed_product_code();
  const Product product = product_of(code);
  if (product == Product::unknown) {
    main_logger()->warn("Unknown Acrobat product code: {}.", narrow(code));
  }
  pro_ = product == Product::pro;
  if (pro_) {
    wrapped_ = std::make_unique<ProEditorProcess>(doc, os_adapter, std::move(executable));
  } else {
    wrapped_ = std::make_unique<ReaderEditorProcess>(doc, os_adapter, std::move(executable));
  }
}

}  // namespace dovrin::win32::acrobat
