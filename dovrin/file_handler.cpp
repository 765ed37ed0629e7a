/*
 * Acquires one requested document into the edit store. A File is built from the request's data,
 * which is either a .zem file path or a token, and extract_to turns it into the working copy's
 * path and the metadata map that DocumentStore::register_acquired registers. For a token, the flow
 * resolves a deferred continuation, sends the token and its documents claim to the metadata
 * endpoint, and merges the reply and any stored metadata.json. It then branches on the action:
 * checkout takes the checkout and lock before downloading, oneoffixx and docugate hand off to
 * another application, and attach fetches each payload into temporary files. The members metadata,
 * jwt, path, filename and lock_taken_ carry state between these steps, so their order in
 * extract_to matters.
 */
#include "dovrin/file_handler.hpp"

#include <exception>
#include <system_error>
#include <vector>

#include "dovrin/connect_xml.hpp"
#include "dovrin/docugate_action.hpp"
#include "dovrin/exceptions.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/text.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/working_copy.hpp"
#include "dovrin/zem.hpp"

namespace dovrin {
namespace fs = std::filesystem;

namespace {

// Answers a member only when it is a string; a number, null, an absent member or a non-object map
// all give nullopt, so callers treat a numeric value like a missing one.
std::optional<std::string> text_of(const Metadata& object, const std::string& key) {
  if (!object.is_object()) {
    return std::nullopt;
  }
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string bearer_value(const std::string& token) {
  return "Bearer " + token;
}

// A version as the user reads it in the conflict prompt.
std::string version_text(const Metadata& version) {
  // Strings are shown without JSON quotes and other values as JSON, so both the string "3" and the
  // number 3 read 3.
  return version.is_string() ? version.get<std::string>() : version.dump();
}

// Falls back to the string "UNKNOWN" for a missing or null version or a non-object map;
// check_for_old_local_version skips the comparison when either side is that string.
Metadata version_of(const Metadata& metadata) {
  if (metadata.is_object()) {
    auto it = metadata.find("version");
    if (it != metadata.end() && !it->is_null()) {
      return *it;
    }
  }
  return "UNKNOWN";
}

// A fresh, uniquely named directory under the system's temporary directory, owner-only.
fs::path make_temporary_directory() {
  fs::path base = fs::temp_directory_path();
  // Tries random names until one is new. An existing name (false with no error) retries, any other
  // error throws at once, and a collision on attempt 11, the twelfth try, throws file_exists.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = base / u8path("dovrin-" + random_hex(8));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      // Narrowing the permissions to the owner is best effort: its error does not stop the return.
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
      return candidate;
    }
    if (ec || attempt > 10) {
      throw std::system_error(ec ? ec : std::make_error_code(std::errc::file_exists),
                              "cannot create a temporary directory in " + path_to_utf8(base));
    }
  }
}

}  // namespace

// Creates the directory with owner-only permissions. An existing directory is returned as it is,
// permissions unchanged, and only an error from creating throws.
fs::path ensure_private_directory(const fs::path& directory) {
  std::error_code ec;
  if (fs::create_directory(directory, ec)) {
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace, ec);
  } else if (ec) {
    throw std::system_error(ec, "cannot create " + path_to_utf8(directory));
  }
  return directory;
}

// Requires the token's "url" (http or https) and "action" claims as strings, then POSTs its
// "documents" claim, or an empty array, to that url with the token as bearer. Any status but 200,
// or no answer, becomes InvalidResponseError carrying the claims; an undecodable token throws
// InvalidMetadata carrying the raw token text.
void fetch_server_metadata(WebDAVClient& dav_client, const std::string& token, Metadata& metadata) {
  auto claims = decode_token(token);
  if (!claims) {
    throw InvalidMetadata(Metadata(token));
  }
  auto url = text_of(*claims, "url");
  auto action = text_of(*claims, "action");
  if (!url || !action) {
    throw InvalidMetadata(*claims);
  }
  if (!web_address(*url)) {
    main_logger()->error("The request names a metadata address that is not http or https.");
    throw InvalidMetadata(*claims);
  }
  Metadata documents = claims->contains("documents") ? (*claims)["documents"] : Metadata::array();
  Headers headers = {{"Accept", "application/json"},
                     {"Content-Type", "application/json"},
                     {"Authorization", bearer_value(token)}};
  ServerReply reply = dav_client.post(*url, headers, documents);
  if (!reply.status || *reply.status != 200) {
    throw InvalidResponseError(*claims, reply);
  }
  merge_metadata_reply(reply.text.value_or(""), token, *claims, metadata);
}

