/*
 * Implements the Document record's metadata reading, its server addresses and its change checks,
 * and parses the Cookie header kept in the metadata for the WebDAV client. Every accessor goes
 * through text() or a find on the ordered JSON map, so a missing key or a value of another JSON
 * type gives nothing rather than an exception. dav_params() gathers url, lock token, authorization
 * and cookie header into a WebDAVParams, whose cookies() feeds userid(). The address methods join
 * the "url" value with a path stored under another metadata key, and is_modified compares the
 * working copy's write time with the stored synced_at.
 */
#include "dovrin/document.hpp"

#include <utility>
#include <vector>

#include "dovrin/file_time.hpp"
#include "dovrin/log.hpp"
#include "dovrin/mime.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

namespace {

// Truth of a metadata value the way the server's JSON means it: false, null, 0 and "" are false.
bool truthy(const Metadata& value) {
  // Each scalar JSON type is tested first, so only arrays and objects reach the final emptiness
  // test, where [] and {} are false and any member makes the value true.
  if (value.is_boolean())
    return value.get<bool>();
  if (value.is_null())
    return false;
  if (value.is_number())
    return value.get<double>() != 0.0;
  if (value.is_string())
    return !value.get_ref<const std::string&>().empty();
  return !value.empty();
}

bool non_empty_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// Cookie header parsing: name=value pairs separated by ";", values possibly quoted with
// backslash escapes (including three-digit octal ones).
std::string unquote_cookie_value(std::string_view value) {
  // Only a value that both starts and ends with a double quote is unquoted; a lone quote (size 1)
  // or an unbalanced one comes back unchanged.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::string(value);
  }
  value = value.substr(1, value.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash as the very last character has nothing to escape and is kept literally.
    if (value[i] != '\\' || i + 1 >= value.size()) {
      out.push_back(value[i]);
      continue;
    }
    // Together these tests need a first digit from 0 to 3 and two more characters after the
    // backslash, so a three-digit value is at most octal 377 and fits one byte.
    if (i + 3 < value.size() + 0 && i + 3 <= value.size() - 0 && value[i + 1] >= '0' &&
        value[i + 1] <= '3' && i + 3 < value.size() + 1) {
      auto octal = value.substr(i + 1, 3);
      if (octal.size() == 3 && octal.find_first_not_of("01234567") == std::string_view::npos) {
        // Example: \101 gives 1*64 + 0*8 + 1 = 65. If any of the three characters is not octal,
        // only the next character is taken literally below.
        out.push_back(
            static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    // Any other escape, including a rejected octal one, yields the escaped character itself and
    // skips both characters.
    out.push_back(value[i + 1]);
    ++i;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // A text of only spaces, tabs, CR or LF gives npos here and trims to an empty view.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos)
    return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string format_time(std::optional<double> t) {
  // An absent time prints as "None" in the debug line of is_modified.
  if (!t)
    return "None";
  return fmt::format("{}", *t);
}

}  // namespace

std::string join_url_path(std::string_view base, std::string_view path) {
  // Example: "a/" and "//b" become "a/b"; two empty inputs give "/", so the result always holds
  // the slash.
  while (!base.empty() && base.back() == '/')
    base.remove_suffix(1);
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  std::string out(base);
  out += '/';
  out += path;
  return out;
}

std::map<std::string, std::string> WebDAVParams::headers() const {
  // An empty Authorization value counts as absent, so no header is sent for it.
  if (non_empty_text(auth_header)) {
    return {{"Authorization", *auth_header}};
  }
  return {};
}

namespace {

// The cookies of a Cookie header value, names to percent-decoded values, in the order given.
std::vector<std::pair<std::string, std::string>> decoded_cookies(std::string_view rest) {
  std::vector<std::pair<std::string, std::string>> result;
  while (!rest.empty()) {
    // A quoted value may contain ";", so find the end of the pair by scanning.
    std::size_t i = 0;
    bool quoted = false;
    for (; i < rest.size(); ++i) {
      char c = rest[i];
      // Inside quotes a backslash skips the next character, so an escaped quote does not end the
      // quoted part.
      if (quoted && c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        break;
      }
    }
    std::string_view pair = trim(rest.substr(0, i));
    // When the scan reached the end (no ";" or an unclosed quote), this is the last pair and the
    // loop stops after it.
    rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      continue;  // not a name=value pair
    }
    auto name = trim(pair.substr(0, eq));
    // A pair with an empty name is dropped as well.
    if (name.empty()) {
      continue;
    }
    // The value is trimmed, then unquoted, and only then percent-decoded.
    result.emplace_back(std::string(name),
                        percent_decode(unquote_cookie_value(trim(pair.substr(eq + 1)))));
  }
  return result;
}

}  // namespace

bool is_cookie_value_sendable(std::string_view value) {
  // The explicit length 4 puts the NUL byte into the set; the literal alone would stop before it.
  // A value holding CR, LF, ";" or NUL is reported as not sendable.
  return value.find_first_of(std::string_view("\r\n;\0", 4)) == std::string_view::npos;
}

std::map<std::string, std::string> WebDAVParams::cookies() const {
  std::map<std::string, std::string> result;
  if (!non_empty_text(cookie_header)) {
    return result;
  }
  // A later cookie with the same name overwrites the earlier one in the map.
  for (auto& [name, value] : decoded_cookies(*cookie_header)) {
    std::string escaped;
    for (char c : value) {
      // Line feeds are put back in percent form after decoding; every other character, CR
      // included, stays decoded.
      if (c == '\n') {
        escaped += "%0A";
      } else {
        escaped.push_back(c);
      }
    }
    result[name] = std::move(escaped);
  }
  return result;
}

std::optional<std::string> unsendable_cookie(const WebDAVParams& params) {
  if (!non_empty_text(params.cookie_header)) {
    return std::nullopt;
  }
  // Gives the first cookie name, in header order, whose decoded value fails the check; unlike
  // cookies(), the value is looked at before line feeds are re-escaped.
  for (const auto& [name, value] : decoded_cookies(*params.cookie_header)) {
    if (!is_cookie_value_sendable(value)) {
      return name;
    }
  }
  return std::nullopt;
}

Document::Document(std::filesystem::path filename_, Metadata metadata_)
    : filename(std::move(filename_)), metadata(std::move(metadata_)) {
  // A metadata value that is not an object is replaced by an empty object, so every later find and
  // operator[] works on an object.
  if (!metadata.is_object()) {
    metadata = Metadata::object();
  }
}

Metadata Document::fresh_metadata() {
  Metadata m = Metadata::object();
  m["title"] = "";
  m["content_type"] = "";
  m["meta_type"] = "";
  return m;
}

std::optional<std::string> Document::text(const std::string& key) const {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::optional<double> Document::synced_at() const {
  auto it = metadata.find("synced_at");
  if (it == metadata.end() || !it->is_number()) {
    return std::nullopt;
  }
  return it->get<double>();
}

bool Document::zem() const {
  auto it = metadata.find("jwt");
  // Zem only when "jwt" is absent or null; a jwt of any other type, even an empty string, is not
  // zem.
  return it == metadata.end() || it->is_null();
}

bool Document::is_checkout_action() const {
  // Needs a non-empty jwt string; an empty jwt fails both this and zem().
  return non_empty_text(jwt()) && action() == "checkout";
}

bool Document::is_mail_action() const {
  return non_empty_text(jwt()) && action() == "attach";
}

bool Document::is_attach_action() const {
  if (!is_mail_action()) {
    return false;
  }
  // Absent or non-object "flags" means attach; inside a flags object an absent "attach" also means
  // attach, and only a falsy one (false, null, 0, "", empty array or object) turns it off.
  auto flags = metadata.find("flags");
  if (flags == metadata.end() || !flags->is_object()) {
    return true;
  }
  auto attach = flags->find("attach");
  return attach == flags->end() || truthy(*attach);
}

bool Document::modified_on_server() const {
  auto pending = metadata.find("has_pending_changes");
  // A missing "has_pending_changes" counts as pending; only when it is present and falsy does
  // "uploaded" decide.
  if (pending == metadata.end() || truthy(*pending)) {
    return true;
  }
  auto uploaded = metadata.find("uploaded");
  return uploaded != metadata.end() && truthy(*uploaded);
}

std::optional<std::string> Document::content_type() const {
  // The stored type wins; otherwise it is guessed from the working copy's file name, and there is
  // none without a file name.
  if (auto stored = text("content_type")) {
    return stored;
  }
  if (filename.empty()) {
    return std::nullopt;
  }
  return guess_mime_type(path_to_utf8(filename.filename()));
}

std::optional<std::string> Document::auth() const {
  // A non-empty jwt wins: "Bearer <jwt>" replaces any stored "auth" value.
  if (auto token = jwt(); non_empty_text(token)) {
    return "Bearer " + *token;
  }
  return text("auth");
}

WebDAVParams Document::dav_params() const {
  return WebDAVParams{url().value_or(""), text("lock-token"), auth(), text("cookie")};
}

double Document::modified_at() const {
  try {
    return retrying_getmtime(filename);
  } catch (const std::system_error&) {
    // Read errors left after retrying_getmtime's attempts give 0.0, which differs from any
    // non-zero synced_at and so reads as modified.
    return 0.0;
  }
}

std::string Document::join_url(const std::string& key) const {
  return join_url_path(url().value_or(""), text(key).value_or(""));
}

std::string Document::authenticator_querystring() const {
  // Without a form authenticator the parameter stays, empty, so that whatever is appended
  // with "&" still forms a valid query.
  return "?_authenticator=" + csrf_token().value_or("");
}

std::string Document::checkout_url() const {
  return join_url("checkout") + authenticator_querystring();
}

std::string Document::upload_api_url() const {
  return join_url("upload");
}

std::string Document::upload_form_url() const {
  return join_url("upload-form");
}

std::string Document::checkin_url(bool with_comment) const {
  // The mere presence of an "upload" key, of any type, selects the plain check-in address without
  // an authenticator.
  if (metadata.contains("upload")) {
    return join_url("checkin");
  }
  if (with_comment) {
    return join_url("checkin-with-comment");
  }
  return join_url("checkin-without-comment") + authenticator_querystring();
}

std::string Document::lock_url() const {
  return join_url("lock");
}

std::string Document::unlock_url() const {
  return join_url("unlock");
}

std::string Document::cancel_checkout_url() const {
  return join_url("cancelcheckout");
}

std::string Document::metadata_refresh_url() const {
  // A zem record asks <url>/external_edit; one with a non-empty reauth uses that address;
  // otherwise the checkout address, which always carries a "?" query, gets more parameters
  // appended with "&".
  if (zem()) {
    return join_url_path(url().value_or(""), "external_edit");
  }
  if (non_empty_text(reauth())) {
    return join_url("reauth");
  }
  return checkout_url() + "&mode=external&reauth=1";
}

void Document::lock(const std::string& token) {
  metadata["lock-token"] = token;
}

void Document::unlock() {
  metadata.erase("lock-token");
}

bool Document::is_open() const {
  return editor_process && editor_process->is_open();
}

bool Document::should_sync() const {
  // With an editor process the document syncs once the editor has closed; without one, only
  // attach-type mail documents sync.
  if (editor_process) {
    return !editor_process->is_open();
  }
  return is_attach_action();
}

bool Document::is_modified(bool windows_check) const {
  return is_modified(windows_check, ExclusiveFileTime::system());
}

bool Document::is_modified(bool windows_check, const ExclusiveFileTime& exclusive) const {
  double modified = modified_at();
  auto synced = synced_at();
  // Unmodified only when synced_at is a number equal to the write time; with no synced_at the copy
  // always counts as modified.
  bool result = !synced || modified != *synced;
  std::optional<double> last_read = modified;
  // The exclusive reading is only consulted when the first found no change, and only used when it
  // gives a time.
  if (!result && windows_check) {
    if (auto second = exclusive.read(filename)) {
      last_read = second;
      // Both times are cut to whole milliseconds: 100.0004 and 100.0009 both become 100000, so
      // differences below a millisecond are ignored.
      auto ms = [](double t) { return static_cast<long long>(t * 1000); };
      result = ms(*second) != ms(modified);
    }
  }
  main_logger()->debug("Document.is_modified -> [{}, synced_at={}, modified_at={}]",
                       result ? "True" : "False", format_time(synced), format_time(last_read));
  return result;
}

std::string Document::userid() const {
  auto cookies = dav_params().cookies();
  auto cookie = cookies.find("__ac");
  if (cookie == cookies.end()) {
    // The cookie map is sorted by name, so when "__ac" itself is absent the first name starting
    // with "__ac" in that order is used.
    cookie = std::find_if(cookies.begin(), cookies.end(),
                          [](const auto& c) { return c.first.starts_with("__ac"); });
  }
  if (cookie != cookies.end()) {
    auto decoded = base64_decode(cookie->second);
    // The first 40 decoded bytes are skipped; the id is what follows, up to the first "!" or the
    // end.
    if (decoded && decoded->size() >= 40) {
      std::string rest = decoded->substr(40);
      if (is_valid_utf8(rest)) {
        return rest.substr(0, rest.find('!'));
      }
    }
  }
  // Otherwise the user part of Basic credentials, up to the first ":", when the text after "Basic
  // " decodes to valid UTF-8.
  if (auto basic = text("auth"); basic && basic->starts_with("Basic ")) {
    auto decoded = base64_decode(std::string_view(*basic).substr(6));
    if (decoded && is_valid_utf8(*decoded)) {
      return decoded->substr(0, decoded->find(':'));
    }
  }
  return "<unknown>";
}

}  // namespace dovrin
