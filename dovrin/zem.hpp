// The reader of legacy external-editor metadata files (".zem").
//
// Such a file is a header of "key:value" lines, ended by a blank line (or by the end of the
// file), followed by the document's content byte for byte:
//
//   url:https://dms.example.org/docs/report
//   title:Report
//   content_type:application/pdf
//   lock-token:opaquelocktoken:1234
//
//   %PDF-1.7 ...
//
// Each header line is read up to and including its line feed; trailing blanks, tabs, carriage
// returns, line feeds, vertical tabs and form feeds are removed and the rest must be UTF-8. The
// key is the text before the first ":", the value everything after it, leading blanks included.
// A later line replaces an earlier one with the same key. "url" is required. A "cookie" whose
// value, once decoded, holds a carriage return, a line feed, a NUL or ";" is refused: it could
// not be sent in a Cookie header as the server meant it.
//
// The file comes from outside, so the header is read with limits (kZemMaxHeaderBytes,
// kZemMaxHeaderLines) and every fault is a ZemFormatError naming the problem and the line. The
// content is never read here: it is streamed into the store afterwards (copy_stream_to_file).
//
// Threads: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dovrin/document.hpp"

namespace dovrin {

inline constexpr std::size_t kZemMaxHeaderBytes = 64 * 1024;
inline constexpr std::size_t kZemMaxHeaderLines = 1000;

// A .zem file whose header cannot be used. `line()` is the 1-based header line at fault, or 0
// when the fault is the file as a whole (empty, no "url").
class ZemFormatError : public std::runtime_error {
 public:
  ZemFormatError(const std::string& problem, std::size_t line);
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// Reads the header from `stream` and leaves the stream at the first content byte. The header's
// members are laid over `metadata` (replacing the defaults title, content_type and meta_type when
// the file names them) only when the whole header is sound; on a ZemFormatError `metadata` is
// unchanged. A read error of the stream passes as std::system_error.
void read_zem_metadata(std::FILE* stream, Metadata& metadata);

// The header of a .zem file held in memory, as a map of its members; `content_offset` is set to
// the index of the first content byte. Same rules and errors as read_zem_metadata.
Metadata parse_zem_header(std::string_view bytes, std::size_t& content_offset);

}  // namespace dovrin