void merge_metadata_reply(std::string_view body, const std::string& token, const Metadata& claims,
                          Metadata& metadata) {
  auto action = text_of(claims, "action");
  Metadata payloads = parse_outside_json<Metadata>(body);
  // The reply must be a non-empty JSON array whose first element is an object. Only that first
  // payload's members are copied into the map, while the whole array is kept under "payloads".
  if (!action || !payloads.is_array() || payloads.empty() || !payloads[0].is_object()) {
    throw InvalidMetadata(claims);
  }
  // Members that drop_agent_owned_keys removes from the payloads never reach the map; the names it
  // answers are only logged.
  if (auto dropped = drop_agent_owned_keys(payloads); !dropped.empty()) {
    std::string names;
    for (const auto& name : dropped) {
      names += (names.empty() ? "" : ", ") + name;
    }
    main_logger()->warn("Ignoring members that only the agent sets in the metadata reply: {}",
                        names);
  }
  for (const auto& [key, value] : payloads[0].items()) {
    metadata[key] = value;
  }
  // Set after the payload copy so a payload cannot override the token, user or action; "user" is
  // the token's "sub" claim, or null.
  metadata["jwt"] = token;
  metadata["user"] = claims.contains("sub") ? claims["sub"] : Metadata();
  metadata["action"] = *action;
  // take moves a member out of the map and answers null when it is absent. A payload with
  // "content-type": "text/plain" ends with content_type "text/plain" and no hyphenated key, while
  // one without it ends with content_type null.
  auto take = [&](const char* member) {
    Metadata value;
    if (auto it = metadata.find(member); it != metadata.end()) {
      value = *it;
      metadata.erase(it);
    }
    return value;
  };
  metadata["content_type"] = take("content-type");
  metadata["url"] = take("document-url");
  metadata["payloads"] = payloads;
  // The payload's "document-url" is required: null or empty text fails here with the merged map
  // attached.
  auto document_url = text_of(metadata, "url");
  if (!document_url || document_url->empty()) {
    throw InvalidMetadata(metadata);
  }
  // Every later request of the document (lock, upload, check-in) and the page shown in the
  // browser are made from this address.
  if (!web_address(*document_url)) {
    main_logger()->error("The metadata reply names a document address that is not http or https.");
    throw InvalidMetadata(metadata);
  }
}

// Streams url into target through a StagedFile that is created at the first chunk and committed
// only for a 200 answer; any other status, or none, answers false. Write errors are rethrown after
// the transfer and before the status check, so a failing disk surfaces as that error rather than
// as false. An empty 200 body still commits an empty file.
bool download_to_file(WebDAVClient& dav_client, const std::string& url, const Headers& headers,
                      const fs::path& target) {
  std::optional<StagedFile> staged;
  std::exception_ptr write_error;
  // The sink runs inside the transfer: errors are carried out, never thrown through it.
  auto sink = [&](std::string_view chunk) {
    try {
      if (!staged) {
        staged.emplace(target);
      }
      staged->write(chunk);
      return true;
    } catch (...) {
      write_error = std::current_exception();
      return false;
    }
  };
  // A download never takes the last of the disk: it may fill the free space of the target's
  // disk less a reserve that the system and the editor go on writing into.
  std::error_code ec;
  auto space = fs::space(target.parent_path(), ec);
  std::uint64_t max_bytes = 0;
  if (!ec) {
    // With R the reserve, R+5 bytes free allow 5. R or less free sets the limit to 1 rather than
    // 0, and 0 is left only for when the free space cannot be read.
    max_bytes = space.available > kDiskReserve ? space.available - kDiskReserve : 1;
  }
  ServerReply reply = dav_client.get_streaming(url, headers, sink, true, max_bytes);
  // A missing status with a reason means the transfer stopped without an answer; the reason is
  // only logged here.
  if (!reply.status && !reply.reason.empty()) {
    main_logger()->warn("The download ended: {}", reply.reason);
  }
  if (write_error) {
    std::rethrow_exception(write_error);
  }
  if (!reply.status || *reply.status != 200) {
    return false;
  }
  if (!staged) {
    staged.emplace(target);  // an empty document
  }
  staged->commit();
  return true;
}

// Data that is_zem_data accepts sets path and takes the .zem route; anything else is taken as
// token text. metadata starts from Document::fresh_metadata.
File::File(std::string data, WebDAVClient& dav_client, OSAdapter& os_adapter, DocumentStore& store)
    : metadata(Document::fresh_metadata()),
      dav_client_(dav_client),
      os_adapter_(os_adapter),
      store_(store) {
  if (is_zem_data(data)) {
    path = u8path(data);
  } else {
    jwt = token_text(data);
  }
}

