// The browser's native-messaging host: framed JSON messages over standard input and output, a
// table of operations, and the loop that answers requests until the browser closes the channel.
//
// A frame is a 4-byte unsigned length in native byte order followed by that many bytes of UTF-8
// JSON, in both directions. Outgoing JSON is compact, members in their given order, and pure
// ASCII: everything else is written as \u escapes, and the length counts the escaped bytes.
//
// Requests are refused, and the host ends with status 1 without an answer, when the frame is
// longer than kMaxRequestBytes (checked before anything is allocated), cut short, not UTF-8, not
// JSON, nested deeper than kMaxNestingDepth, not an object, or without a text "op". An operation
// without a handler is answered with an "unknownOp" error and the host goes on; a handler that
// throws gets a "requestHandlerException" answer and the host ends with status 1. The end of
// standard input, or a reader that has closed standard output, ends it with status 0.
//
// Threads: single-threaded; one request is read, answered and written before the next read.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

namespace dovrin::nmh {

using Json = nlohmann::ordered_json;

inline constexpr int kCurrentProtocolVersion = 1;
// The browsers allow requests of up to 4 GiB but send the host a few hundred bytes.
inline constexpr std::uint32_t kMaxRequestBytes = 1024 * 1024;
// Serialising JSON recurses once per level; a request this deep is no request of ours.
inline constexpr int kMaxNestingDepth = 64;

// A request the host cannot read: the loop ends with status 1 and no answer.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host's byte streams: standard input, output and error in a real host, memory in tests.
class Channel {
 public:
  virtual ~Channel() = default;
  // Reads up to `size` bytes; 0 only at the end of input. Throws std::system_error on failure.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Writes all of `bytes` at once and flushes them; false when the reader has closed its end.
  // Throws std::system_error on any other failure.
  virtual bool write(std::string_view bytes) = 0;
  // Ends the browser's diagnostic output with a line feed, where the process has that stream.
  virtual void mark_diagnostics() = 0;
};

// Standard input and output as binary streams, and standard error when the process has one.
// Defined in the platform's file; writing to a closed pipe is reported instead of killing the
// process.
std::unique_ptr<Channel> standard_channel();

// True when the process was given a standard error stream (a browser may start the host
// without one). Answered from the first call on; call it before opening any file.
bool stderr_present();

// One framed message.
class Message {
 public:
  explicit Message(Json value) : value_(std::move(value)) {}

  const Json& value() const { return value_; }

  // The next message, or nothing when input ends before its first byte. Throws ProtocolError for
  // a malformed frame.
  static std::optional<Message> receive(Channel& channel, spdlog::logger& logger);
  // The JSON of a frame's body; throws ProtocolError when it is not UTF-8 JSON.
  static Message decode(std::string_view body);

  // The frame: length prefix and compact ASCII JSON.
  std::string encode() const;
  // Logs and writes the frame, then a line feed on standard error; false when the reader has
  // closed standard output.
  bool send(Channel& channel, spdlog::logger& logger) const;

 private:
  Json value_;
};

// A received message read as a request.
class Request {
 public:
  // Throws ProtocolError when the message is not an object with a text "op".
  explicit Request(Json message);

  const std::string& op() const { return op_; }
  // The request's "tabID", null when it has none.
  const Json& tab_id() const { return tab_id_; }
  // The request's "payload", an empty object when it has none.
  const Json& payload() const { return payload_; }
  // The whole message as received.
  const Json& raw() const { return raw_; }

 private:
  Json raw_;
  std::string op_;
  Json tab_id_;
  Json payload_;
};

struct Response {
  std::string response_op;
  Json tab_id;
  std::string status;  // "ok" or "error"
  Json payload;

  // protocolVersion, responseOp, tabID, status, payload, in that order.
  Json to_json() const;
};

// A handler answers the response's status and payload; it signals failure by throwing.
using Handler = std::function<std::pair<std::string, Json>(const Request&)>;
using HandlerTable = std::map<std::string, Handler, std::less<>>;

class NativeMessagingHost {
 public:
  NativeMessagingHost(HandlerTable handlers, Channel& channel,
                      std::shared_ptr<spdlog::logger> logger);

  // Answers requests until the channel ends; returns the process's exit status.
  int run_main_loop();
  // Reads, answers and writes one message; false when the channel has ended (end of input or a
  // closed output). Throws for everything that ends the host with status 1.
  bool process_next_message();
  // The response to one request. A throwing handler's error response is sent from here before
  // the error passes on.
  Response process_request(const Request& request);
  void send_exception_response(const std::string& op, std::exception_ptr error,
                               const Request& request);
  void log_exception(std::exception_ptr error);

 private:
  HandlerTable handlers_;
  Channel& channel_;
  std::shared_ptr<spdlog::logger> logger_;
};

// Logs the start lines ("NMH starting..." and the command line) and runs a host with `handlers`
// on the standard streams. Returns the exit status.
int launch_nmh(HandlerTable handlers, std::shared_ptr<spdlog::logger> logger,
               const std::vector<std::string>& command_line);

}  // namespace dovrin::nmh
