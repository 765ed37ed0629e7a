// libFuzzer target for the replies to a lock request: the WebDAV LOCK reply's XML, from which the
// lock token is taken, and the JSON lock reply.
//
// Any input must yield no token or a token without white space at either end; the JSON reading
// must answer a value or nothing, never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dovrin/http.hpp"
#include "dovrin/webdav.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  dovrin::ServerReply reply;
  reply.status = 200;
  reply.text = body;
  auto token = dovrin::WebDAVClient::_extract_lock_token(reply);
  if (token && !token->empty()) {
    check(!is_blank(token->front()) && !is_blank(token->back()));
  }

  dovrin::HttpResponse response;
  response.status = 200;
  response.body = body;
  if (auto answer = response.json(); answer && answer->is_object()) {
    (void)answer->value("token", nlohmann::json()).dump();
  }
  return 0;
}
