#include "dovrin/win32/credentials.hpp"

#include <objbase.h>

#include <algorithm>
#include <cwchar>
#include <system_error>
#include <utility>

#include "dovrin/log.hpp"
#include "dovrin/working_copy.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// Room for the names at first; a packed buffer that needs more says how much.
constexpr DWORD kInitialChars = 256;
// The packed buffer is ours to read, never to trust: a size that keeps growing ends the attempt.
constexpr int kMaxUnpackAttempts = 4;

void wipe(std::wstring& text) {
  SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
}

// The text up to its terminator, never beyond the buffer.
std::string narrow_until_nul(const std::wstring& buffer) {
  return narrow(std::wstring(buffer.c_str(), wcsnlen(buffer.c_str(), buffer.size())));
}

class SystemCredentialPrompt final : public CredentialPrompt {
 public:
  explicit SystemCredentialPrompt(std::optional<CredUiFunctions> functions)
      : functions_(std::move(functions)) {}

  std::optional<Credentials> ask(const std::string& caption, const std::string& message) override {
    if (!functions_) {
      main_logger()->warn("The credential dialog is not available (credui.dll).");
      return std::nullopt;
    }
    std::wstring wide_caption = widen(caption);
    std::wstring wide_message = widen(message);
    CREDUI_INFOW info{};
    info.cbSize = sizeof info;
    info.hwndParent = nullptr;
    info.pszMessageText = wide_message.c_str();
    info.pszCaptionText = wide_caption.c_str();
    info.hbmBanner = nullptr;
    ULONG package = 0;
    LPVOID buffer = nullptr;
    ULONG size = 0;
    BOOL save = TRUE;  // the "remember" box starts ticked
    DWORD result = functions_->prompt(&info, 0, &package, nullptr, 0, &buffer, &size, &save,
                                      CREDUIWIN_GENERIC | CREDUIWIN_CHECKBOX);
    main_logger()->debug("CredUIPromptForWindowsCredentials() -> [result={}]", result);
    if (result != ERROR_SUCCESS) {
      if (buffer != nullptr) {
        CoTaskMemFree(buffer);
      }
      return std::nullopt;  // cancelled (ERROR_CANCELLED) or not shown
    }
    auto pair = unpack_credentials(*functions_, buffer, size);
    if (buffer != nullptr) {
      SecureZeroMemory(buffer, size);
      CoTaskMemFree(buffer);
    }
    if (!pair) {
      return std::nullopt;
    }
    return Credentials{std::move(pair->username), std::move(pair->password), save != FALSE};
  }

 private:
  std::optional<CredUiFunctions> functions_;
};

}  // namespace

std::optional<CredUiFunctions> CredUiFunctions::system() {
  static const std::optional<CredUiFunctions> loaded = []() -> std::optional<CredUiFunctions> {
    // Only the system directory: a credui.dll beside a document or in the current directory
    // must never be loaded.
    HMODULE module = LoadLibraryExW(L"credui.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
      main_logger()->warn("credui.dll not loaded (error {}).", GetLastError());
      return std::nullopt;
    }
    CredUiFunctions functions;
    functions.prompt = reinterpret_cast<Prompt>(
        reinterpret_cast<void*>(GetProcAddress(module, "CredUIPromptForWindowsCredentialsW")));
    functions.unpack = reinterpret_cast<Unpack>(
        reinterpret_cast<void*>(GetProcAddress(module, "CredUnPackAuthenticationBufferW")));
    if (functions.prompt == nullptr || functions.unpack == nullptr) {
      main_logger()->warn("credui.dll lacks the credential dialog's functions.");
      return std::nullopt;
    }
    return functions;  // the library stays loaded for the program's life
  }();
  return loaded;
}

