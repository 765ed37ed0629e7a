// The links in Outlook's HTML body. The body is edited in place rather than parsed and written
// anew: Outlook's HTML is Word's, full of constructs a generic HTML parser rewrites ("<o:p>"
// elements, "<![if ...]>" sections), and a rewrite shows as changed spacing or stray text in the
// user's signature. A scanner that knows tags, comments, declarations and raw-text elements is
// enough to find the body's start tag, the style sheets and the first normal paragraph.
#include <cctype>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "dovrin/win32/mail.hpp"

namespace dovrin::win32 {

namespace {

// Only the ASCII letters count, so a "<" followed by a digit, a space or a non-ASCII byte is never
// taken as the start of a tag.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Lowers byte by byte. The cast to unsigned char keeps the bytes of UTF-8 sequences, which are
// negative as char, out of tolower's undefined range.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Serves both element text and double-quoted attribute values. For example, `a<b & "c"` becomes
// `a&lt;b &amp; &quot;c&quot;`.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// NUL, surrogates and anything past U+10FFFF become U+FFFD. For example, 0xE9 takes the two-byte
// branch: 0xC0|(0xE9>>6) gives 0xC3, and 0x80|(0xE9&0x3F) gives 0xA9.
void append_utf8(std::string& out, unsigned long code) {
  if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    code = 0xFFFD;
  }
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// An attribute value as written, with the character references Outlook uses decoded; other
// references stay as they are.
std::string decode_references(std::string_view raw) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"}};
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    // A reference runs from "&" to the next ";" at most 10 characters on, so the name has at most
    // 9 characters. An "&" with no such semicolon is copied as it is.
    std::size_t semicolon = raw[i] == '&' ? raw.find(';', i) : std::string_view::npos;
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += raw[i++];
      continue;
    }
    std::string_view name = raw.substr(i + 1, semicolon - i - 1);
    bool decoded = false;
    // A numeric reference is "#" followed by decimal digits, or "x"/"X" followed by hex digits.
    // "&#233;" becomes 233, which is then written as C3 A9. "&#x;" has no digits and stays as
    // written.
    if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      if (!digits.empty() && digits.find_first_not_of(hex ? "0123456789abcdefABCDEF"
                                                          : "0123456789") == std::string::npos) {
        // With at most 8 decimal or 7 hex digits, the value fits an unsigned long, so stoul cannot
        // overflow here.
        append_utf8(out, std::stoul(digits, nullptr, hex ? 16 : 10));
        decoded = true;
      }
    } else {
      // A name that is not in the table, such as "copy", leaves decoded false. The "&" is then
      // copied and the rest follows as plain text.
      for (const auto& [entity, text] : kNamed) {
        if (name == entity) {
          out += text;
          decoded = true;
        }
      }
    }
    if (decoded) {
      i = semicolon + 1;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// The offsets point into the scanned text. They let the body's start tag have an attribute cut out
// without writing the tag anew.
struct Attribute {
  std::string name;  // lower case
  std::string value;
  std::size_t begin = 0;  // where its name starts in the text
  std::size_t end = 0;    // one past its value
};

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  bool self_closing = false;
  std::size_t begin = 0;     // the "<"
  std::size_t end = 0;       // one past the ">"
  // The new style attribute is inserted here, before a "/>" or ">".
  std::size_t content_end = 0;  // one past the "/" or the last character before ">"
  std::vector<Attribute> attributes;
  // A view into the scanned text, which must outlive the tag.
  std::string_view raw_text;  // the content of a raw-text element (style, script)

  const Attribute* attribute(std::string_view wanted) const {
    for (const auto& a : attributes) {
      if (a.name == wanted) {
        return &a;
      }
    }
    return nullptr;
  }
  // Splits the class list on HTML whitespace and compares each token exactly. "x MsoNormal"
  // matches, "msonormal" does not.
  bool has_class(std::string_view wanted) const {
    const Attribute* classes = attribute("class");
    if (classes == nullptr) {
      return false;
    }
    std::string_view list = classes->value;
    std::size_t i = 0;
    while (i < list.size()) {
      while (i < list.size() && is_space(list[i])) {
        ++i;
      }
      std::size_t start = i;
      while (i < list.size() && !is_space(list[i])) {
        ++i;
      }
      if (list.substr(start, i - start) == wanted) {
        return true;
      }
    }
    return false;
  }
};

// The tags of an HTML text in order, passing over text, comments, declarations (Word's
// "<![if ...]>" sections among them) and processing instructions.
class TagScanner {
 public:
  // Only a view is kept, so the text must outlive the scanner and every Tag it returns.
  explicit TagScanner(std::string_view html) : html_(html) {}

