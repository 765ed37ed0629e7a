// The local stores of documents.
//
// DocumentStore owns the edit store's directory: one directory per document, named by its
// checksum, holding the working copy and metadata.json (its metadata map, credentials included,
// so directories are owner-only and the file is never logged). It keeps the registered documents
// in memory, in the order they were loaded or first registered, and rebuilds that map from disk
// at start-up and after a clean-up. Copies that cannot be deleted get a "<name>.dvdelete" marker
// beside them and stay registered until a later acquisition finishes the deletion. Copies set
// aside go to "Deleted Documents" beside the store's directory and are purged after 30 days.
//
// ReadOnlyDocumentStore holds view copies, which are never tracked and are removed by age.
//
// Threads: both stores are used from the controller's thread. On macOS the synchronisation
// thread reaches the document map as well; the map itself is guarded, the files are not.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin {

inline constexpr const char* kMetadataFileName = "metadata.json";
inline constexpr const char* kDeletionMarkerSuffix = ".dvdelete";
// metadata.json that could not be read or used is renamed to "metadata.json.bad" at load.
inline constexpr const char* kUnusableMetadataSuffix = ".bad";
inline constexpr const char* kMetadataTemporarySuffix = ".tmp";
inline constexpr const char* kDeletedDocumentsFolder = "Deleted Documents";
inline constexpr double kDeletedDocumentsMaxAge = 2'592'000.0;  // 30 days, in seconds
inline constexpr int kViewCopiesMaxAgeDays = 7;

// What acquisition yields: the working copy's path and the metadata map. Throws the
// acquisition errors (exceptions.hpp); DocumentAlreadyExists when a copy is already stored.
using AcquireFunction = std::function<std::pair<std::filesystem::path, Metadata>()>;

// A template request waiting for the template application to hand the document back.
struct DeferredData {
  std::string jwt;    // the token the request continues with
  Metadata metadata;  // members merged into the document's metadata
};

class DocumentStore {
 public:
  // Creates the directory, loads the stored documents and purges old deleted documents.
  // Operating-system errors of reading metadata pass to the caller.
  DocumentStore(std::filesystem::path directory, OSAdapter& os_adapter);

  const std::filesystem::path& directory() const { return directory_; }
  OSAdapter& os_adapter() { return os_adapter_; }

  std::shared_ptr<Document> get_document(const std::string& checksum) const;
  // The registered documents: those loaded from disk in the listing's order, then those
  // registered since in their order; a document registered again keeps its place.
  std::vector<std::shared_ptr<Document>> documents() const;

  // Registers one request with the acquisition `acquire` and tidies up behind it: `data` is
  // the request's data string (a .zem file is deleted afterwards). A copy that is already
  // stored keeps its record, path, editor process and "synced_at"; the record takes the new
  // metadata. Throws what `acquire` throws, and InvalidMetadata for a stored copy the map does
  // not hold.
  std::shared_ptr<Document> register_acquired(const AcquireFunction& acquire,
                                              const std::string& data);

  // Writes metadata.json beside the working copy: under a temporary name, flushed to the disk,
  // then renamed over the old one, which stays whole until then. Operating-system errors pass
  // to the caller.
  void save(const Document& doc);

  // Forgets the document and disposes of its copy: into "Deleted Documents" with `keep`, to
  // the trash with `trash` or the setting "AlwaysMoveToTrash" = "1", otherwise deleted. When the
  // copy cannot be disposed of, the deletion marker is written and metadata.json stays.
  void delete_document(Document& doc, bool trash = true, bool keep = false);

  // Writes the deletion marker beside the working copy. Throws operating-system errors.
  void mark_deleted(const Document& doc);

  // Moves a file (or directory) into "Deleted Documents", numbering the name when it is taken:
  // "report.docx", "report(1).docx", "report(2).docx". False on an operating-system error.
  bool move_file_to_deleted_docs_folder(const std::filesystem::path& path);

  std::filesystem::path deleted_docs_folder() const;

  // Removes entries of "Deleted Documents" older than 30 days; errors are ignored.
  void cleanup_deleted_docs();

  // The user's clean-up: refuses while a document is open, asks, runs `release` (when given; it
  // answers false to stop, having told the user), then in each document directory sets every
  // entry aside in "Deleted Documents" (entries that are directories whole) except metadata,
  // markers and owner files, which it then removes, metadata.json last; and reloads.
  void cleanup_local_data(const std::function<bool()>& release = nullptr);

  // Continuations of template requests, in memory only.
  std::map<std::string, DeferredData>& deferred_data() { return deferred_data_; }
  // Stores a continuation under a new key of 32 random hexadecimal digits; answers the key.
  std::string add_deferred_data(DeferredData data);
  // Removes and answers the continuation of `key`, if there is one.
  std::optional<DeferredData> take_deferred_data(const std::string& key);

  // Rebuilds the map from the metadata.json files on disk. A metadata.json that cannot be read
  // or used is renamed to "metadata.json.bad"; the copy beside it is not tracked.
  void reload_documents();

 private:
  struct Entry {
    std::string checksum;
    std::shared_ptr<Document> doc;
  };

  std::shared_ptr<Document> load_document(const std::filesystem::path& metadata_path);
  void set_metadata_aside(const std::filesystem::path& metadata_path);
  // Removes what a save that was cut short left in the document's directory.
  static void remove_interrupted_saves(const std::filesystem::path& dir, const Document& doc);
  void put(const std::string& checksum, std::shared_ptr<Document> doc);
  std::shared_ptr<Document> take(const std::string& checksum);
  void tidy_up(const std::string& data, Document& doc);

  std::filesystem::path directory_;
  OSAdapter& os_adapter_;
  mutable std::mutex mutex_;  // guards documents_
  std::vector<Entry> documents_;
  std::map<std::string, DeferredData> deferred_data_;
};

// What the view handler yields: the read-only copy's path and the metadata map.
using FetchViewFunction = std::function<std::pair<std::filesystem::path, Metadata>()>;

class ReadOnlyDocumentStore {
 public:
  // Takes the directory from the adapter, creates it and removes copies older than 7 days.
  explicit ReadOnlyDocumentStore(OSAdapter& os_adapter);

  const std::filesystem::path& directory() const { return directory_; }
  OSAdapter& os_adapter() { return os_adapter_; }

  // Removes old copies, then makes the record of the copy `fetch` yields. Nothing is saved or
  // tracked.
  Document register_fetched(const FetchViewFunction& fetch);

  // Removes view copies whose modification time is more than `max_age_days` days in the past,
  // each with its directory. Single attempts; failures are logged and skipped.
  void cleanup_local_data(int max_age_days = kViewCopiesMaxAgeDays);

 private:
  std::filesystem::path directory_;
  OSAdapter& os_adapter_;
};

}  // namespace dovrin
