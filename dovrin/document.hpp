// The record of one handled document: the path of its local working copy, its metadata map
// and, while an editor has it open, its editor process. Every server address, the
// authentication to send and the synchronisation predicates derive from the metadata.
//
// Metadata values of an unexpected JSON type (a number where text is expected, null, an object)
// count as absent; nothing here throws for a malformed map.
//
// Threads: owned by the document store and used on the controller's thread.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "dovrin/editor.hpp"

namespace dovrin {

class ExclusiveFileTime;

// Metadata keeps its members in insertion order: that order is part of metadata.json.
using Metadata = nlohmann::ordered_json;

// Marks of a stored record's progress, kept in metadata.json so that the next start resumes the
// document where the agent left it. Each is true while it applies and absent otherwise.
// "acquiring": the lock is taken, the download not finished; "retry_parked": waiting in the
// retry queue; "checkin_pending": unlocked on close, the check-in question not answered yet.
inline constexpr const char* kAcquiringKey = "acquiring";
inline constexpr const char* kRetryParkedKey = "retry_parked";
inline constexpr const char* kCheckinPendingKey = "checkin_pending";
inline constexpr const char* kRecordProgressKeys[] = {kAcquiringKey, kRetryParkedKey,
                                                      kCheckinPendingKey};

// How the WebDAV client addresses one resource.
struct WebDAVParams {
  std::string url;
  std::optional<std::string> lock_token;
  std::optional<std::string> auth_header;
  std::optional<std::string> cookie_header;

  // {"Authorization": auth_header} when there is one, otherwise empty.
  std::map<std::string, std::string> headers() const;
  // The cookies of cookie_header, names to percent-decoded values (line feeds kept as "%0A").
  std::map<std::string, std::string> cookies() const;
};

class Document {
 public:
  Document(std::filesystem::path filename, Metadata metadata);

  // The map a request starts from before acquisition fills it.
  static Metadata fresh_metadata();

  std::filesystem::path filename;  // the working copy; empty when the request stored none
  Metadata metadata;
  std::unique_ptr<EditorProcess> editor_process;  // never persisted

  // Plain accessors; nothing when the key is absent or not text.
  std::optional<std::string> action() const { return text("action"); }
  std::optional<std::string> basename() const { return text("basename"); }
  std::optional<std::string> checksum() const { return text("checksum"); }
  std::optional<std::string> title() const { return text("title"); }
  std::optional<std::string> reauth() const { return text("reauth"); }
  std::optional<std::string> url() const { return text("url"); }
  std::optional<std::string> csrf_token() const { return text("csrf-token"); }
  std::optional<std::string> jwt() const { return text("jwt"); }
  std::optional<std::string> upload_api() const { return text("upload"); }
  std::optional<std::string> upload_form() const { return text("upload-form"); }
  std::optional<double> synced_at() const;

  // The metadata value of `key` when it is text.
  std::optional<std::string> text(const std::string& key) const;

  // Predicates.
  bool is_locked() const { return metadata.is_object() && metadata.contains("lock-token"); }
  bool zem() const;
  bool is_checkout_action() const;
  bool is_mail_action() const;
  bool is_attach_action() const;
  bool modified_on_server() const;

  // Derived values.
  std::optional<std::string> content_type() const;
  std::optional<std::string> auth() const;
  WebDAVParams dav_params() const;
  double modified_at() const;  // 0.0 when the copy cannot be read after the retries

  // Server addresses.
  std::string authenticator_querystring() const;
  std::string checkout_url() const;
  std::string upload_api_url() const;
  std::string upload_form_url() const;
  std::string checkin_url(bool with_comment = false) const;
  std::string lock_url() const;
  std::string unlock_url() const;
  std::string cancel_checkout_url() const;
  std::string metadata_refresh_url() const;

  // Operations. Neither talks to the server nor saves.
  void lock(const std::string& token);
  void unlock();

  bool is_open() const;
  bool should_sync() const;
  // Whether the working copy changed since it last matched the server. With `windows_check`
  // the platform's exclusive reading of the write time is compared as well where there is one.
  bool is_modified(bool windows_check = true) const;
  bool is_modified(bool windows_check, const ExclusiveFileTime& exclusive) const;

  // The user's id for diagnostics, from the "__ac" cookie or Basic credentials.
  std::string userid() const;

 private:
  std::string join_url(const std::string& key) const;
};

// "url" + "/" + path with exactly one slash between them; nothing encoded or normalised.
std::string join_url_path(std::string_view base, std::string_view path);

}  // namespace dovrin
