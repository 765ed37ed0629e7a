// libFuzzer target for the rewrite of a Oneoffixx connect file.
//
// Any input must end in ConnectXmlError or in a file that carries the new save path and arguments
// (asked for exactly once) and that is itself a usable connect file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin/connect_xml.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

constexpr const char* kSavePath = "/tmp/dovrin-fuzz/New document.docx";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view served(reinterpret_cast<const char*>(data), size);
  int asked = 0;
  auto arguments = [&](const std::string& /*served_token*/) {
    ++asked;
    return std::string("dv:DEFERRED");
  };
  std::string out;
  try {
    out = dovrin::rewrite_connect_xml(served, kSavePath, arguments);
  } catch (const dovrin::ConnectXmlError&) {
    check(asked == 0);
    return 0;
  }
  check(asked == 1);
  check(out.find(kSavePath) != std::string::npos);
  check(out.find("dv:DEFERRED") != std::string::npos);
  std::string again;
  try {
    again = dovrin::rewrite_connect_xml(out, kSavePath, arguments);
  } catch (const dovrin::ConnectXmlError&) {
    check(false);
  }
  check(again == out);
  return 0;
}
