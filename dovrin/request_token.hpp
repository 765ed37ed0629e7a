// The data string of a request and the token it carries.
//
// A request reaches the agent as a data string: the path of a legacy metadata file (it ends with
// ".zem", exactly so), or a JSON Web Token, bare or behind a scheme such as "dv:" (the token is the
// text after the last ":"). The token is read here without verifying its signature or expiry: the
// server checks it on every request it comes with, and the agent trusts none of its claims beyond
// where to send it.
//
// Threads: callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dovrin/document.hpp"

namespace dovrin {

// True when the data string names a legacy metadata file.
bool is_zem_data(std::string_view data);

// The token text of a data string: everything after its last ":".
std::string token_text(std::string_view data);

// The claims of a JSON Web Token (header.payload.signature, each part base64url without padding),
// or nothing when the text is not one: a wrong number of parts, a part that is not base64url, a
// header or payload that is not a JSON object.
std::optional<Metadata> decode_token(std::string_view token);

}  // namespace dovrin
