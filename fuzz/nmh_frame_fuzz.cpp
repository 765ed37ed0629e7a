// libFuzzer target for the native-messaging frame reader and the answers built from what it
// reads.
//
// The input is the host's whole standard input. Every message read must end either as a
// ProtocolError or as a request whose "unknownOp" answer encodes to a frame whose length prefix
// counts its pure-ASCII body, and whose body reads back as the same JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "dovrin/nmh/nmh.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

class InputChannel final : public dovrin::nmh::Channel {
 public:
  explicit InputChannel(std::string_view input) : input_(input) {}
  std::size_t read(char* buffer, std::size_t size) override {
    // Pieces of at most 3 bytes, so that reads that end inside a prefix are exercised too.
    std::size_t n = std::min({size, input_.size(), std::size_t{3}});
    std::memcpy(buffer, input_.data(), n);
    input_.remove_prefix(n);
    return n;
  }
  bool write(std::string_view /*bytes*/) override { return true; }
  void mark_diagnostics() override {}

 private:
  std::string_view input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dovrin::nmh;
  static auto logger =
      std::make_shared<spdlog::logger>("NMH", std::make_shared<spdlog::sinks::null_sink_mt>());
  InputChannel channel(std::string_view(reinterpret_cast<const char*>(data), size));
  for (;;) {
    std::optional<Message> message;
    try {
      message = Message::receive(channel, *logger);
    } catch (const ProtocolError&) {
      return 0;
    }
    if (!message) {
      return 0;
    }
    try {
      Request request(message->value());
      HandlerTable none;
      NativeMessagingHost host(none, channel, logger);
      Response response = host.process_request(request);
      check(response.status == "error");
      std::string frame = Message(response.to_json()).encode();
      check(frame.size() >= 4);
      std::uint32_t length = 0;
      std::memcpy(&length, frame.data(), 4);
      check(length == frame.size() - 4);
      std::string_view body(frame.data() + 4, length);
      for (unsigned char c : body) {
        check(c < 0x80);
      }
      // Compared as text: a number too large for a double is written as null on both sides.
      check(Json::parse(body).dump() == response.to_json().dump());
    } catch (const ProtocolError&) {
      return 0;
    }
  }
}
