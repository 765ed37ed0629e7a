/*
 * Fetches a document for viewing. extract() first loads the server's metadata and adds a checksum
 * of the document URL, then downloads the file into a private directory named after that checksum
 * in the read-only store and makes it read-only. A previous copy at the same path is made writable
 * and removed first. File system errors become FileIOError carrying the metadata, and a failed
 * download becomes DownloadCancelled or DownloadFailed depending on whether the transfer meter saw
 * the user cancel. register_view_request() runs a handler inside the store's register_fetched().
 */
#include "dovrin/view_handler.hpp"

#include <system_error>

#include "dovrin/exceptions.hpp"
#include "dovrin/file_handler.hpp"
#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/request_token.hpp"
#include "dovrin/transfer_progress.hpp"
#include "dovrin/working_copy.hpp"

namespace dovrin {
namespace fs = std::filesystem;

namespace {

// Missing or non-string members read as empty, so callers need no type checks.
std::string text_member(const Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void set_read_only(const fs::path& path, bool read_only) {
  // On Windows the library maps the write permission to the read-only attribute.
  fs::permissions(
      path, read_only ? fs::perms::owner_read : fs::perms::owner_read | fs::perms::owner_write,
      fs::perm_options::replace);
}

}  // namespace

ViewDocumentHandler::ViewDocumentHandler(ReadOnlyDocumentStore& store, WebDAVClient& dav_client,
                                         std::string jwt_)
    : jwt(std::move(jwt_)),
      metadata(Document::fresh_metadata()),
      store_(store),
      dav_client_(dav_client) {}

std::pair<fs::path, Metadata> ViewDocumentHandler::extract() {
  fetch_metadata();
  fetch_document();
  return {filename, metadata};
}

void ViewDocumentHandler::fetch_metadata() {
  fetch_server_metadata(dav_client_, jwt, metadata);
  // The checksum names the working directory, so views of the same URL share a directory and a
  // copy of the same file name replaces the earlier one.
  metadata["checksum"] = url_checksum(text_member(metadata, "url"));
}

fs::path ViewDocumentHandler::create_working_directory() {
  return ensure_private_directory(store_.directory() / u8path(text_member(metadata, "checksum")));
}

std::string ViewDocumentHandler::normalized_basename() const {
  // filename() drops any directory parts from the server's name before it is cleaned.
  std::string name = path_to_utf8(u8path(text_member(metadata, "filename")).filename());
  return normalize_name(replace_invalid_filename_chars(name), store_.os_adapter().file_name_form());
}

void ViewDocumentHandler::fetch_document() {
  // Checked before anything touches the disk, so a bad reply leaves the store unchanged.
  if (!metadata.contains("filename") || !metadata["filename"].is_string() ||
      !metadata.contains("download") || !metadata["download"].is_string()) {
    throw InvalidMetadata(metadata);
  }
  fs::path target;
  try {
    target = create_working_directory() / u8path(safe_file_name(text_member(metadata, "filename")));
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  std::error_code ec;
  // An error from exists() counts as absent. The old copy was left read-only, so it is made
  // writable again before removal.
  if (fs::exists(target, ec)) {
    main_logger()->info("Deleting existing file {}...", path_to_utf8(target));
    try {
      set_read_only(target, false);
      retrying_remove(target);
    } catch (const std::system_error& error) {
      log_exception(*main_logger(), spdlog::level::err, "Could not delete exisiting file.",
                    std::current_exception());
      throw FileIOError(metadata, error);
    }
  }
  Headers headers = {{"Authorization", "Bearer " + jwt}};
  if (auto type = text_member(metadata, "content_type"); !type.empty()) {
    headers.set("Accept", type);
  }
  std::string url = join_url_path(text_member(metadata, "url"), text_member(metadata, "download"));
  try {
    // The meter lives only for the download: reports made on this thread by download_to_file reach
    // it, and its progress is cleared when the scope ends, on a throw too.
    TransferMeter meter(store_.os_adapter(), TransferDirection::download,
                        path_to_utf8(target.filename()));
    if (!download_to_file(dav_client_, url, headers, target)) {
      // A cancelled transfer also makes download_to_file answer false; cancelled() tells the two
      // cases apart.
      if (meter.cancelled()) {
        throw DownloadCancelled(metadata);
      }
      throw DownloadFailed(metadata);
    }
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  try {
    set_read_only(target, true);
  } catch (const std::system_error& error) {
    log_exception(*main_logger(), spdlog::level::err, "Could not set read-only flag on file",
                  std::current_exception());
    throw FileIOError(metadata, error);
  }
  try {
    // Read after the read-only flag is set, as the last change to the file.
    metadata["synced_at"] = retrying_getmtime(target);
  } catch (const std::system_error& error) {
    throw FileIOError(metadata, error);
  }
  // Set only after every step succeeded, so a throw leaves filename as it was.
  filename = target;
  metadata["basename"] = normalized_basename();
}

Document register_view_request(ReadOnlyDocumentStore& store, WebDAVClient& dav_client,
                               const std::string& data) {
  return store.register_fetched([&] {
    // The data string yields the token that the handler sends as its bearer credential.
    ViewDocumentHandler handler(store, dav_client, token_text(data));
    return handler.extract();
  });
}

}  // namespace dovrin
