// RAII handles for libcurl and the platform's choice of trusted root certificates.
#pragma once

#include <memory>

#include <curl/curl.h>

namespace dovrin {

struct CurlEasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// libcurl's global set-up, done once.
void ensure_curl_initialised();

// Makes the handle trust the operating system's store of root certificates: the Windows
// certificate store on Windows, the system bundle elsewhere.
void apply_system_trust(CURL* handle);

}  // namespace dovrin
