#include "dovrin/outside_input.hpp"

#include <algorithm>

namespace dovrin {

namespace {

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
      it = object.erase(it);
    } else {
      ++it;
    }
  }
}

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
  if (reply.is_array()) {
    for (auto& entry : reply) {
      drop_from(entry, dropped, is_agent_owned_payload_key);
    }
  } else {
    drop_from(reply, dropped, is_agent_owned_key);
  }
  return dropped;
}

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
