/*
 * Separates a request's data string into its token and reads the token's claims. decode_token cuts
 * the token at its dots and needs exactly three parts. It then checks that the header decodes to a
 * JSON object and the signature to base64url before answering the payload object. base64url_decode
 * maps the URL alphabet to standard base64 and restores the padding before calling base64_decode.
 */
#include "dovrin/request_token.hpp"

#include <vector>

#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"

namespace dovrin {
namespace {

// base64url (RFC 4648 section 5); the padding is optional, as tokens leave it out.
std::optional<std::string> base64url_decode(std::string_view part) {
  while (!part.empty() && part.back() == '=') {
    part.remove_suffix(1);
  }
  std::string standard;
  standard.reserve(part.size() + 3);
  for (char c : part) {
    if (c == '-') {
      standard += '+';
    } else if (c == '_') {
      standard += '/';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      standard += c;
    } else {
      return std::nullopt;
    }
  }
  // A length of 1 mod 4 leaves a final character holding six bits, less than a byte, so no valid
  // encoding ends that way. A remainder of 2 or 3 is completed with "==" or "=".
  if (standard.size() % 4 == 1) {
    return std::nullopt;
  }
  while (standard.size() % 4 != 0) {
    standard += '=';
  }
  return base64_decode(standard);
}

std::optional<Metadata> json_object(std::string_view part) {
  auto bytes = base64url_decode(part);
  if (!bytes) {
    return std::nullopt;
  }
  // The decoded bytes go through the outside-JSON depth limit, and arrays, strings and other
  // values that are not objects are refused.
  auto value = parse_outside_json<Metadata>(*bytes);
  if (!value.is_object()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

bool is_zem_data(std::string_view data) {
  return data.ends_with(".zem");
}

std::string token_text(std::string_view data) {
  // Text without a colon is taken whole; "dv:abc" gives "abc".
  auto colon = data.rfind(':');
  return std::string(colon == std::string_view::npos ? data : data.substr(colon + 1));
}

std::optional<Metadata> decode_token(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = token.find('.', start);
    // Every dot starts a new part, so "a.b.c.d" gives four parts and is refused below.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  if (parts.size() != 3 || !json_object(parts[0]) || !base64url_decode(parts[2])) {
    return std::nullopt;
  }
  return json_object(parts[1]);
}

}  // namespace dovrin
