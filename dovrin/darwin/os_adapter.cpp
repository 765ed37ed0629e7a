/*
 * Implements the macOS adapter over the injected Parts: dialogs, notifications and the transfer
 * line go to Ui, opening and trashing go to Desktop, mail goes to the scripting interface of the
 * default mailto handler, and settings and proxies come from the defaults domain and the system
 * proxy dictionary. The free functions turn JSON into plain values and touch no adapter state.
 * attach_to_email chains MailDraft::from_metadata, MailDraft::lines and mail_with, and turns a
 * ScriptError into an alert. The helpers in the anonymous namespace treat missing or wrongly typed
 * JSON values as empty, as on or as off.
 */
#include "dovrin/darwin/os_adapter.hpp"

#include <ctime>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "dovrin/darwin/editors.hpp"
#include "dovrin/darwin/status_page.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/proxy_environment.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"

namespace dovrin::darwin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A failing trash is tried 10 times with 0.5 s pauses only between tries, so giving up takes about
// 9 × 0.5 = 4.5 s.
constexpr int kTrashAttempts = 10;
constexpr double kTrashGap = 0.5;

// Gives an empty string both for a missing key and for a non-string value, so callers only test
// empty().
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A flag is off only when "flags" is an object and holds the boolean false under that name. A
// missing "flags", a missing entry or a non-boolean entry all count as on.
bool flag_on(const json& metadata, const char* name) {
  auto flags = metadata.find("flags");
  if (flags == metadata.end() || !flags->is_object()) {
    return true;
  }
  auto flag = flags->find(name);
  return flag == flags->end() || !flag->is_boolean() || flag->get<bool>();
}

// A dictionary value that counts as switched on: true, or a number other than 0.
bool dict_true(const json& dict, const char* key) {
  auto it = dict.find(key);
  if (it == dict.end()) {
    return false;
  }
  if (it->is_boolean()) {
    return it->get<bool>();
  }
  if (it->is_number()) {
    return it->get<double>() != 0;
  }
  // Strings, arrays and null count as off, so the text "1" does not switch a key on.
  return false;
}

}  // namespace

// Non-object metadata or a non-array "payloads" gives an empty draft.
MailDraft MailDraft::from_metadata(const json& metadata) {
  MailDraft draft;
  if (!metadata.is_object()) {
    return draft;
  }
  // Each payload adds its "bcc" and adds "" when it has none. So {"x", ""} has two members, and
  // the draft then gets no bcc.
  std::set<std::string> bccs;
  json payloads = metadata.value("payloads", json::array());
  if (!payloads.is_array()) {
    return draft;
  }
  bool links = flag_on(metadata, "links");
  for (const auto& payload : payloads) {
    if (!payload.is_object()) {
      continue;
    }
    std::string tempfile = text_of(payload, "tempfile");
    std::error_code ec;
    // With the error_code overload a missing or unreadable tempfile is skipped instead of
    // throwing.
    if (!tempfile.empty() && fs::is_regular_file(u8path(tempfile), ec)) {
      draft.attachments.push_back(u8path(tempfile));
    }
    std::string title = text_of(payload, "title");
    if (links && !title.empty()) {
      // Only the title decides. A payload without "document-url" still adds a link with an empty
      // address.
      draft.links.push_back({title, text_of(payload, "document-url")});
    }
    bccs.insert(text_of(payload, "bcc"));
  }
  // A bcc is set only when every payload named the same non-empty address and the "bcc" flag is
  // on.
  if (flag_on(metadata, "bcc") && bccs.size() == 1 && !bccs.begin()->empty()) {
    draft.bcc = *bccs.begin();
  }
  return draft;
}

// One link gives five lines (title, address, "", "", ""). No links gives just the two empty lines.
// With html set, title and address are escaped.
std::vector<std::string> MailDraft::lines(bool html) const {
  std::vector<std::string> out;
  for (const auto& link : links) {
    out.push_back(html ? html_escape(link.title) : link.title);
    out.push_back(html ? html_escape(link.address) : link.address);
    out.emplace_back();
  }
  out.emplace_back();
  out.emplace_back();
  return out;
}

