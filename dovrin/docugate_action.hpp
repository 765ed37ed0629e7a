// The "docugate" action: a new document made with the Docugate template product.
//
// The first request downloads the server's description file, adds where Docugate must save the
// new document (the document's store directory) and the command it runs once saved (the agent
// with a deferred token), writes it there as "document.dgatex" and opens it with Docugate. When
// Docugate calls back, the deferred token leads here again with the directory: the file found
// there becomes the working copy of an ordinary checkout, which the first synchronisation uploads.
//
// Every failure is an ActionError with a title and a message for the user; nothing is written
// when the description file cannot be used.
//
// Threads: runs on the controller's thread, inside File::extract_to.
#pragma once

#include <filesystem>
#include <string>

#include "dovrin/file_handler.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin {

class DocugateAction {
 public:
  DocugateAction(File& file, std::filesystem::path store_path, OSAdapter& os_adapter);

  // Runs the action: the first request, or the call-back when the metadata holds "dirname".
  void operator()();

  void check_if_docugate_is_available();
  std::string fetch_docugate_xml();
  std::string fetch_checkout_url();
  void augment_docugate_xml();
  void launch_docugate();
  void continue_with_edit_flow();

  // The file written by augment_docugate_xml.
  const std::filesystem::path& dgatex_path() const { return dgatex_path_; }

 private:
  std::string document_url() const;
  std::filesystem::path document_directory() const;

  File& file_;
  std::filesystem::path store_path_;
  OSAdapter& os_adapter_;
  std::string xml_;
  std::filesystem::path dgatex_path_;
};

}  // namespace dovrin