// Throws InvalidMetadata with the raw token text when the token cannot be decoded; without a token
// it decodes an empty string.
Metadata File::claims() const {
  auto claims = decode_token(jwt.value_or(""));
  if (!claims) {
    throw InvalidMetadata(Metadata(jwt.value_or("")));
  }
  return *claims;
}

// Sets Authorization even when the given headers already hold one, replacing it.
Headers File::bearer(Headers headers) const {
  headers.set("Authorization", bearer_value(jwt.value_or("")));
  return headers;
}

std::string File::member_text(const std::string& key) const {
  return text_of(metadata, key).value_or("");
}

std::string File::server_file_name() const {
  // In the platform's Unicode form, as the record's "basename": the store finds the copy by that
  // name after a restart, and a decomposed name from the server would name another file.
  return safe_file_name(normalize_name(member_text("filename"), os_adapter_.file_name_form()));
}

// For attach, every payload needs string "filename" and "download" members. Other actions check
// the merged map, whose members came from the first payload; the thrown error carries the whole
// map.
void File::require_download_members() const {
  auto check = [&](const Metadata& object) {
    if (!text_of(object, "filename") || !text_of(object, "download")) {
      throw InvalidMetadata(metadata);
    }
  };
  if (member_text("action") == "attach") {
    for (const auto& payload : metadata.value("payloads", Metadata::array())) {
      check(payload);
    }
  } else {
    check(metadata);
  }
}

// A .zem request never contacts the metadata endpoint: its metadata comes from the file, and the
// copy is saved from the same stream. For a token, handle_deferred_data must run first because it
// can replace jwt with the token the continuation saved. _augment_metadata must follow
// _fetch_metadata, since it works on the fetched members and merges the stored record with them.
// An action other than the four handled returns without acquiring anything.
std::pair<fs::path, Metadata> File::extract_to(const fs::path& store_path) {
  if (path) {
    extract_legacy(store_path);
    return {filename, metadata};
  }
  handle_deferred_data();
  _fetch_metadata();
  _augment_metadata(store_path);
  std::string action = member_text("action");
  if (action == "checkout") {
    // Tempfiles are non-empty here when a deferred continuation merged them in. Then the copy
    // comes from those files, no download members are required, and no interim record is written.
    bool from_tempfiles = !metadata["tempfiles"].empty();
    if (!from_tempfiles) {
      require_download_members();
    }
    // Both local checks come before the checkout and lock, so a refused conflict or an undeletable
    // copy leaves the server untouched.
    check_pending_deletion();
    check_for_old_local_version();
    _checkout();
    _lock();
    bool recorded = !from_tempfiles && record_acquisition();
    try {
      if (from_tempfiles) {
        copy_tempfiles_to_store(store_path);
      } else {
        fetch_document();
      }
    } catch (const DocumentAlreadyExists&) {
      throw;
    } catch (...) {
      // Any other failure gives back the lock taken above and removes the interim record written
      // by record_acquisition, then rethrows.
      release_lock_taken();
      if (recorded) {
        std::error_code ec;
        fs::remove(create_working_directory() / kMetadataFileName, ec);
      }
      throw;
    }
  } else if (action == "oneoffixx") {
    _fetch_oneoffixx_xml(store_path);
    _create_oneoffixx_document();
  } else if (action == "docugate") {
    DocugateAction(*this, store_path, os_adapter_)();
  } else if (action == "attach") {
    // Flags come from the token's claims. When "-attach" is listed, no file is fetched and the map
    // is returned with only its flags added.
    metadata["flags"] = get_attach_flags();
    if (metadata["flags"]["attach"].get<bool>()) {
      require_download_members();
      _fetch_files(store_path);
      copy_tempfiles_to_store(store_path);
    }
  }
  return {filename, metadata};
}

// The same open stream serves both the metadata read and _save_file's copy. Any system_error
// becomes FileIOError, while InvalidMetadata from the checks passes through unchanged.
void File::extract_legacy(const fs::path& store_path) {
  try {
    FilePtr stream = retrying_open(*path, "rb");
    try {
      read_zem_metadata(stream.get(), metadata);
      drop_zem_agent_keys();
    } catch (const ZemFormatError& error) {
      main_logger()->error("Cannot read {}: {}", path_to_utf8(*path), error.what());
      throw InvalidMetadata(metadata);
    }
    if (!web_address(member_text("url"))) {
      main_logger()->error("Cannot read {}: its \"url\" is not an http or https address.",
                           path_to_utf8(*path));
      throw InvalidMetadata(metadata);
    }
    _augment_metadata(store_path);
    _save_file(stream.get(), store_path);
  } catch (const std::system_error& error) {
    log_exception(*main_logger(), spdlog::level::err, "FileIOError while processing ZEM metadata.",
                  std::current_exception());
    throw FileIOError(metadata, error);
  }
}

