#include "dovrin/curl_util.hpp"

namespace dovrin {

// OpenSSL has no store of its own on Windows; ask libcurl to load the system's.
void apply_system_trust(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace dovrin
