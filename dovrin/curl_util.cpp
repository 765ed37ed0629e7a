/*
 * Runs libcurl's global initialisation once per process, however many callers there are.
 */
#include "dovrin/curl_util.hpp"

#include <mutex>

namespace dovrin {

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace dovrin
