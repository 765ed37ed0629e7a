// The local working copy's names and keys, and the streamed copy into the document store.
//
// Everything here is free of the server: the file name a document gets in the store, its
// extension, the store directory's checksum, the lock-token form, the merge with the metadata
// stored by an earlier request, and the copy of a byte stream into the store under a temporary
// name. The `File` handler composes these into its acquisition steps.
//
// Every name that comes from outside (the server's "filename", a title, a .zem header) passes
// through safe_file_name before it is joined to a directory: it then names exactly one file in
// that directory on every platform, never the directory itself, its parent or a device.
//
// Threads: callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"
#include "dovrin/osutils.hpp"

namespace dovrin {

// Each of these characters is replaced by "_" in file names.
inline constexpr std::string_view kInvalidFilenameChars = "\\/:*?\"<>|";
inline constexpr std::string_view kLockTokenPrefix = "opaquelocktoken:";
// Downloads and store copies move the content in pieces of this size.
inline constexpr std::size_t kDownloadChunkSize = 1048576;
// The name a file gets when nothing usable is left of the name it was given.
inline constexpr std::string_view kFallbackFileName = "document";
// Longest file name in UTF-8 bytes (the common limit of NTFS, APFS and the Linux file systems).
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The text in that normalisation form; text that is not valid UTF-8 comes back unchanged.
std::string normalize_name(std::string_view text, NameForm form);

// Each character of kInvalidFilenameChars replaced by "_".
std::string replace_invalid_filename_chars(std::string_view name);

// A name that is safe to join to a directory as one file name, on every platform:
//  - path separators and the other characters of kInvalidFilenameChars, control characters
//    (U+0000-U+001F, U+007F-U+009F) and bytes that are not UTF-8 become "_";
//  - trailing dots and blanks are removed (Windows drops them, so "x." and "x" would be one file,
//    and "." and ".." would name directories);
//  - Windows device names (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9, CONIN$, CONOUT$, also with an
//    extension such as "nul.txt") and the store's own "metadata.json" get a leading "_";
//  - a name longer than kMaxFileNameBytes is shortened at a character boundary, keeping a short
//    extension;
//  - an empty result becomes kFallbackFileName.
// Applying it twice changes nothing more.
std::string safe_file_name(std::string_view name);

// The extension of a name: from its last "." to the end, dot included. Dots at the very start of
// the name do not count ("..a" and ".profile" have none); "a." has the extension ".".
std::optional<std::string> name_extension(std::string_view name);

// The fixed extension tables.
std::optional<std::string> content_type_extension(std::string_view content_type);
std::optional<std::string> meta_type_extension(std::string_view meta_type);

// The extension a MIME type is usually written with (".jpg" for image/jpeg, ".xls" for
// application/vnd.ms-excel), or the first extension the MIME table gives for it, or nothing.
std::optional<std::string> preferred_extension(std::string_view mime_type);

// `_extract_extension(name)`: the name's own extension when the MIME table lists it for the
// metadata's `content_type` (exact comparison), otherwise the extension of the `meta_type`, then
// the one for the `content_type`; nothing when none applies. Members that are absent or not text
// count as empty.
std::optional<std::string> extract_extension(const Metadata& metadata, std::string_view name);

// `_normalized_basename()`: the working copy's file name. From the `filename` member when present,
// otherwise the `title` with its extension appended when missing; then made safe
// (safe_file_name) and brought into the platform's Unicode form.
std::string normalized_basename(const Metadata& metadata, NameForm form);

// The text after the last "/" of a URL (all of it when there is no "/").
std::string title_from_url(std::string_view url);

// MD5 of the bytes of `text` as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view text);

// The store directory name of a document: md5_hex(url). An attach request gets a fresh one each
// time: the digest of 16 random hexadecimal digits followed by the URL.
std::string url_checksum(std::string_view url);
std::string attach_checksum(std::string_view url);
std::string attach_checksum(std::string_view url, std::string_view seed);

// A lock token in the form the WebDAV headers need. An empty token stays empty; a token that is
// already a lock-token URI ("opaquelocktoken:..." or a URN such as "urn:uuid:...", which WebDAV
// servers issue as well) stays as it is; any other token gets the "opaquelocktoken:" prefix.
std::string normalized_lock_token(std::string_view token);

// The steps of `_augment_metadata` that need neither the store nor the server: the title from the
// URL when the title is empty, the checksum (random for the "attach" action), the basename, and
// the lock-token form. Throws std::invalid_argument when `url` is missing or not text.
void augment_metadata(Metadata& metadata, NameForm form);

// The metadata stored by an earlier request for the same document (the text of its metadata.json)
// with every member of `current` laid over it: members only the stored map has survive. Stored
// text that is not a JSON object counts as an empty map.
Metadata merge_stored_metadata(std::string_view stored_json, const Metadata& current);

// A file written under a temporary name in its target's directory, which replaces the target
// only when commit() is called after the last byte; until then the target is left as it was.
// Dropped without commit(), the temporary file is removed. Operating-system errors pass as
// std::system_error.
class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  void write(std::string_view bytes);
  void commit();
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  FilePtr out_;
  std::uint64_t size_ = 0;
  bool committed_ = false;
};

// Copies the rest of `source` to `target` in kDownloadChunkSize pieces. The bytes go to a
// temporary file in the target's directory, which replaces `target` only once everything has been
// written; on any failure the temporary file is removed and `target` is left as it was. Returns
// the number of bytes copied. Operating-system errors pass as std::system_error.
std::uint64_t copy_stream_to_file(std::FILE* source, const std::filesystem::path& target);

}  // namespace dovrin
