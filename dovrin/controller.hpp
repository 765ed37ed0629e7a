// The controller: the one object that drives every request the agent receives and every
// document it tracks.
//
// The shell creates one at start-up with the edit store's directory and the platform adapter,
// and calls it with each request's data string (register_and_handle), periodically to
// synchronise the tracked documents (sync_all), and from its user interface (open, documents,
// checkin). A request goes to the view flow or the edit flow; the edit flow locks the acquired
// document and launches its editor. The synchronisation pass uploads saves while an editor has
// the document open and, once it has let go, uploads the last state, releases the lock, offers
// check-in and removes the local copy.
//
// Server operations answer true, false or nothing (std::optional<bool>; nothing counts as a
// failure). With handle_errors they show the failure prompts themselves and act on the answer;
// without, a failure is a plain false, and a missing answer puts the document into the retry
// queue when retry_later is set. Acquisition errors are caught only in the two flows.
//
// Threads: every operation runs on the caller's thread, which must be the one thread that runs
// the controller (the shell's main thread; on macOS sync_all runs on a background thread while
// requests wait). Prompts are modal and may nest another request inside them; sync_all must not
// run twice at once. The controller takes no lock of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "dovrin/document.hpp"
#include "dovrin/document_store.hpp"
#include "dovrin/http.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/webdav.hpp"

namespace dovrin {

// Seconds since the epoch, as a floating-point number.
using Clock = std::function<double()>;
double system_clock_seconds();

// Gap after a failed intermediate upload before the next one, and between retry passes.
inline constexpr double kUploadRetryGap = 30.0;
inline constexpr double kRetryPassGap = 30.0;
// The private folder in the data directory where uploads stage their copy of a document.
inline constexpr const char* kUploadsFolder = "Uploads";

class Controller {
 public:
  using Result = std::optional<bool>;  // true, false, or nothing
  using Callback = std::function<void()>;

  // Creates, in this order: the edit store over `store_path`, the read-only store, and the
  // client (unless one is given). Each of them touches the disk or the settings.
  Controller(const std::filesystem::path& store_path, OSAdapter& os_adapter,
             std::unique_ptr<WebDAVClient> dav_client = nullptr, Clock clock = nullptr);

  // --- Requests and the edit flow ---
  std::vector<std::shared_ptr<Document>> documents() const;
  static std::optional<std::string> get_action(const std::string& data);
  // The document now open for editing or viewing, or nothing.
  std::shared_ptr<Document> register_and_handle(const std::string& data);
  std::shared_ptr<Document> do_register_and_handle(const std::string& data);
  std::shared_ptr<Document> view_document(const std::string& data);
  std::shared_ptr<Document> edit_document(const std::string& data);
  bool open(Document& doc);
  void attach_to_email(Document& doc);
  void erase(Document& doc, bool trash = true, bool keep = false);

  ServerReply get(const std::string& url, Headers headers, bool allow_redirects = true);
  ServerReply post(const std::string& url, Headers headers,
                   const std::optional<nlohmann::json>& json = std::nullopt,
                   RequestBody data = RequestBody::none(), bool allow_redirects = true);

  // --- Locks and synchronisation ---
  void sync_all(const Callback& on_start = nullptr, const Callback& on_stop = nullptr);
  void sync(Document& doc, bool handle_errors = true);
  Result lock(Document& doc, bool with_modifications = false, bool handle_errors = true,
              bool retry_later = false);
  Result refresh_lock(Document& doc, bool handle_errors = true, bool retry_later = false);
  Result unlock(Document& doc, bool handle_errors = true, bool retry_later = false);
  std::vector<std::shared_ptr<Document>> _docs_to_sync() const;
  // Picks up the documents the store loaded at start (the shell calls it once, before the first
  // pass): one that some program still holds open is watched until it is released; one parked
  // for lack of a connection goes back into the retry queue; every other one goes through the
  // close path at the first pass. Attachment copies are left to the first pass, which erases
  // them. Touches neither the server nor the user.
  void resume_documents();

  // --- Clean-up ---
  // The user's "Clean up local documents...": the store's clean-up, which refuses while a
  // document is open and asks first; before any copy is set aside, every stored document's last
  // edits are uploaded and its lock released (no check-in is offered). A document where that
  // fails stops the clean-up with an alert naming it, and nothing is set aside.
  void cleanup_local_documents();

  // --- Upload and check-in ---
  Result put(Document& doc, bool handle_errors = true, bool retry_later = false);
  Result upload_via_form(Document& doc, bool handle_errors = true, bool retry_later = false);
  Result upload_via_api(Document& doc, bool handle_errors = true, bool retry_later = false);
  Result upload_via_webdav(Document& doc, bool handle_errors = true, bool retry_later = false);
  Result checkin(Document& doc, const std::optional<std::string>& comment = std::nullopt,
                 bool retry_later = false);
  Result cancel_checkout(Document& doc, bool retry_later = false);
  void checkin_dialog(Document& doc, bool uploaded = true);