void File::drop_zem_agent_keys() {
  // A .zem file carries its lock token; every other member of the agent's own is not its to set.
  std::string names;
  // Erasing through the iterator that erase answers keeps the loop valid while members are
  // removed.
  for (auto it = metadata.begin(); it != metadata.end();) {
    if (it.key() != "lock-token" && is_agent_owned_key(it.key())) {
      names += (names.empty() ? "" : ", ") + it.key();
      it = metadata.erase(it);
    } else {
      ++it;
    }
  }
  if (!names.empty()) {
    main_logger()->warn("Ignoring members that only the agent sets in {}: {}", path_to_utf8(*path),
                        names);
  }
}

// A key works once: take_deferred_data removes it, so a repeated or unknown key throws
// ActionError. The saved token replaces jwt, so the metadata fetch, checkout and lock all run
// under it, and the saved members are merged before the fetch.
void File::handle_deferred_data() {
  Metadata token_claims = claims();
  if (text_of(token_claims, "action") != "deferred") {
    return;
  }
  auto key = text_of(token_claims, "key");
  auto entry = key ? store_.take_deferred_data(*key) : std::nullopt;
  if (!entry) {
    throw ActionError(
        _("Unknown deferred action"),
        _("Cannot continue with unknown deferred action. The action has been canceled."));
  }
  jwt = entry->jwt;
  if (entry->metadata.is_object()) {
    for (const auto& [name, value] : entry->metadata.items()) {
      metadata[name] = value;
    }
  }
  metadata["is_new"] = true;
}

void File::_fetch_metadata() {
  fetch_server_metadata(dav_client_, jwt.value_or(""), metadata);
  // Only filled in when absent, so tempfiles that a deferred continuation merged in survive the
  // fetch.
  if (!metadata.contains("tempfiles")) {
    metadata["tempfiles"] = Metadata::array();
  }
}

// Errors that augment_metadata reports as invalid_argument become InvalidMetadata. For token
// requests only, a metadata.json already stored under the checksum is merged with the fresh map;
// .zem requests return before that step.
void File::_augment_metadata(const fs::path& store_path) {
  try {
    augment_metadata(metadata, os_adapter_.file_name_form());
  } catch (const std::invalid_argument&) {
    throw InvalidMetadata(metadata);
  }
  if (!jwt) {
    return;
  }
  fs::path stored = store_path / u8path(member_text("checksum")) / kMetadataFileName;
  std::error_code ec;
  if (fs::is_regular_file(stored, ec)) {
    metadata = merge_stored_metadata(read_text_file(stored), metadata);
    if (auto token = text_of(metadata, "lock-token")) {
      metadata["lock-token"] = normalized_lock_token(*token);
    }
    // The stored record's progress marks describe it, not the request that replaces it.
    for (const char* key : kRecordProgressKeys) {
      metadata.erase(key);
    }
  }
}

// All three flags default to true, and the token's "flags" array can only switch them off:
// ["-bcc"] gives attach true, links true and bcc false. Unknown entries are ignored.
Metadata File::get_attach_flags() const {
  Metadata token_claims = claims();
  Metadata flags = {{"attach", true}, {"links", true}, {"bcc", true}};
  auto listed = token_claims.find("flags");
  if (listed != token_claims.end() && listed->is_array()) {
    for (const auto& flag : *listed) {
      if (flag == "-attach") {
        flags["attach"] = false;
      } else if (flag == "-links") {
        flags["links"] = false;
      } else if (flag == "-bcc") {
        flags["bcc"] = false;
      }
    }
  }
  return flags;
}

