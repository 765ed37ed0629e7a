/*
 * Implements the framing and the request loop. Message::receive reads the length prefix and body
 * through read_fully, decode checks UTF-8 and depth before parsing, Request picks out op, tabID
 * and payload, and NativeMessagingHost dispatches to the handler table and sends the Response back
 * framed by encode. Log lines use to_text with non-ASCII kept, while the wire form escapes it. A
 * handler's exception is answered first and then rethrown, so run_main_loop logs it and returns 1.
 */
#include "dovrin/nmh/nmh.hpp"

#include <cstring>

#include "dovrin/log.hpp"
#include "dovrin/text.hpp"

namespace dovrin::nmh {

namespace {

constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

// Reads until `size` bytes are there or input ends; answers how many arrived.
std::size_t read_fully(Channel& channel, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // Pipes may deliver fewer bytes than asked, so the loop keeps asking for the rest until a read
    // returns 0.
    std::size_t got = channel.read(buffer + done, size - done);
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

// Compact, members in order; text that is not UTF-8 (an error message in a legacy code page,
// say) is replaced rather than allowed to stop the answer.
std::string to_text(const Json& value, bool ascii) {
  return value.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

// One line: the error's type and message.
std::string one_line(std::string text) {
  // Each line feed or carriage return becomes one space, so the text keeps its length.
  for (char& c : text) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  return text;
}

}  // namespace

// --- Message -------------------------------------------------------------------------------------

std::optional<Message> Message::receive(Channel& channel, spdlog::logger& logger) {
  char prefix[kLengthBytes];
  std::size_t got = read_fully(channel, prefix, kLengthBytes);
  // Zero bytes before any prefix is the browser closing the channel normally; a partial prefix is
  // a protocol error.
  if (got == 0) {
    logger.info("NMH received EOF, terminating");
    return std::nullopt;
  }
  if (got < kLengthBytes) {
    throw ProtocolError("input ended inside a length prefix (" + std::to_string(got) +
                        " of 4 bytes)");
  }
  std::uint32_t length = 0;
  std::memcpy(&length, prefix, kLengthBytes);  // native byte order, as the browsers write it
  // Checked before the body string is made, so a prefix announcing 2,000,000 bytes throws without
  // allocating 2 MB.
  if (length > kMaxRequestBytes) {
    throw ProtocolError("message of " + std::to_string(length) + " bytes refused (limit " +
                        std::to_string(kMaxRequestBytes) + ")");
  }
  std::string body(length, '\0');
  got = read_fully(channel, body.data(), length);
  if (got < length) {
    throw ProtocolError("input ended after " + std::to_string(got) + " of " +
                        std::to_string(length) + " message bytes");
  }
  Message message = decode(body);
  logger.info("Received message: {}", to_text(message.value_, false));
  return message;
}

Message Message::decode(std::string_view body) {
  if (!is_valid_utf8(body)) {
    throw ProtocolError("message is not UTF-8");
  }
  // nlohmann reports how many containers are already open when one starts, so a container opening
  // at kMaxNestingDepth or deeper stops the parse. The ProtocolError is not a Json::exception and
  // passes the catch below unchanged.
  auto limit_depth = [](int depth, Json::parse_event_t event, Json& /*parsed*/) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxNestingDepth) {
      throw ProtocolError("message nested deeper than " + std::to_string(kMaxNestingDepth) +
                          " levels");
    }
    // Returning true keeps every parsed value.
    return true;
  };
  try {
    return Message(Json::parse(body, limit_depth));
  } catch (const Json::exception& e) {  // a parse error, or a number out of range ("1e400")
    throw ProtocolError(std::string("message is not JSON: ") + e.what());
  }
}

std::string Message::encode() const {
  std::string body = to_text(value_, true);
  // The prefix is 32 bits wide and counts the escaped bytes, so a body of more than UINT32_MAX
  // bytes cannot be framed.
  if (body.size() > UINT32_MAX) {
    throw std::length_error("message too long for a frame");
  }
  auto length = static_cast<std::uint32_t>(body.size());
  std::string frame(kLengthBytes, '\0');
  std::memcpy(frame.data(), &length, kLengthBytes);
  frame += body;
  return frame;
}

bool Message::send(Channel& channel, spdlog::logger& logger) const {
  logger.info("Sending message: {}", to_text(value_, false));
  if (!channel.write(encode())) {
    return false;
  }
  // Reached only after a successful write, so the diagnostic line feed follows each frame that was
  // delivered.
  channel.mark_diagnostics();
  return true;
}

// --- Request and Response ------------------------------------------------------------------------

Request::Request(Json message) : raw_(std::move(message)) {
  if (!raw_.is_object()) {
    throw ProtocolError("message is not a JSON object");
  }
  auto op = raw_.find("op");
  if (op == raw_.end() || !op->is_string()) {
    throw ProtocolError("message has no text \"op\"");
  }
  op_ = op->get<std::string>();
  auto tab = raw_.find("tabID");
  // tabID is copied whatever its JSON type, so the response echoes it unchanged.
  tab_id_ = tab != raw_.end() ? *tab : Json(nullptr);
  auto payload = raw_.find("payload");
  payload_ = payload != raw_.end() ? *payload : Json::object();
}

Json Response::to_json() const {
  Json out = Json::object();
  // ordered_json keeps insertion order, which fixes the member order on the wire.
  out["protocolVersion"] = kCurrentProtocolVersion;
  out["responseOp"] = response_op;
  out["tabID"] = tab_id;
  out["status"] = status;
  out["payload"] = payload;
  return out;
}

// --- NativeMessagingHost -------------------------------------------------------------------------

NativeMessagingHost::NativeMessagingHost(HandlerTable handlers, Channel& channel,
                                         std::shared_ptr<spdlog::logger> logger)
    : handlers_(std::move(handlers)), channel_(channel), logger_(std::move(logger)) {}

int NativeMessagingHost::run_main_loop() {
  logger_->info("NMH started.");
  try {
    while (process_next_message()) {
    }
    return 0;
  } catch (...) {
    log_exception(std::current_exception());
    return 1;
  }
}

bool NativeMessagingHost::process_next_message() {
  auto message = Message::receive(channel_, *logger_);
  if (!message) {
    return false;
  }
  // The Request constructor throws ProtocolError for a non-object or a missing op, which ends the
  // loop without an answer.
  Response response = process_request(Request(message->value()));
  if (!Message(response.to_json()).send(channel_, *logger_)) {
    logger_->info("NMH output closed, terminating");
    return false;
  }
  return true;
}

Response NativeMessagingHost::process_request(const Request& request) {
  auto handler = handlers_.find(request.op());
  // An unknown op is answered with the whole received message echoed back, and the loop goes on.
  if (handler == handlers_.end()) {
    Json payload = Json::object();
    payload["errorType"] = "unknownOp";
    payload["receivedMessage"] = request.raw();
    return {request.op(), request.tab_id(), "error", std::move(payload)};
  }
  try {
    auto [status, payload] = handler->second(request);
    return {request.op(), request.tab_id(), std::move(status), std::move(payload)};
  } catch (...) {
    send_exception_response(request.op(), std::current_exception(), request);
    // Rethrown after the answer is sent, so run_main_loop still logs the failure and returns 1.
    throw;
  }
}

void NativeMessagingHost::send_exception_response(const std::string& op, std::exception_ptr error,
                                                  const Request& request) {
  Json payload = Json::object();
  payload["errorType"] = "requestHandlerException";
  payload["exception"] = one_line(describe_exception(error));
  payload["traceback"] =
      describe_exception(error) + "\nwhile handling \"" + op + "\"\n" + current_stack_trace();
  payload["receivedMessage"] = request.raw();
  Response response{op, request.tab_id(), "error", std::move(payload)};
  Message(response.to_json()).send(channel_, *logger_);
}

void NativeMessagingHost::log_exception(std::exception_ptr error) {
  // The qualified name reaches the free function in log.hpp rather than this member.
  dovrin::log_exception(*logger_, spdlog::level::err, "NMH terminating after an error:", error);
}

int launch_nmh(HandlerTable handlers, std::shared_ptr<spdlog::logger> logger,
               const std::vector<std::string>& command_line) {
  logger->info("NMH starting...");
  logger->info("{}", to_text(Json(command_line), false));
  // The channel lives in this frame for the whole of run_main_loop, because the host keeps only a
  // reference to it.
  auto channel = standard_channel();
  NativeMessagingHost host(std::move(handlers), *channel, std::move(logger));
  return host.run_main_loop();
}

}  // namespace dovrin::nmh
