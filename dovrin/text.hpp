// Small text helpers: Base64, percent-decoding, UTF-8 validation, secret masking.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrin {

// Standard Base64 (RFC 4648, with "+/" and padding). Blanks and line breaks are skipped; any
// other character outside the alphabet, wrong padding or a dangling character gives nothing.
std::optional<std::string> base64_decode(std::string_view input);
std::string base64_encode(std::string_view input);

// Text escaped for HTML element content and quoted attribute values (& < > " ').
std::string html_escape(std::string_view text);
// base64url without padding, as JSON Web Tokens write their parts.
std::string base64url_encode(std::string_view input);

// Decodes %XX sequences; a "%" not followed by two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view input);

bool is_valid_utf8(std::string_view text);

std::string to_lower_ascii(std::string_view text);
bool starts_with_icase(std::string_view text, std::string_view prefix);

// A secret shortened for diagnostics: its first few characters and its length, never the whole.
std::string mask_secret(std::string_view secret);

// Replaces whatever looks like a credential in free text (JSON Web Tokens, the value after
// "Bearer " or "Basic ", the password in "scheme://user:password@host") with its masked form. Used
// on every log line and crash report.
std::string scrub_secrets(std::string_view text);

// `count` random bytes from OpenSSL's generator as 2 * `count` lower-case hexadecimal digits
// (unguessable; throws std::runtime_error when the generator fails).
std::string random_hex(std::size_t count);

// Fills {name} placeholders; unknown placeholders stay as they are.
std::string fill_placeholders(
    std::string_view text,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace dovrin