// The connect file's address is the first payload's "document-url" joined with its "connect-xml".
// The rewrite swaps the served token for a signed "dv:" token whose claims are action "deferred"
// and a fresh key. Under that key the store keeps the served token and the path Oneoffixx is told
// to save to, so the later request restores both through handle_deferred_data.
void File::_fetch_oneoffixx_xml(const fs::path& /*store_path*/) {
  const Metadata& payload = metadata["payloads"][0];
  std::string url = join_url_path(text_of(payload, "document-url").value_or(""),
                                  text_of(payload, "connect-xml").value_or(""));
  ServerReply reply = dav_client_.get(url, bearer({}));
  if (reply.status != 200) {
    throw OneoffixxXMLDownloadFailed(metadata);
  }
  fs::path directory;
  try {
    directory = make_temporary_directory();
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  std::string save_path = path_to_utf8(directory / u8path(member_text("basename")));
  std::string rewritten;
  try {
    rewritten = rewrite_connect_xml(
        reply.text.value_or(""), save_path, [&](const std::string& served_token) {
          std::string key = store_.add_deferred_data(
              {served_token, {{"tempfiles", Metadata::array({save_path})}}});
          Metadata claims = {{"action", "deferred"}, {"key", key}};
          return "dv:" + sign_hs256_token(claims, deferred_token_key(os_adapter_.settings()));
        });
  } catch (const ConnectXmlError& error) {
    main_logger()->error("Unusable connect file from {}: {}", url, error.what());
    std::error_code ignored;
    fs::remove_all(directory, ignored);
    throw OneoffixxXMLParsingFailed(metadata);
  }
  fs::path xml_path = directory / "oneoffixx.xml";
  std::error_code ec;
  try {
    write_text_file(xml_path, rewritten);
  } catch (const std::system_error&) {
    log_exception(*main_logger(), spdlog::level::err, "Writing the connect file failed.",
                  std::current_exception());
  }
  if (!fs::is_regular_file(xml_path, ec) || fs::file_size(xml_path, ec) == 0 || ec) {
    throw OneoffixxXMLEditingFailed(metadata);
  }
  // The connect file becomes the only tempfile, which _create_oneoffixx_document then takes back
  // off the list.
  metadata["tempfiles"] = Metadata::array({path_to_utf8(xml_path)});
}

void File::_create_oneoffixx_document() {
  Metadata& tempfiles = metadata["tempfiles"];
  if (!tempfiles.is_array() || tempfiles.empty()) {
    return;
  }
  // Takes the last tempfile off the list and passes its path to the oneoffixx scheme; a non-string
  // entry gives an empty path.
  std::string xml_path = tempfiles.back().is_string() ? tempfiles.back().get<std::string>() : "";
  tempfiles.erase(tempfiles.size() - 1);
  os_adapter_.open_with_scheme_handler("oneoffixx:connector=\"" + xml_path + "\"");
  main_logger()->info("Oneoffixx starting...");
}

// Owner-only directory under the store, named by the checksum; shared by record_acquisition,
// fetch_document and the failure path in extract_to.
fs::path File::create_working_directory() {
  return ensure_private_directory(store_.directory() / u8path(member_text("checksum")));
}

// Finishes a deletion that a "<name>.dvdelete" marker records, before the new copy arrives. The
// old copy goes to "Deleted Documents", then metadata.json and the marker are removed. Any failing
// step throws DeleteIOError with the marker still in place, so a later request tries again.
void File::check_pending_deletion() {
  fs::path directory = store_.directory() / u8path(member_text("checksum"));
  fs::path file = directory / u8path(server_file_name());
  fs::path marker = file;
  marker += kDeletionMarkerSuffix;
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) {
    return;
  }
  if (fs::exists(file, ec) && !store_.move_file_to_deleted_docs_folder(file)) {
    throw DeleteIOError(metadata);
  }
  try {
    if (fs::exists(directory / kMetadataFileName, ec)) {
      retrying_remove(directory / kMetadataFileName);
    }
    retrying_remove(marker);
  } catch (const std::system_error&) {
    throw DeleteIOError(metadata);
  }
}

// Compares only against a registered record with the same checksum. Equal or unknown versions
// continue, and a copy still open in a running editor is refused outright. A missing working file
// continues without asking; otherwise the user either keeps the copy (VersionConflictError) or has
// it trashed, and a trash failure throws DeleteIOError.
void File::check_for_old_local_version() {
  auto stored = store_.get_document(member_text("checksum"));
  if (!stored) {
    return;
  }
  Metadata local_version = version_of(stored->metadata);
  Metadata server_version = version_of(metadata);
  main_logger()->info("Local version: {}, server version: {}", version_text(local_version),
                      version_text(server_version));
  if (local_version == "UNKNOWN" || server_version == "UNKNOWN" ||
      local_version == server_version) {
    return;
  }
  if (stored->editor_process && stored->editor_process->is_alive() &&
      stored->editor_process->is_open()) {
    os_adapter_.alert(_("Version conflict"),
                      _("An older version of the document is currently opened. Please close the "
                        "document first and try again."));
    throw VersionConflictError(metadata, local_version, server_version);
  }
  fs::path file = store_.directory() / u8path(member_text("checksum")) / u8path(server_file_name());
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    return;
  }
  std::string message = fill_placeholders(
      _("Your local working copy of the document does not match the version on the server!\n\n"
        "Local version: {local_version}\nServer version: {server_version}\n\n"
        "Maybe some local changes were not saved to the server. If you continue, the local copy "
        "will be moved to the trash and the current version from the server will be "
        "downloaded."),
      {{"local_version", version_text(local_version)},
       {"server_version", version_text(server_version)}});
  if (!os_adapter_.prompt(_("Version conflict"), message)) {
    throw VersionConflictError(metadata, local_version, server_version);
  }
  if (!os_adapter_.move_to_trash(file)) {
    throw DeleteIOError(metadata);
  }
}