std::string saved_copy_name(std::chrono::system_clock::time_point when, const fs::path& file) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    when - std::chrono::system_clock::from_time_t(seconds))
                    .count();
  // If to_time_t rounded 0.7 s up to the next second, micros is -300000. It becomes 700000, and
  // the local time is taken again for the earlier second.
  if (micros < 0) {  // to_time_t may round up
    micros += 1000000;
    seconds -= 1;
    localtime_r(&seconds, &local);
  }
  // The stamp needs 15 characters plus the terminator, so 32 leaves room.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  // The microseconds follow the seconds with no separator and padded to six digits, so 123 µs
  // appears as "000123".
  return fmt::format("{}{:06d}_{}", stamp, micros, file.filename().string());
}

ProxySettings proxy_settings_from_dictionary(const std::optional<json>& dictionary,
                                             const ProxySettings& environment) {
  ProxySettings result;
  // A missing or non-object dictionary acts as empty. The result then only holds the environment's
  // proxies and no_proxy.
  json dict = dictionary && dictionary->is_object() ? *dictionary : json::object();
  if (dict_true(dict, "ProxyAutoConfigEnable")) {
    std::string url = text_of(dict, "ProxyAutoConfigURLString");
    if (!url.empty()) {
      result.auto_config_url = url;
    }
  }
  result.auto_discovery = dict_true(dict, "ProxyAutoDiscoveryEnable");

  // Fixed proxies: the environment's first, else the system configuration's.
  if (!environment.proxies.empty()) {
    // The environment's proxies replace the system's as a whole; schemes are not merged.
    result.proxies = environment.proxies;
  } else {
    struct Row {
      const char* scheme;
      const char* enable;
      const char* host;
      const char* port;
    };
    static constexpr Row kRows[] = {{"http", "HTTPEnable", "HTTPProxy", "HTTPPort"},
                                    {"https", "HTTPSEnable", "HTTPSProxy", "HTTPSPort"},
                                    {"ftp", "FTPEnable", "FTPProxy", "FTPPort"},
                                    {"gopher", "GopherEnable", "GopherProxy", "GopherPort"}};
    for (const auto& row : kRows) {
      std::string host = text_of(dict, row.host);
      // A scheme is taken only when its Enable key is on and its host is a non-empty string.
      if (!dict_true(dict, row.enable) || host.empty()) {
        continue;
      }
      auto port = dict.find(row.port);
      std::string address = host;
      if (port != dict.end() && port->is_number_integer()) {
        address += ":" + std::to_string(port->get<long long>());
      }
      result.proxies[row.scheme] = "http://" + address;
    }
  }

  std::vector<std::string> exceptions;
  auto list = dict.find("ExceptionsList");
  if (list != dict.end() && list->is_array()) {
    for (const auto& entry : *list) {
      if (entry.is_string() && !entry.get<std::string>().empty()) {
        exceptions.push_back(entry.get<std::string>());
      }
    }
  }
  if (dict_true(dict, "ExcludeSimpleHostnames")) {
    // "<local>" goes after the listed exceptions, so ["a", "b"] gives "a,b,<local>".
    exceptions.emplace_back("<local>");
  }
  if (!exceptions.empty()) {
    std::string joined;
    for (const auto& e : exceptions) {
      joined += (joined.empty() ? "" : ",") + e;
    }
    result.no_proxy = joined;
  } else if (!environment.proxies.empty()) {
    result.no_proxy = environment.no_proxy;
  }
  return result;
}

