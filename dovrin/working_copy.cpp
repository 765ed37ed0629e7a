/*
 * Turns a document's metadata into the local file name, extension and checksum of its working
 * copy, and writes content to disk through a temporary file. augment_metadata fills in the title
 * from the URL, the checksum, the basename (through extract_extension, normalize_name and
 * safe_file_name) and a prefixed lock token. StagedFile writes into a hidden temporary file beside
 * the target and moves it into place on commit, removing it otherwise. copy_stream_to_file copies
 * a whole stream through one.
 */
#include "dovrin/working_copy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <utf8proc.h>

#include "dovrin/document_store.hpp"
#include "dovrin/metadata_json.hpp"
#include "dovrin/mime.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/text.hpp"

namespace dovrin {

namespace {

struct ExtensionEntry {
  std::string_view key;
  std::string_view extension;
};

// Content types with a fixed extension, consulted before the preferred table and the general MIME
// table.
constexpr std::array kContentTypeExtensions{
    ExtensionEntry{"text/plain", ".txt"},
    ExtensionEntry{"text/html", ".html"},
};

// Extensions for metadata meta_type values; both DTML kinds map to ".dtml".
constexpr std::array kMetaTypeExtensions{
    ExtensionEntry{"DTML Document", ".dtml"}, ExtensionEntry{"DTML Method", ".dtml"},
    ExtensionEntry{"Script (Python)", ".py"}, ExtensionEntry{"Page Template", ".pt"},
    ExtensionEntry{"Z SQL Method", ".sql"},
};

// The built-in MIME table lists a type's extensions alphabetically, which for these types puts a
// rarely used one first (".jfif" for JPEG, ".xla" for Excel). These are the ones people expect.
constexpr std::array kPreferredExtensions{
    ExtensionEntry{"application/postscript", ".ps"},
    ExtensionEntry{"application/vnd.ms-excel", ".xls"},
    ExtensionEntry{"application/vnd.ms-powerpoint", ".ppt"},
    ExtensionEntry{"application/xhtml+xml", ".xhtml"},
    ExtensionEntry{"audio/mpeg", ".mp3"},
    ExtensionEntry{"image/jpeg", ".jpg"},
    ExtensionEntry{"image/tiff", ".tiff"},
    ExtensionEntry{"image/vnd.djvu", ".djvu"},
    ExtensionEntry{"message/rfc822", ".eml"},
    ExtensionEntry{"text/html", ".html"},
    ExtensionEntry{"text/markdown", ".md"},
    ExtensionEntry{"text/plain", ".txt"},
    ExtensionEntry{"text/vcard", ".vcf"},
    ExtensionEntry{"text/x-tex", ".tex"},
    ExtensionEntry{"video/mp4", ".mp4"},
    ExtensionEntry{"video/mpeg", ".mpeg"},
    ExtensionEntry{"video/quicktime", ".mov"},
};

// A linear scan that compares exactly, with case, and answers the first match.
template <std::size_t N>
std::optional<std::string> lookup(const std::array<ExtensionEntry, N>& table,
                                  std::string_view key) {
  for (const auto& entry : table) {
    if (entry.key == key) {
      return std::string(entry.extension);
    }
  }
  return std::nullopt;
}

// A metadata member as text; absent or not text gives "".
std::string member_text(const Metadata& metadata, const char* key) {
  if (!metadata.is_object()) {
    return {};
  }
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->is_string()) {
    return {};
  }
  return it->get<std::string>();
}

// The length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  utf8proc_int32_t cp = 0;
  // utf8proc_iterate answers a negative count for an invalid sequence, which maps to 0 here.
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool is_device_name(std::string_view name) {
  // Windows reserves these names with any extension, and ignores blanks before the extension.
  auto stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  std::string upper(stem);
  for (char& c : upper) {
    // Only ASCII letters are upper-cased, so the bytes of multi-byte UTF-8 sequences stay as they
    // are.
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  static constexpr std::array<std::string_view, 6> kPlain{"CON", "PRN",    "AUX",
                                                          "NUL", "CONIN$", "CONOUT$"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) {
    return true;
  }
  // COM0-COM9 and LPT0-LPT9, also with the superscript digits Windows treats as digits.
  for (std::string_view prefix : {"COM", "LPT"}) {
    // Needs at least one byte after the prefix: "COM1" leaves the digit "1", while plain "COM" is
    // skipped.
    if (upper.size() < 4 || upper.compare(0, 3, prefix) != 0) {
      continue;
    }
    std::string_view digit = std::string_view(upper).substr(3);
    if ((digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xc2\xb9" ||
        digit == "\xc2\xb2" || digit == "\xc2\xb3") {
      return true;
    }
  }
  return false;
}

// Shortens a name to kMaxFileNameBytes at a character boundary, keeping an extension of up to
// 16 bytes.
std::string shorten(std::string name) {
  if (name.size() <= kMaxFileNameBytes) {
    return name;
  }
  std::string extension;
  auto dot = name.rfind('.');
  // An extension is kept only when the dot is not the first byte and the extension is at most 16
  // bytes, dot included. For example, ".pdf" leaves kMaxFileNameBytes - 4 bytes for the stem.
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
    extension = name.substr(dot);
    name.erase(dot);
  }
  std::size_t limit = kMaxFileNameBytes - extension.size();
  std::size_t cut = 0;
  while (cut < name.size()) {
    // An invalid byte counts as one, so the loop always advances.
    std::size_t n = std::max<std::size_t>(utf8_sequence_length(name, cut), 1);
    // Stops before a sequence that would cross the limit, so no character is split.
    if (cut + n > limit) {
      break;
    }
    cut += n;
  }
  name.erase(cut);
  return name + extension;
}

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    // High nibble first: the byte 0xa3 becomes "a3".
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// RFC 3986: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), followed by ":".
}  // namespace

std::string normalize_name(std::string_view text, NameForm form) {
  utf8proc_uint8_t* out = nullptr;
  auto options = static_cast<utf8proc_option_t>(
      UTF8PROC_STABLE | (form == NameForm::NFC ? UTF8PROC_COMPOSE : UTF8PROC_DECOMPOSE));
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                        static_cast<utf8proc_ssize_t>(text.size()), &out, options);
  // On a utf8proc error the input comes back unchanged.
  if (n < 0) {
    return std::string(text);
  }
  // utf8proc_map allocates the result with malloc; owning it with free releases it on return.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string replace_invalid_filename_chars(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (kInvalidFilenameChars.find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  return out;
}

