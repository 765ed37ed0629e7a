/*
 * Keeps the agent's local records: each document has its own directory under the store, named by
 * its checksum, holding the working copy and a metadata.json, and the loaded records sit in a
 * checksum-keyed list guarded by a mutex. Construction creates the store directory, loads every
 * record from disk and purges old entries of the Deleted Documents folder. register_acquired turns
 * an acquisition's result, or an already stored record, into a Document and saves it, while save
 * replaces metadata.json through a temporary file. delete_document and cleanup_local_data move
 * copies to the trash or the Deleted Documents folder, or delete them. ReadOnlyDocumentStore only
 * removes view copies past an age limit.
 */
#include "dovrin/document_store.hpp"

#include <algorithm>
#include <chrono>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "dovrin/exceptions.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/log.hpp"
#include "dovrin/metadata_json.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"
#include "dovrin/text.hpp"
#include "dovrin/version.hpp"

namespace dovrin {

namespace fs = std::filesystem;

namespace {

// Applied with perm_options::replace, this leaves read, write and execute for the owner and
// nothing for group or others.
constexpr fs::perms kOwnerOnlyDir = fs::perms::owner_all;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The path without a trailing separator, so that its parent is the folder it sits in.
fs::path without_trailing_separator(fs::path path) {
  // Example: "store/" keeps an empty file name after normalising; dropping it gives "store", whose
  // parent is the folder holding the store.
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) {
    path = path.parent_path();
  }
  return path;
}

bool exists_no_follow(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link exists here; an error reading the
  // status gives a none-type status, which counts as not existing.
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // A link to a directory is not a real directory here.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// A name that stays one entry inside the directory it is joined to.
bool is_single_name(const std::string& name) {
  // Example: "a" passes; "..", "a/b" and "/a" fail, the last two because the file name differs
  // from the whole path or a root is present.
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  fs::path path = u8path(name);
  return !path.has_root_path() && path.filename() == path;
}

// The store's log extra: the same form as the controller's.
nlohmann::json log_extra(const Document& doc, const std::string& fingerprint) {
  // Values that are absent become JSON null in the extra.
  nlohmann::json dovrin = {{"osinfo", version_info().osinfo}};
  dovrin["filename"] = path_to_utf8(doc.filename);
  dovrin["url"] = doc.url() ? nlohmann::json(*doc.url()) : nlohmann::json();
  dovrin["content-type"] =
      doc.content_type() ? nlohmann::json(*doc.content_type()) : nlohmann::json();
  auto lock_token = doc.metadata.find("lock-token");
  dovrin["lock-token"] = lock_token != doc.metadata.end() && lock_token->is_string()
                             ? nlohmann::json(lock_token->get<std::string>())
                             : nlohmann::json();
  dovrin["userid"] = doc.userid();
  dovrin["editor-process"] =
      doc.editor_process ? nlohmann::json(doc.editor_process->type_name()) : nlohmann::json();
  return {{"stack", true},
          {"fingerprint", nlohmann::json::array({fingerprint})},
          {"data", {{"dovrin", dovrin}}}};
}

bool carries_token(const Metadata& metadata) {
  auto it = metadata.find("jwt");
  // Only a non-empty string counts as a token.
  return it != metadata.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// Entries directly inside `directory` that are directories themselves (links not followed).
std::vector<fs::path> subdirectories(const fs::path& directory) {
  std::vector<fs::path> result;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // is_directory follows links, so the is_symlink test is what excludes links to directories.
    if (entry.is_directory() && !entry.is_symlink()) {
      result.push_back(entry.path());
    }
  }
  return result;
}

// A metadata.json being written: "metadata.json.<16 hexadecimal digits>.tmp". One is left
// behind only when the agent ended between writing it and renaming it over metadata.json.
std::string metadata_temporary_name() {
  // Must match the length and digits that is_metadata_temporary_name accepts.
  return std::string(kMetadataFileName) + "." + random_hex(8) + kMetadataTemporarySuffix;
}

bool is_metadata_temporary_name(const std::string& name) {
  std::string_view prefix = kMetadataFileName;
  std::string_view suffix = kMetadataTemporarySuffix;
  // The whole name must be metadata.json, a dot, 16 lowercase hexadecimal digits and the suffix;
  // any other file in a record directory is left alone.
  if (name.size() != prefix.size() + 1 + 16 + suffix.size() || !name.starts_with(prefix) ||
      name[prefix.size()] != '.' || !name.ends_with(suffix)) {
    return false;
  }
  auto digits = std::string_view(name).substr(prefix.size() + 1, 16);
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::vector<fs::path> entries_of(const fs::path& directory) {
  std::vector<fs::path> result;
  for (const auto& entry : fs::directory_iterator(directory)) {
    result.push_back(entry.path());
  }
  return result;
}

}  // namespace

// --- DocumentStore ---------------------------------------------------------------------------

DocumentStore::DocumentStore(fs::path directory, OSAdapter& os_adapter)
    : directory_(without_trailing_separator(std::move(directory))), os_adapter_(os_adapter) {
  // Order: the directory exists before records are read, and old deleted documents are purged
  // after.
  make_private_directory(directory_);
  reload_documents();
  cleanup_deleted_docs();
}

std::shared_ptr<Document> DocumentStore::get_document(const std::string& checksum) const {
  std::lock_guard lock(mutex_);
  // Returns the shared record, so a caller keeps it alive even after take() removes it from the
  // list.
  for (const auto& entry : documents_) {
    if (entry.checksum == checksum) {
      return entry.doc;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<Document>> DocumentStore::documents() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Document>> result;
  result.reserve(documents_.size());
  for (const auto& entry : documents_) {
    result.push_back(entry.doc);
  }
  return result;
}

void DocumentStore::put(const std::string& checksum, std::shared_ptr<Document> doc) {
  std::lock_guard lock(mutex_);
  // An existing checksum keeps its place and gets the new record; a new one is appended, so a
  // checksum never appears twice.
  for (auto& entry : documents_) {
    if (entry.checksum == checksum) {
      entry.doc = std::move(doc);
      return;
    }
  }
  documents_.push_back({checksum, std::move(doc)});
}

std::shared_ptr<Document> DocumentStore::take(const std::string& checksum) {
  std::lock_guard lock(mutex_);
  // The removed record is returned to the caller; nullptr when the checksum is not stored.
  auto it = std::find_if(documents_.begin(), documents_.end(),
                         [&](const Entry& entry) { return entry.checksum == checksum; });
  if (it == documents_.end()) {
    return nullptr;
  }
  auto doc = std::move(it->doc);
  documents_.erase(it);
  return doc;
}

void DocumentStore::reload_documents() {
  std::vector<Entry> loaded;
  for (const auto& dir : subdirectories(directory_)) {
    // Only a file named metadata.json is metadata; a directory without one (a copy whose
    // metadata was discarded, a clean-up that stopped half-way) holds nothing to load.
    auto metadata_path = dir / kMetadataFileName;
    std::error_code ec;
    if (!fs::is_regular_file(metadata_path, ec)) {
      continue;
    }
    // An unreadable or invalid metadata.json is set aside by load_document and gives nullptr.
    auto doc = load_document(metadata_path);
    if (!doc) {
      continue;
    }
    // Temporary files from an interrupted save go before the record is used.
    remove_interrupted_saves(dir, *doc);
    // load_document only returns records with a checksum, so this dereference always has a value.
    auto checksum = *doc->checksum();
    auto same = std::find_if(loaded.begin(), loaded.end(),
                             [&](const Entry& entry) { return entry.checksum == checksum; });
    // When two directories name the same checksum, the one iterated later replaces the earlier
    // record.
    if (same != loaded.end()) {
      same->doc = std::move(doc);
    } else {
      loaded.push_back({checksum, std::move(doc)});
    }
  }
  // Reading happens unlocked; only the swap of the finished list takes the mutex, so readers see
  // the old list or the new one, never half of it.
  std::lock_guard lock(mutex_);
  documents_ = std::move(loaded);
}

void DocumentStore::remove_interrupted_saves(const fs::path& dir, const Document& doc) {
  std::error_code ec;
  // An iteration error ends the loop quietly, and each removal ignores its own error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = path_to_utf8(it->path().filename());
    // A working copy whose basename has the temporary form is spared, and links and directories
    // are never removed.
    if (is_metadata_temporary_name(name) && name != doc.basename() && it->is_regular_file(ec) &&
        !it->is_symlink(ec)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

void DocumentStore::set_metadata_aside(const fs::path& metadata_path) {
  // The new name is metadata.json with kUnusableMetadataSuffix appended; a failed move is only
  // logged, so the file stays and is set aside again at the next load.
  fs::path bad = metadata_path;
  bad += kUnusableMetadataSuffix;
  try {
    retrying_move(metadata_path, bad);
    main_logger()->warn("DocumentStore#_load_document() -> unusable metadata set aside as {}",
                        path_to_utf8(bad));
  } catch (const std::system_error& error) {
    main_logger()->error("DocumentStore#_load_document() -> cannot set {} aside: {}",
                         path_to_utf8(metadata_path), error.what());
  }
}

std::shared_ptr<Document> DocumentStore::load_document(const fs::path& metadata_path) {
  std::string text;
  bool usable = true;
  try {
    auto file = retrying_open(metadata_path, "rb");
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
      text.append(buffer, n);
    }
    // ferror tells a read error apart from the end of the file, which also ends the loop.
    if (std::ferror(file.get()) != 0) {
      throw_errno("read", metadata_path);
    }
  } catch (const std::system_error& error) {
    main_logger()->error("DocumentStore#_load_document() -> cannot read {}: {}",
                         path_to_utf8(metadata_path), error.what());
    usable = false;
  }
  Metadata metadata;
  if (usable) {
    try {
      // A parse error of any kind marks the record unusable instead of propagating.
      metadata = parse_metadata_json(text);
    } catch (const std::exception&) {
      usable = false;
    }
  }
  // The record's path is built from "checksum" and "basename": both must be plain names, or
  // the record would point outside its directory (and deleting it would remove files there).
  Document doc(fs::path(), metadata.is_object() ? metadata : Metadata::object());
  auto checksum = doc.checksum();
  auto basename = doc.basename();
  if (!usable || !metadata.is_object() || !checksum || !is_single_name(*checksum) || !basename ||
      !is_single_name(*basename)) {
    // Kept for a look by hand (it may hold the only record of a lock); the copy beside it is
    // no longer tracked, and the next request for the document sets that copy aside.
    set_metadata_aside(metadata_path);
    return nullptr;
  }
  // The working copy's path is built from the store directory and the two checked names, never
  // read whole from the file.
  doc.filename = directory_ / u8path(*checksum) / u8path(*basename);
  return std::make_shared<Document>(std::move(doc));
}

std::shared_ptr<Document> DocumentStore::register_acquired(const AcquireFunction& acquire,
                                                           const std::string& data) {
  std::shared_ptr<Document> doc;
  try {
    // acquire yields the working copy's path and its metadata; only checkout, zem and attach
    // records enter the list, and others are returned without being stored.
    auto [path, metadata] = acquire();
    doc = std::make_shared<Document>(std::move(path), std::move(metadata));
    if (doc->is_checkout_action() || doc->zem() || doc->is_attach_action()) {
      // A record without a checksum is stored under the empty key.
      put(doc->checksum().value_or(""), doc);
    }
  } catch (const DocumentAlreadyExists& exists) {
    // Already stored: that record is updated in place with the new metadata, so every holder of
    // the shared pointer sees the change.
    std::shared_ptr<Document> stored = exists.checksum ? get_document(*exists.checksum) : nullptr;
    if (!stored) {
      // An existing-document report with no matching stored record is turned into InvalidMetadata.
      throw InvalidMetadata(exists.metadata);
    }
    Metadata metadata = exists.metadata.is_object() ? exists.metadata : Metadata::object();
    // The stored copy is what was last synchronised: its time stays.
    if (auto synced = stored->metadata.find("synced_at"); synced != stored->metadata.end()) {
      metadata["synced_at"] = *synced;
    } else {
      metadata.erase("synced_at");
    }
    // A legacy document registered again from a .zem file: the lock stays ours.
    if (stored->is_locked() && !carries_token(stored->metadata) && !carries_token(metadata)) {
      metadata["lock-token"] = stored->metadata["lock-token"];
    }
    stored->metadata = std::move(metadata);
    doc = std::move(stored);
  }
  // Only the same three kinds are saved; the request file or temporary files are tidied for every
  // kind.
  if (doc->is_checkout_action() || doc->zem() || doc->is_attach_action()) {
    save(*doc);
  }
  tidy_up(data, *doc);
  return doc;
}

void DocumentStore::tidy_up(const std::string& data, Document& doc) {
  auto failed = [&](const fs::path& path) {
    log_with_extra(*main_logger(), spdlog::level::err,
                   fmt::format("Failed to cleanup {}", path_to_utf8(path)),
                   log_extra(doc, "DocumentStore#register"));
  };
  fs::path zem_file = u8path(data);
  std::error_code ec;
  // When data names a regular file, that file is removed, made owner-writable first if needed, and
  // nothing else is tidied.
  if (!data.empty() && fs::is_regular_file(zem_file, ec)) {
    try {
      auto perms = fs::status(zem_file).permissions();
      if ((perms & fs::perms::owner_write) == fs::perms::none) {
        fs::permissions(zem_file, fs::perms::owner_write, fs::perm_options::add);
      }
      retrying_remove(zem_file);
    } catch (const std::system_error&) {
      failed(zem_file);
    }
    return;
  }
  auto action = doc.action();
  // Otherwise only checkout and oneoffixx records have files listed under "tempfiles".
  if (action != "checkout" && action != "oneoffixx") {
    return;
  }
  auto tempfiles = doc.metadata.find("tempfiles");
  if (tempfiles == doc.metadata.end() || !tempfiles->is_array()) {
    return;
  }
  // Each entry leaves the list before its removal is tried, so the in-memory list ends empty
  // whether or not removals fail; non-text entries and paths already gone are skipped.
  while (!tempfiles->empty()) {
    Metadata item = std::move(tempfiles->front());
    tempfiles->erase(tempfiles->begin());
    if (!item.is_string()) {
      continue;
    }
    fs::path path = u8path(item.get_ref<const std::string&>());
    if (!exists_no_follow(path)) {
      continue;
    }
    try {
      retrying_remove(path);
    } catch (const std::system_error&) {
      failed(path);
    }
  }
}

void DocumentStore::save(const Document& doc) {
  main_logger()->debug("DocumentStore#save() -> {}", doc.basename().value_or(""));
  fs::path dir = doc.filename.parent_path();
  if (dir.empty()) {
    // A record without a working copy: its directory is the one named by its checksum.
    dir = directory_ / u8path(doc.checksum().value_or(""));
  }
  auto path = dir / kMetadataFileName;
  std::string text = dump_metadata_json(doc.metadata);
  // The new text is on the disk under a name of its own before it replaces metadata.json, so
  // that an end of the agent or a full disk at any moment leaves one whole metadata.json. The
  // file is owner-only from its creation (credentials).
  fs::path temporary = dir / u8path(metadata_temporary_name());
  try {
    FilePtr file = create_exclusive_file(temporary);
    // A short write counts as a failure.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      throw_errno("write", temporary);
    }
    // The content is flushed to disk before the rename, so the file that becomes metadata.json is
    // complete.
    flush_to_disk(file.get(), temporary);
    if (std::fclose(file.release()) != 0) {
      throw_errno("write", temporary);
    }
    retrying_move(temporary, path);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  // Flushing the directory makes the rename itself durable.
  flush_directory(dir);
}

void DocumentStore::mark_deleted(const Document& doc) {
  fs::path marker = doc.filename;
  marker += kDeletionMarkerSuffix;
  // The marker is the working copy's path with kDeletionMarkerSuffix appended, holding "1"; a
  // failed write or flush throws.
  auto file = retrying_open(marker, "wb");
  if (std::fputc('1', file.get()) == EOF || std::fflush(file.get()) != 0) {
    throw_errno("write", marker);
  }
}

void DocumentStore::delete_document(Document& doc, bool trash, bool keep) {
  // Keeps the record alive while it is disposed of, whoever else held it.
  auto held = take(doc.checksum().value_or(""));
  if (doc.filename.empty()) {
    return;  // nothing on disk
  }
  bool always_trash = os_adapter_.settings().text_equals("AlwaysMoveToTrash", "1");

  auto mark = [&] {
    try {
      mark_deleted(doc);
    } catch (const std::system_error& error) {
      main_logger()->error("DocumentStore#delete() -> cannot write deletion marker for {}: {}",
                           path_to_utf8(doc.filename), error.what());
    }
  };

  // A copy that is already gone needs no disposing of; the rest is still removed.
  if (exists_no_follow(doc.filename)) {
    // keep sends the copy to Deleted Documents, trash or the AlwaysMoveToTrash setting to the
    // system trash, otherwise it is deleted; when that fails a deletion marker is written and
    // metadata.json and the directory stay.
    if (keep) {
      if (!move_file_to_deleted_docs_folder(doc.filename)) {
        mark();
        return;
      }
    } else if (trash || always_trash) {
      if (!os_adapter_.move_to_trash(doc.filename)) {
        mark();
        return;
      }
    } else {
      try {
        retrying_remove(doc.filename);
      } catch (const std::system_error&) {
        mark();
        return;
      }
    }
  }

  fs::path dir = doc.filename.parent_path();
  auto metadata_path = dir / kMetadataFileName;
  // Failures removing metadata.json or the directory are ignored.
  if (exists_no_follow(metadata_path)) {
    try {
      retrying_remove(metadata_path);
    } catch (const std::system_error&) {
    }
  }
  // Only a document's own directory inside the store is removed as a whole.
  if (without_trailing_separator(dir).parent_path() == directory_ && is_real_directory(dir)) {
    try {
      retrying_rmtree(dir);
    } catch (const std::system_error&) {
    }
  }
}

fs::path DocumentStore::deleted_docs_folder() const {
  // Deleted Documents sits beside the store directory, in its parent.
  return directory_.parent_path() / kDeletedDocumentsFolder;
}

bool DocumentStore::move_file_to_deleted_docs_folder(const fs::path& path) {
  try {
    auto folder = deleted_docs_folder();
    if (!is_real_directory(folder)) {
      fs::create_directories(folder);
      // A newly created folder gets owner-only permissions; an existing one keeps its own.
      fs::permissions(folder, kOwnerOnlyDir, fs::perm_options::replace);
    }
    fs::path name = path.filename();
    auto target = folder / name;
    if (exists_no_follow(target)) {
      std::string stem = path_to_utf8(name.stem());
      std::string extension = path_to_utf8(name.extension());
      // Example: when report.docx is taken, report(1).docx, then report(2).docx and so on are
      // tried until one is free.
      for (int counter = 1; exists_no_follow(target); ++counter) {
        target = folder / u8path(fmt::format("{}({}){}", stem, counter, extension));
      }
    }
    retrying_move(path, target);
    return true;
  } catch (const std::system_error&) {
    // Any filesystem failure gives false, so the caller writes a deletion marker or reports the
    // failure.
    return false;
  }
}

void DocumentStore::cleanup_deleted_docs() {
  auto folder = deleted_docs_folder();
  if (!is_real_directory(folder)) {
    return;
  }
  // Entries whose modification time is more than kDeletedDocumentsMaxAge seconds old are removed;
  // an error on one entry skips it.
  double now = now_seconds();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      const auto& path = it->path();
      if (now - get_mtime(path) > kDeletedDocumentsMaxAge) {
        if (is_real_directory(path)) {
          fs::remove_all(path);
        } else {
          remove_file(path);
        }
      }
    } catch (const std::system_error&) {
    }
  }
}

void DocumentStore::cleanup_local_data(const std::function<bool()>& release) {
  for (const auto& doc : documents()) {
    // The order is kept: any open document stops everything, then the user is asked, then release
    // may refuse, and only then are files touched.
    if (doc->is_open()) {
      os_adapter_.alert(_("Cannot clean up local documents"),
                        fill_placeholders(_("The document \"{document}\" is still in use. Please "
                                            "first close it and try again."),
                                          {{"document", doc->basename().value_or("")}}));
      return;
    }
  }
  if (!os_adapter_.prompt(
          _("Clean up local documents"),
          _("Do you really want to remove all local document copies managed by Dovrin? If you "
            "continue, these documents will be moved to the \"Deleted Documents\" folder in the "
            "data directory."))) {
    return;
  }
  if (release && !release()) {
    return;
  }

  auto failed = [&] {
    os_adapter_.alert(_("Clean up of local documents failed"),
                      _("Some documents could not be cleaned up. Please close all applications or "
                        "restart your computer and try again."));
  };
  try {
    for (const auto& dir : subdirectories(directory_)) {
      // The copies go first and metadata.json last: a directory where a move fails keeps its
      // record, lock token included.
      std::vector<fs::path> removed;
      for (const auto& path : entries_of(dir)) {
        std::string name = path_to_utf8(path.filename());
        // metadata.json, deletion markers and names starting "~$" are deleted rather than moved;
        // every other entry goes to Deleted Documents, and the first failed move stops the whole
        // clean-up.
        if (name == kMetadataFileName || name.ends_with(kDeletionMarkerSuffix) ||
            name.starts_with("~$")) {
          removed.push_back(path);
          continue;
        }
        if (!move_file_to_deleted_docs_folder(path)) {
          failed();
          return;
        }
        main_logger()->info("Cleanup: moved file {} to \"Deleted Documents\".", path_to_utf8(path));
      }
      // stable_partition moves metadata.json behind the other entries to delete, so it is removed
      // last.
      std::stable_partition(removed.begin(), removed.end(), [](const fs::path& path) {
        return path.filename() != kMetadataFileName;
      });
      for (const auto& path : removed) {
        if (is_real_directory(path)) {
          retrying_rmtree(path);
        } else {
          retrying_remove(path);
        }
        main_logger()->info("Cleanup: removed file {}", path_to_utf8(path));
      }
      std::error_code ec;
      // The directory goes only when it is empty by now; a failure is ignored.
      if (fs::remove(dir, ec)) {
        main_logger()->info("Cleanup: removed directory {}", path_to_utf8(dir));
      }
    }
  } catch (const std::system_error&) {
    failed();
    return;
  }
  // The list is rebuilt from whatever remains on disk, including records whose directory survived.
  reload_documents();
}

std::string DocumentStore::add_deferred_data(DeferredData data) {
  std::string key;
  do {
    // Random hex keys are drawn until one is unused; take_deferred_data removes the entry, so each
    // key is good for one take.
    key = random_hex(16);
  } while (deferred_data_.contains(key));
  deferred_data_.emplace(key, std::move(data));
  return key;
}

std::optional<DeferredData> DocumentStore::take_deferred_data(const std::string& key) {
  auto it = deferred_data_.find(key);
  if (it == deferred_data_.end()) {
    return std::nullopt;
  }
  DeferredData data = std::move(it->second);
  deferred_data_.erase(it);
  return data;
}

// --- ReadOnlyDocumentStore -------------------------------------------------------------------

ReadOnlyDocumentStore::ReadOnlyDocumentStore(OSAdapter& os_adapter)
    : directory_(without_trailing_separator(os_adapter.readonly_documents_store_path())),
      os_adapter_(os_adapter) {
  make_private_directory(directory_);
  // Old view copies are removed at construction and again before each fetch.
  cleanup_local_data();
}

Document ReadOnlyDocumentStore::register_fetched(const FetchViewFunction& fetch) {
  cleanup_local_data();
  auto [path, metadata] = fetch();
  return Document(std::move(path), std::move(metadata));
}

void ReadOnlyDocumentStore::cleanup_local_data(int max_age_days) {
  // Example: max_age_days 2 sets the limit 172800 seconds before now; files modified before it are
  // removed.
  double limit = now_seconds() - static_cast<double>(max_age_days) * 24 * 60 * 60;
  std::vector<fs::path> dirs;
  try {
    dirs = subdirectories(directory_);
  } catch (const std::system_error&) {
    // An unreadable store directory is logged and ends the clean-up; an unreadable subdirectory
    // only skips that one.
    log_exception(*main_logger(), spdlog::level::err,
                  fmt::format("Cleanup of {} failed.", path_to_utf8(directory_)),
                  std::current_exception());
    return;
  }
  for (const auto& dir : dirs) {
    std::vector<fs::path> paths;
    try {
      paths = entries_of(dir);
    } catch (const std::system_error&) {
      log_exception(*main_logger(), spdlog::level::err,
                    fmt::format("Cleanup of {} failed.", path_to_utf8(dir)),
                    std::current_exception());
      continue;
    }
    for (const auto& path : paths) {
      try {
        if (get_mtime(path) >= limit) {
          continue;
        }
        // View copies are read-only on disk.
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        remove_file(path);
        // After the file its directory is removed: a directory still holding files throws, and one
        // already gone is turned into an error, both logged as this file's failure after the file
        // itself is gone.
        if (!fs::remove(path.parent_path())) {
          throw fs::filesystem_error("rmdir", path.parent_path(),
                                     std::make_error_code(std::errc::no_such_file_or_directory));
        }
        main_logger()->info("Cleanup: removed file {}.", path_to_utf8(path));
      } catch (const std::system_error&) {
        log_exception(*main_logger(), spdlog::level::err,
                      fmt::format("Cleanup of {} failed.", path_to_utf8(path)),
                      std::current_exception());
      }
    }
  }
}

}  // namespace dovrin