// A missing or non-object domain gives empty settings. Arrays, objects and null values are
// skipped.
Settings settings_from_domain(const std::optional<json>& domain) {
  Settings settings;
  if (!domain || !domain->is_object()) {
    return settings;
  }
  for (const auto& [key, value] : domain->items()) {
    if (value.is_string()) {
      settings.set(key, value.get<std::string>());
    } else if (value.is_boolean()) {
      // Booleans are stored as 1 or 0, and floats are truncated toward zero (2.9 → 2, -2.9 → -2).
      settings.set(key, std::int64_t{value.get<bool>() ? 1 : 0});
    } else if (value.is_number_integer()) {
      settings.set(key, value.get<std::int64_t>());
    } else if (value.is_number_float()) {
      settings.set(key, static_cast<std::int64_t>(value.get<double>()));
    }
  }
  return settings;
}

MacOSAdapter::MacOSAdapter(Parts parts) : p_(std::move(parts)) {}

void MacOSAdapter::alert(const std::string& title, const std::string& message) {
  // The alert is logged before it is shown, and it has a single OK button.
  log_shown("alert", title, message);
  p_.ui->alert({AlertRequest::Style::Warning, title, message, {_("OK")}, false});
}

bool MacOSAdapter::prompt(const std::string& title, const std::string& message,
                          const std::optional<std::string>& yes_label,
                          const std::optional<std::string>& no_label) {
  AlertRequest asked{AlertRequest::Style::Warning, title, message,
                 {yes_label.value_or(_("Yes")), no_label.value_or(_("Cancel"))}, false};
  // Only button 0, the yes label, counts as yes. Any other result, the Cancel button included,
  // answers false.
  bool answer = p_.ui->alert(asked).button == 0;
  log_shown("prompt", title, message, answer ? "yes" : "no");
  return answer;
}

std::string MacOSAdapter::dialog(const std::string& title, const std::string& message,
                                 const std::vector<std::pair<std::string, std::string>>& buttons) {
  AlertRequest asked{AlertRequest::Style::Warning, title, message, {}, false};
  // The pairs are shown in reverse, so the last pair is button 0. For [(a,A),(b,B)] the buttons
  // are [B, A], and answer 0 maps to index 2-1-0 = 1, "b".
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it) {
    asked.buttons.push_back(it->second);
  }
  if (asked.buttons.empty()) {
    // With no pairs an OK button is still shown, but the check below then returns an empty string
    // whatever is pressed.
    asked.buttons.push_back(_("OK"));
  }
  auto answer = p_.ui->alert(asked);
  // An answer outside the pairs' range gives an empty string and is logged as "none".
  if (buttons.empty() || answer.button < 0 || answer.button >= static_cast<int>(buttons.size())) {
    log_shown("dialog", title, message, "none");
    return {};
  }
  const std::string& chosen =
      buttons[buttons.size() - 1 - static_cast<std::size_t>(answer.button)].first;
  log_shown("dialog", title, message, chosen);
  return chosen;
}

void MacOSAdapter::notify(const std::string& title, const std::optional<std::string>& subtitle,
                          const std::string& message, const json& data) {
  std::map<std::string, std::string> info;
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      // Non-string values are passed as their JSON text: the number 3 becomes "3" and true becomes
      // "true".
      info[key] = value.is_string() ? value.get<std::string>() : value.dump();
    }
  }
  p_.ui->notify(title, subtitle.value_or(""), message, info);
}

void MacOSAdapter::show_transfer_progress(const std::optional<TransferStatus>& status) {
  if (!status) {
    // An empty status clears the transfer line in the page.
    p_.ui->run_page_script("showTransfer(null);");
    return;
  }
  // Both texts go through script_string before they are spliced into the page script.
  p_.ui->run_page_script("showTransfer(" + script_string(transfer_text(*status)) + ", " +
                         script_string(_("Cancel")) + ");");
}

bool MacOSAdapter::checkin_dialog(Document& doc) {
  // Without a basename, the name is taken from the last component of the document's filename.
  std::string name = doc.basename().value_or(doc.filename.filename().string());
  AlertRequest asked{AlertRequest::Style::Informational,
                 fill_placeholders(_("Finished editing \"{document}\". Would you like to check in "
                                     "the document?"),
                                   {{"document", name}}),
                 _("Comment:"),
                 {_("Yes"), _("No")},
                 true};
  auto answer = p_.ui->alert(asked);
  // Any button other than Yes declines without running the check-in. Yes answers true even when no
  // check-in was set.
  if (answer.button != 0) {
    return false;
  }
  if (checkin_) {
    checkin_(doc, answer.field_text);
  }
  return true;
}