  std::optional<Tag> next() {
    while (pos_ < html_.size()) {
      std::size_t open = html_.find('<', pos_);
      if (open == std::string_view::npos) {
        pos_ = html_.size();
        break;
      }
      // An unterminated comment swallows the rest of the text.
      if (html_.compare(open, 4, "<!--") == 0) {
        std::size_t close = html_.find("-->", open + 4);
        pos_ = close == std::string_view::npos ? html_.size() : close + 3;
        continue;
      }
      char after = open + 1 < html_.size() ? html_[open + 1] : '\0';
      // "<!" (doctype, "<![if ...]>", "<![endif]>") and "<?" end at the first ">", even one inside
      // quotes.
      if (after == '!' || after == '?') {
        std::size_t close = html_.find('>', open + 2);
        pos_ = close == std::string_view::npos ? html_.size() : close + 1;
        continue;
      }
      bool closing = after == '/';
      std::size_t name_start = open + (closing ? 2 : 1);
      if (name_start >= html_.size() || !is_ascii_alpha(html_[name_start])) {
        pos_ = open + 1;  // a "<" in text
        continue;
      }
      return scan_tag(open, name_start, closing);
    }
    return std::nullopt;
  }

 private:
  // The name runs to a space, "/" or ">". Attributes follow up to ">". A tag left open at the end
  // of the text ends there.
  Tag scan_tag(std::size_t open, std::size_t name_start, bool closing) {
    Tag tag;
    tag.begin = open;
    tag.closing = closing;
    std::size_t i = name_start;
    while (i < html_.size() && !is_space(html_[i]) && html_[i] != '/' && html_[i] != '>') {
      ++i;
    }
    tag.name = lower(html_.substr(name_start, i - name_start));
    while (i < html_.size() && html_[i] != '>') {
      if (is_space(html_[i])) {
        ++i;
        continue;
      }
      // Only "/>" marks a self-closing tag; a lone "/" between attributes is skipped. content_end
      // keeps the last "/" seen only when the tag is self-closing.
      if (html_[i] == '/') {
        tag.self_closing = i + 1 < html_.size() && html_[i + 1] == '>';
        tag.content_end = i;
        ++i;
        continue;
      }
      i = scan_attribute(i, tag);
    }
    if (!tag.self_closing) {
      tag.content_end = i;
    }
    tag.end = i < html_.size() ? i + 1 : html_.size();
    pos_ = tag.end;
    if (!tag.closing && !tag.self_closing &&
        (tag.name == "style" || tag.name == "script" || tag.name == "textarea" ||
         tag.name == "title")) {
      // Everything up to the matching end tag is text, "<" included.
      std::string rest = lower(html_.substr(pos_));
      // The lowered copy has the same length as the text, so its offsets apply to html_. The end
      // tag is left for the next call, which returns it as a closing tag.
      std::size_t close = rest.find("</" + tag.name);
      std::size_t length = close == std::string::npos ? rest.size() : close;
      tag.raw_text = html_.substr(pos_, length);
      pos_ += length;
    }
    return tag;
  }

  // The first character is taken unconditionally, so a leading "=" or quote becomes part of the
  // name. A quoted value runs to the matching quote, or to the end of the text when none follows.
  // An unquoted value runs to a space or ">".
  std::size_t scan_attribute(std::size_t i, Tag& tag) {
    Attribute attribute;
    attribute.begin = i;
    std::size_t name_start = i;
    ++i;  // a name's first character may be anything but space, "/" and ">"
    while (i < html_.size() && !is_space(html_[i]) && html_[i] != '=' && html_[i] != '>' &&
           html_[i] != '/') {
      ++i;
    }
    attribute.name = lower(html_.substr(name_start, i - name_start));
    std::size_t after_name = i;
    while (i < html_.size() && is_space(html_[i])) {
      ++i;
    }
    if (i < html_.size() && html_[i] == '=') {
      ++i;
      while (i < html_.size() && is_space(html_[i])) {
        ++i;
      }
      std::size_t value_start = i;
      std::size_t value_end = i;
      if (i < html_.size() && (html_[i] == '"' || html_[i] == '\'')) {
        std::size_t quote = html_.find(html_[i], i + 1);
        value_start = i + 1;
        value_end = quote == std::string_view::npos ? html_.size() : quote;
        i = quote == std::string_view::npos ? html_.size() : quote + 1;
      } else {
        while (i < html_.size() && !is_space(html_[i]) && html_[i] != '>') {
          ++i;
        }
        value_end = i;
      }
      attribute.value = decode_references(html_.substr(value_start, value_end - value_start));
      attribute.end = i;
    } else {
      // Without "=", the attribute ends right after its name. Any spaces there are left for the
      // caller's loop.
      attribute.end = after_name;
      i = after_name;
    }
    tag.attributes.push_back(std::move(attribute));
    return i;
  }

  std::string_view html_;
  std::size_t pos_ = 0;
};

std::string trim(std::string_view text) {
  std::size_t start = 0;
  std::size_t end = text.size();
  while (start < end && is_space(text[start])) {
    ++start;
  }
  while (end > start && is_space(text[end - 1])) {
    --end;
  }
  return std::string(text.substr(start, end - start));
}

