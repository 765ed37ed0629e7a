/*
 * Stores and looks up proxy credentials in the desktop's secret service through libsecret's
 * blocking password calls, keyed by one string attribute that holds the proxy address. Saving
 * joins the user name and password with a colon into the item's secret, and lookup splits it back
 * apart. Both calls use the same static schema, and both turn a secret-service error into a logged
 * warning and an empty or false answer.
 */
#include "dovrin/linux/secrets.hpp"

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include "dovrin/log.hpp"

namespace dovrin::linux_shell {

namespace {

const SecretSchema* proxy_schema() {
  // A function-local static, so every call passes the same schema pointer; the attribute list ends
  // with the null-named entry that libsecret takes as its terminator.
  static const SecretSchema schema = {
      "com.tolvaro.Dovrin.ProxyCredentials",
      SECRET_SCHEMA_NONE,
      {{"proxy", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

}  // namespace

std::optional<ProxyCredentials> lookup_proxy_credentials(const std::string& proxy) {
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(proxy_schema(), nullptr, &error, "proxy", proxy.c_str(), nullptr);
  if (error != nullptr) {
    main_logger()->warn("Proxy credentials not readable from the secret service: {}",
                        error->message);
    g_error_free(error);
    return std::nullopt;
  }
  // No error but no item for this proxy: nothing was stored for it.
  if (secret == nullptr) {
    return std::nullopt;
  }
  std::string value(secret);
  secret_password_free(secret);
  // Split at the first colon, so "u:p:q" gives user "u" and password "p:q"; a secret without any
  // colon counts as not found.
  auto colon = value.find(':');
  if (colon == std::string::npos) {
    return std::nullopt;
  }
  return ProxyCredentials{value.substr(0, colon), value.substr(colon + 1)};
}

bool save_proxy_credentials(const std::string& proxy, const std::string& username,
                            const std::string& password) {
  GError* error = nullptr;
  std::string label = "Dovrin proxy " + proxy;
  std::string value = username + ":" + password;
  gboolean stored =
      secret_password_store_sync(proxy_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                 value.c_str(), nullptr, &error, "proxy", proxy.c_str(), nullptr);
  if (error != nullptr) {
    main_logger()->warn("Proxy credentials not stored (no secret service): {}", error->message);
    g_error_free(error);
    return false;
  }
  // With no error set, the store call's own result still decides the answer.
  return stored != FALSE;
}

}  // namespace dovrin::linux_shell
