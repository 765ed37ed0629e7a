/*
 * Follows each checked-out document from the request that opens it to the moment its local copy is
 * erased. register_and_handle turns request data into a view or an edit. The edit path locks the
 * document on the server and starts the editor. sync_all runs repeatedly: it uploads saved edits,
 * releases the lock, offers check-in and erases the copy. The lock, put and upload methods either
 * ask the user through os_adapter or stay silent, according to handle_errors. Documents that got
 * no answer go into retry_sync_docs for a later pass. Because a prompt can let a new request
 * reopen the same document, the flows take a Holding before asking and stop once taken_over
 * reports a new owner.
 */
#include "dovrin/controller.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "dovrin/exceptions.hpp"
#include "dovrin/file_handler.hpp"
#include "dovrin/held_file_editor.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/private_files.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/version.hpp"
#include "dovrin/view_handler.hpp"

namespace dovrin {

namespace fs = std::filesystem;
using nlohmann::json;

// Seconds since the epoch as a double, with fractions. The constructor uses this as the clock when
// it is given none.
double system_clock_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Shortens request data for the logs by cutting the token's last dot-separated part. Only a dot
// after the last colon counts: "dv:aaa.bbb.ccc" gives "dv:aaa.bbb", while "a.b:xyz" and "dv:abc"
// come back unchanged. Zem data is never shortened.
std::string logged_data(const std::string& data) {
  if (is_zem_data(data)) {
    return data;
  }
  auto colon = data.rfind(':');
  std::size_t token_start = colon == std::string::npos ? 0 : colon + 1;
  auto dot = data.rfind('.');
  if (dot == std::string::npos || dot < token_start) {
    return data;
  }
  return data.substr(0, dot);
}

namespace {

// Writes a flag in the log lines as "True" or "False".
const char* py_bool(bool value) {
  return value ? "True" : "False";
}

// Keeps at most the first 300 bytes; shorter text comes back whole.
std::string first_300(const std::string& text) {
  return text.substr(0, 300);
}

// A progress mark of the record (true, or absent).
bool has_mark(const Document& doc, const char* key) {
  // Only a JSON boolean true counts; a string "true" or the number 1 do not.
  auto it = doc.metadata.find(key);
  return it != doc.metadata.end() && it->is_boolean() && it->get<bool>();
}

// Prefers the basename from the metadata, and falls back to the file name of the local path.
std::string name_of(const Document& doc) {
  return doc.basename().value_or(path_to_utf8(doc.filename.filename()));
}

// "None" stands for a request that got no answer, which has no status.
std::string status_text(const ServerReply& resp) {
  return resp.status ? std::to_string(*resp.status) : "None";
}

// A translated text with {document}, {status} and {reason} filled in.
std::string text_for(std::string_view msgid, const std::string& document,
                     const ServerReply* resp = nullptr) {
  // Without a reply, {status} and {reason} are filled with empty text.
  std::string status = resp ? status_text(*resp) : "";
  std::string reason = resp ? resp->reason : "";
  return fill_placeholders(_(msgid),
                           {{"document", document}, {"status", status}, {"reason", reason}});
}

// The presence of a "lock" key alone, whatever its value, sends lock, refresh and unlock to the
// JSON endpoints instead of WebDAV.
bool is_json_lock(const Document& doc) {
  return doc.metadata.contains("lock");
}

// Sets Authorization only when the record holds credentials; otherwise the headers are empty.
Headers auth_headers(const Document& doc) {
  Headers headers;
  if (auto auth = doc.auth()) {
    headers.set("Authorization", *auth);
  }
  return headers;
}

// The query value of the form authenticator is a credential: it is masked in diagnostics.
std::string masked_url(const std::string& url) {
  static constexpr std::string_view kKey = "_authenticator=";
  auto query = url.find('?');
  if (query == std::string::npos) {
    return url;
  }
  std::string out = url;
  // The key cannot begin at the "?" itself, so pos is always after it and pos - 1 is a valid
  // index.
  for (auto pos = out.find(kKey, query); pos != std::string::npos; pos = out.find(kKey, pos + 1)) {
    if (out[pos - 1] != '?' && out[pos - 1] != '&') {
      continue;
    }
    auto start = pos + kKey.size();
    auto end = out.find('&', start);
    if (end == std::string::npos) {
      end = out.size();
    }
    if (end > start) {
      out.replace(start, end - start, mask_secret(out.substr(start, end - start)));
    }
  }
  return out;
}

// A copy of a working copy in the agent's private upload folder, removed with the object. It
// is a new file of its own (never one that exists, never through a link) and owner-only.
class TemporaryCopy {
 public:
  // Copies `source` (opened with retries) into `folder`; operating-system errors pass to the
  // caller.
  TemporaryCopy(const fs::path& source, const fs::path& folder) {
    // The source is opened before a destination name is chosen, so a failed open leaves nothing
    // behind to remove.
    FilePtr in = retrying_open(source, "rb");
    path_ = folder / ("upload-" + random_hex(12));
    FilePtr out = create_exclusive_file(path_);
    // A copy that fails halfway is removed before the error passes on, so no partial upload file
    // stays in the folder.
    try {
      copy_from(in.get(), std::move(out), source);
      // The size is read after copy_from has closed the stream, so it counts every flushed byte.
      // It becomes the Upload-Length that the server is told.
      size_ = fs::file_size(path_);
    } catch (...) {
      std::error_code ec;
      fs::remove(path_, ec);
      throw;
    }
  }
  // Removal errors are ignored. A leftover file is deleted by remove_upload_leftovers at the next
  // start.
  ~TemporaryCopy() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Not copyable: two owners would each remove the same path.
  TemporaryCopy(const TemporaryCopy&) = delete;
  TemporaryCopy& operator=(const TemporaryCopy&) = delete;

  const fs::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }

 private:
  // out is taken by value, so the stream is closed here. If a throw happens before the release,
  // the FilePtr closes it during unwinding.
  void copy_from(std::FILE* in_file, FilePtr out, const fs::path& source) {
    std::vector<char> buffer(HttpSession::kChunkSize);
    for (;;) {
      // A short read ends the loop. ferror then tells a read error apart from the end of the file.
      std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in_file);
      if (n > 0 && std::fwrite(buffer.data(), 1, n, out.get()) != n) {
        throw_errno("Cannot write the upload copy", path_);
      }
      if (n < buffer.size()) {
        if (std::ferror(in_file) != 0) {
          throw_errno("Cannot read the working copy", source);
        }
        break;
      }
    }
    // The stream is closed explicitly so that a failed final flush is reported. After release the
    // FilePtr holds nothing and closes nothing again.
    if (std::fclose(out.release()) != 0) {
      throw_errno("Cannot write the upload copy", path_);
    }
  }

  // A path in the private upload folder named with random_hex, so it never names an existing file.
  fs::path path_;
  // Byte count of the finished copy; it stays 0 until the copy succeeds.
  std::uintmax_t size_ = 0;
};

}  // namespace

// --- Construction ---------------------------------------------------------------------------

Controller::Controller(const fs::path& store_path, OSAdapter& adapter,
                       std::unique_ptr<WebDAVClient> client, Clock clock)
    : store(store_path, adapter),
      os_adapter(adapter),
      view_store(adapter),
      dav_client(client ? std::move(client) : std::make_unique<WebDAVClient>(adapter)),
      clock_(clock ? std::move(clock) : Clock(system_clock_seconds)) {
  // Runs before any upload can start, so only copies from earlier runs are removed.
  remove_upload_leftovers();
  // Crash reports take the same way to the outside as the documents do.
  set_crash_report_transport(
      crash_report_transport_through(dav_client->session().unattended_sender()));
}

// Lies next to the store's directory, not inside it.
fs::path Controller::upload_folder() const {
  return store.directory().parent_path() / kUploadsFolder;
}