  // --- Failure prompts ---
  // The argument of a repeated operation: a document, or the data string of a request.
  using ActionArg = std::variant<std::monostate, Document*, std::string>;
  void _unexpected_response(Document& doc, const ServerReply& resp);
  void _not_checked_out(Document& doc, const ServerReply& resp);
  void _try_refreshing_metadata(Document& doc, const ServerReply& resp);
  Result _retry_file_access_problem(const std::function<Result(Document&)>& action, Document& doc);
  Result _retry_connection_problem(Document& doc,
                                   const std::function<Result(Document&, bool)>& action,
                                   bool retry_later = false);
  std::shared_ptr<Document> _retry_connection_problem(
      const std::string& data,
      const std::function<std::shared_ptr<Document>(const std::string&)>& action);
  // A request that got no answer: with prompts, the connection prompt, whose retry runs `again`;
  // without, the retry queue when `retry_later`.
  Result no_answer(Document& doc, bool handle_errors, bool retry_later,
                   const std::function<Result(Document&, bool)>& again);
  // Takes the lock that a JSON lock answer grants to this user; false when it grants none.
  bool take_json_lock(Document& doc, const ServerReply& resp);
  void _precondition_failed_unlock(Document& doc);
  void _precondition_failed_lock(Document& doc);
  bool _handle_lock_conflict(Document& doc, const ServerReply& resp);
  void _upload_failed(Document& doc, const ServerReply& resp);
  nlohmann::json _log_extra(const ActionArg& doc, const std::vector<std::string>& fingerprint,
                            const nlohmann::json& additional = nlohmann::json::object()) const;
  // The request that produced `resp`, without credential values: method, url, headers, body.
  static nlohmann::json request_record(const ServerReply& resp);

  // --- Fields ---
  DocumentStore store;
  OSAdapter& os_adapter;
  ReadOnlyDocumentStore view_store;
  std::unique_ptr<WebDAVClient> dav_client;
  double last_retry = 0.0;
  std::vector<std::shared_ptr<Document>> retry_sync_docs;
  std::set<std::string> data_beeing_handled;

 private:
  double now() const { return clock_(); }
  // The store's record of `doc` when the store holds this very record.
  std::shared_ptr<Document> stored(const Document& doc) const;
  void add_to_retry_queue(Document& doc);
  // Writes a stored record's metadata.json after its synchronisation state changed; a failure is
  // logged, the state stays in memory.
  void persist(Document& doc);
  // The rest of an acquisition the agent did not finish: release the lock, discard the copy.
  void finish_interrupted_acquisition(Document& doc, bool handle_errors);
  // Uploads the document when modified and releases its lock, without prompts; false when it
  // could not.
  bool release_for_cleanup(Document& doc);
  // "<data directory>/Uploads"; the private form is created owner-only when missing.
  std::filesystem::path upload_folder() const;
  std::filesystem::path private_upload_folder() const;
  void remove_upload_leftovers();
  // The release of a lock; with `may_discard` off a refused release keeps the local copy
  // (used where the copy holds changes the server has not accepted).
  Result unlock_impl(Document& doc, bool handle_errors, bool retry_later, bool may_discard);
  // After the server refused an upload because the document is no longer checked out.
  // The user cancelled the upload: parked like one without an answer, without a prompt.
  Result upload_cancelled(Document& doc, bool retry_later);
  void refused_upload(Document& doc, const ServerReply& resp);
  // Shows the connection prompt; true when the user wants to try again.
  bool ask_connection_retry(const ActionArg& arg);
  Result decide_checkin_reply(Document& doc, const ServerReply& resp,
                              const std::function<Result(Document&, bool)>& repeat,
                              bool retry_later);
  void log_failure(spdlog::level::level_enum level, const std::string& operation, Document& doc,
                   const ServerReply* resp, bool with_request);
  // An answer to a lock renewal other than success, a conflict or refused credentials: with
  // prompts the user may try again; a renewal not tried again parks the document (retry_later).
  Result unexpected_refresh_answer(Document& doc, const ServerReply& resp, bool handle_errors,
                                   bool retry_later);
  // A lock granted without a token to release it with: told to the user and logged; the
  // document does not count as locked.
  void lock_without_token(Document& doc, const ServerReply& resp);
  // An exception while the pass synchronised `doc`: logged with its trace and reported; with
  // `park` the document waits for the retry pass.
  void sync_failed(Document& doc, const char* step, bool park);

  // A record and the editor process it had when a caller began to close it. A request for the
  // same document handled inside a prompt's event loop reuses the record and gives it a new
  // editor process: the document is then open again and no longer the caller's to unlock or
  // erase. taken_over tells so after a prompt.
  struct Holding {
    std::shared_ptr<Document> record;
    const EditorProcess* editor = nullptr;
  };
  Holding holding(const Document& doc) const;
  bool taken_over(const Document& doc, const Holding& held) const;
  struct ReleaseOnError;

  Clock clock_;
  // The document whose check-in the server confirmed last. The adapter's check-in dialog
  // answers the user's confirmation only; this tells whether the check-in it ran went through.
  const Document* confirmed_checkin_ = nullptr;
};

// How a data string appears in the log: a token without its signature.
std::string logged_data(const std::string& data);

}  // namespace dovrin