std::string safe_file_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto c = static_cast<unsigned char>(name[i]);
    // ASCII bytes: controls and the invalid characters become "_", each byte by itself.
    if (c < 0x80) {
      bool control = c < 0x20 || c == 0x7f;
      bool invalid = kInvalidFilenameChars.find(static_cast<char>(c)) != std::string_view::npos;
      out.push_back(control || invalid ? '_' : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(name, i);
    if (n == 0) {
      out.push_back('_');  // not UTF-8
      ++i;
      continue;
    }
    // C1 control characters U+0080-U+009F are encoded as C2 80 - C2 9F.
    if (n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
      out.push_back('_');
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  // Trailing dots and blanks are dropped, since Windows strips them from file names; a name of
  // only these falls back to kFallbackFileName.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) {
    return std::string(kFallbackFileName);
  }
  // Device names, and the metadata file's own name in any ASCII case, get a leading "_" so the
  // document cannot take those names.
  if (is_device_name(out) || to_lower_ascii(out) == kMetadataFileName) {
    out.insert(0, "_");
  }
  // Shortening comes after the prefix, so the "_" counts toward the limit.
  out = shorten(std::move(out));
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
    out.pop_back();  // the cut may have left a dot or blank at the end
  }
  return out.empty() ? std::string(kFallbackFileName) : out;
}

std::optional<std::string> name_extension(std::string_view name) {
  // A name made only of dots has no extension, and leading dots do not start one: ".bashrc" has
  // none, and "a.tar.gz" gives ".gz".
  auto start = name.find_first_not_of('.');
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < start) {
    return std::nullopt;
  }
  return std::string(name.substr(dot));
}

std::optional<std::string> content_type_extension(std::string_view content_type) {
  return lookup(kContentTypeExtensions, content_type);
}

std::optional<std::string> meta_type_extension(std::string_view meta_type) {
  return lookup(kMetaTypeExtensions, meta_type);
}

std::optional<std::string> preferred_extension(std::string_view mime_type) {
  // Only the preferred table sees the lowered type; the general MIME table receives it as given.
  if (auto preferred = lookup(kPreferredExtensions, to_lower_ascii(mime_type))) {
    return preferred;
  }
  auto all = extensions_for_mime_type(mime_type);
  if (all.empty()) {
    return std::nullopt;
  }
  // Otherwise the first extension the MIME table lists.
  return all.front();
}

std::optional<std::string> extract_extension(const Metadata& metadata, std::string_view name) {
  std::string content_type = member_text(metadata, "content_type");
  std::string meta_type = member_text(metadata, "meta_type");

  auto extension = name_extension(name);
  // The name's own extension survives only when the content type lists it. For example,
  // "notes.txt" with content type "text/plain" keeps ".txt" if the table lists it, and loses it
  // when there is no content type.
  if (extension) {
    auto known = extensions_for_mime_type(content_type);
    if (content_type.empty() || std::find(known.begin(), known.end(), *extension) == known.end()) {
      extension.reset();
    }
  }
  // Next comes the meta type table, then the content type tables, each tried only while nothing
  // has been found.
  if (!extension && !meta_type.empty()) {
    extension = meta_type_extension(meta_type);
  }
  if (!extension && !content_type.empty()) {
    extension = content_type_extension(content_type);
    if (!extension) {
      extension = preferred_extension(content_type);
    }
  }
  return extension;
}

