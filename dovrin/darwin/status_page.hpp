// The status popover's page: the documents list the page shows, the script call that hands it
// over, the messages the page may send back, and where the page may go.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace dovrin::darwin {

struct PageRow {
  std::string checksum;  // identifies the document when the row's Edit is pressed
  std::filesystem::path file;
  std::optional<double> synced_at;  // seconds since the epoch
};

// The icon of a file as PNG bytes (empty when none).
using IconSource = std::function<std::string(const std::filesystem::path& file, int points)>;

// The list fragment: a div "main" with the heading and the list "open-documents", one row per
// document with its icon (a data URI, "#" when none), name, last synchronisation (local time,
// "%d.%m.%Y %H:%M") and an Edit button. Every text is escaped; no line breaks.
std::string documents_fragment(const std::vector<PageRow>& rows, const IconSource& icon);

// The text as a single-quoted script string literal.
std::string script_string(std::string_view text);

// The call of the page's updateDocuments with the fragment.
std::string update_documents_script(const std::string& fragment);

// A message the page sent through its bridge ("edit" with the document's checksum, "menu" with
// the menu element's position, "quit", "cancel" for the running transfer). Anything else is
// nothing.
struct PageMessage {
  enum class Kind { Edit, Menu, Quit, CancelTransfer };
  Kind kind;
  std::string checksum;
  double x = 0;
  double y = 0;
};
std::optional<PageMessage> parse_page_message(const nlohmann::json& body);

// Whether the popover's web view may load the address: the bundled page itself only (an anchor
// on it included).
bool page_may_load(const std::string& url, const std::string& bundled_page_url);

}  // namespace dovrin::darwin
