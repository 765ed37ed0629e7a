// libFuzzer target for the data-string classification and the token decoder.
//
// Any input must be classified without a fault; the token text never holds a ":"; a decoded token
// is a JSON object whose claims the handler can read and serialise again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin/request_token.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (dovrin::is_zem_data(input)) {
    check(input.size() >= 4);
    return 0;
  }
  std::string token = dovrin::token_text(input);
  check(token.find(':') == std::string::npos);
  check(token.size() <= input.size());
  auto claims = dovrin::decode_token(token);
  if (!claims) {
    return 0;
  }
  check(claims->is_object());
  // What the handler reads: text claims and the flag list; the dump is what the store writes.
  for (const char* name : {"url", "action", "sub", "key"}) {
    auto it = claims->find(name);
    if (it != claims->end() && it->is_string()) {
      check(it->get_ref<const std::string&>().size() <= size);
    }
  }
  (void)claims->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return 0;
}
