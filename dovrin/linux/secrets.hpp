// Proxy credentials in the desktop's secret service (libsecret), one item per proxy address,
// holding "user:password" as its secret. Nothing is ever written to a plain file: without a
// secret service nothing is stored and nothing is found.
//
// Threads: the main thread; the calls block on the session bus.
#pragma once

#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

namespace dovrin::linux_shell {

std::optional<ProxyCredentials> lookup_proxy_credentials(const std::string& proxy);
bool save_proxy_credentials(const std::string& proxy, const std::string& username,
                            const std::string& password);

}  // namespace dovrin::linux_shell
