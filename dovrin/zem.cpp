/*
 * Reads a .zem header through one byte-at-a-time reader that both entry points share; they differ
 * only in where the bytes come from. read_zem_metadata pulls from a stdio stream and copies the
 * members into the caller's metadata only after the whole header has passed. parse_zem_header
 * pulls from a buffer and reports where the content starts.
 */
#include "dovrin/zem.hpp"

#include <cerrno>
#include <system_error>

#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

namespace {

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Collects header lines from a byte source. `next` answers the next byte (0-255) or -1 at the
// end of the input.
template <typename NextByte>
Metadata read_header(NextByte&& next) {
  Metadata header = Metadata::object();
  std::size_t total = 0;
  std::size_t line_number = 0;
  bool at_end = false;
  while (!at_end) {
    std::string line;
    int c = 0;
    while ((c = next()) != -1) {
      // Every byte is counted, line feeds included, and the limit is checked before the byte is
      // stored.
      if (++total > kZemMaxHeaderBytes) {
        throw ZemFormatError("the header is longer than " + std::to_string(kZemMaxHeaderBytes) +
                                 " bytes without an end (a blank line)",
                             line_number + 1);
      }
      line.push_back(static_cast<char>(c));
      if (c == '\n') {
        break;
      }
    }
    // A last line without a line feed is still processed; only an empty read at the end stops the
    // loop.
    at_end = c == -1;
    if (at_end && line.empty()) {
      if (line_number == 0) {
        throw ZemFormatError("the file is empty", 0);
      }
      break;
    }
    ++line_number;
    if (line_number > kZemMaxHeaderLines) {
      throw ZemFormatError("the header has more than " + std::to_string(kZemMaxHeaderLines) +
                               " lines without an end (a blank line)",
                           line_number);
    }
    // Removing "\r" here makes CRLF lines work, and a line holding only blanks counts as the blank
    // line that ends the header.
    while (!line.empty() && is_trailing_space(line.back())) {
      line.pop_back();
    }
    if (line.empty()) {
      break;  // the blank line that ends the header
    }
    for (char ch : line) {
      auto u = static_cast<unsigned char>(ch);
      // Tab is the one C0 character allowed; this check runs before the UTF-8 check.
      if ((u < 0x20 && ch != '\t') || u == 0x7f) {
        throw ZemFormatError("binary data (a control character) in the header", line_number);
      }
    }
    if (!is_valid_utf8(line)) {
      throw ZemFormatError("the header is not UTF-8 text", line_number);
    }
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      throw ZemFormatError("a header line without \":\"", line_number);
    }
    // The value is not trimmed, a line such as ":x" gives the key "", and a repeated key keeps its
    // last value.
    header[line.substr(0, colon)] = line.substr(colon + 1);
  }
  auto url = header.find("url");
  if (url == header.end()) {
    throw ZemFormatError("the header has no \"url\"", 0);
  }
  if (url->get_ref<const std::string&>().empty()) {
    throw ZemFormatError("the header's \"url\" is empty", 0);
  }
  if (auto cookie = header.find("cookie"); cookie != header.end()) {
    WebDAVParams params;
    params.cookie_header = cookie->get<std::string>();
    if (auto name = unsendable_cookie(params)) {
      throw ZemFormatError("the value of the cookie \"" + *name +
                               "\" holds a line break, a NUL or \";\" once decoded",
                           0);
    }
  }
  return header;
}

}  // namespace

ZemFormatError::ZemFormatError(const std::string& problem, std::size_t line)
    : std::runtime_error(line > 0 ? "Invalid .zem file: " + problem + " (line " +
                                        std::to_string(line) + ")"
                                  : "Invalid .zem file: " + problem),
      line_(line) {}

void read_zem_metadata(std::FILE* stream, Metadata& metadata) {
  Metadata header = read_header([stream] {
    int c = std::getc(stream);
    if (c == EOF && std::ferror(stream)) {
      // errno can still be 0 after a failed read, so EIO is reported instead.
      int error = errno != 0 ? errno : EIO;
      throw std::system_error(error, std::generic_category(), "cannot read the .zem file");
    }
    return c == EOF ? -1 : c;
  });
  // The copy starts only after read_header has returned, so a ZemFormatError leaves metadata
  // untouched.
  for (const auto& [key, value] : header.items()) {
    metadata[key] = value;
  }
}

Metadata parse_zem_header(std::string_view bytes, std::size_t& content_offset) {
  std::size_t position = 0;
  Metadata header = read_header(
      [&] { return position < bytes.size() ? static_cast<unsigned char>(bytes[position++]) : -1; });
  // For "url:x\n\nABC", the reader consumes "url:x\n" and then "\n", so content_offset is 7.
  content_offset = position;
  return header;
}

}  // namespace dovrin