std::optional<Credentials> MacOSAdapter::prompt_for_credentials(const std::string&,
                                                                const std::string&) {
  // No credentials dialog exists on this platform, so callers always get nullopt.
  return std::nullopt;
}

LaunchResult MacOSAdapter::launch_editor(Document& doc) {
  json editors = json::object();
  // "Editors" comes from the bundle's defaults domain. A missing or non-object domain leaves an
  // empty object.
  if (auto domain = p_.defaults->domain(p_.bundle_id); domain && domain->is_object()) {
    editors = domain->value("Editors", json::object());
  }
  EditorSelection chosen = select_editor(p_.system, doc.filename, editors);
  // Without a process the document is left unchanged and the selection's error is returned.
  if (!chosen.process) {
    main_logger()->info("OSAdapter#launch_editor() -> {} [key={}]", chosen.error.details.value_or(""),
                        chosen.key);
    return chosen.error;
  }
  // The process is stored in the document before launch, so the document keeps it whatever launch
  // reports.
  doc.editor_process = std::move(chosen.process);
  return doc.editor_process->launch();
}

void MacOSAdapter::launch_viewer(const Document& doc) {
  p_.desktop->open_default(doc.filename);
}

void MacOSAdapter::launch_browser(const std::string& url) {
  p_.desktop->open_url(url);
}

void MacOSAdapter::attach_to_email(const Document& doc) {
  MailDraft draft = MailDraft::from_metadata(doc.metadata);
  auto handler = p_.desktop->default_handler("mailto");
  // Only Apple Mail and Outlook are driven. Any other handler, or none at all, gets an alert, with
  // the handler's name after a blank line when it is known.
  if (!handler || (handler->bundle_id != kAppleMail && handler->bundle_id != kOutlook)) {
    main_logger()->warn("OSAdapter#attach_to_email() -> unsupported mail program [{}]",
                           handler ? handler->bundle_id : std::string("none"));
    alert(_("E-mail not supported"),
          fill_placeholders(_("Dovrin can create e-mails with Apple Mail or Microsoft Outlook "
                              "only. Please choose one of them as your default e-mail "
                              "program.{handler}"),
                            {{"handler", handler && !handler->name.empty()
                                             ? "\n\n" + handler->name
                                             : std::string()}}));
    return;
  }
  try {
    mail_with(*handler, draft);
  } catch (const ScriptError& e) {
    std::string program = handler->bundle_id == kOutlook ? "Microsoft Outlook" : "Mail";
    main_logger()->error("OSAdapter#attach_to_email() -> scripting error {} [{}]", e.code, e.what());
    if (e.code == kScriptNotAllowed) {
      alert(_("E-mail could not be created"),
            fill_placeholders(_("Dovrin is not allowed to control {program}. To allow it, open "
                                "System Settings, go to Privacy & Security, then Automation, and "
                                "turn on {program} below Dovrin. Then try again."),
                              {{"program", program}}));
    } else {
      alert(_("E-mail could not be created"),
            fill_placeholders(_("{program} did not create the e-mail ({error})."),
                              {{"program", program}, {"error", std::to_string(e.code)}}));
    }
  }
}

