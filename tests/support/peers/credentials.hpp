// User name and password of a test peer, and the htpasswd file Apache and squid read them from.
#pragma once

#include <filesystem>
#include <string>

namespace dovrin::test::peers {

struct Credentials {
  std::string user;
  std::string password;
};

// Writes `path` as an htpasswd file with one entry, the password hashed with MD5-crypt
// ("$1$..."), which both Apache (APR) and squid's basic_ncsa_auth accept.
void write_htpasswd(const std::filesystem::path& path, const Credentials& credentials);

}  // namespace dovrin::test::peers