// When the map has "upload", a POST checkout is sent: 204 succeeds, and 403 still succeeds when
// the status endpoint reports the document checked out by this same user. Otherwise the record's
// checkout URL is fetched without following redirects, and only a 302 whose Location equals the
// document url exactly succeeds.
void File::_checkout() {
  std::string url = member_text("url");
  if (metadata.contains("upload")) {
    ServerReply reply =
        dav_client_.post(join_url_path(url, "checkout"), bearer({{"Accept", "application/json"}}));
    if (reply.status == 204) {
      return;
    }
    if (reply.status == 403) {
      ServerReply status =
          dav_client_.get(join_url_path(url, "status"), bearer({{"Accept", "application/json"}}));
      auto state = status.response ? status.response->json() : std::nullopt;
      auto user = text_of(metadata, "user");
      if (status.status == 200 && state && state->is_object() &&
          state->value("checked_out", Metadata()) == true && user &&
          text_of(*state, "checked_out_by") == user) {
        return;
      }
    }
    throw CheckoutFailed(metadata);
  }
  // A record with an empty path is built only to derive checkout_url from the metadata.
  Document doc({}, metadata);
  ServerReply reply = dav_client_.get(doc.checkout_url(), bearer({{"Accept", "text/plain"}}),
                                      /*allow_redirects=*/false);
  std::optional<std::string> location;
  if (reply.response) {
    location = reply.response->headers.get("Location");
  }
  if (reply.status == 302 && location == url) {
    return;
  }
  throw CheckoutFailed(metadata);
}

// With a "lock" member, the server's JSON answer decides: the lock is taken when its creator is
// this user or it is marked stealable, and its token, of whatever type, becomes "lock-token".
// Otherwise a WebDAV LOCK is sent with any stored lock token and cookie.
void File::_lock() {
  std::string url = member_text("url");
  if (metadata.contains("lock")) {
    ServerReply reply =
        dav_client_.post(join_url_path(url, "lock"), bearer({{"Accept", "application/json"}}));
    auto answer = reply.response ? reply.response->json() : std::nullopt;
    if (reply.status == 200 && answer && answer->is_object()) {
      auto user = text_of(metadata, "user");
      bool ours = user && text_of(*answer, "creator") == user;
      Metadata token = answer->value("token", Metadata());
      if (token.is_string() && !is_header_value_sendable(token.get_ref<const std::string&>())) {
        // It would go back in a header field: an answer that cannot be used.
        main_logger()->error("The lock answer's token holds a line break or NUL.");
        throw WebDAVLockFailed(metadata, reply);
      }
      if (ours || answer->value("stealable", Metadata()) == true) {
        metadata["lock-token"] = token;
        lock_taken_ = true;
        return;
      }
    }
    throw WebDAVLockFailed(metadata, reply);
  }
  WebDAVParams params;
  params.url = url;
  params.lock_token = text_of(metadata, "lock-token");
  params.auth_header = bearer_value(jwt.value_or(""));
  params.cookie_header = text_of(metadata, "cookie");
  ServerReply reply = dav_client_.lock(params);
  if (reply.status == 200) {
    metadata["lock-token"] = reply.lock_token ? Metadata(*reply.lock_token) : Metadata();
    lock_taken_ = true;
    return;
  }
  // 423 lets acquisition go on without a lock of ours: lock_taken_ stays false, so no interim
  // record is written and nothing is released on failure.
  if (reply.status == 423) {
    return;
  }
  throw WebDAVLockFailed(metadata, reply);
}

// Writes an interim metadata.json, marked with kAcquiringKey and holding the lock token, before
// the download starts. It is skipped without a lock of ours, when a record is registered, or when
// a metadata.json or working file already exists. true tells extract_to to remove this record on
// failure; errors only log and answer false.
bool File::record_acquisition() {
  if (!lock_taken_ || store_.get_document(member_text("checksum"))) {
    return false;
  }
  try {
    fs::path directory = create_working_directory();
    fs::path target = directory / u8path(server_file_name());
    std::error_code ec;
    if (fs::exists(directory / kMetadataFileName, ec) || fs::exists(target, ec)) {
      return false;  // a stored copy, or one left without its record: not this request's
    }
    Metadata interim = metadata;
    interim[kAcquiringKey] = true;
    store_.save(Document(target, interim));
    return true;
  } catch (const std::system_error& error) {
    main_logger()->warn("Could not record the lock of {} before the download: {}",
                        member_text("url"), error.what());
    return false;
  }
}