void MacOSAdapter::mail_with(const BundleInfo& handler, const MailDraft& draft) {
  auto app = p_.system.scripting->application(handler.path);
  if (!app) {
    // A handler without a scripting interface is reported through the generic message with
    // kScriptNotRunning.
    throw ScriptError(kScriptNotRunning, "no scripting interface");
  }
  bool outlook = handler.bundle_id == kOutlook;
  // Outlook gets HTML-escaped lines joined with "<br>", and Mail gets plain lines joined with
  // newlines.
  auto lines = draft.lines(outlook);
  std::string content;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    content += (i == 0 ? "" : (outlook ? "<br>" : "\n")) + lines[i];
  }
  auto message = app->make("outgoing message", {{"content", content}});
  // The message joins the outgoing messages before attachments and the bcc are added to it.
  app->add("outgoing messages", message);
  if (outlook) {
    for (const auto& file : draft.attachments) {
      // Outlook takes attachments on the message under "file".
      message->add("attachments", app->make("attachment", {{"file", file.string()}}));
    }
    if (draft.bcc) {
      message->add("bcc recipients",
                   app->make("bcc recipient", {{"emailAddress", {{"address", *draft.bcc}}}}));
    }
    // Outlook is activated and the message window is opened; Mail is only activated.
    app->activate();
    message->open_object();
  } else {
    auto body = message->object("content");
    for (const auto& file : draft.attachments) {
      // Mail takes attachments on the content object under "fileName". When there is no content
      // object, they are left out without notice.
      if (body) {
        body->add("attachments", app->make("attachment", {{"fileName", file.string()}}));
      }
    }
    if (draft.bcc) {
      message->add("bcc recipients", app->make("bcc recipient", {{"address", *draft.bcc}}));
    }
    app->activate();
  }
}

std::optional<fs::path> MacOSAdapter::get_associated_application(const std::string&) {
  return std::nullopt;
}

fs::path MacOSAdapter::app_data_dir() {
  fs::path dir = p_.system.paths->application_support() / "Dovrin";
  std::error_code ec;
  // A failure to create the folder is ignored, and the path is returned anyway.
  fs::create_directories(dir, ec);
  return dir;
}

bool MacOSAdapter::move_to_trash(const fs::path& path) {
  // Each try is immediate and no pause follows the last one, so success returns at once and only
  // full failure is logged.
  for (int attempt = 1; attempt <= kTrashAttempts; ++attempt) {
    if (p_.desktop->trash(path)) {
      return true;
    }
    if (attempt < kTrashAttempts) {
      p_.system.clock->sleep(std::chrono::duration<double>(kTrashGap));
    }
  }
  main_logger()->warn("OSAdapter#move_to_trash() -> False [path={}]", path.string());
  return false;
}

void MacOSAdapter::reveal_app_data_folder() {
  p_.desktop->open_folder(app_data_dir());
}

void MacOSAdapter::reveal(const fs::path& path) {
  p_.desktop->select_in_finder(path);
}

fs::path MacOSAdapter::save_locally(const fs::path& path) {
  fs::path folder = p_.system.paths->documents() / "Dovrin";
  // The folder creation and the copy use the throwing overloads, so a failure reaches the caller.
  // A copy with the same stamped name is overwritten.
  fs::create_directories(folder);
  fs::path target = folder / saved_copy_name(p_.system.clock->now(), path);
  fs::copy_file(path, target, fs::copy_options::overwrite_existing);
  std::error_code ec;
  // The modification time is copied on a best-effort basis; an error in reading or setting it is
  // ignored.
  auto written = fs::last_write_time(path, ec);
  if (!ec) {
    fs::last_write_time(target, written, ec);
  }
  return target;
}

Settings MacOSAdapter::settings() {
  return settings_from_domain(p_.defaults->domain(p_.bundle_id));
}

ProxySettings MacOSAdapter::proxy_settings() {
  // The environment is read again on every call, together with the system proxy dictionary.
  return proxy_settings_from_dictionary(p_.proxies->dictionary(), proxy_settings_from_environment());
}

std::optional<ProxyCredentials> MacOSAdapter::load_proxy_credentials(const std::string&) {
  // No proxy credentials are stored on this platform, so nothing is ever found.
  return std::nullopt;
}

// Storing is a no-op, consistent with load_proxy_credentials always finding nothing.
void MacOSAdapter::store_proxy_credentials(const std::string&, const std::string&,
                                           const std::string&) {}

}  // namespace dovrin::darwin
