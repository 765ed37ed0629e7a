/*
 * Checks text and values that arrive from servers and files before the agent uses them.
 * drop_agent_owned_keys passes a metadata reply through drop_from: list entries are checked with
 * the payload predicate, and an object reply with the top-level one. web_address and same_origin
 * both go through parse_web_url, which holds libcurl's URL handle in a unique_ptr so every early
 * return frees it. url_part copies each libcurl string out before freeing it. json_depth_within is
 * a single scan over the characters that parse_outside_json runs before the JSON parser.
 */
#include "dovrin/outside_input.hpp"

#include <algorithm>
#include <memory>

#include <curl/curl.h>

#include "dovrin/session.hpp"

namespace dovrin {

namespace {

// Erases each member of `object` that `owned` accepts and appends its name to `dropped` unless it
// is already there, so a name found in several payload entries is reported once. A value that is
// not an object, such as a string, number or null entry in a list, is left untouched.
void drop_from(Metadata& object, std::vector<std::string>& dropped,
               bool (*owned)(std::string_view)) {
  if (!object.is_object()) {
    return;
  }
  for (auto it = object.begin(); it != object.end();) {
    if (owned(it.key())) {
      if (std::find(dropped.begin(), dropped.end(), it.key()) == dropped.end()) {
        dropped.push_back(it.key());
      }
      // erase answers the iterator to the next member, so the iterator only advances in the else
      // branch; advancing after an erase as well would skip the member that follows an erased one.
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Any libcurl error, including a part the URL lacks, gives an empty string, which callers read as
// absent.
std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
    return {};
  }
  std::string out(text);
  curl_free(text);
  return out;
}

// The parsed http(s) URL of `address` (resolved against `base` when relative and a base is
// given); nothing otherwise.
CurlUrl parse_web_url(std::string_view address, std::string_view base) {
  CurlUrl url(curl_url(), curl_url_cleanup);
  // Control characters and spaces are never part of an address the agent sends; the URL parser
  // would pass some of them on.
  bool clean = url != nullptr && !address.empty() &&
               std::none_of(address.begin(), address.end(), [](char c) {
                 // Bytes up to 0x20 (control characters and the space) and DEL reject the address.
                 // The cast to unsigned keeps the bytes of multi-byte UTF-8 characters, which are
                 // negative as signed char, from counting as control characters.
                 return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
               });
  if (!clean) {
    return {nullptr, curl_url_cleanup};
  }
  if (!base.empty()) {
    // The base is held to the same rules with no base of its own, so a relative or non-web base
    // makes the whole call fail instead of resolving against it.
    CurlUrl parsed_base = parse_web_url(base, {});
    if (!parsed_base) {
      return {nullptr, curl_url_cleanup};
    }
    url.reset(curl_url_dup(parsed_base.get()));
    if (!url) {
      return {nullptr, curl_url_cleanup};
    }
  }
  // Without a base, only an absolute URL parses; with one, a reference is resolved against it.
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(address).c_str(), 0) != CURLUE_OK) {
    return {nullptr, curl_url_cleanup};
  }
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  // The scheme is checked on the resolved URL, so an absolute ftp: address given with an http base
  // is still refused. An empty host is refused too.
  if ((scheme != "http" && scheme != "https") || url_part(url.get(), CURLUPART_HOST).empty()) {
    return {nullptr, curl_url_cleanup};
  }
  return url;
}

// A payload entry also loses "tempfile", on top of every name in kAgentOwnedKeys.
bool is_agent_owned_payload_key(std::string_view key) {
  return is_agent_owned_key(key) ||
         std::find(kAgentOwnedPayloadKeys.begin(), kAgentOwnedPayloadKeys.end(), key) !=
             kAgentOwnedPayloadKeys.end();
}

}  // namespace

bool is_agent_owned_key(std::string_view key) {
  return std::find(kAgentOwnedKeys.begin(), kAgentOwnedKeys.end(), key) != kAgentOwnedKeys.end();
}

std::vector<std::string> drop_agent_owned_keys(Metadata& reply) {
  std::vector<std::string> dropped;
  // Any reply that is neither a list nor an object goes to drop_from, which leaves it unchanged,
  // so the answer is an empty list.
  if (reply.is_array()) {
    for (auto& entry : reply) {
      drop_from(entry, dropped, is_agent_owned_payload_key);
    }
  } else {
    drop_from(reply, dropped, is_agent_owned_key);
  }
  return dropped;
}

bool is_header_value_sendable(std::string_view value) {
  // The view is built with an explicit length of 3 so that the NUL is searched for as well; a
  // plain string literal would end at it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> web_address(std::string_view address, std::string_view base) {
  CurlUrl url = parse_web_url(address, base);
  if (!url) {
    return std::nullopt;
  }
  // The answer is libcurl's own rendering of the resolved URL rather than the text given, so equal
  // addresses come back in one spelling.
  std::string out = url_part(url.get(), CURLUPART_URL);
  if (out.empty()) {
    return std::nullopt;
  }
  return out;
}

bool same_origin(std::string_view a, std::string_view b) {
  // Both addresses must first pass the same http(s) and host checks as web_address; only then does
  // parse_url compare their scheme, host and port.
  if (!parse_web_url(a, {}) || !parse_web_url(b, {})) {
    return false;
  }
  auto first = parse_url(std::string(a));
  auto second = parse_url(std::string(b));
  return first && second && first->scheme == second->scheme && first->host == second->host &&
         first->port == second->port;
}

// Counts the brackets opened outside strings and fails as soon as the count passes `limit`: with a
// limit of 2, "[[1]]" passes and "[[[1]]]" fails at its third "[". A backslash inside a string
// skips the next character, so an escaped quote does not end the string. A closer met at depth
// zero is ignored, so the unsigned count never wraps below zero.
bool json_depth_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return false;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace dovrin