fs::path Controller::private_upload_folder() const {
  fs::path folder = upload_folder();
  // Checked before its mode is touched: a link there would hand the change to its target.
  std::error_code ec;
  // symlink_status does not follow links. A link in this place, even one to a directory, counts as
  // "not a directory" and is refused. A missing folder passes on and is created by
  // make_private_directory.
  auto status = fs::symlink_status(folder, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    // A filesystem_error is a std::system_error, which upload_via_api catches as a file-access
    // problem.
    throw fs::filesystem_error("not a private folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  make_private_directory(folder);
  return folder;
}

void Controller::remove_upload_leftovers() {
  // Copies of an upload that an earlier run of the agent did not finish.
  fs::path folder = upload_folder();
  std::error_code ec;
  // A link in this place is not followed, so nothing outside the folder is deleted.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) {
    return;
  }
  // Iteration stops at the first error of the directory walk. Each entry is removed on its own,
  // and removal errors are ignored.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

std::vector<std::shared_ptr<Document>> Controller::documents() const {
  return store.documents();
}

// Matches by address, not by content. The result is null once the store no longer holds this
// record, for example after erase.
std::shared_ptr<Document> Controller::stored(const Document& doc) const {
  for (auto& candidate : store.documents()) {
    if (candidate.get() == &doc) {
      return candidate;
    }
  }
  return nullptr;
}

// Records which stored record and which editor process the document had before a prompt.
// taken_over compares against this snapshot.
Controller::Holding Controller::holding(const Document& doc) const {
  return {stored(doc), doc.editor_process.get()};
}

// A different record or a different editor process means that a request made during the prompt
// opened the document again. The caller then leaves the document to the new editor.
bool Controller::taken_over(const Document& doc, const Holding& held) const {
  if (stored(doc) == held.record && doc.editor_process.get() == held.editor) {
    return false;
  }
  main_logger()->info("Controller -> {} was opened again meanwhile; left to its new editor.",
                      name_of(doc));
  return true;
}

ServerReply Controller::get(const std::string& url, Headers headers, bool allow_redirects) {
  return dav_client->get(url, std::move(headers), allow_redirects);
}

ServerReply Controller::post(const std::string& url, Headers headers,
                             const std::optional<json>& json_body, RequestBody data,
                             bool allow_redirects) {
  return dav_client->post(url, std::move(headers), json_body, std::move(data), allow_redirects);
}

// --- Log extra and failure prompts ----------------------------------------------------------

json Controller::_log_extra(const ActionArg& arg, const std::vector<std::string>& fingerprint,
                            const json& additional) const {
  // osinfo is always sent. The document fields are added only when arg holds a non-null Document*;
  // request data adds nothing here.
  json dovrin = {{"osinfo", version_info().osinfo}};
  if (const auto* doc_ptr = std::get_if<Document*>(&arg); doc_ptr != nullptr && *doc_ptr) {
    const Document& doc = **doc_ptr;
    dovrin["filename"] = path_to_utf8(doc.filename);
    dovrin["url"] = doc.url() ? json(*doc.url()) : json();
    dovrin["content-type"] = doc.content_type() ? json(*doc.content_type()) : json();
    auto token = doc.text("lock-token");
    dovrin["lock-token"] = token ? json(*token) : json();
    dovrin["userid"] = doc.userid();
    dovrin["editor-process"] = doc.editor_process ? json(doc.editor_process->type_name()) : json();
  }
  json extra = {{"stack", true}, {"fingerprint", fingerprint}, {"data", {{"dovrin", dovrin}}}};
  if (additional.is_object()) {
    // Keys of additional replace top-level keys of the same name. log_failure adds "request" this
    // way.
    for (const auto& [key, value] : additional.items()) {
      extra[key] = value;
    }
  }
  return extra;
}

// Returns JSON null for a request that got no answer. Credential headers are dropped and the form
// authenticator in the URL is masked, so the record can be logged.
json Controller::request_record(const ServerReply& resp) {
  if (!resp.response) {
    return nullptr;
  }
  const SentRequest& sent = resp.response->request;
  json headers = json::object();
  for (const auto& [name, value] : sent.headers.fields()) {
    if (!is_credential_header(name)) {
      headers[name] = value;
    }
  }
  return {{"method", sent.method},
          {"url", masked_url(sent.url)},
          {"headers", headers},
          {"body", sent.body_summary}};
}

// The request record is attached only when with_request is set and a response exists.
void Controller::log_failure(spdlog::level::level_enum level, const std::string& operation,
                             Document& doc, const ServerReply* resp, bool with_request) {
  json additional = json::object();
  if (with_request && resp && resp->response) {
    additional["request"] = request_record(*resp);
  }
  std::string message =
      resp ? fmt::format("Controller#{} -> [document={}, resp={}]", operation, name_of(doc),
                         resp->describe())
           : fmt::format("Controller#{} -> [document={}]", operation, name_of(doc));
  log_with_extra(*main_logger(), level, message,
                 _log_extra(&doc, {"Controller#" + operation}, additional));
}

// Only logs the failure and alerts the user; the document's state is not changed.
void Controller::_unexpected_response(Document& doc, const ServerReply& resp) {
  log_failure(spdlog::level::err, "_unexpected_response", doc, &resp, true);
  os_adapter.alert(_("Unexpected error"),
                   text_for("The document \"{document}\" could not be accessed on the server "
                            "side.\n\nStatus: {status}\nReason: {reason}",
                            name_of(doc), &resp));
}

void Controller::_not_checked_out(Document& doc, const ServerReply& resp) {
  log_failure(spdlog::level::err, "_not_checked_out", doc, &resp, true);
  // Taken before the prompt, so the erase on cancel skips a document reopened meanwhile.
  Holding held = holding(doc);
  bool reopen = os_adapter.prompt(
      _("Document not checked out"),
      text_for("The document \"{document}\" cannot be uploaded because it's currently not "
               "checked out.\n\nYou must first checkout the document again. The document will "
               "now be opened in the browser, so you can check it out. Local changes are "
               "preserved.\n\nIf you cancel, your local changes are discarded and the local "
               "copy of your document is moved to the recycle bin.",
               name_of(doc)));
  // Reopening keeps the local copy and its edits. Only cancelling, for a document no other request
  // took over, erases it.
  if (reopen) {
    os_adapter.launch_browser(doc.url().value_or(""));
  } else if (!taken_over(doc, held)) {
    erase(doc);
  }
}

// Logged at warning level and without the request record, unlike the other failure reports.
void Controller::_try_refreshing_metadata(Document& doc, const ServerReply& resp) {
  log_failure(spdlog::level::warn, "_try_refreshing_metadata", doc, &resp, false);
  bool refresh = os_adapter.prompt(
      _("Access unauthorized"),
      text_for("The document \"{document}\" could not be accessed on the server side.\n\n"
               "Status: {status}\nReason: {reason}\n\nPlease open the document in your web "
               "browser to refresh your credentials.\n\nRefresh credentials now?",
               name_of(doc), &resp));
  if (refresh) {
    os_adapter.launch_browser(doc.metadata_refresh_url());
  }
}

Controller::Result Controller::_retry_file_access_problem(
    const std::function<Result(Document&)>& action, Document& doc) {
  log_failure(spdlog::level::warn, "_retry_file_access_problem", doc, nullptr, false);
  bool again = os_adapter.prompt(
      _("Access to document failed"),
      text_for("The document \"{document}\" could not be accessed locally. Maybe it's in use "
               "by another application. Please close any application that could be accessing "
               "the document.\n\nTry again?",
               name_of(doc)));
  // The action is called once more. It runs with its own defaults, and a further failure asks
  // again from inside the action.
  if (again) {
    return action(doc);
  }
  // An empty result tells the caller that the user gave up and was already told.
  return std::nullopt;
}

// arg may be a document or request data. With request data the dialog's document name stays empty.
bool Controller::ask_connection_retry(const ActionArg& arg) {
  std::string name;
  if (const auto* doc = std::get_if<Document*>(&arg); doc != nullptr && *doc) {
    name = name_of(**doc);
  }
  log_with_extra(*main_logger(), spdlog::level::warn,
                 fmt::format("Controller#_retry_connection_problem -> [document={}]", name),
                 _log_extra(arg, {"Controller#_retry_connection_problem"}));
  return os_adapter.prompt(
      _("Could not connect"),
      text_for("The document \"{document}\" could not be accessed on the server side. Maybe "
               "your internet connection is down. Please make sure you're connected to the "
               "internet.\n\nTry again?",
               name));
}

// Returns an empty result when the user declines or another request took the document. On decline
// with retry_later, the document goes into the retry queue.
Controller::Result Controller::_retry_connection_problem(
    Document& doc, const std::function<Result(Document&, bool)>& action, bool retry_later) {
  Holding held = holding(doc);
  bool again = ask_connection_retry(&doc);
  if (taken_over(doc, held)) {
    return std::nullopt;
  }
  // The action is repeated with the same retry_later, so a second failure can also park the
  // document.
  if (again) {
    return action(doc, retry_later);
  }
  if (retry_later) {
    add_to_retry_queue(doc);
  }
  return std::nullopt;
}

// For requests with no document yet: there is nothing to queue, so declining returns null.
std::shared_ptr<Document> Controller::_retry_connection_problem(
    const std::string& data,
    const std::function<std::shared_ptr<Document>(const std::string&)>& action) {
  if (ask_connection_retry(data)) {
    return action(data);
  }
  return nullptr;
}

// Logged at error level. The alert says the changes were saved, because the callers reach this
// only after the upload.
void Controller::_precondition_failed_unlock(Document& doc) {
  log_with_extra(*main_logger(), spdlog::level::err,
                 fmt::format("Controller#_precondition_failed -> [document={}]", name_of(doc)),
                 _log_extra(&doc, {"Controller#_precondition_failed_unlock"}));
  os_adapter.alert(_("Could not unlock"),
                   text_for("The document \"{document}\" could not be unlocked on the server "
                            "side. Your changes were saved successfully though.\n\nPlease "
                            "contact your support if this happens more often.",
                            name_of(doc)));
}

void Controller::_precondition_failed_lock(Document& doc) {
  log_failure(spdlog::level::warn, "_precondition_failed_lock", doc, nullptr, false);
  os_adapter.alert(_("Document locked"),
                   text_for("The document \"{document}\" is already locked by someone else. "
                            "Cannot edit the document.",
                            name_of(doc)));
}

// Always returns false. On reopen, the lock token is dropped from memory only and the browser is
// opened. On cancel, the copy is erased. Neither happens when a request took the document over
// during the prompt.
bool Controller::_handle_lock_conflict(Document& doc, const ServerReply& /*resp*/) {
  Holding held = holding(doc);
  bool reopen = os_adapter.prompt(
      _("Write conflict"),
      text_for("Could not lock the document \"{document}\" on the server. Maybe someone else "
               "has checked in the document on the server.\n\nYou must checkout the document "
               "again. Local changes are preserved.\n\nDo you want to open the document in the "
               "browser now for checkout?\n\nIf you cancel, your local changes are discarded "
               "and the local copy of your document is moved to the recycle bin.",
               name_of(doc)));
  if (taken_over(doc, held)) {
    return false;
  }
  if (reopen) {
    // The erase that later removes the copy does not try to release this lock on the server,
    // because the record is no longer locked.
    doc.unlock();  // in memory only; metadata.json keeps the old token until the next save
    os_adapter.launch_browser(doc.url().value_or(""));
  } else {
    erase(doc);
  }
  return false;
}

void Controller::_upload_failed(Document& doc, const ServerReply& resp) {
  log_failure(spdlog::level::err, "_upload_failed", doc, &resp, true);
  os_adapter.alert(_("Upload failed"),
                   text_for("The document \"{document}\" could not be uploaded to the server."
                            "\n\nStatus: {status}\nReason: {reason}\n\nReopen and close the "
                            "document to try again.",
                            name_of(doc), &resp));
}

// A stored document is queued and marked as parked. The mark is saved only the first time, so
// repeated queuing writes metadata.json once. A stored document may be queued more than once. A
// record no longer stored is queued again only if it already is, which keeps it alive for the
// pass. Any other document is dropped with a warning.
void Controller::add_to_retry_queue(Document& doc) {
  if (auto shared = stored(doc)) {
    retry_sync_docs.push_back(std::move(shared));
    if (!has_mark(doc, kRetryParkedKey)) {
      doc.metadata[kRetryParkedKey] = true;
      persist(doc);
    }
    return;
  }
  for (const auto& queued : retry_sync_docs) {
    if (queued.get() == &doc) {
      retry_sync_docs.push_back(queued);
      return;
    }
  }
  main_logger()->warn("Controller#retry_sync_docs -> {} is not tracked; not queued.", name_of(doc));
}

// --- Locks ---------------------------------------------------------------------------------

namespace {

// The JSON lock answer grants the lock to this user: it names the user as creator, or the lock
// may be taken over. Answers the token to keep.
std::optional<std::string> granted_json_lock(const Document& doc, const ServerReply& resp) {
  // Returns the token only when the server's JSON names a string token. It must also name this
  // user as creator, or allow the lock to be stolen. Example: creator "alice" with user "alice"
  // gives the token. Creator "bob" with stealable true gives it too. Creator "bob" without
  // stealable gives nothing. A record without "user" is never counted as the creator.
  if (!resp.response) {
    return std::nullopt;
  }
  auto answer = resp.response->json();
  if (!answer || !answer->is_object()) {
    return std::nullopt;
  }
  auto token = answer->find("token");
  if (token == answer->end() || !token->is_string()) {
    return std::nullopt;
  }
  auto creator = answer->find("creator");
  bool ours = creator != answer->end() && creator->is_string() && doc.text("user") &&
              creator->get<std::string>() == *doc.text("user");
  auto stealable = answer->find("stealable");
  bool may_steal = stealable != answer->end() && stealable->is_boolean() && stealable->get<bool>();
  if (ours || may_steal) {
    return token->get<std::string>();
  }
  return std::nullopt;
}

// The JSON lock answer names a token that could not be sent back in a header field (a line
// break or NUL in it): the answer is not usable.
bool names_unsendable_token(const ServerReply& resp) {
  // Checked before the token is stored. A token that a later Lock-Token or Authorization header
  // could not carry would make every later request fail.
  auto answer = resp.response ? resp.response->json() : std::nullopt;
  return answer && answer->is_object() && answer->contains("token") &&
         (*answer)["token"].is_string() &&
         !is_header_value_sendable((*answer)["token"].get_ref<const std::string&>());
}

// A POST without a body. Lock, refresh and unlock differ only in the URL.
ServerReply send_json_lock(Controller& ctl, const Document& doc, const std::string& url) {
  Headers headers = auth_headers(doc);
  headers.set("Accept", "application/json");
  return ctl.post(url, headers);
}

}  // namespace

// Handles a request that got no answer. With prompts, the user decides whether to retry. Without
// prompts, the document is queued when retry_later allows, and false is returned.
Controller::Result Controller::no_answer(Document& doc, bool handle_errors, bool retry_later,
                                         const std::function<Result(Document&, bool)>& again) {
  if (handle_errors) {
    return _retry_connection_problem(doc, again, retry_later);
  }
  if (retry_later) {
    add_to_retry_queue(doc);
  }
  return false;
}

// Saves with store.save, not persist, so a write failure passes to the caller. ReleaseOnError in
// edit_document relies on that.
bool Controller::take_json_lock(Document& doc, const ServerReply& resp) {
  auto token = granted_json_lock(doc, resp);
  if (!token) {
    return false;
  }
  doc.lock(*token);
  store.save(doc);
  return true;
}

// Returns true once the document is locked, false on failure, and an empty result after telling
// the user that someone else holds the lock. An already locked record returns true without a
// request.
Controller::Result Controller::lock(Document& doc, bool with_modifications, bool handle_errors,
                                    bool retry_later) {
  main_logger()->info("Controller#lock() -> [document={}, is_locked={}]", name_of(doc),
                      py_bool(doc.is_locked()));
  if (doc.is_locked()) {
    return true;
  }
  bool json_lock = is_json_lock(doc);
  ServerReply resp =
      json_lock ? send_json_lock(*this, doc, doc.lock_url()) : dav_client->lock(doc.dav_params());

  if (!resp.status) {
    // The retry after a lost connection asks with prompts but without with_modifications. A
    // conflict on that retry is then reported as a plain lock held by someone else.
    return no_answer(doc, handle_errors, retry_later,
                     [this](Document& d, bool later) { return lock(d, false, true, later); });
  }
  long status = *resp.status;
  // A JSON answer with an unsendable token is refused before take_json_lock could store it.
  if (status == 200 && json_lock && names_unsendable_token(resp)) {
    main_logger()->error("Controller#lock() -> the lock answer's token holds a line break or NUL.");
    if (handle_errors) {
      _unexpected_response(doc, resp);
    }
    return false;
  }
  if (status == 200 && json_lock) {
    if (take_json_lock(doc, resp)) {
      return true;
    }
    // With local edits, the user can reopen and check out again, keeping the copy. Without edits,
    // there is only the notice that the document is locked.
    if (handle_errors && with_modifications) {
      return _handle_lock_conflict(doc, resp);
    }
    if (handle_errors) {
      _precondition_failed_lock(doc);
      return std::nullopt;
    }
    return false;
  }
  if (status == 200) {
    // A WebDAV 200 without a Lock-Token cannot be released later. The user is told, and the record
    // stays unlocked.
    if (!resp.lock_token) {
      lock_without_token(doc, resp);
      return false;
    }
    doc.lock(*resp.lock_token);
    store.save(doc);
    return true;
  }
  // Without prompts every other status is a plain failure, and nothing is queued.
  if (!handle_errors) {
    return false;
  }
  if (status == 412 || status == 423) {
    if (with_modifications) {
      return _handle_lock_conflict(doc, resp);
    }
    _precondition_failed_lock(doc);
    return std::nullopt;
  }
  // A 401 without local edits falls through to the unexpected-response alert.
  if (status == 401 && with_modifications) {
    _try_refreshing_metadata(doc, resp);
    return false;
  }
  _unexpected_response(doc, resp);
  return false;
}

// Without prompts, a refresh that the server does not confirm still counts as success in some
// cases. The server then refuses the upload that follows.
Controller::Result Controller::refresh_lock(Document& doc, bool handle_errors, bool retry_later) {
  main_logger()->info("Controller#refresh_lock() -> [document={}]", name_of(doc));
  bool json_lock = is_json_lock(doc);
  ServerReply resp = json_lock ? send_json_lock(*this, doc, doc.lock_url())
                               : dav_client->refresh_lock(doc.dav_params());
  if (!resp.status) {
    // The retry after a lost connection runs with prompts.
    return no_answer(doc, handle_errors, retry_later,
                     [this](Document& d, bool later) { return refresh_lock(d, true, later); });
  }
  long status = *resp.status;
  if (status == 200 && json_lock && names_unsendable_token(resp)) {
    main_logger()->error(
        "Controller#refresh_lock() -> the lock answer's token holds a line break or NUL.");
    return unexpected_refresh_answer(doc, resp, handle_errors, retry_later);
  }
  if (status == 200 && json_lock) {
    if (take_json_lock(doc, resp)) {
      return true;
    }
    if (handle_errors) {
      return _handle_lock_conflict(doc, resp);
    }
    // Without prompts the upload that follows finds out; the server refuses it.
    return true;
  }
  // A WebDAV 200 confirms the existing token; nothing is stored.
  if (status == 200) {
    return true;
  }
  // Returns false through _handle_lock_conflict, so put stops before uploading.
  if (status == 412 && handle_errors) {
    return _handle_lock_conflict(doc, resp);
  }
  if (status == 401 && handle_errors) {
    _try_refreshing_metadata(doc, resp);
    return false;
  }
  // Without prompts, 412 and 401 fail without queuing, since retrying would not change the
  // server's answer.
  if (status == 412 || status == 401) {
    return false;
  }
  return unexpected_refresh_answer(doc, resp, handle_errors, retry_later);
}

// Handles an answer that refresh_lock does not expect. With prompts, the user can try the refresh
// again, and the result is empty unless that retry succeeds. Without prompts, the status is logged
// and the result is false. Both ways queue the document when retry_later allows.
Controller::Result Controller::unexpected_refresh_answer(Document& doc, const ServerReply& resp,
                                                         bool handle_errors, bool retry_later) {
  if (handle_errors) {
    log_failure(spdlog::level::err, "_unexpected_response", doc, &resp, true);
    Holding held = holding(doc);
    bool again = os_adapter.prompt(
        _("Unexpected error"),
        text_for("The document \"{document}\" could not be accessed on the server side.\n\n"
                 "Status: {status}\nReason: {reason}\n\nTry again?",
                 name_of(doc), &resp));
    if (taken_over(doc, held)) {
      return std::nullopt;
    }
    if (again) {
      // Repeats the whole refresh, so a second failure comes back to this prompt.
      return refresh_lock(doc, true, retry_later);
    }
  } else {
    main_logger()->warn("Controller#refresh_lock() -> [document={}, status={}]", name_of(doc),
                        status_text(resp));
  }
  // The edits stay local and tracked; the retry pass tries again.
  if (retry_later) {
    add_to_retry_queue(doc);
  }
  return handle_errors ? Result() : Result(false);
}

// The alert asks the user to release the lock on the server, because the record holds no token to
// send.
void Controller::lock_without_token(Document& doc, const ServerReply& resp) {
  log_failure(spdlog::level::err, "lock_without_token", doc, &resp, true);
  os_adapter.alert(_("Lock cannot be released"),
                   text_for("The document \"{document}\" was locked on the server, but the "
                            "server sent no lock token. Dovrin cannot release this lock.\n\n"
                            "Please unlock the document on the server or contact your support.",
                            name_of(doc)));
}

// The public path may erase the copy when the server refuses the release. unlock_impl without
// discard serves erase, clean-up and error paths.
Controller::Result Controller::unlock(Document& doc, bool handle_errors, bool retry_later) {
  return unlock_impl(doc, handle_errors, retry_later, true);
}

Controller::Result Controller::unlock_impl(Document& doc, bool handle_errors, bool retry_later,
                                           bool may_discard) {
  main_logger()->info("Controller#unlock() -> [document={}, is_locked={}]", name_of(doc),
                      py_bool(doc.is_locked()));
  // An unlocked record gives an empty result, not true. Callers that test for true treat it as a
  // failed release, which is why sync checks kCheckinPendingKey before unlocking.
  if (!doc.is_locked()) {
    return std::nullopt;
  }
  bool json_lock = is_json_lock(doc);
  ServerReply resp = json_lock ? send_json_lock(*this, doc, doc.unlock_url())
                               : dav_client->unlock(doc.dav_params());
  if (!resp.status) {
    return no_answer(doc, handle_errors, retry_later, [this, may_discard](Document& d, bool later) {
      return unlock_impl(d, true, later, may_discard);
    });
  }
  long status = *resp.status;
  // The lock token is already dropped when this runs. With may_discard, the copy is erased without
  // trash before the alert.
  auto refused = [&] {
    // The server keeps a lock that is not ours. Where the copy holds changes the server has
    // not taken, it stays for the caller's prompt to decide about.
    if (may_discard) {
      erase(doc, false);
      _precondition_failed_unlock(doc);
    }
    return false;
  };
  // A release refused for a reason that may pass (credentials, a server error): the record keeps
  // its lock token, and the retry pass asks again.
  auto park = [&] {
    // A 412 is never queued, because repeating the release would only be refused again.
    if (retry_later && status != 412) {
      add_to_retry_queue(doc);
    }
    return false;
  };
  // Any 2xx status counts as an answer from the server.
  if (status / 100 == 2 && json_lock) {
    // Only an answer that says whether the lock is gone counts. Anything else (a portal's or a
    // login page answering 200 in front of the server) releases nothing: the token stays for
    // the retry pass, as after a server error.
    std::optional<nlohmann::json> answer = resp.response ? resp.response->json() : std::nullopt;
    std::optional<bool> locked;
    if (answer && answer->is_object() && answer->contains("locked") &&
        (*answer)["locked"].is_boolean()) {
      locked = (*answer)["locked"].get<bool>();
    }
    if (!locked) {
      if (handle_errors) {
        _unexpected_response(doc, resp);
      } else {
        main_logger()->warn("Controller#unlock() -> [document={}, unusable answer: {}]",
                            name_of(doc), resp.describe());
      }
      return park();
    }
    doc.unlock();
    store.save(doc);
    // locked false means released, so true is returned. locked true means the lock belongs to
    // someone else: the token is still dropped locally, and refused decides about the copy.
    return *locked ? refused() : true;
  }
  if (status / 100 == 2) {
    doc.unlock();
    store.save(doc);
    return true;
  }
  // Without prompts, a 412 also ends here. The record keeps its token and nothing is queued.
  if (!handle_errors) {
    return park();
  }
  if (status == 401) {
    _try_refreshing_metadata(doc, resp);
    return park();
  }
  // The server no longer knows this lock, so the token is dropped locally before refused runs.
  if (status == 412) {
    doc.unlock();
    store.save(doc);
    return refused();
  }
  _unexpected_response(doc, resp);
  return park();
}

// --- Synchronisation -----------------------------------------------------------------------

std::vector<std::shared_ptr<Document>> Controller::_docs_to_sync() const {
  // Keeps the store's order and leaves the decision to each record's should_sync.
  std::vector<std::shared_ptr<Document>> result;
  for (auto& doc : store.documents()) {
    if (doc->should_sync()) {
      result.push_back(doc);
    }
  }
  return result;
}

// Runs three passes. The first handles documents whose editor closed. The second uploads saves
// while the editor is still open. The third is the retry pass for queued documents, held back by
// kRetryPassGap. on_start and on_stop frame each stretch of work; they are skipped when empty.
void Controller::sync_all(const Callback& on_start, const Callback& on_stop) {
  auto start = [&] {
    if (on_start) {
      on_start();
    }
  };
  auto stop = [&] {
    if (on_stop) {
      on_stop();
    }
  };

  // Documents whose editor has let go of them.
  auto closed = _docs_to_sync();
  if (!closed.empty()) {
    start();
    // The copy of the list stays valid even when sync erases records from the store.
    for (auto& doc : closed) {
      // A request for the document inside one of its prompts gives it a new editor process,
      // which stays.
      const EditorProcess* seen = doc->editor_process.get();
      try {
        sync(*doc);
      } catch (...) {
        sync_failed(*doc, "sync", true);
      }
      // The tracker is dropped only when it is still the one seen before the sync. If a request
      // reopened the document meanwhile, the new editor keeps it.
      if (doc->editor_process.get() == seen) {
        doc->editor_process.reset();
      }
    }
    stop();
  }

  // Saves made while the editor still has the document open.
  for (auto& doc : store.documents()) {
    // Only documents with an editor and a non-empty jwt are uploaded while open.
    if (!doc->editor_process || !doc->jwt() || doc->jwt()->empty()) {
      continue;
    }
    // A document that never failed has failed_at 0, so only the modification check can hold it
    // back.
    double failed_at = 0.0;
    if (auto it = doc->metadata.find("upload_failed_at");
        it != doc->metadata.end() && it->is_number()) {
      failed_at = it->get<double>();
    }
    // After a failed upload, the next try waits more than kUploadRetryGap seconds.
    if (now() - failed_at <= kUploadRetryGap || !doc->is_modified(false)) {
      continue;
    }
    start();
    try {
      // Read before the upload, so edits saved during the upload still count as unsynced
      // afterwards.
      double modified = doc->modified_at();
      // No prompts and no queuing for an open document: the next save, or the close, tries again.
      if (put(*doc, false, false) == true) {
        doc->metadata["synced_at"] = modified;
        doc->metadata["uploaded"] = true;
      } else {
        doc->metadata["upload_failed_at"] = now();
      }
    } catch (...) {
      // Still open: the next attempt waits as after a failed upload.
      doc->metadata["upload_failed_at"] = now();
      sync_failed(*doc, "put", false);
    }
    persist(*doc);
    stop();
  }

  // Documents parked for lack of a connection.
  double pass_time = now();
  if (pass_time - last_retry > kRetryPassGap) {
    // The member list is emptied first, so documents queued during this pass wait for the next
    // one. The loop takes entries from the back.
    auto queue = std::exchange(retry_sync_docs, {});
    while (!queue.empty()) {
      auto doc = std::move(queue.back());
      queue.pop_back();
      if (stored(*doc) == nullptr) {
        continue;  // erased meanwhile; nothing left to synchronise
      }
      // A queued document that is open again is left to the closed-document pass once its editor
      // lets go.
      if (!doc->editor_process) {
        start();
        try {
          sync(*doc, false);
        } catch (...) {
          sync_failed(*doc, "sync", true);
        }
        stop();
      }
      // Open again (the closed-document path takes it), or no longer waiting for a connection.
      bool queued_again = std::any_of(retry_sync_docs.begin(), retry_sync_docs.end(),
                                      [&](const auto& queued) { return queued == doc; });
      // The parked mark is removed only when this pass did not queue the document again and the
      // store still holds it.
      if (!queued_again && stored(*doc) && has_mark(*doc, kRetryParkedKey)) {
        doc->metadata.erase(kRetryParkedKey);
        persist(*doc);
      }
    }
    // Set after the pass, so the gap counts from the pass's start time.
    last_retry = pass_time;
  }
}

// Closes a document whose editor is gone. Edits are uploaded first, then the lock is released.
// Documents with a token get the check-in question, and finally the copy is erased. Every step
// that returns false or an empty result stops the flow, and the copy stays tracked. A flow stopped
// by a queued failure resumes in the retry pass.
void Controller::sync(Document& doc, bool handle_errors) {
  main_logger()->info("Controller#sync() -> {}", name_of(doc));
  if (doc.is_attach_action()) {
    erase(doc, false);
    return;
  }
  // An acquisition that never finished holds no edits. Its lock and download are cleaned up
  // instead.
  if (has_mark(doc, kAcquiringKey)) {
    finish_interrupted_acquisition(doc, handle_errors);
    return;
  }
  // Each step may show a prompt, inside which a request can open the document again: from then
  // on its new editor owns it, and nothing here unlocks or erases it.
  Holding held = holding(doc);
  bool token_doc = doc.jwt() && !doc.jwt()->empty();
  // Unlocked, and the check-in question cut short by the end of the agent: ask it again.
  auto mark_checkin_pending = [&] {
    doc.metadata[kCheckinPendingKey] = true;
    persist(doc);
  };
  auto checkin_answered = [&] {
    doc.metadata.erase(kCheckinPendingKey);
    persist(doc);
  };
  if (doc.is_modified(true)) {
    double modified = doc.modified_at();
    // retry_later is true, so an upload that got no answer parks the document for the retry pass.
    if (put(doc, handle_errors, true) != true || taken_over(doc, held)) {
      return;
    }
    // Marked uploaded before the unlock. If the unlock fails, a later sync still sees that nothing
    // new needs sending.
    doc.metadata["synced_at"] = modified;
    doc.metadata["uploaded"] = true;
    persist(doc);
    if (unlock(doc, handle_errors, true) != true || taken_over(doc, held)) {
      return;
    }
    mark_checkin_pending();
    if (token_doc) {
      checkin_dialog(doc, true);
      if (taken_over(doc, held)) {
        return;
      }
    }
    checkin_answered();
    erase(doc, false);
    return;
  }
  // Covers an earlier sync that released the lock but ended before the question was answered.
  // Calling unlock again would return an empty result and stop here.
  bool unlocked_before = !doc.is_locked() && has_mark(doc, kCheckinPendingKey);
  if (!unlocked_before && unlock(doc, handle_errors, true) != true) {
    return;
  }
  if (taken_over(doc, held)) {
    return;
  }
  mark_checkin_pending();
  if (token_doc) {
    auto uploaded = doc.metadata.find("uploaded");
    // Without the uploaded mark, the dialog reports only the check-in and not the saving.
    checkin_dialog(
        doc, uploaded != doc.metadata.end() && uploaded->is_boolean() && uploaded->get<bool>());
    if (taken_over(doc, held)) {
      return;
    }
  }
  checkin_answered();
  erase(doc, false);
}

void Controller::finish_interrupted_acquisition(Document& doc, bool handle_errors) {
  main_logger()->info("Controller#finish_interrupted_acquisition() -> {}", name_of(doc));
  // Nothing was edited: the lock goes, and so does whatever the download had written.
  if (doc.is_locked() && unlock(doc, handle_errors, true) != true) {
    return;
  }
  // Only a record the store still holds is erased.
  if (stored(doc)) {
    erase(doc, false);
  }
}

void Controller::persist(Document& doc) {
  // Without this check, saving would recreate metadata.json for a document that was already
  // erased.
  if (!stored(doc)) {
    return;  // erased: its metadata.json is gone with it
  }
  try {
    store.save(doc);
  } catch (const std::system_error& error) {
    main_logger()->error("Controller#persist() -> [document={}, error={}]", name_of(doc),
                         error.what());
  }
}

// Runs at start-up. Each stored edit or checkout document without a tracker gets a
// HeldFileEditorProcess for its local file. Acquisitions never count as held, so sync later
// finishes them. A parked document whose file nobody holds goes straight into the retry queue.
// Every other document is tracked as if its editor had it.
void Controller::resume_documents() {
  for (auto& doc : store.documents()) {
    // Attachment copies are erased by the first pass; other kinds are never stored.
    if (doc->editor_process || doc->is_attach_action() ||
        !(doc->zem() || doc->is_checkout_action())) {
      continue;
    }
    auto tracker = std::make_unique<HeldFileEditorProcess>(doc->filename, os_adapter);
    bool held = !has_mark(*doc, kAcquiringKey) && tracker->is_open();
    bool parked = has_mark(*doc, kRetryParkedKey);
    main_logger()->info("Controller#resume_documents() -> [document={}, held={}, parked={}]",
                        name_of(*doc), py_bool(held), py_bool(parked));
    if (parked && !held) {
      retry_sync_docs.push_back(doc);
      continue;
    }
    doc->editor_process = std::move(tracker);
  }
}

// Must be called inside a catch block, since it logs std::current_exception(). With park set, only
// a document the store still holds is queued.
void Controller::sync_failed(Document& doc, const char* step, bool park) {
  log_exception(*main_logger(), spdlog::level::err,
                fmt::format("Controller#sync_all -> [document={}, step={}]", name_of(doc), step),
                std::current_exception(), _log_extra(&doc, {"Controller#sync_all", step}));
  if (park && stored(doc) != nullptr) {
    add_to_retry_queue(doc);
  }
}

void Controller::erase(Document& doc, bool trash, bool keep) {
  main_logger()->info("Controller#erase() -> {}", name_of(doc));
  // Keeps the record alive while it is disposed of.
  auto held = stored(doc);
  if (doc.is_locked()) {
    // A release without prompts, without queuing and without discarding, so it cannot call erase
    // again.
    unlock_impl(doc, false, false, false);
  }
  store.delete_document(doc, trash, keep);
}

// --- Clean-up -------------------------------------------------------------------------------

void Controller::cleanup_local_documents() {
  // The callback returns false at the first document that cannot be released, and the later ones
  // are not tried. Per the alert, the store then cleans up no local documents.
  store.cleanup_local_data([this] {
    for (auto& doc : store.documents()) {
      if (!release_for_cleanup(*doc)) {
        os_adapter.alert(_("Clean up of local documents failed"),
                         text_for("The document \"{document}\" could not be saved on the server "
                                  "or unlocked. No local documents were cleaned up.\n\nPlease "
                                  "check your connection and try again.",
                                  name_of(*doc)));
        return false;
      }
    }
    return true;
  });
}

bool Controller::release_for_cleanup(Document& doc) {
  // The close path without its questions: the last edits go to the server and the lock is
  // released, so that no copy set aside holds anything the server lacks. The document stays
  // checked out; the clean-up offers no check-in.
  main_logger()->info("Controller#cleanup_local_documents() -> {}", name_of(doc));
  try {
    if (doc.is_attach_action()) {
      // Nothing needs releasing, so clean-up may continue.
      return true;  // a copy for an e-mail: never uploaded, never locked
    }
    fs::path marker = doc.filename;
    marker += kDeletionMarkerSuffix;
    std::error_code ec;
    // The deletion marker shows that the record was erased. Its copy is not uploaded again.
    bool discarded = fs::exists(marker, ec);  // erased already; only its copy was left behind
    if (!discarded && fs::exists(doc.filename, ec) && doc.is_modified(true)) {
      double modified = doc.modified_at();
      // No prompts and no queuing: any failure stops the clean-up instead.
      if (put(doc, false, false) != true) {
        return false;
      }
      doc.metadata["synced_at"] = modified;
      doc.metadata["uploaded"] = true;
      // store.save may throw; the catch below turns that into a refused clean-up.
      store.save(doc);
    }
    // An unlock that does not return true, including a refused one, keeps the clean-up from
    // running.
    if (doc.is_locked() && unlock_impl(doc, false, false, false) != true) {
      return false;
    }
    return true;
  } catch (const std::exception&) {
    log_exception(*main_logger(), spdlog::level::err,
                  fmt::format("Controller#cleanup_local_documents() -> {} failed", name_of(doc)),
                  std::current_exception());
    return false;
  }
}

// --- Upload and check-in -------------------------------------------------------------------

Controller::Result Controller::put(Document& doc, bool handle_errors, bool retry_later) {
  // Makes sure the lock is held, then uploads by the first route the record names: form, then API,
  // then WebDAV.
  main_logger()->info("Controller#put() -> [document={}, is_locked={}]", name_of(doc),
                      py_bool(doc.is_locked()));
  if (!doc.is_locked()) {
    // The result is not used directly. The is_locked check below decides, because a conflict or an
    // empty result all leave the record unlocked.
    lock(doc, true, handle_errors, retry_later);
  } else if (refresh_lock(doc, handle_errors, retry_later) != true) {
    return false;
  }
  if (!doc.is_locked()) {
    return false;
  }
  if (doc.upload_form()) {
    return upload_via_form(doc, handle_errors, retry_later);
  }
  if (doc.upload_api()) {
    return upload_via_api(doc, handle_errors, retry_later);
  }
  return upload_via_webdav(doc, handle_errors, retry_later);
}

// Returns false like a failed upload, so the callers keep the edits as not synced.
Controller::Result Controller::upload_cancelled(Document& doc, bool retry_later) {
  // As an upload that got no answer, without the question: the copy keeps the edits, and the
  // document waits for the next attempt (the retry pass, or the next save's upload).
  main_logger()->info("Controller#upload_cancelled() -> {}", name_of(doc));
  if (retry_later) {
    add_to_retry_queue(doc);
  }
  os_adapter.notify(_("Upload cancelled"), std::nullopt,
                    text_for("Your changes to \"{document}\" stay on this computer. Dovrin "
                             "uploads them later.",
                             name_of(doc)),
                    json::object());
  return false;
}

// Drops the lock locally, without prompts or discarding, before asking the user. The record then
// no longer claims a lock the server refused.
void Controller::refused_upload(Document& doc, const ServerReply& resp) {
  unlock_impl(doc, false, false, false);
  _not_checked_out(doc, resp);
}

Controller::Result Controller::upload_via_form(Document& doc, bool handle_errors,
                                               bool retry_later) {
  try {
    // The handle is closed again at once. The body later streams from the same path.
    retrying_open(doc.filename, "rb");  // the body streams from the file; it must be readable
  } catch (const std::system_error&) {
    if (handle_errors) {
      // A repeat after the prompt uploads again by form, but does not lock or refresh again.
      return _retry_file_access_problem([this](Document& d) { return upload_via_form(d); }, doc);
    }
    return false;
  }
  Headers headers = auth_headers(doc);
  // Sends the file with the form's replace action and the CSRF token from the record. A missing
  // content type is sent as application/octet-stream.
  std::vector<FormPart> parts = {
      {"form.widgets.file.action", "replace", std::nullopt, "", ""},
      {"form.buttons.upload", "dv-file-upload", std::nullopt, "", ""},
      {"_authenticator", doc.csrf_token().value_or(""), std::nullopt, "", ""},
      {"form.widgets.file", "", doc.filename, name_of(doc),
       doc.content_type().value_or("application/octet-stream")},
  };
  ServerReply resp;
  {
    // The meter is scoped so that its notice ends before any prompt below appears.
    TransferMeter meter(os_adapter, TransferDirection::upload, name_of(doc));
    resp = post(doc.upload_form_url(), headers, std::nullopt,
                RequestBody::of_parts(std::move(parts)), true);
    if (meter.cancelled()) {
      return upload_cancelled(doc, retry_later);
    }
  }
  if (!resp.status) {
    // Retrying after a lost connection runs the whole put again, including the lock check.
    return no_answer(doc, handle_errors, retry_later,
                     [this](Document& d, bool later) { return put(d, true, later); });
  }
  long status = *resp.status;
  // Only 204 counts as stored; any other 2xx is a failure here.
  if (status == 204) {
    return true;
  }
  // A 412 drops the lock and asks the user even when handle_errors is false.
  if (status == 412) {
    refused_upload(doc, resp);
    return false;
  }
  if (handle_errors) {
    if (status == 401) {
      _try_refreshing_metadata(doc, resp);
    } else {
      _unexpected_response(doc, resp);
    }
  }
  return false;
}

Controller::Result Controller::upload_via_api(Document& doc, bool handle_errors, bool retry_later) {
  // The upload sends a private copy, so edits saved during the transfer cannot change what is
  // sent. The copy's size also matches the announced Upload-Length.
  std::unique_ptr<TemporaryCopy> copy;
  try {
    copy = std::make_unique<TemporaryCopy>(doc.filename, private_upload_folder());
  } catch (const std::system_error& error) {
    main_logger()->warn("Controller#upload_via_api() -> cannot copy {}: {}",
                        path_to_utf8(doc.filename), error.what());
    if (handle_errors) {
      return _retry_file_access_problem([this](Document& d) { return upload_via_api(d); }, doc);
    }
    return false;
  }
  std::string file_name = path_to_utf8(doc.filename.filename());
  // Builds the Tus-Resumable 1.0.0 metadata: comma-separated pairs of a key, a space and a base64
  // value. "a.docx" becomes "filename " followed by base64 of "a.docx".
  std::string upload_metadata = "filename " + base64_encode(file_name);
  if (auto type = doc.content_type()) {
    upload_metadata += ",content-type " + base64_encode(*type);
  }
  Headers headers = auth_headers(doc);
  headers.set("Accept", "application/json");
  headers.set("Tus-Resumable", "1.0.0");
  headers.set("Upload-Length", std::to_string(copy->size()));
  headers.set("Upload-Metadata", upload_metadata);
  // The creation request carries only headers. The content follows in the PATCH.
  ServerReply resp = post(doc.upload_api_url(), headers);

  if (resp.status == 201) {
    main_logger()->info("Controller#upload_via_api() -> created TUS upload.");
    // The upload's address: relative to the creation request, and on its origin, since the
    // document's credentials go with the content.
    std::optional<std::string> location;
    if (resp.response) {
      // A relative Location is resolved against the creation request's URL.
      location = web_address(resp.response->headers.get("Location").value_or(""),
                             resp.response->request.url);
    }
    // When the reply has no response, location stays empty and the right side is never evaluated.
    if (!location || !same_origin(*location, resp.response->request.url)) {
      main_logger()->error(
          "Controller#upload_via_api() -> the upload address the server named is not an http or "
          "https address of the server itself; nothing was sent to it.");
      if (handle_errors) {
        _unexpected_response(doc, resp);
      }
      return false;
    }
    Headers patch_headers = auth_headers(doc);
    patch_headers.set("Accept", "application/json");
    patch_headers.set("Tus-Resumable", "1.0.0");
    // The whole copy goes in one PATCH starting at offset 0; nothing is resumed.
    patch_headers.set("Upload-Offset", "0");
    patch_headers.set("Content-Type", "application/offset+octet-stream");
    // Sends the record's lock token, or an empty value when the record has none.
    patch_headers.set("Lock-Token", doc.text("lock-token").value_or(""));
    {
      TransferMeter meter(os_adapter, TransferDirection::upload, name_of(doc));
      resp = dav_client->patch(*location, patch_headers, RequestBody::of_file(copy->path()));
      if (meter.cancelled()) {
        return upload_cancelled(doc, retry_later);
      }
    }
    main_logger()->info("Controller#upload_via_api() -> TUS PATCH status={}.", status_text(resp));
  } else if (resp.status == 204) {
    // A creation that answers 204 has received nothing: never a finished upload.
    if (handle_errors) {
      _unexpected_response(doc, resp);
    }
    return false;
  }
  // The copy is removed before any prompt, so no file stays open during a dialog.
  copy.reset();

  if (!resp.status) {
    return no_answer(doc, handle_errors, retry_later,
                     [this](Document& d, bool later) { return put(d, true, later); });
  }
  long status = *resp.status;
  // Checks the PATCH answer after a 201. Checks the creation answer otherwise, so a creation
  // refused with 412 also counts as not checked out.
  if (status == 204) {
    return true;
  }
  if (!handle_errors) {
    return false;
  }
  // A 403 counts only when its body holds that exact sentence.
  bool not_checked_out =
      status == 412 || (status == 403 && resp.text.value_or("").find("Document not checked out.") !=
                                             std::string::npos);
  if (not_checked_out) {
    refused_upload(doc, resp);
  } else if (status == 401) {
    _try_refreshing_metadata(doc, resp);
  } else {
    _upload_failed(doc, resp);
  }
  return false;
}

Controller::Result Controller::upload_via_webdav(Document& doc, bool handle_errors,
                                                 bool retry_later) {
  // Empty when the client could not read the local file; this is treated as a file-access problem.
  std::optional<ServerReply> reply;
  {
    TransferMeter meter(os_adapter, TransferDirection::upload, name_of(doc));
    reply = dav_client->put(doc.dav_params(), doc.filename, doc.content_type());
    if (meter.cancelled()) {
      return upload_cancelled(doc, retry_later);
    }
  }
  if (!reply) {
    if (handle_errors) {
      return _retry_file_access_problem([this](Document& d) { return upload_via_webdav(d); }, doc);
    }
    return false;
  }
  const ServerReply& resp = *reply;
  if (!resp.status) {
    return no_answer(doc, handle_errors, retry_later,
                     [this](Document& d, bool later) { return put(d, true, later); });
  }
  // Only this route shows a "Document saved" notice on success.
  if (resp.ok()) {
    os_adapter.notify(_("Document saved"), std::nullopt,
                      text_for("\"{document}\" was saved on the server.", name_of(doc)),
                      {{"url", doc.url().value_or("")}});
    return true;
  }
  if (handle_errors) {
    if (*resp.status == 401) {
      _try_refreshing_metadata(doc, resp);
    } else {
      _unexpected_response(doc, resp);
    }
  }
  return false;
}

// Shared by check-in and cancel-checkout. No answer always asks whether to retry, and repeat runs
// with the same retry_later. 204 means done. A 302 counts only when it points back to the
// document's own URL. Anything else is reported as unexpected.
Controller::Result Controller::decide_checkin_reply(
    Document& doc, const ServerReply& resp, const std::function<Result(Document&, bool)>& repeat,
    bool retry_later) {
  if (!resp.status) {
    return _retry_connection_problem(doc, repeat, retry_later);
  }
  if (*resp.status == 204) {
    return true;
  }
  if (*resp.status == 302 && resp.response && doc.url() &&
      resp.response->headers.get("Location") == doc.url()) {
    return true;
  }
  _unexpected_response(doc, resp);
  return false;
}

Controller::Result Controller::checkin(Document& doc, const std::optional<std::string>& comment,
                                       bool retry_later) {
  main_logger()->info("Controller#checkin() -> {}", path_to_utf8(doc.filename));
  std::string text = comment.value_or("");
  Headers headers = auth_headers(doc);
  ServerReply resp;
  // API servers get JSON with the comment, even when it is empty.
  if (doc.upload_api()) {
    headers.set("Accept", "application/json");
    headers.set("Content-Type", "application/json");
    resp = post(doc.checkin_url(), headers, json{{"comment", text}}, RequestBody::none(), true);
  } else if (!text.empty()) {
    std::vector<FormPart> parts = {
        {"form.widgets.comment", text, std::nullopt, "", ""},
        {"form.buttons.button_checkin", "Checkin", std::nullopt, "", ""},
        {"_authenticator", doc.csrf_token().value_or(""), std::nullopt, "", ""},
        {"foo", "", std::nullopt, "", ""},
    };
    resp = post(doc.checkin_url(true), headers, std::nullopt,
                RequestBody::of_parts(std::move(parts)), false);
  } else {
    resp = get(doc.checkin_url(false), headers, false);
  }
  Result result = decide_checkin_reply(
      doc, resp, [this](Document& d, bool later) { return checkin(d, std::nullopt, later); },
      retry_later);
  if (result == true) {
    // Read by checkin_dialog to tell a confirmed check-in that actually succeeded.
    confirmed_checkin_ = &doc;
  }
  return result;
}

Controller::Result Controller::cancel_checkout(Document& doc, bool retry_later) {
  main_logger()->info("Controller#cancel_checkout() -> {}", path_to_utf8(doc.filename));
  Headers headers = auth_headers(doc);
  bool json_server = doc.upload_api().has_value();
  if (json_server) {
    headers.set("Accept", "application/json");
    headers.set("Content-Type", "application/json");
  }
  // Redirects are followed only for JSON servers. Form servers must answer with the 302 that
  // decide_checkin_reply checks.
  ServerReply resp =
      post(doc.cancel_checkout_url(), headers, std::nullopt, RequestBody::none(), json_server);
  return decide_checkin_reply(
      doc, resp, [this](Document& d, bool later) { return cancel_checkout(d, later); },
      retry_later);
}

// For a document changed on the server, shows the adapter's check-in dialog; otherwise offers to
// cancel the checkout. A final notice appears only when something was checked in, saved or
// cancelled.
void Controller::checkin_dialog(Document& doc, bool uploaded) {
  main_logger()->info("Controller#checkin_dialog() -> {}", path_to_utf8(doc.filename));
  std::string name = name_of(doc);
  std::optional<std::string> title;
  std::string message;
  if (doc.modified_on_server()) {
    // A confirmed dialog whose check-in failed has told the user so; it is not reported as
    // checked in.
    confirmed_checkin_ = nullptr;
    bool confirmed = os_adapter.checkin_dialog(doc);
    if (confirmed && confirmed_checkin_ == &doc) {
      title = _("Document checked in");
      message = uploaded ? text_for("\"{document}\" was saved and checked in on the server.", name)
                         : text_for("\"{document}\" was checked in on the server.", name);
    } else if (uploaded) {
      title = _("Document saved");
      message = text_for("\"{document}\" was saved on the server.", name);
    }
  } else if (Holding held = holding(doc);
             os_adapter.prompt(
                 _("Cancel checkout?"),
                 text_for("\"{document}\" was not modified. Would you like to cancel the "
                          "checkout?",
                          name)) &&
             !taken_over(doc, held)) {
    if (cancel_checkout(doc) == true) {
      title = _("Checkout canceled");
      message = text_for("\"{document}\" was unlocked on the server.", name);
    }
  }
  if (title) {
    os_adapter.notify(*title, std::nullopt, message, {{"url", doc.url().value_or("")}});
  }
}

// --- Requests and the edit flow ------------------------------------------------------------

std::optional<std::string> Controller::get_action(const std::string& data) {
  // Returns nothing for data whose token does not decode to a JSON object with a string "action".
  auto claims = decode_token(token_text(data));
  if (!claims || !claims->is_object()) {
    return std::nullopt;
  }
  auto action = claims->find("action");
  if (action == claims->end() || !action->is_string()) {
    return std::nullopt;
  }
  return action->get<std::string>();
}

// Refuses a request whose data is identical to one still being handled, which keeps repeated
// clicks from opening the same document twice.
std::shared_ptr<Document> Controller::register_and_handle(const std::string& data) {
  std::string logged = logged_data(data);
  main_logger()->info("Controller#register_and_handle() -> {}", logged);
  if (data_beeing_handled.contains(data)) {
    main_logger()->warn("Already handling data \"{}\".", first_300(logged));
    return nullptr;
  }
  main_logger()->debug("Start handling \"{}\".", first_300(logged));
  data_beeing_handled.insert(data);
  // The mark goes with the handling, also when an error passes to the caller.
  struct Unmark {
    std::set<std::string>& set;
    const std::string& data;
    ~Unmark() { set.erase(data); }
  } unmark{data_beeing_handled, data};
  auto result = do_register_and_handle(data);
  main_logger()->debug("End handling \"{}\".", first_300(logged));
  return result;
}

std::shared_ptr<Document> Controller::do_register_and_handle(const std::string& data) {
  // Zem data is always an edit. Other data is viewed only when its token says "view".
  if (!is_zem_data(data) && get_action(data) == "view") {
    return view_document(data);
  }
  return edit_document(data);
}

namespace {

// The short note after the user cancelled a document's download: nothing else is asked.
void tell_download_cancelled(OSAdapter& adapter, const DownloadCancelled& cancelled) {
  // "filename" is tried before "basename", and the first non-empty string wins.
  std::string name;
  if (cancelled.metadata.is_object()) {
    for (const char* key : {"filename", "basename"}) {
      auto it = cancelled.metadata.find(key);
      if (it != cancelled.metadata.end() && it->is_string() && name.empty()) {
        name = it->get<std::string>();
      }
    }
  }
  main_logger()->info("Controller#download_cancelled() -> {}", name);
  adapter.notify(_("Download cancelled"), std::nullopt,
                 text_for("\"{document}\" was not opened.", name), json::object());
}

}  // namespace

// A view is kept in view_store and is never locked or synced. A cancelled download or broken
// metadata answers null after telling the user.
std::shared_ptr<Document> Controller::view_document(const std::string& data) {
  try {
    auto doc = std::make_shared<Document>(register_view_request(view_store, *dav_client, data));
    os_adapter.launch_viewer(*doc);
    return doc;
  } catch (const DownloadCancelled& cancelled) {
    tell_download_cancelled(os_adapter, cancelled);
    return nullptr;
  } catch (const DocumentStoreException&) {
    log_exception(*main_logger(), spdlog::level::err, "View document failed.",
                  std::current_exception());
    os_adapter.alert(_("Unexpected error"), _("Broken document metadata."));
    return nullptr;
  }
}

namespace {

// Empty text when the metadata has no string "filename"; the alert then shows an empty name.
std::string metadata_filename(const Metadata& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("filename");
    if (it != metadata.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "";
}

}  // namespace

namespace {

// The lock answer of a WebDAVLockFailed names another user as the holder of the lock.
bool names_other_lock_owner(const Metadata& metadata, const ServerReply& resp) {
  // No JSON answer, or no string creator, counts as no other owner. A creator compared against a
  // record without a string "user" counts as someone else.
  auto answer = resp.response ? resp.response->json() : std::nullopt;
  if (!answer || !answer->is_object()) {
    return false;
  }
  auto creator = answer->find("creator");
  if (creator == answer->end() || !creator->is_string()) {
    return false;
  }
  auto user = metadata.is_object() ? metadata.find("user") : metadata.end();
  return user == metadata.end() || !user->is_string() ||
         creator->get<std::string>() != user->get<std::string>();
}

}  // namespace

// Releases the lock of a document whose edit request fails with an exception after acquisition.
struct Controller::ReleaseOnError {
  // The controller whose unlock_impl releases the lock.
  Controller& ctl;
  std::shared_ptr<Document> doc;
  // The count when the guard is built. Only a higher count in the destructor means that an
  // exception is unwinding through it.
  int exceptions = std::uncaught_exceptions();
  bool already_open = false;  // an editor had it open before this request: its lock stays

  // already_open is read before the edit flow changes the editor process.
  ReleaseOnError(Controller& controller, std::shared_ptr<Document> document)
      : ctl(controller), doc(std::move(document)), already_open(doc && doc->editor_process) {}
  ReleaseOnError(const ReleaseOnError&) = delete;
  ReleaseOnError& operator=(const ReleaseOnError&) = delete;
  ~ReleaseOnError() {
    // Nothing happens on a normal return, without a document, for a document already open
    // elsewhere, or for an unlocked record.
    if (std::uncaught_exceptions() <= exceptions || !doc || already_open || !doc->is_locked()) {
      return;
    }
    try {
      main_logger()->warn("Controller#edit_document -> releasing the lock of {} after an error.",
                          name_of(*doc));
      // Without prompts and without discarding, but queued for the retry pass when the server does
      // not confirm.
      ctl.unlock_impl(*doc, false, true, false);
    } catch (...) {
      log_exception(*main_logger(), spdlog::level::err, "Releasing the lock failed.",
                    std::current_exception());
    }
  }
};

// Registers the request and reports each known registration error to the user, returning null. A
// checkout or zem document is then locked and opened in its editor. A mail request is attached to
// an e-mail. Every document not left open is erased, and only a document returned from here stays
// with its editor.
std::shared_ptr<Document> Controller::edit_document(const std::string& data) {
  std::shared_ptr<Document> doc;
  try {
    doc = register_edit_request(store, *dav_client, data);
  } catch (const ActionError& error) {
    os_adapter.alert(error.title, error.message);
    return nullptr;
  } catch (const InvalidResponseError& error) {
    os_adapter.alert(_("Invalid response"),
                     text_for("Status: {status}\nDetails: {reason}", "", &error.response));
    return nullptr;
  } catch (const InvalidMetadata&) {
    os_adapter.alert(_("Unexpected error"), _("Broken document metadata."));
    return nullptr;
  } catch (const DownloadCancelled& cancelled) {
    tell_download_cancelled(os_adapter, cancelled);
    return nullptr;
  } catch (const DownloadFailed&) {
    os_adapter.alert(_("Unexpected error"), _("Document download failed."));
    return nullptr;
  } catch (const CheckoutFailed&) {
    os_adapter.alert(_("Unexpected error"), _("Document checkout failed."));
    return nullptr;
  } catch (const WebDAVLockFailed& error) {
    const auto& status = error.response.status;
    if (!status) {
      // The retry repeats the whole registration with the same data.
      return _retry_connection_problem(
          data, [this](const std::string& d) { return do_register_and_handle(d); });
    }
    if (*status == 200 && !names_other_lock_owner(error.metadata, error.response)) {
      // Granted, as far as the answer tells, but without a token to release the lock with.
      Document named({}, error.metadata.is_object() ? error.metadata : Metadata::object());
      lock_without_token(named, error.response);
    } else if (*status == 200 || *status == 423) {
      os_adapter.alert(_("Document locked"),
                       text_for("The document \"{document}\" is currently in use by someone "
                                "else.",
                                metadata_filename(error.metadata)));
    } else if (*status == 401 || *status == 500) {
      os_adapter.alert(_("Unexpected error"),
                       text_for("Could not access the document on the server.\n\nStatus: "
                                "{status}\nReason: {reason}",
                                "", &error.response));
    }
    return nullptr;
  } catch (const FileIOError&) {
    os_adapter.alert(_("Unexpected error"), _("The document could not be saved to disk."));
    return nullptr;
  } catch (const DeleteIOError&) {
    os_adapter.alert(_("Cannot save document"),
                     _("A local copy of the document already exists and cannot be overridden. "
                       "Close all applications or restart your system and try again."));
    return nullptr;
  } catch (const VersionConflictError&) {
    return nullptr;  // acquisition has told the user
  }
  // The Oneoffixx errors and every other failure pass to the shell, which reports them.

  // A failure from here on (a metadata.json that cannot be written, an adapter error) releases
  // the lock before it passes on: the record on disk may not hold the token.
  ReleaseOnError release_on_error{*this, doc};
  // The two template-product actions end here with no lock, open or erase.
  auto action = doc->action();
  if (action == "docugate" || action == "oneoffixx") {
    return nullptr;
  }
  if (doc->zem() || doc->is_checkout_action()) {
    // Anything but true has already been handled by lock, including every message to the user.
    if (lock(*doc) != true) {
      return nullptr;
    }
    if (open(*doc)) {
      return doc;
    }
    // A release without an answer, or refused for a reason that may pass, keeps the record and
    // its token for the retry pass.
    if (unlock(*doc, true, true) == true) {
      erase(*doc, false, true);
    }
    return nullptr;
  }
  // If the attachment did not make it an attach action, the record is kept and nothing is erased.
  if (doc->is_mail_action()) {
    attach_to_email(*doc);
    if (!doc->is_attach_action()) {
      return nullptr;
    }
  }
  // Only a record the store holds is erased: a request that stored nothing must not dispose of
  // another request's copy of the same document.
  if (stored(*doc) == doc) {
    erase(*doc, false);
  }
  return nullptr;
}

bool Controller::open(Document& doc) {
  // Returns true only when the editor started. Each known failure kind gets its own log entry and
  // alert.
  LaunchResult result = os_adapter.launch_editor(doc);
  if (result.is_ok()) {
    return true;
  }
  std::string name = name_of(doc);
  const std::string details = result.details.value_or("");
  if (details == "missing_editor") {
    log_with_extra(*main_logger(), spdlog::level::warn, "Controller#open -> [missing_editor]",
                   _log_extra(&doc, {"Controller#open", "missing_editor"}));
    os_adapter.alert(_("Unsupported document type"),
                     text_for("No application found for opening the document \"{document}\". "
                              "Editing aborted.",
                              name));
    return false;
  }
  if (details == "unsupported_editor") {
    std::string editor_name;
    if (result.data.is_object() && result.data.contains("editor_name") &&
        result.data["editor_name"].is_string()) {
      editor_name = result.data["editor_name"].get<std::string>();
    }
    log_with_extra(*main_logger(), spdlog::level::warn,
                   fmt::format("Controller#open -> [unsupported_editor, {}]", editor_name),
                   _log_extra(&doc, {"Controller#open", "unsupported_editor"}));
    // The application name is cut at its first dot: "editor.exe" is shown as "editor".
    std::string application = editor_name.substr(0, editor_name.find('.'));
    os_adapter.alert(_("Application not supported"),
                     fill_placeholders(_("The application \"{application}\" associated with the "
                                         "document \"{document}\" is currently not supported by "
                                         "Dovrin. Editing aborted."),
                                       {{"application", application}, {"document", name}}));
    return false;
  }
  if (details == "custom_error") {
    log_with_extra(*main_logger(), spdlog::level::warn, "Controller#open -> [custom_error]",
                   _log_extra(&doc, {"Controller#open", "custom_error"}));
    // Takes the title and message from the launch data; missing or non-string values give empty
    // text.
    auto field = [&](const char* key) {
      return result.data.is_object() && result.data.contains(key) && result.data[key].is_string()
                 ? result.data[key].get<std::string>()
                 : std::string();
    };
    os_adapter.alert(field("title"), field("message"));
    return false;
  }
  // Unknown failures are logged with their details, or "None" when there are none.
  std::string shown = result.details ? *result.details : "None";
  log_with_extra(*main_logger(), spdlog::level::err,
                 fmt::format("Controller#open -> [error, {}]", shown),
                 _log_extra(&doc, {"Controller#open", "error", shown}));
  os_adapter.alert(_("Failed to open document"),
                   text_for("The document \"{document}\" could not be opened successfully.", name));
  return false;
}

void Controller::attach_to_email(Document& doc) {
  main_logger()->info("Controller#attach_to_email() -> {}", name_of(doc));
  // The adapter does the attaching; the document's kind afterwards tells edit_document whether to
  // erase it.
  os_adapter.attach_to_email(doc);
}

}  // namespace dovrin
