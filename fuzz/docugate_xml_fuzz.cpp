// libFuzzer target for the additions to a Docugate description file.
//
// Any input must end in DocugateXmlError or in a well-formed file that holds the three additions
// (the command asked for exactly once) and can be extended again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin/connect_xml.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view served(reinterpret_cast<const char*>(data), size);
  int asked = 0;
  auto command = [&] {
    ++asked;
    return std::string("dovrin dv:DEFERRED");
  };
  std::string out;
  try {
    out = dovrin::augment_docugate_xml(served, "/tmp/dovrin-fuzz/0123abcd", command);
  } catch (const dovrin::DocugateXmlError&) {
    check(asked == 0);
    return 0;
  }
  check(asked == 1);
  check(out.find("<AutoSave>True</AutoSave>") != std::string::npos);
  check(out.find("<SavePath>/tmp/dovrin-fuzz/0123abcd</SavePath>") != std::string::npos);
  check(out.find("<Command>dovrin dv:DEFERRED</Command>") != std::string::npos);
  try {
    dovrin::augment_docugate_xml(out, "/tmp/dovrin-fuzz/0123abcd", command);
  } catch (const dovrin::DocugateXmlError&) {
    check(false);
  }
  return 0;
}
