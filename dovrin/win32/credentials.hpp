// Proxy credentials on Windows: the system's credential dialog, and the user name and password
// stored per proxy in the current user's settings key, encrypted with DPAPI (bound to the
// Windows user).
//
// The dialog's functions come from credui.dll in the system directory only. They sit behind a
// table of function pointers and the dialog behind a small interface: Wine's functions are stubs
// that answer "success" without filling anything, so tests stand in for both.
//
// Threads: main thread only (the dialog is modal).
#pragma once

#include <windows.h>

#include <wincred.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dovrin/osadapter.hpp"
#include "dovrin/win32/settings.hpp"

namespace dovrin::win32 {

// The two credui.dll functions the dialog needs.
struct CredUiFunctions {
  using Prompt = DWORD(WINAPI*)(PCREDUI_INFOW info, DWORD auth_error, ULONG* package,
                                LPCVOID in_buffer, ULONG in_size, LPVOID* out_buffer,
                                ULONG* out_size, BOOL* save, DWORD flags);
  using Unpack = BOOL(WINAPI*)(DWORD flags, PVOID buffer, DWORD size, LPWSTR user,
                               DWORD* user_size, LPWSTR domain, DWORD* domain_size,
                               LPWSTR password, DWORD* password_size);
  Prompt prompt = nullptr;
  Unpack unpack = nullptr;

  // From credui.dll in the system directory, loaded once; nothing when it or a function is
  // missing.
  static std::optional<CredUiFunctions> system();
};

// User name and password from a buffer the dialog packed. The output buffers grow to whatever
// the packed names need, so a long name or password is answered in full. Nothing when unpacking
// fails or answers no user name (as Wine's stub does).
std::optional<ProxyCredentials> unpack_credentials(const CredUiFunctions& functions, void* buffer,
                                                   DWORD size);

// A modal dialog asking for a user name and a password.
class CredentialPrompt {
 public:
  virtual ~CredentialPrompt() = default;
  // Nothing when the user cancelled or the dialog could not be shown.
  virtual std::optional<Credentials> ask(const std::string& caption, const std::string& message) = 0;
};

// The system dialog (CredUIPromptForWindowsCredentials, generic credentials with the "remember"
// box ticked at first). Without credui.dll it answers nothing.
std::unique_ptr<CredentialPrompt> make_system_credential_prompt(
    std::optional<CredUiFunctions> functions = CredUiFunctions::system());

// The registry value name of a proxy's stored credentials: the MD5 digest of its network
// location (host and port) as 32 lower-case hexadecimal digits.
std::wstring proxy_credentials_name(const std::string& proxy);

// The pair stored for `proxy` under the current user's `key`: the decrypted value split at its
// first ":". Nothing when there is none, or it holds no ":". A value that cannot be decrypted is
// logged and removed, and answers nothing, so that the user is asked again.
std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy,
                                                       const std::wstring& key = kSettingsKey);
// Stores "user:password" for `proxy` under the current user's `key` (created when missing); a
// user name holding ":" is not stored (it could not be read back). Throws std::system_error when
// the registry refuses.
void store_proxy_credentials(const std::string& proxy, const std::string& username,
                             const std::string& password,
                             const std::wstring& key = kSettingsKey);

}  // namespace dovrin::win32