std::optional<ProxyCredentials> unpack_credentials(const CredUiFunctions& functions, void* buffer,
                                                   DWORD size) {
  if (buffer == nullptr || size == 0) {
    main_logger()->warn("The credential dialog answered no credentials.");
    return std::nullopt;
  }
  DWORD user_chars = kInitialChars;
  DWORD domain_chars = kInitialChars;
  DWORD password_chars = kInitialChars;
  for (int attempt = 0; attempt < kMaxUnpackAttempts; ++attempt) {
    // One more than asked for, zeroed: whatever the function writes ends with a terminator.
    std::wstring user(user_chars + 1, L'\0');
    std::wstring domain(domain_chars + 1, L'\0');
    std::wstring password(password_chars + 1, L'\0');
    DWORD user_size = user_chars;
    DWORD domain_size = domain_chars;
    DWORD password_size = password_chars;
    BOOL ok = functions.unpack(0, buffer, size, user.data(), &user_size, domain.data(),
                               &domain_size, password.data(), &password_size);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (ok) {
      std::string name = narrow_until_nul(user);
      std::string secret = narrow_until_nul(password);
      wipe(password);
      if (name.empty()) {
        // Wine's stub reports success and fills nothing.
        main_logger()->warn("The credential dialog answered no user name.");
        return std::nullopt;
      }
      return ProxyCredentials{std::move(name), std::move(secret)};
    }
    wipe(password);
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      main_logger()->warn("CredUnPackAuthenticationBuffer failed with error {}.", error);
      return std::nullopt;
    }
    // The sizes now hold what the names need (with their terminators).
    user_chars = std::max(user_chars, user_size);
    domain_chars = std::max(domain_chars, domain_size);
    password_chars = std::max(password_chars, password_size);
  }
  main_logger()->warn("CredUnPackAuthenticationBuffer kept asking for larger buffers.");
  return std::nullopt;
}

std::unique_ptr<CredentialPrompt> make_system_credential_prompt(
    std::optional<CredUiFunctions> functions) {
  return std::make_unique<SystemCredentialPrompt>(std::move(functions));
}

std::wstring proxy_credentials_name(const std::string& proxy) {
  return widen(md5_hex(proxy));
}

std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy,
                                                       const std::wstring& key) {
  std::wstring name = proxy_credentials_name(proxy);
  std::optional<std::string> stored;
  try {
    stored = UserSettings(key, true).get_decrypted(name);
  } catch (const std::system_error& e) {
    // Another Windows user's value (a copied profile) or a damaged one: it will never decrypt,
    // so it goes, and the user is asked again instead of the failure ending the agent.
    main_logger()->warn("Stored credentials for proxy {} cannot be decrypted ({}); removing them.",
                        proxy, e.what());
    try {
      UserSettings(key).remove(name);
    } catch (const std::system_error& removal) {
      main_logger()->warn("Removing the stored credentials failed: {}", removal.what());
    }
    return std::nullopt;
  }
  if (!stored) {
    main_logger()->debug("load_proxy_credentials() -> None [proxy={}]", proxy);
    return std::nullopt;
  }
  auto colon = stored->find(':');
  if (colon == std::string::npos) {
    SecureZeroMemory(stored->data(), stored->size());
    main_logger()->warn("Stored credentials for proxy {} hold no user name; ignored.", proxy);
    return std::nullopt;
  }
  ProxyCredentials credentials{stored->substr(0, colon), stored->substr(colon + 1)};
  SecureZeroMemory(stored->data(), stored->size());
  main_logger()->debug("load_proxy_credentials() -> found [proxy={}, user={}]", proxy,
                       credentials.username);
  return credentials;
}

void store_proxy_credentials(const std::string& proxy, const std::string& username,
                             const std::string& password, const std::wstring& key) {
  if (username.find(':') != std::string::npos) {
    // The stored value is split at its first ":", and Basic authentication cannot carry such a
    // name either.
    main_logger()->warn("Credentials for proxy {} not stored: the user name holds a \":\".",
                        proxy);
    return;
  }
  std::string secret = username + ":" + password;
  try {
    UserSettings(key).set_encrypted(proxy_credentials_name(proxy), secret);
  } catch (...) {
    SecureZeroMemory(secret.data(), secret.size());
    throw;
  }
  SecureZeroMemory(secret.data(), secret.size());
  main_logger()->info("Stored credentials for proxy {} [user={}].", proxy, username);
}

}  // namespace dovrin::win32