std::string normalized_basename(const Metadata& metadata, NameForm form) {
  std::string name;
  // A filename member, when present, is used as it is and gets no extension added; if it is not
  // text, it reads as "".
  if (metadata.is_object() && metadata.contains("filename")) {
    name = member_text(metadata, "filename");
  } else {
    name = member_text(metadata, "title");
    auto extension = extract_extension(metadata, name);
    // The extension is appended unless the title already ends with it: "Report" becomes
    // "Report.pdf", while "Report.pdf" stays the same.
    if (extension && !name.ends_with(*extension)) {
      name += *extension;
    }
  }
  // Normalising first, so that the length limit counts the bytes the file system will see.
  return safe_file_name(normalize_name(replace_invalid_filename_chars(name), form));
}

std::string title_from_url(std::string_view url) {
  auto slash = url.rfind('/');
  // Everything after the last "/"; a URL ending in "/" gives "".
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string md5_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest is not available");
  }
  // `length` comes from EVP and is 16 for MD5, which gives 32 hex digits.
  return to_hex(digest.data(), length);
}

std::string url_checksum(std::string_view url) {
  return md5_hex(url);
}

std::string attach_checksum(std::string_view url) {
  // A random seed is prepended, so each attach gets its own checksum even for the same URL.
  return attach_checksum(url, random_hex(8));
}

std::string attach_checksum(std::string_view url, std::string_view seed) {
  std::string text(seed);
  text.append(url);
  return md5_hex(text);
}

std::string normalized_lock_token(std::string_view token) {
  // Empty tokens, tokens that already have the prefix, and any "urn:" token in any case are kept
  // as they are.
  if (token.empty() || token.starts_with(kLockTokenPrefix) || starts_with_icase(token, "urn:")) {
    return std::string(token);
  }
  return std::string(kLockTokenPrefix) + std::string(token);
}

void augment_metadata(Metadata& metadata, NameForm form) {
  // The URL must be text; everything below derives from it.
  if (!metadata.is_object() || !metadata.contains("url") || !metadata["url"].is_string()) {
    throw std::invalid_argument("the metadata have no document URL");
  }
  const std::string url = metadata["url"].get<std::string>();
  // The title must be set before the basename, which reads it.
  if (member_text(metadata, "title").empty()) {
    metadata["title"] = title_from_url(url);
  }
  metadata["checksum"] =
      member_text(metadata, "action") == "attach" ? attach_checksum(url) : url_checksum(url);
  metadata["basename"] = normalized_basename(metadata, form);
  auto token = metadata.find("lock-token");
  if (token != metadata.end() && token->is_string()) {
    *token = normalized_lock_token(token->get<std::string>());
  }
}

Metadata merge_stored_metadata(std::string_view stored_json, const Metadata& current) {
  // Stored text that is not JSON, or JSON of another shape, leaves nothing to keep.
  Metadata merged = Metadata::object();
  try {
    if (auto stored = parse_metadata_json(stored_json); stored.is_object()) {
      merged = std::move(stored);
    }
  } catch (const nlohmann::json::exception&) {
    // Not JSON, or a number out of range ("1E999"): the reader's errors are not all parse errors.
  }
  // Current values replace stored ones key by key at the top level only; a nested object is
  // replaced whole, not merged.
  if (current.is_object()) {
    for (const auto& [key, value] : current.items()) {
      merged[key] = value;
    }
  }
  return merged;
}

// The temporary file sits in the target's own directory, so the final move stays within that
// directory.
StagedFile::StagedFile(std::filesystem::path target)
    : target_(std::move(target)),
      temporary_(target_.parent_path() / u8path(".dovrin-" + random_hex(8) + ".tmp")),
      out_(retrying_open(temporary_, "wb")) {}

StagedFile::~StagedFile() {
  // Without a commit, the file is closed first and then the temporary is removed; errors are
  // ignored because this runs in a destructor.
  if (!committed_) {
    out_.reset();
    std::error_code ignored;
    std::filesystem::remove(temporary_, ignored);
  }
}

void StagedFile::write(std::string_view bytes) {
  // out_ is null after commit, which released it.
  if (!out_) {
    throw std::logic_error("write after commit");
  }
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out_.get()) != bytes.size()) {
    throw_errno("write", temporary_);
  }
  size_ += bytes.size();
}

void StagedFile::commit() {
  // A full disk often shows only when the last buffered bytes are written.
  if (std::fclose(out_.release()) != 0) {
    throw_errno("write", temporary_);
  }
  retrying_move(temporary_, target_);
  // Set only after the move succeeds, so a failed move still leaves the temporary file to the
  // destructor.
  committed_ = true;
}

std::uint64_t copy_stream_to_file(std::FILE* source, const std::filesystem::path& target) {
  StagedFile staged(target);
  std::vector<char> buffer(kDownloadChunkSize);
  for (;;) {
    // A short read means end of file or an error. The bytes read are written first, and ferror
    // then tells the two apart.
    std::size_t n = std::fread(buffer.data(), 1, buffer.size(), source);
    staged.write(std::string_view(buffer.data(), n));
    if (n < buffer.size()) {
      if (std::ferror(source)) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                "cannot read the content to copy to " + path_to_utf8(target));
      }
      break;
    }
  }
  staged.commit();
  // The number of bytes written, which is the length of the copied content.
  return staged.size();
}

}  // namespace dovrin
