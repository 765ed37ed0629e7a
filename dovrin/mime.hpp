// The built-in table of file extensions and MIME types, generated at build time from Debian's
// mime.types so that every platform gives the same answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrin {

// The MIME type for a file name's extension (case-insensitive), or nothing.
std::optional<std::string> guess_mime_type(std::string_view filename);

// Every extension (with its leading dot) that the table gives for a MIME type, in table order.
std::vector<std::string> extensions_for_mime_type(std::string_view mime_type);

}  // namespace dovrin
