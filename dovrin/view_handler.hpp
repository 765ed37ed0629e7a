// The view-request handler: a read-only copy of a document in the read-only store, with no
// checkout, lock or upload. Each view replaces the previous copy of the same document.
//
// The copy is named after the server's file name, made safe for the disk (safe_file_name), and is
// read-only once written (the read-only attribute on Windows, owner read permission elsewhere).
//
// Threads: a handler lives for one request on the controller's thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "dovrin/document.hpp"
#include "dovrin/document_store.hpp"
#include "dovrin/webdav.hpp"

namespace dovrin {

class ViewDocumentHandler {
 public:
  ViewDocumentHandler(ReadOnlyDocumentStore& store, WebDAVClient& dav_client, std::string jwt);

  // fetch_metadata(), then fetch_document(); answers the copy and the metadata.
  std::pair<std::filesystem::path, Metadata> extract();

  void fetch_metadata();
  std::filesystem::path create_working_directory();
  void fetch_document();
  // The server's file name with the characters file names cannot hold replaced, in the
  // platform's Unicode form; kept in the metadata for display.
  std::string normalized_basename() const;

  std::string jwt;
  std::filesystem::path filename;
  Metadata metadata;

 private:
  ReadOnlyDocumentStore& store_;
  WebDAVClient& dav_client_;
};

// Registers a view request (its data string) with the read-only store.
Document register_view_request(ReadOnlyDocumentStore& store, WebDAVClient& dav_client,
                               const std::string& data);

}  // namespace dovrin
