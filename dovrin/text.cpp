#include "dovrin/text.hpp"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace dovrin {

namespace {

constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// When an authentication scheme followed by credentials starts at `i`, appends the scheme and
// the masked credentials to `out` and answers where they end; otherwise answers `i`.
std::size_t mask_scheme_credentials(std::string_view text, std::size_t i, std::string& out) {
  if (i > 0 && is_token_char(text[i - 1])) {
    return i;
  }
  for (std::string_view scheme : {"Bearer ", "Basic "}) {
    if (!starts_with_icase(text.substr(i), scheme)) {
      continue;
    }
    std::size_t start = i + scheme.size();
    std::size_t end = text.find_first_of(" \"',\r\n]", start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    if (end > start) {
      out.append(text.substr(i, scheme.size()));
      out += mask_secret(text.substr(start, end - start));
      return end;
    }
  }
  return i;
}

// When a URL's "://" starts at `i` and its authority carries a password ("user:password@host"),
// appends "://user:[redacted]@" to `out` and answers where the host begins; otherwise `i`.
std::size_t mask_url_password(std::string_view text, std::size_t i, std::string& out) {
  if (text.compare(i, 3, "://") != 0) {
    return i;
  }
  std::size_t start = i + 3;
  std::size_t end = text.find_first_of("/?#\"' <>\r\n\t", start);
  if (end == std::string_view::npos) {
    end = text.size();
  }
  std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string_view::npos || at < start) {
    return i;
  }
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) {
    return i;  // a user name alone
  }
  out.append("://").append(text.substr(start, colon - start)).append(":[redacted]@");
  return at + 1;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view input) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t symbols = 0;
  std::size_t padding = 0;
  for (char c : input) {
    if (c == '=') {
      ++padding;
      continue;
    }
    int v = base64_value(c);
    if (v < 0) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        continue;  // line breaks and blanks are allowed anywhere
      }
      return std::nullopt;
    }
    if (padding > 0) {
      return std::nullopt;  // data after padding
    }
    ++symbols;
    buffer = (buffer << 6U) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> static_cast<unsigned>(bits)) & 0xFFU));
    }
  }
  std::size_t rest = symbols % 4;
  if (rest == 1) {
    return std::nullopt;
  }
  if (rest != 0 && padding != 4 - rest) {
    return std::nullopt;  // missing or wrong padding
  }
  if (rest == 0 && padding != 0) {
    return std::nullopt;
  }
  return out;
}

std::string base64_encode(std::string_view input) {
  std::string out;
  out.reserve((input.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(input[k]));
  };
  for (; i + 2 < input.size(); i += 3) {
    std::uint32_t n = (byte(i) << 16U) | (byte(i + 1) << 8U) | byte(i + 2);
    out += kBase64Alphabet[(n >> 18U) & 63U];
    out += kBase64Alphabet[(n >> 12U) & 63U];
    out += kBase64Alphabet[(n >> 6U) & 63U];
    out += kBase64Alphabet[n & 63U];
  }
  if (i + 1 == input.size()) {
    std::uint32_t n = byte(i) << 16U;
    out += kBase64Alphabet[(n >> 18U) & 63U];
    out += kBase64Alphabet[(n >> 12U) & 63U];
    out += "==";
  } else if (i + 2 == input.size()) {
    std::uint32_t n = (byte(i) << 16U) | (byte(i + 1) << 8U);
    out += kBase64Alphabet[(n >> 18U) & 63U];
    out += kBase64Alphabet[(n >> 12U) & 63U];
    out += kBase64Alphabet[(n >> 6U) & 63U];
    out += '=';
  }
  return out;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      int hi = hex_value(input[i + 1]);
      int lo = hex_value(input[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0U) == 0xC0U) {
      len = 2;
      cp = c & 0x1FU;
    } else if ((c & 0xF0U) == 0xE0U) {
      len = 3;
      cp = c & 0x0FU;
    } else if ((c & 0xF8U) == 0xF0U) {
      len = 4;
      cp = c & 0x07U;
    } else {
      return false;
    }
    if (i + len > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0U) != 0x80U) {
        return false;
      }
      cp = (cp << 6U) | (cc & 0x3FU);
    }
    static constexpr std::array<std::uint32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;  // overlong form, out of range, or a surrogate
    }
    i += len;
  }
  return true;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

bool starts_with_icase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

std::string mask_secret(std::string_view secret) {
  if (secret.size() < 16) {
    return "[redacted]";
  }
  std::string masked(secret.substr(0, 4));
  masked.append("...[redacted ").append(std::to_string(secret.size())).append("]");
  return masked;
}

std::string scrub_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // A JSON Web Token: "eyJ" then three Base64url segments separated by dots.
    if (text.compare(i, 3, "eyJ") == 0 && (i == 0 || !is_token_char(text[i - 1]))) {
      std::size_t j = i;
      int dots = 0;
      while (j < text.size() && (is_token_char(text[j]) || (text[j] == '.' && dots < 2))) {
        if (text[j] == '.') {
          ++dots;
        }
        ++j;
      }
      if (dots == 2) {
        out += mask_secret(text.substr(i, j - i));
        i = j;
        continue;
      }
    }
    // The form authenticator in a query ("_authenticator=<value>").
    if (constexpr std::string_view kAuthenticator = "_authenticator=";
        text.compare(i, kAuthenticator.size(), kAuthenticator) == 0) {
      std::size_t j = i + kAuthenticator.size();
      while (j < text.size() && text[j] != '&' && text[j] != '#' && text[j] != '"' &&
             text[j] != '\'' && text[j] != ' ' && text[j] != '\n' && text[j] != ',') {
        ++j;
      }
      out.append(kAuthenticator);
      if (j > i + kAuthenticator.size()) {
        out += mask_secret(text.substr(i + kAuthenticator.size(), j - i - kAuthenticator.size()));
      }
      i = j;
      continue;
    }
    // A password written into a URL.
    if (std::size_t end = mask_url_password(text, i, out); end != i) {
      i = end;
      continue;
    }
    // Credentials after an authentication scheme.
    if (std::size_t end = mask_scheme_credentials(text, i, out); end != i) {
      i = end;
      continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string fill_placeholders(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      auto close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        auto name = text.substr(i + 1, close - i - 1);
        bool found = false;
        for (const auto& [key, value] : values) {
          if (key == name) {
            out.append(value);
            found = true;
            break;
          }
        }
        if (found) {
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  for (char& c : text) {
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  while (!text.empty() && text.back() == '=') {
    text.pop_back();
  }
  return text;
}

std::string random_hex(std::size_t count) {
  std::vector<unsigned char> bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw std::runtime_error("the random number generator failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace dovrin
