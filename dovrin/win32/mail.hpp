// E-mail with documents attached: a new mail in Outlook, made through its automation object
// ("Outlook.Application", late bound), with each downloaded copy attached, a list of links to
// the documents' pages at the top of the body (above the user's signature) and the blind-copy
// address the server asks for. The mail is shown, never sent: the user sends or discards it.
//
// Threads: the main thread, in its single-threaded apartment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovrin/document.hpp"

namespace dovrin {
class OSAdapter;
}

namespace dovrin::win32 {

struct MailLink {
  std::string title;
  std::string address;
};

// What the mail for an attach request holds, read from the request's metadata: the "tempfile"
// of every payload that names an existing file; unless the flag "links" is false, a link for
// every payload with a non-empty "title"; unless the flag "bcc" is false, the payloads' "bcc"
// when all of them carry one and the same non-empty address.
struct MailContent {
  std::vector<std::filesystem::path> attachments;
  std::vector<MailLink> links;
  std::optional<std::string> bcc;
};
MailContent mail_content(const Metadata& metadata);

// Outlook's HTML body with the links put in front of everything else in it (its signature
// included): a heading and a list as the first children of the body, whose style takes the font
// of the user's normal paragraphs. Everything else is kept as Outlook wrote it; line ends become
// CR LF. Nothing when the text has no body element.
std::optional<std::string> add_links_to_mail_body(std::string_view html,
                                                  const std::vector<MailLink>& links,
                                                  std::string_view heading);

// Makes and shows the mail for an attach request. Failures are logged, and those of adding an
// attachment shown to the user through `adapter`; an Outlook busy in an input-synchronous call
// is raised (std::system_error with the HRESULT).
void compose_outlook_mail(const Metadata& metadata, OSAdapter& adapter);

}  // namespace dovrin::win32
