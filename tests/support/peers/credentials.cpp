/*
 * Writes a one-entry htpasswd file whose password is hashed by crypt_r with an MD5-crypt setting:
 * "$1$", eight random salt characters, then "$".
 */
#include "tests/support/peers/credentials.hpp"

#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <crypt.h>

namespace dovrin::test::peers {

void write_htpasswd(const std::filesystem::path& path, const Credentials& credentials) {
  // The colon separates the user from the hash, and a line break would start a second entry.
  if (credentials.user.find_first_of(":\r\n") != std::string::npos) {
    throw std::invalid_argument("an htpasswd user name cannot contain ':' or a line break");
  }
  static constexpr char kSaltChars[] =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device random;
  std::string setting = "$1$";
  for (int i = 0; i < 8; ++i) {
    // sizeof counts the terminating NUL, so subtracting one keeps the index within the 64 salt
    // characters.
    setting += kSaltChars[random() % (sizeof kSaltChars - 1)];
  }
  setting += '$';
  // crypt_data is large, so it is allocated on the heap rather than on the stack.
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(credentials.password.c_str(), setting.c_str(), data.get());
  // Anything other than a string starting with '$' counts as failure, not only a null result.
  if (hash == nullptr || hash[0] != '$') {
    throw std::runtime_error("crypt_r cannot make an MD5-crypt hash");
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << credentials.user << ':' << hash << '\n';
  if (!out.flush()) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace dovrin::test::peers
