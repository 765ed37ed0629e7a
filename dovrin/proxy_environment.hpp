// The proxies the environment names (http_proxy, https_proxy, no_proxy, in either case), as
// command-line programs read them: what a shell answers where the desktop configures none.
#pragma once

#include "dovrin/osadapter.hpp"

namespace dovrin {

ProxySettings proxy_settings_from_environment();

}  // namespace dovrin
