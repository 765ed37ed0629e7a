/*
 * Answers lookups from a compiled-in table of extension and type pairs: guess_mime_type
 * lower-cases the extension and binary-searches the table, while extensions_for_mime_type scans
 * every entry.
 */
#include "dovrin/mime.hpp"

#include <algorithm>
#include <array>

#include "dovrin/text.hpp"

namespace dovrin {

namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// lower_bound in guess_mime_type needs these entries sorted by extension in byte order, lower
// case.
constexpr MimeEntry kMimeTable[] = {
#include "generated/mime_table.inc"
};

}  // namespace

std::optional<std::string> guess_mime_type(std::string_view filename) {
  auto slash = filename.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? filename : filename.substr(slash + 1);
  auto dot = name.rfind('.');
  // No dot, or a trailing dot as in "notes.", gives nothing; ".bashrc" still looks up "bashrc",
  // since a dot at position 0 is accepted.
  if (dot == std::string_view::npos || dot + 1 == name.size()) {
    return std::nullopt;
  }
  std::string ext = to_lower_ascii(name.substr(dot + 1));
  const auto* it = std::lower_bound(
      std::begin(kMimeTable), std::end(kMimeTable), ext,
      [](const MimeEntry& e, const std::string& key) { return e.extension < key; });
  if (it != std::end(kMimeTable) && it->extension == ext) {
    return std::string(it->type);
  }
  return std::nullopt;
}

std::vector<std::string> extensions_for_mime_type(std::string_view mime_type) {
  std::vector<std::string> result;
  std::string wanted = to_lower_ascii(mime_type);
  for (const auto& entry : kMimeTable) {
    // An exact comparison with the table's text, so only the lower-cased request is folded.
    if (entry.type == wanted) {
      result.push_back("." + std::string(entry.extension));
    }
  }
  return result;
}

}  // namespace dovrin
