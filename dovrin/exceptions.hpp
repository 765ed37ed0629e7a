// The failures of acquiring a document: raised by the acquisition handlers and the document
// store, caught by the controller's edit and view flows, which turn them into messages for the
// user.
//
// Every type but ActionError derives from DocumentStoreException and carries `metadata`: the
// document's metadata map as far as it was gathered, or in its place the token's decoded claims
// or the raw token text (a JSON string).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "dovrin/document.hpp"
#include "dovrin/webdav.hpp"

namespace dovrin {

class DocumentStoreException : public std::runtime_error {
 public:
  explicit DocumentStoreException(Metadata metadata_ = Metadata::object(),
                                  const std::string& what = "Document store error")
      : std::runtime_error(what), metadata(std::move(metadata_)) {}

  Metadata metadata;
};

// The server did not confirm the checkout.
class CheckoutFailed : public DocumentStoreException {
 public:
  explicit CheckoutFailed(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Checkout failed") {}
};

// The WebDAV lock was not granted to this user.
class WebDAVLockFailed : public DocumentStoreException {
 public:
  WebDAVLockFailed(Metadata metadata_, ServerReply response_)
      : DocumentStoreException(std::move(metadata_), "WebDAV lock failed"),
        response(std::move(response_)) {}

  ServerReply response;
};

// A download did not answer 200, or downloaded attachment files are missing.
class DownloadFailed : public DocumentStoreException {
 public:
  explicit DownloadFailed(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Download failed") {}

 protected:
  DownloadFailed(Metadata metadata_, const std::string& what)
      : DocumentStoreException(std::move(metadata_), what) {}
};

// The user cancelled the download. What acquisition had taken (the lock, the partial file) is
// given back as after a failed download; the user is not asked about it.
class DownloadCancelled : public DownloadFailed {
 public:
  explicit DownloadCancelled(Metadata metadata_ = Metadata::object())
      : DownloadFailed(std::move(metadata_), "Download cancelled") {}
};

// The Oneoffixx connector file could not be fetched.
class OneoffixxXMLDownloadFailed : public DocumentStoreException {
 public:
  explicit OneoffixxXMLDownloadFailed(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Oneoffixx XML download failed") {}
};

// The connector file lacks the file-name parameter.
class OneoffixxXMLParsingFailed : public DocumentStoreException {
 public:
  explicit OneoffixxXMLParsingFailed(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Oneoffixx XML parsing failed") {}
};

// The rewritten connector file is missing or empty.
class OneoffixxXMLEditingFailed : public DocumentStoreException {
 public:
  explicit OneoffixxXMLEditingFailed(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Oneoffixx XML editing failed") {}
};

// The token or the metadata reply is unusable, or the store has lost the document that a
// working copy belongs to.
class InvalidMetadata : public DocumentStoreException {
 public:
  explicit InvalidMetadata(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Invalid metadata") {}
};

// The metadata endpoint answered with a status other than 200 (or not at all).
class InvalidResponseError : public DocumentStoreException {
 public:
  InvalidResponseError(Metadata metadata_, ServerReply response_)
      : DocumentStoreException(std::move(metadata_), "Invalid response"),
        response(std::move(response_)) {}

  ServerReply response;
};

// A working copy of this document is already stored. The store handles it; it never reaches
// the controller.
class DocumentAlreadyExists : public DocumentStoreException {
 public:
  explicit DocumentAlreadyExists(Metadata metadata_)
      : DocumentStoreException(std::move(metadata_), "Document already exists"),
        checksum(checksum_of(metadata)) {}

  std::optional<std::string> checksum;

 private:
  static std::optional<std::string> checksum_of(const Metadata& metadata) {
    if (metadata.is_object()) {
      auto it = metadata.find("checksum");
      if (it != metadata.end() && it->is_string()) {
        return it->get<std::string>();
      }
    }
    return std::nullopt;
  }
};

// The stored copy's version differs from the server's and cannot be replaced.
class VersionConflictError : public DocumentStoreException {
 public:
  // The versions as the metadata gave them (text, number or null).
  VersionConflictError(Metadata metadata_, Metadata local_version_, Metadata server_version_)
      : DocumentStoreException(std::move(metadata_), "Version conflict"),
        local_version(std::move(local_version_)),
        server_version(std::move(server_version_)) {}

  Metadata local_version;
  Metadata server_version;
};

// Reading or writing a local file failed.
class FileIOError : public DocumentStoreException {
 public:
  FileIOError(Metadata metadata_, const std::system_error& error)
      : DocumentStoreException(std::move(metadata_),
                               std::string("File I/O error: ") + error.what()),
        code(error.code()),
        message(error.what()) {}

  std::error_code code;  // the operating-system error
  std::string message;   // its description, with the path where the system gave one
};

// An earlier local copy could not be removed or moved to the trash.
class DeleteIOError : public DocumentStoreException {
 public:
  explicit DeleteIOError(Metadata metadata_ = Metadata::object())
      : DocumentStoreException(std::move(metadata_), "Could not delete the local copy") {}
};

// An action cannot be carried out; title and message are shown to the user as they are.
class ActionError : public std::runtime_error {
 public:
  ActionError(std::string title_, std::string message_)
      : std::runtime_error(title_ + ": " + message_),
        title(std::move(title_)),
        message(std::move(message_)) {}

  std::string title;
  std::string message;
};

}  // namespace dovrin
