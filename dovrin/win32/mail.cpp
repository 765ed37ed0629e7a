/*
 * Builds a new Outlook mail from a request's metadata through late-bound automation. mail_content
 * first reduces the metadata to attachments, links and an optional BCC. compose_outlook_mail then
 * creates the mail item, adds the attachments, sets the format and BCC, and displays the item.
 * Only after that does it rewrite the HTML body with the links, since by then the displayed body
 * holds the user's signature. Failing to reach Outlook is logged, except the input-synchronous
 * case, which throws; a failed attachment alerts the user and stops.
 */
#include "dovrin/win32/mail.hpp"

#include <windows.h>

#include <set>
#include <system_error>

#include <spdlog/spdlog.h>

#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/win32/editors/automation.hpp"
#include "dovrin/win32/editors/com.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace fs = std::filesystem;

namespace {

constexpr HRESULT kCantCallOut =
    static_cast<HRESULT>(0x8001010D);  // RPC_E_CANTCALLOUT_ININPUTSYNCCALL
constexpr long kMailItem = 0;          // olMailItem
constexpr long kFormatHtml = 2;        // olFormatHTML
constexpr const wchar_t* kMainWindowClass = L"rctrl_renwnd32";

// A flag of the request: on unless it is false.
bool flag_on(const Metadata& metadata, const char* name) {
  // Example: {"flags": {"links": false}} turns links off, while a missing "flags", a non-object
  // "flags" or {"links": "no"} leaves them on.
  auto flags = metadata.find("flags");
  if (flags == metadata.end() || !flags->is_object()) {
    return true;
  }
  auto flag = flags->find(name);
  return flag == flags->end() || !flag->is_boolean() || flag->get<bool>();
}

std::optional<std::string> text_of(const Metadata& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string failure_text(const AutomationResult& result) {
  return hresult_text(result.code) + (result.info.empty() ? "" : " " + narrow(result.info));
}

}  // namespace

MailContent mail_content(const Metadata& metadata) {
  MailContent content;
  const bool links = flag_on(metadata, "links");
  std::set<std::optional<std::string>> bccs;  // a payload without one counts as a value of its own
  auto payloads = metadata.find("payloads");
  if (payloads != metadata.end() && payloads->is_array()) {
    for (const auto& payload : *payloads) {
      if (!payload.is_object()) {
        continue;
      }
      std::string tempfile = text_of(payload, "tempfile").value_or("");
      std::error_code ec;
      // Only temp files that exist as regular files are attached; a missing or unreadable one is
      // dropped without a message.
      if (!tempfile.empty() && fs::is_regular_file(fs::path(widen(tempfile)), ec)) {
        content.attachments.emplace_back(widen(tempfile));
      }
      std::string title = text_of(payload, "title").value_or("");
      if (links && !title.empty()) {
        // A link needs a non-empty title; its URL may be missing and then stays empty.
        content.links.push_back({title, text_of(payload, "document-url").value_or("")});
      }
      bccs.insert(text_of(payload, "bcc"));
    }
  }
  // A BCC is set only when every payload gives the same non-empty address: "a" and "a" give "a",
  // but "a" and a payload without bcc make a set of two and no BCC.
  if (flag_on(metadata, "bcc") && bccs.size() == 1 && bccs.begin()->has_value() &&
      !(*bccs.begin())->empty()) {
    content.bcc = **bccs.begin();
  }
  return content;
}

void compose_outlook_mail(const Metadata& metadata, OSAdapter& adapter) {
  const MailContent content = mail_content(metadata);

  HRESULT code = E_FAIL;
  Automation outlook = Automation::create(L"Outlook.Application", &code);
  Automation mail;
  // reason starts from the creation code and is replaced by the CreateItem result once Outlook
  // exists, so the log names the step that failed.
  std::string reason = hresult_text(code);
  if (outlook) {
    AutomationResult created = outlook.call(L"CreateItem", {Variant(kMailItem)});
    code = created.code;
    reason = failure_text(created);
    mail = created.ok() ? created.object() : Automation();
  }
  if (!mail) {
    // Only the input-synchronous call error is raised to the caller; every other failure ends here
    // with a log entry.
    if (code == kCantCallOut) {
      throw std::system_error(static_cast<int>(code), std::system_category(),
                              "Outlook is in an input-synchronous call");
    }
    main_logger()->error("We cannot interact with Outlook, proceeding to cleanup. [{}]", reason);
    return;
  }

  if (!content.attachments.empty()) {
    AutomationResult listed = mail.get(L"Attachments");
    Automation attachments = listed.ok() ? listed.object() : Automation();
    for (const auto& path : content.attachments) {
      // When the Attachments collection could not be read, each file reports that read's failure
      // instead.
      AutomationResult added = attachments ? attachments.call(L"Add", {Variant(path.wstring())})
                                           : listed;
      if (added.ok()) {
        continue;
      }
      main_logger()->error("Adding an attachment to the mail failed. [file={}, {}]",
                           narrow(path.wstring()), failure_text(added));
      // Outlook answers a plain failure inside its exception when the attachments are over the
      // mail system's size limit. Both texts are German whatever the user's language.
      const bool too_large = added.code == DISP_E_EXCEPTION && added.scode == E_FAIL;
      adapter.alert(_("E-Mail kann nicht erstellt werden"),
                    too_large ? _("Die Anhänge überschreiten das zulässige Grössen-Limit des "
                                  "Mail-Systems.")
                              : _("Es ist ein Fehler beim Hinzufügen der Anhänge aufgetreten."));
      return;  // the mail item goes unshown
    }
  }
  if (!content.links.empty()) {
    // HTML format is needed only for the links, which are written into HTMLBody further down.
    AutomationResult format = mail.put(L"BodyFormat", Variant(kFormatHtml));
    if (!format.ok()) {
      main_logger()->error("Setting the mail's format failed. {}", failure_text(format));
    }
  }
  if (content.bcc) {
    AutomationResult bcc = mail.put(L"BCC", Variant(widen(*content.bcc)));
    if (!bcc.ok()) {
      main_logger()->error("Setting the mail's BCC failed. {}", failure_text(bcc));
    }
  }

  main_logger()->info("Opening mail in Outlook.");
  // Display with false shows the item without waiting for the user to close it, so the body can be
  // rewritten afterwards.
  AutomationResult shown = mail.call(L"Display", {Variant(false)});
  if (!shown.ok()) {
    main_logger()->error("Opening mail in Outlook failed. {}", failure_text(shown));
  }

  // Outlook has put the user's signature and default style into the body by now.
  if (!content.links.empty()) {
    AutomationResult body = mail.get(L"HTMLBody");
    // A read that succeeds but holds no text is logged as "no text".
    std::optional<std::wstring> html = body.ok() ? body.value.text() : std::nullopt;
    // add_links_to_mail_body gives nothing for HTML without a body element; that case is logged in
    // the last branch.
    if (!html) {
      main_logger()->error("Writing to mail body failed. {}", body.ok() ? "no text"
                                                                        : failure_text(body));
    } else if (auto rewritten = add_links_to_mail_body(narrow(*html), content.links,
                                                       _("Links:"))) {
      AutomationResult written = mail.put(L"HTMLBody", Variant(widen(*rewritten)));
      if (!written.ok()) {
        main_logger()->error("Writing to mail body failed. {}", failure_text(written));
      }
    } else {
      main_logger()->error("Writing to mail body failed. The body has no body element.");
    }
  }

  // If Outlook's main window is found by its class, it is raised through COMEditorProcess; if not,
  // nothing more happens.
  if (HWND window = find_window_of_class(kMainWindowClass)) {
    COMEditorProcess::bring_window_to_top(window);
  }
}

}  // namespace dovrin::win32
