#include "dovrin/curl_util.hpp"

namespace dovrin {

// libcurl as packaged on Linux already uses the system's CA bundle.
void apply_system_trust(CURL* /*handle*/) {}

}  // namespace dovrin
