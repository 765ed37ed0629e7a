/*
 * Renders the popover's documents list as one line of HTML and wraps it in a single-quoted script
 * call, parses the JSON messages the page posts back, and limits where the page's web view may go.
 * documents_fragment escapes every text with page_text, script_string quotes the finished
 * fragment, and update_documents_script joins the two, so a fragment is built first and wrapped
 * afterwards. Both helpers keep line breaks out of the result, so the call stays one script line.
 */
#include "dovrin/darwin/status_page.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "dovrin/i18n.hpp"
#include "dovrin/text.hpp"

namespace dovrin::darwin {

namespace {

// Seconds since the epoch in the local time zone; the cast drops the fraction. The 32-byte buffer
// holds the 16 characters the format yields.
std::string local_time(double seconds) {
  auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%d.%m.%Y %H:%M", &local);
  return text;
}

// Escaped for HTML, line breaks made blanks: the fragment travels as one script line.
std::string page_text(std::string_view text) {
  std::string out = html_escape(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return out;
}

}  // namespace

std::string documents_fragment(const std::vector<PageRow>& rows, const IconSource& icon) {
  std::string html = "<div id=\"main\"><h1>" + page_text(_("Documents")) +
                     "</h1><ul id=\"open-documents\">";
  for (const auto& row : rows) {
    // Without an icon source no icon is asked for; an empty PNG makes the src "#".
    std::string png = icon ? icon(row.file, 32) : std::string();
    std::string source = png.empty() ? "#" : "data:image/png;base64," + base64_encode(png);
    // The checksum becomes data-docid, which the page sends back in its "edit" message; a row
    // never synced shows empty details.
    html += fmt::format(
        "<li class=\"row\" data-docid=\"{}\"><img src=\"{}\" width=\"32\" height=\"32\" alt=\"\">"
        "<div class=\"document\"><span class=\"filename\">{}</span><span class=\"details\">{}"
        "</span></div><div class=\"buttons\"><button class=\"edit-button\">{}</button></div></li>",
        page_text(row.checksum), source, page_text(row.file.filename().string()),
        row.synced_at ? page_text(local_time(*row.synced_at)) : std::string(),
        page_text(_("Edit")));
  }
  html += "</ul></div>";
  return html;
}

// Backslash and quote are escaped and raw line breaks become \n and \r, so the literal neither
// ends early nor spans lines.
std::string script_string(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // U+2028 and U+2029 end a line in a script too.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          // The three bytes of U+2028 or U+2029 become the escape, and the loop skips the two
          // continuation bytes.
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  out += "'";
  return out;
}

std::string update_documents_script(const std::string& fragment) {
  return "updateDocuments(" + script_string(fragment) + ");";
}

// Answers none unless the body is an object whose "op" is a known string; an edit without a string
// docid is refused too.
std::optional<PageMessage> parse_page_message(const nlohmann::json& body) {
  if (!body.is_object() || !body.contains("op") || !body["op"].is_string()) {
    return std::nullopt;
  }
  std::string op = body["op"].get<std::string>();
  if (op == "edit") {
    auto docid = body.find("docid");
    if (docid == body.end() || !docid->is_string()) {
      return std::nullopt;
    }
    return PageMessage{PageMessage::Kind::Edit, docid->get<std::string>()};
  }
  if (op == "menu") {
    PageMessage m{PageMessage::Kind::Menu, {}};
    // Missing or non-numeric coordinates leave x and y at 0.
    if (body.contains("x") && body["x"].is_number()) {
      m.x = body["x"].get<double>();
    }
    if (body.contains("y") && body["y"].is_number()) {
      m.y = body["y"].get<double>();
    }
    return m;
  }
  if (op == "quit") {
    return PageMessage{PageMessage::Kind::Quit, {}};
  }
  if (op == "cancel") {
    return PageMessage{PageMessage::Kind::CancelTransfer, {}};
  }
  return std::nullopt;
}

bool page_may_load(const std::string& url, const std::string& bundled_page_url) {
  // Without '#', find gives npos and substr keeps the whole address; "page.html#top" compares as
  // "page.html".
  std::string without_anchor = url.substr(0, url.find('#'));
  // An empty bundled address permits nothing, not even an empty url.
  return !bundled_page_url.empty() && without_anchor == bundled_page_url;
}

}  // namespace dovrin::darwin