// The font of the first "p.MsoNormal" rule of a style sheet, where it sets one. Declarations are
// taken whole, so a family name with spaces ("Times New Roman") stays one.
void read_normal_font(std::string_view sheet, std::string& size, std::string& family) {
  // Group 1 is the declaration block between the braces of the first matching rule.
  static const std::regex kNormalRule(R"(p.MsoNormal[^{]+\{([^}]*)\})");
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(sheet.begin(), sheet.end(), match, kNormalRule)) {
    return;
  }
  std::string declarations = match[1].str();
  std::size_t start = 0;
  // The "<=" takes a last declaration that has no ";". After it, start becomes size+1 and the loop
  // ends. For example, `font-size:11.0pt;font-family:"Calibri",sans-serif` gives size
  // `font-size:11.0pt;` and family `font-family:"Calibri",sans-serif;`, replacing what the caller
  // held.
  while (start <= declarations.size()) {
    std::size_t semicolon = declarations.find(';', start);
    if (semicolon == std::string::npos) {
      semicolon = declarations.size();
    }
    std::string declaration = trim(std::string_view(declarations).substr(start, semicolon - start));
    if (declaration.starts_with("font-size:")) {
      size = declaration + ";";
    } else if (declaration.starts_with("font-family")) {
      family = declaration + ";";
    }
    start = semicolon + 1;
  }
}

// Only a lone LF gets a CR, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
std::string crlf_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out += '\r';
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// One pass over the tags gathers three things: the normal font from every style sheet, the body's
// start tag, and the style of the first span inside the first MsoNormal element after it. The
// output is then spliced from slices of the input.
std::optional<std::string> add_links_to_mail_body(std::string_view html,
                                                  const std::vector<MailLink>& links,
                                                  std::string_view heading) {
  // Used when no style sheet has a normal rule that sets them.
  std::string size = "font-size:11pt;";
  std::string family = "font-family:Calibri;";
  std::optional<Tag> body;
  std::optional<std::string> normal_name;  // the first normal paragraph's element, once found
  int normal_depth = 0;
  std::optional<std::string> span_style;  // of the first span inside that paragraph

  TagScanner scanner(html);
  while (std::optional<Tag> tag = scanner.next()) {
    // Style sheets count wherever they stand, after the body too, and each one with a normal rule
    // overwrites what earlier ones set.
    if (tag->name == "style" && !tag->closing && !tag->raw_text.empty()) {
      read_normal_font(tag->raw_text, size, family);
    }
    if (!body) {
      if (tag->name == "body" && !tag->closing) {
        body = *tag;
      }
      continue;
    }
    if (!normal_name) {
      if (!tag->closing && tag->has_class("MsoNormal")) {
        normal_name = tag->name;
        // The element's name is tracked with a depth, so a nested element of the same name does
        // not end the paragraph early.
        normal_depth = tag->self_closing ? 0 : 1;
      }
      continue;
    }
    // Once the paragraph has closed, or a span has been found, later tags change nothing.
    if (normal_depth == 0 || span_style) {
      continue;  // past the first normal paragraph
    }
    if (tag->name == "span" && !tag->closing) {
      const Attribute* style = tag->attribute("style");
      // A span without a style attribute yields an empty string, so only the sheet's font is then
      // used.
      span_style = style != nullptr ? style->value : std::string();
    } else if (tag->name == *normal_name && !tag->self_closing) {
      normal_depth += tag->closing ? -1 : 1;
    }
  }
  if (!body) {
    return std::nullopt;
  }

  // The span's style wins, and what it lacks is taken from the sheet or the defaults. For example,
  // a span "color:navy" becomes "font-size:11pt;font-family:Calibri;color:navy".
  std::string style = size + family;
  if (span_style) {
    style = *span_style;
    if (style.find("font-family:") == std::string::npos) {
      style = family + style;
    }
    if (style.find("font-size:") == std::string::npos) {
      style = size + style;
    }
  }

  // The body's start tag without its style attributes, and the new style.
  std::string start_tag(html.substr(body->begin, body->content_end - body->begin));
  // Every style attribute is removed together with the spaces before it. Going from last to first
  // keeps the earlier offsets valid while erasing.
  for (auto it = body->attributes.rbegin(); it != body->attributes.rend(); ++it) {
    if (it->name == "style") {
      std::size_t from = it->begin - body->begin;
      while (from > 0 && is_space(start_tag[from - 1])) {
        --from;
      }
      start_tag.erase(from, it->end - body->begin - from);
    }
  }
  // Trimming leaves exactly one space before the new attribute.
  while (!start_tag.empty() && is_space(start_tag.back())) {
    start_tag.pop_back();
  }
  start_tag += " style=\"" + escape(style) + "\"";
  // Adds back the closing "/>" or ">" as written.
  start_tag += html.substr(body->content_end, body->end - body->content_end);

  std::string list = "<span>" + escape(heading) + "</span><ul>";
  for (const auto& link : links) {
    list += "<li><a href=\"" + escape(link.address) + "\">" + escape(link.title) + "</a></li>";
  }
  list += "</ul>";

  // The text before the body tag and everything after it are copied unchanged.
  std::string out(html.substr(0, body->begin));
  out += start_tag;
  out += list;
  out += html.substr(body->end);
  return crlf_line_ends(out);
}

}  // namespace dovrin::win32
