// The host with the program's operations and two more for tests: "fail" throws, "echo" answers
// the request's payload. Started by the host tests exactly as a browser starts dovrin.
#include <stdexcept>

#include "dovrin/nmh/nmh_launcher.hpp"
#include "dovrin/nmh/startup.hpp"

int main(int argc, char** argv) {
  using dovrin::nmh::Json;
  using dovrin::nmh::Request;
  dovrin::use_binary_stdio();
  auto handlers = dovrin::nmh::nmh_handlers();
  handlers["fail"] = [](const Request&) -> std::pair<std::string, Json> {
    throw std::runtime_error("the handler failed on purpose");
  };
  handlers["echo"] = [](const Request& request) {
    return std::pair<std::string, Json>("ok", request.payload());
  };
  return dovrin::nmh::run_nmh(dovrin::resolve_app_data_dir() / "nmh.log",
                              dovrin::command_line(argc, argv), std::move(handlers));
}