// Gives back only a lock this File took that no registered record still uses, and never throws. In
// WebDAV mode without a lock token nothing is sent and lock_taken_ stays set. After any request is
// sent, whether it succeeds or fails, lock_taken_ is cleared, so a second call sends nothing.
void File::release_lock_taken() noexcept {
  try {
    if (!lock_taken_ || store_.get_document(member_text("checksum"))) {
      return;  // no lock of ours, or one that a stored copy still works under
    }
    std::string url = member_text("url");
    ServerReply reply;
    if (metadata.contains("lock")) {
      reply =
          dav_client_.post(join_url_path(url, "unlock"), bearer({{"Accept", "application/json"}}));
    } else {
      WebDAVParams params;
      params.url = url;
      params.lock_token = text_of(metadata, "lock-token");
      params.auth_header = bearer_value(jwt.value_or(""));
      params.cookie_header = text_of(metadata, "cookie");
      if (!params.lock_token) {
        return;
      }
      reply = dav_client_.unlock(params);
    }
    if (reply.ok()) {
      main_logger()->info("Released the lock of {}: the document could not be stored.", url);
    } else {
      main_logger()->warn("Could not release the lock of {}: {}", url, reply.describe());
    }
    lock_taken_ = false;
  } catch (...) {
    log_exception(*main_logger(), spdlog::level::err, "Releasing the lock failed.",
                  std::current_exception());
  }
}

