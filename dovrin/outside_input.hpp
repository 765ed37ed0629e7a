// Limits on what the agent accepts from outside: JSON from servers and files, the metadata
// members that only the agent itself may set, the addresses a server hands the agent and the
// values it sends back in header fields.
//
// Threads: callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dovrin/document.hpp"

namespace dovrin {

// Metadata members that only the agent sets. A server reply (or a legacy .zem header) that names
// one is not allowed to set it: these members decide which local files are copied, attached,
// listed or erased, where the store keeps the document, and what counts as synchronised.
inline constexpr auto kAgentOwnedKeys = std::to_array<std::string_view>(
    {"jwt", "user", "action", "payloads", "tempfiles", "flags", "checksum", "basename", "synced_at",
     "lock-token", "uploaded", "upload_failed_at", "is_new", "dirname", "retry_parked",
     "checkin_pending", "acquiring"});

// Members of one "payloads" entry that only the agent sets, besides those above.
inline constexpr auto kAgentOwnedPayloadKeys = std::to_array<std::string_view>({"tempfile"});

bool is_agent_owned_key(std::string_view key);

// Removes the agent's own members from a server's metadata reply: from `reply` itself when it is
// an object, and from every object entry when it is a list (the entries become "payloads").
// Answers the names removed, each once, in the order found.
std::vector<std::string> drop_agent_owned_keys(Metadata& reply);

// False when a decoded cookie value holds a carriage return, a line feed, a NUL or ";": sent
// raw, such a value would end the header or the cookie early and smuggle in others.
bool is_cookie_value_sendable(std::string_view value);

// The name of the first cookie of `params` whose decoded value is not sendable; nothing when
// every value is.
std::optional<std::string> unsendable_cookie(const WebDAVParams& params);

// False when `value` holds a carriage return, a line feed or a NUL: sent in a header field, it
// would end the field and smuggle in others.
bool is_header_value_sendable(std::string_view value);

// An address from outside as the agent may use it: an absolute http or https URL, as the URL
// parser writes it back. A relative reference is resolved against `base` when
// one is given (the address of the request whose reply named it). Nothing for any other scheme
// (file:, ftp:, javascript:, ...), a missing host, or text that is not a URL.
std::optional<std::string> web_address(std::string_view address, std::string_view base = {});

// True when both are http(s) URLs of the same scheme, host (in any case) and port (the
// scheme's default when none is written), as parse_url reads them.
bool same_origin(std::string_view a, std::string_view b);

// The deepest nesting of arrays and objects accepted in JSON from outside. The agent's own
// metadata nests four levels deep; the parsed value is copied, compared and written by recursive
// code, so a deeper document is refused before it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 64;
// The same for metadata.json, which holds reply values one level below its own members
// ("payloads"), so every record made from an accepted reply reads back.
inline constexpr std::size_t kMaxStoredJsonDepth = kMaxJsonDepth + 4;

// True when no array or object in `text` is nested deeper than `limit`; strings are skipped.
// Text that is not JSON may pass: the parser then refuses it.
bool json_depth_within(std::string_view text, std::size_t limit = kMaxJsonDepth);

// Parses JSON from outside: a discarded value (is_discarded()) when the text is not JSON or is
// nested deeper than kMaxJsonDepth.
template <typename Json>
Json parse_outside_json(std::string_view text) {
  if (!json_depth_within(text)) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace dovrin
