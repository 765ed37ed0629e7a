// The edit-request handler: turns one data string into a working copy in the document store plus
// the document's metadata.
//
// A token request asks the server for the document's metadata, checks the document out, locks it
// and only then writes content into the store (a download, or the temporary files that a template
// product or an earlier step produced). A legacy request reads a .zem file: header into the
// metadata, the rest into the store; it makes no server request.
//
// Every failure leaves as one of the acquisition errors (exceptions.hpp). Names that come from the
// server or a .zem file pass through safe_file_name before they touch the disk, and content is
// written under a temporary name that replaces the target only when complete, so a broken
// download never leaves a half-written working copy. When the content cannot be stored after the
// lock was granted, the lock is released again rather than left behind without a local copy.
//
// Threads: a File lives for one request on the controller's thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dovrin/document.hpp"
#include "dovrin/document_store.hpp"
#include "dovrin/http.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/webdav.hpp"

namespace dovrin {

// Sends the metadata request of `token` (POST to its "url" claim with its "documents" claim) and
// lays the first payload over `metadata`: its members, then jwt, user, action, content_type and
// url taken out of "content-type" and "document-url", and payloads (the whole reply).
// Throws InvalidMetadata for an undecodable token, missing claims, a reply that is not a list of
// objects or lacks the document URL, and InvalidResponseError for a status other than 200.
void fetch_server_metadata(WebDAVClient& dav_client, const std::string& token, Metadata& metadata);

// The part of fetch_server_metadata that reads the reply `body` of a request made with `token`
// (whose decoded claims are `claims`). Members that only the agent sets (outside_input.hpp) are
// dropped from the reply, with a warning, before anything is merged; a reply nested too deeply
// counts as not JSON.
void merge_metadata_reply(std::string_view body, const std::string& token, const Metadata& claims,
                          Metadata& metadata);

// Streams a GET of `url` into `target`. Answers true when the server answered 200 and the whole
// body was written; false for any other status, a transfer that broke off, or a body that would
// leave less than kDiskReserve free on the target's disk (or that a content coding blew up, see
// HttpSession::kMaxDecodedGrowth), and then nothing exists at `target` that was not there
// before. Operating-system errors of writing pass as std::system_error.
inline constexpr std::uint64_t kDiskReserve = 64 * 1024 * 1024;
bool download_to_file(WebDAVClient& dav_client, const std::string& url, const Headers& headers,
                      const std::filesystem::path& target);

// Creates `directory` (one level) owner-only when it does not exist; answers it.
std::filesystem::path ensure_private_directory(const std::filesystem::path& directory);

class File {
 public:
  File(std::string data, WebDAVClient& dav_client, OSAdapter& os_adapter, DocumentStore& store);

  // Acquires the document into `store_path` (the store's directory); answers the working copy
  // (empty when the request stores none) and the metadata.
  std::pair<std::filesystem::path, Metadata> extract_to(const std::filesystem::path& store_path);

  // The steps, in the order a checkout runs them.
  void handle_deferred_data();
  void _fetch_metadata();
  void _augment_metadata(const std::filesystem::path& store_path);
  void check_pending_deletion();
  void check_for_old_local_version();
  void _checkout();
  void _lock();
  // Writes the record of the lock just taken, marked as still acquiring, before the download
  // starts: an agent that ends meanwhile finds the lock at its next start and releases it. Only
  // where neither a record nor a copy exists yet; answers whether it wrote one.
  bool record_acquisition();
  void fetch_document();
  void copy_tempfiles_to_store(const std::filesystem::path& store_path);

  // Attach requests: {"attach", "links", "bcc"}, each true unless the token switches it off.
  Metadata get_attach_flags() const;
  void _fetch_files(const std::filesystem::path& store_path);

  // The "docugate" action runs as a DocugateAction (docugate_action.hpp).

  // The "oneoffixx" action: the connect file rewritten into a new temporary directory, then the
  // template product started on it.
  void _fetch_oneoffixx_xml(const std::filesystem::path& store_path);
  void _create_oneoffixx_document();

  std::filesystem::path create_working_directory();
  void _save_file(std::FILE* stream, const std::filesystem::path& store_path);
  void _copy_file(std::FILE* stream, const std::filesystem::path& source,
                  const std::filesystem::path& store_path);

  std::optional<std::filesystem::path> path;  // the .zem file of a legacy request
  std::optional<std::string> jwt;             // the token of a token request
  std::filesystem::path filename;             // the working copy, once written
  Metadata metadata;

 private:
  friend class DocugateAction;

  Metadata claims() const;
  Headers bearer(Headers headers) const;
  std::string member_text(const std::string& key) const;
  // The document's file name as the server gave it, made safe for the disk and brought into the
  // platform's Unicode form (the same name as "basename").
  std::string server_file_name() const;
  // Checks before the server is asked to check out and lock: the content will have somewhere
  // to come from, so no lock is taken for a document that cannot be stored.
  void require_download_members() const;
  void extract_legacy(const std::filesystem::path& store_path);
  // Moves a file at the download's target that no record owns into "Deleted Documents";
  // DeleteIOError when it cannot be moved.
  void set_untracked_copy_aside(const std::filesystem::path& target);
  void drop_zem_agent_keys();
  // After the content could not be stored: releases the lock this request took, unless a stored
  // copy of the document works under it. Never throws; failures are logged.
  void release_lock_taken() noexcept;

  WebDAVClient& dav_client_;
  OSAdapter& os_adapter_;
  DocumentStore& store_;
  bool lock_taken_ = false;  // this request was granted the lock
};

// Registers an edit request with the store: a File does the acquisition.
std::shared_ptr<Document> register_edit_request(DocumentStore& store, WebDAVClient& dav_client,
                                                const std::string& data);

}  // namespace dovrin
