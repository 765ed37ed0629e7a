/*
 * Runs the Docugate action for a server file in two passes. The first pass checks that a .dgatex
 * handler is registered, downloads the Docugate XML named in the first payload, augments it with a
 * command line that runs this executable with a signed deferred token, writes it into the
 * document's private directory and opens it. When the file's metadata holds "dirname", the single
 * document found in that directory becomes the file, which then gets its token from a checkout
 * address, fresh metadata, a checkout and a lock. The deferred entry saved in the store holds that
 * directory for the second pass.
 */
#include "dovrin/docugate_action.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <utility>
#include <vector>

#include "dovrin/connect_xml.hpp"
#include "dovrin/exceptions.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/text.hpp"
#include "dovrin/working_copy.hpp"

namespace dovrin {
namespace fs = std::filesystem;

namespace {

// The description's name in the document directory; the edit pass skips this file when looking for
// the document.
constexpr const char* kDescriptionFileName = "document.dgatex";

// Byte-wise lowercase, so the handler path compares against the suffixes without regard to case.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The reply's status and reason as the failure alerts show them (not translated).
std::string status_message(const ServerReply& reply) {
  // A reply with no status shows "None"; a 404 with reason "Not Found" gives "Status: 404\nReason:
  // Not Found".
  return "Status: " + (reply.status ? std::to_string(*reply.status) : std::string("None")) +
         "\nReason: " + reply.reason;
}

}  // namespace

DocugateAction::DocugateAction(File& file, fs::path store_path, OSAdapter& os_adapter)
    : file_(file), store_path_(std::move(store_path)), os_adapter_(os_adapter) {}

// The availability check runs on both passes, so a missing handler stops the action either way.
void DocugateAction::operator()() {
  check_if_docugate_is_available();
  // With a "dirname", the document already in that directory is picked up instead of fetching and
  // launching again.
  if (file_.metadata.contains("dirname")) {
    continue_with_edit_flow();
    return;
  }
  xml_ = fetch_docugate_xml();
  augment_docugate_xml();
  launch_docugate();
}

void DocugateAction::check_if_docugate_is_available() {
  auto application = os_adapter_.get_associated_application(".dgatex");
  // The Windows "Open with" chooser is what the system offers when nothing is registered.
  std::string name = application ? lowercase(path_to_utf8(*application)) : "";
  // No handler, the open-with chooser or shell32 all count as not installed; the lowercased path
  // makes "...\System32\OpenWith.exe" match.
  if (name.empty() || name.ends_with("\\openwith.exe") || name.ends_with("\\shell32.dll")) {
    throw ActionError(_("Docugate not found"),
                      _("Docugate was not found on this computer. The action has been canceled."));
  }
}

std::string DocugateAction::document_url() const {
  // The first payload's document-url wins; otherwise the file's url member is used.
  const Metadata& payloads = file_.metadata["payloads"];
  if (payloads.is_array() && !payloads.empty() && payloads[0].is_object()) {
    auto url = payloads[0].find("document-url");
    if (url != payloads[0].end() && url->is_string()) {
      return url->get<std::string>();
    }
  }
  return file_.member_text("url");
}

fs::path DocugateAction::document_directory() const {
  // One directory per document, named by its checksum under the store path.
  return store_path_ / u8path(file_.member_text("checksum"));
}

std::string DocugateAction::fetch_docugate_xml() {
  std::string name;
  const Metadata& payloads = file_.metadata["payloads"];
  // Without a string "docugate-xml" in the first payload, the name stays empty.
  if (payloads.is_array() && !payloads.empty() && payloads[0].is_object() &&
      payloads[0].value("docugate-xml", Metadata()).is_string()) {
    name = payloads[0]["docugate-xml"].get<std::string>();
  }
  ServerReply reply = file_.dav_client_.get(join_url_path(document_url(), name),
                                            file_.bearer({{"Accept", "text/xml"}}));
  // status is optional; a reply with no status also differs from 200 and fails.
  if (reply.status != 200) {
    main_logger()->error("Downloading the Docugate file failed: {}", reply.describe());
    throw ActionError(_("Download of Docugate XML failed"), status_message(reply));
  }
  // A 200 reply without text gives an empty string.
  return reply.text.value_or("");
}

std::string DocugateAction::fetch_checkout_url() {
  ServerReply reply = file_.dav_client_.get(join_url_path(document_url(), "dovrin_checkout_url"),
                                            file_.bearer({{"Accept", "application/json"}}));
  if (reply.status != 200) {
    main_logger()->error("Fetching the checkout address failed: {}", reply.describe());
    throw ActionError(_("Fetching of checkout URL failed"), status_message(reply));
  }
  // The reply must carry a JSON object with a string url; anything else fails the same way as a
  // bad status.
  auto answer = reply.response ? reply.response->json() : std::nullopt;
  if (!answer || !answer->is_object() || !answer->value("url", Metadata()).is_string()) {
    main_logger()->error("The checkout address reply holds no url: {}", reply.describe());
    throw ActionError(_("Fetching of checkout URL failed"), status_message(reply));
  }
  return (*answer)["url"].get<std::string>();
}

void DocugateAction::augment_docugate_xml() {
  fs::path directory = document_directory();
  std::string augmented;
  std::string key;
  try {
    // The callback runs inside augmenting, so an entry may already be stored when it throws; key
    // records this for cleanup.
    augmented = dovrin::augment_docugate_xml(xml_, path_to_utf8(directory), [&] {
      // The deferred entry keeps the current token and the directory; its key goes into the signed
      // claims, so the command line carries it.
      key = file_.store_.add_deferred_data(
          {file_.jwt.value_or(""), {{"dirname", path_to_utf8(directory)}}});
      Metadata claims = {{"action", "deferred"}, {"key", key}};
      std::string token = sign_hs256_token(claims, deferred_token_key(os_adapter_.settings()));
      // The executable path is quoted so that blanks in it stay one argument.
      return "\"" + path_to_utf8(executable_path()) + "\" dv:" + token;
    });
  } catch (const DocugateXmlError& error) {
    main_logger()->error("Unusable Docugate file: {}", error.what());
    // The entry is only taken back when the callback got as far as storing it.
    if (!key.empty()) {
      file_.store_.take_deferred_data(key);
    }
    throw ActionError(_("Docugate Error"),
                      _("The Docugate file from the server cannot be used. The action has been "
                        "canceled."));
  }
  try {
    ensure_private_directory(directory);
    // launch_docugate opens this path, so it is set before the write.
    dgatex_path_ = directory / kDescriptionFileName;
    write_text_file(dgatex_path_, augmented);
  } catch (const std::system_error& error) {
    log_exception(*main_logger(), spdlog::level::err, "Writing the Docugate file failed.",
                  std::current_exception());
    // The entry stored during augmenting is taken back before the failure is raised.
    file_.store_.take_deferred_data(key);
    throw FileIOError(file_.metadata, error);
  }
}

void DocugateAction::launch_docugate() {
  main_logger()->info("Launching Docugate...");
  // Docugate is started through whatever application the system associates with the written
  // .dgatex file.
  os_adapter_.open_with_associated_application(dgatex_path_);
}

void DocugateAction::continue_with_edit_flow() {
  // The directory the first pass wrote, as carried in the metadata.
  fs::path directory = u8path(file_.member_text("dirname"));
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be read ends the loop with no names, which the count check below
  // reports.
  for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_to_utf8(it->path().filename());
    std::error_code type_ec;
    // The metadata file, the description, names starting with "~" and subfolders are not the
    // document.
    if (name == kMetadataFileName || name == kDescriptionFileName || name.starts_with("~") ||
        it->is_directory(type_ec)) {
      continue;
    }
    names.push_back(name);
  }
  // Sorted so the names listed in the error come out in a stable order.
  std::sort(names.begin(), names.end());
  // Exactly one candidate is required; none or several both fail, listing for example "a.docx,
  // b.docx".
  if (names.size() != 1) {
    std::string found;
    for (const auto& name : names) {
      found += (found.empty() ? "" : ", ") + name;
    }
    throw ActionError(_("Docugate Error"),
                      fill_placeholders(_("The document created by Docugate was not found.\n"
                                          "Documents found: {filenames}"),
                                        {{"filenames", found}}));
  }
  file_.filename = directory / u8path(names[0]);

  std::string url = fetch_checkout_url();
  // The file's token is taken from the checkout address.
  file_.jwt = token_text(url);
  file_._fetch_metadata();
  // Set after _fetch_metadata, so the local name stands whatever the fetch brought.
  file_.metadata["filename"] = names[0];
  file_._augment_metadata(store_path_);
  // The file is new to the server: the first synchronisation uploads it.
  file_.metadata["synced_at"] = 0;
  // Runs once the filename, token and metadata above are set; the lock follows the checkout.
  file_._checkout();
  file_._lock();
}

}  // namespace dovrin