// Refuses with DocumentAlreadyExists only when both metadata.json and the working file exist;
// metadata.json alone is the interim record, and the download goes on. filename is set only after
// a 200 download, with "synced_at" taken from the file's modification time.
void File::fetch_document() {
  require_download_members();
  fs::path directory;
  fs::path target;
  try {
    directory = create_working_directory();
    target = directory / u8path(server_file_name());
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  std::error_code ec;
  if (fs::exists(directory / kMetadataFileName, ec) && fs::exists(target, ec)) {
    main_logger()->debug("Skipping file download. Local working copy already exists at {}.",
                         path_to_utf8(target));
    throw DocumentAlreadyExists(metadata);
  }
  set_untracked_copy_aside(target);
  std::string url = join_url_path(member_text("url"), member_text("download"));
  // The CSRF token is appended to the download address as the _authenticator query parameter.
  if (metadata.contains("csrf-token")) {
    url += "?_authenticator=" + member_text("csrf-token");
  }
  Headers headers = bearer({});
  if (auto type = text_of(metadata, "content_type"); type && !type->empty()) {
    headers.set("Accept", *type);
  }
  try {
    TransferMeter meter(os_adapter_, TransferDirection::download, path_to_utf8(target.filename()));
    if (!download_to_file(dav_client_, url, headers, target)) {
      // A cancelled meter turns the failed download into DownloadCancelled rather than
      // DownloadFailed.
      if (meter.cancelled()) {
        throw DownloadCancelled(metadata);
      }
      throw DownloadFailed(metadata);
    }
    metadata["synced_at"] = retrying_getmtime(target);
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  filename = target;
}

void File::set_untracked_copy_aside(const fs::path& target) {
  // A copy without metadata beside it (left by an agent that ended before it saved the record,
  // or beside metadata that could not be used) may hold the user's last edits.
  std::error_code ec;
  // symlink_status makes a dangling link count as present, so it too is moved aside.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    return;
  }
  if (!store_.move_file_to_deleted_docs_folder(target)) {
    throw DeleteIOError(metadata);
  }
  main_logger()->warn("An untracked local copy {} was moved to \"Deleted Documents\".",
                      path_to_utf8(target));
}

// Payloads whose file already sits in the store directory are counted and skipped. Every other
// payload is downloaded into its own temporary directory and recorded under its "tempfile" and in
// "tempfiles". With three payloads and two present, present is 2, and one download adds one
// tempfile. When every payload is present, an existing metadata.json raises DocumentAlreadyExists
// with the token set; without one, filename becomes the last payload's path.
void File::_fetch_files(const fs::path& store_path) {
  fs::path directory = store_path / u8path(member_text("checksum"));
  Headers headers = bearer({});
  if (auto type = text_of(metadata, "content_type"); type && !type->empty()) {
    headers.set("Accept", *type);
  }
  Metadata& payloads = metadata["payloads"];
  Metadata& tempfiles = metadata["tempfiles"];
  std::size_t present = 0;
  fs::path last_target;
  for (auto& payload : payloads) {
    std::string name = safe_file_name(text_of(payload, "filename").value_or(""));
    fs::path target = directory / u8path(name);
    last_target = target;
    std::error_code ec;
    if (fs::is_regular_file(target, ec)) {
      ++present;
      continue;
    }
    std::string url = join_url_path(text_of(payload, "document-url").value_or(""),
                                    text_of(payload, "download").value_or(""));
    if (payload.contains("csrf-token")) {
      url += "?_authenticator=" + text_of(payload, "csrf-token").value_or("");
    }
    try {
      fs::path temporary = make_temporary_directory() / u8path(name);
      TransferMeter meter(os_adapter_, TransferDirection::download, name);
      if (!download_to_file(dav_client_, url, headers, temporary)) {
        std::error_code ignored;
        fs::remove(temporary.parent_path(), ignored);
        if (meter.cancelled()) {
          throw DownloadCancelled(metadata);
        }
        throw DownloadFailed(metadata);
      }
      payload["tempfile"] = path_to_utf8(temporary);
      tempfiles.push_back(path_to_utf8(temporary));
    } catch (const std::system_error& error) {
      throw FileIOError(metadata, error);
    }
  }
  if (!payloads.empty() && present == payloads.size()) {
    std::error_code ec;
    if (fs::exists(directory / kMetadataFileName, ec)) {
      metadata["jwt"] = jwt.value_or("");
      throw DocumentAlreadyExists(metadata);
    }
    filename = last_target;
  }
  // Every tempfile, including any listed before this call, must exist as a regular file, or the
  // whole attach fails.
  for (const auto& tempfile : tempfiles) {
    std::error_code ec;
    if (!tempfile.is_string() || !fs::is_regular_file(u8path(tempfile.get<std::string>()), ec)) {
      throw DownloadFailed(metadata);
    }
  }
}

// A single payload goes through _save_file, which refuses an existing record and trashes an
// untracked copy. Several payloads go through _copy_file, each keeping its temporary file's name.
// For a map marked is_new, "synced_at" is then overwritten with 0 in place of the copy's
// modification time. The list is emptied once every file is copied.
void File::copy_tempfiles_to_store(const fs::path& store_path) {
  Metadata tempfiles = metadata.value("tempfiles", Metadata::array());
  bool several = metadata.value("payloads", Metadata::array()).size() > 1;
  try {
    for (const auto& tempfile : tempfiles) {
      fs::path source = u8path(tempfile.is_string() ? tempfile.get<std::string>() : "");
      FilePtr stream = retrying_open(source, "rb");
      if (several) {
        _copy_file(stream.get(), source, store_path);
      } else {
        _save_file(stream.get(), store_path);
        if (metadata.value("is_new", false) == true) {
          metadata["synced_at"] = 0;
        }
      }
    }
  } catch (const std::system_error& error) {
    log_exception(*main_logger(), spdlog::level::err, "FileIOError while processing JWT metadata.",
                  std::current_exception());
    throw FileIOError(metadata, error);
  }
  metadata["tempfiles"] = Metadata::array();
}

// Throws DocumentAlreadyExists when the checksum directory already holds metadata.json. The copy
// is named by "basename" and resolved to an absolute path, and filename is set before copying, so
// it names the target even when the copy fails.
void File::_save_file(std::FILE* stream, const fs::path& store_path) {
  fs::path directory = ensure_private_directory(store_path / u8path(member_text("checksum")));
  std::error_code ec;
  if (fs::exists(directory / kMetadataFileName, ec)) {
    throw DocumentAlreadyExists(metadata);
  }
  fs::path target = fs::weakly_canonical(fs::absolute(directory / u8path(member_text("basename"))));
  filename = target;
  // A copy no record owns is never written over.
  if (fs::exists(fs::symlink_status(target, ec)) && !os_adapter_.move_to_trash(target)) {
    throw DeleteIOError(metadata);
  }
  copy_stream_to_file(stream, target);
  metadata["synced_at"] = retrying_getmtime(target);
}

// Unlike _save_file, checks neither for metadata.json nor for a file already at the target.
void File::_copy_file(std::FILE* stream, const fs::path& source, const fs::path& store_path) {
  fs::path directory = ensure_private_directory(store_path / u8path(member_text("checksum")));
  fs::path target = fs::weakly_canonical(
      fs::absolute(directory / u8path(safe_file_name(path_to_utf8(source.filename())))));
  filename = target;
  copy_stream_to_file(stream, target);
  metadata["synced_at"] = retrying_getmtime(target);
}

// The handler is built inside the acquisition function, so register_acquired decides when
// acquisition runs and receives its exceptions; data is passed again for the store's tidy-up.
std::shared_ptr<Document> register_edit_request(DocumentStore& store, WebDAVClient& dav_client,
                                                const std::string& data) {
  return store.register_acquired(
      [&] {
        File handler(data, dav_client, store.os_adapter(), store);
        return handler.extract_to(store.directory());
      },
      data);
}

}  // namespace dovrin
