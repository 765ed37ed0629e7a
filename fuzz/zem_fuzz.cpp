// libFuzzer target for the .zem header reader and the file names made from what it reads.
//
// Any input must end either in a ZemFormatError or in a header that holds a non-empty "url" and
// only text values, with the content offset inside the input; the working-copy name made from
// the header must be one safe file name, and every cookie value it carries can go into a Cookie
// header as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dovrin/outside_input.hpp"
#include "dovrin/working_copy.hpp"
#include "dovrin/zem.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::size_t offset = 0;
  dovrin::Metadata header;
  try {
    header = dovrin::parse_zem_header(bytes, offset);
  } catch (const dovrin::ZemFormatError&) {
    return 0;
  }
  check(offset <= size);
  check(offset <= dovrin::kZemMaxHeaderBytes);
  check(header.is_object() && header.contains("url"));
  check(!header["url"].get<std::string>().empty());
  for (const auto& [key, value] : header.items()) {
    check(value.is_string());
  }
  if (header.contains("cookie")) {
    dovrin::WebDAVParams params;
    params.cookie_header = header["cookie"].get<std::string>();
    check(!dovrin::unsendable_cookie(params));
    for (const auto& [name, value] : params.cookies()) {
      check(dovrin::is_cookie_value_sendable(value));
    }
  }

  dovrin::Metadata metadata = dovrin::Document::fresh_metadata();
  for (const auto& [key, value] : header.items()) {
    metadata[key] = value;
  }
  dovrin::augment_metadata(metadata, dovrin::NameForm::NFD);
  const auto basename = metadata["basename"].get<std::string>();
  check(!basename.empty() && basename.size() <= dovrin::kMaxFileNameBytes);
  check(basename.find_first_of(dovrin::kInvalidFilenameChars) == std::string::npos);
  check(basename != "." && basename != "..");
  check(dovrin::safe_file_name(basename) == basename);
  return 0;
}
