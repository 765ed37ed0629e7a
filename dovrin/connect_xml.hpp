// The template products' description files and the self-made tokens that bring their documents
// back.
//
// Oneoffixx:
// The server serves a connect file that tells the template product where to save a new document
// ("SaveAs" command, "Filename" parameter) and which process to start afterwards ("InvokeProcess"
// command, "Arguments" parameter: "dv:" and the server's checkout token). The agent points the
// save at a temporary directory of its own and the arguments at a deferred token of its own,
// whose key leads back to the server's token when the product calls the agent again.
//
// Every element is looked up in the root element's namespace. Everything else in the file is
// written back as it was; the root's namespace becomes the default namespace and the XML Schema
// instance namespace is written with the prefix "xsi".
//
// Threads: callable from any thread.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dovrin/document.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin {

// The setting holding the key that deferred tokens are signed with, and its value when unset.
// The agent never verifies these signatures (the token only carries a key into memory), so the
// key need not be secret; it is a setting so that it is not a constant of the code.
inline constexpr const char* kDeferredTokenKeySetting = "DeferredTokenKey";
inline constexpr const char* kDefaultDeferredTokenKey = "dovrin-deferred-action";

std::string deferred_token_key(const Settings& settings);

// A JSON Web Token with these claims, signed with HMAC-SHA256 under `key`.
std::string sign_hs256_token(const Metadata& claims, std::string_view key);

// A connect file that cannot be used: not well-formed, no namespace on the root, or one of the
// two parameters missing.
class ConnectXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Rewrites a connect file: the "Filename" text becomes `save_path`, the "Arguments" text becomes
// what `new_arguments` answers for the served token (the text after the last ":" of the served
// arguments). Answers the new file as UTF-8 with an XML declaration. `new_arguments` is called
// only once both parameters were found.
std::string rewrite_connect_xml(
    std::string_view served, const std::string& save_path,
    const std::function<std::string(const std::string& served_token)>& new_arguments);

// A Docugate description file that cannot be used: not well-formed, or without "docproperties".
class DocugateXmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Adds to a Docugate description file what the product needs to save the new document and call
// the agent back: "AutoSave" ("True"), "SavePath" (`save_path`) and "Command" (`command`), appended
// in that order to the first "docproperties" element (no namespace) below the root. The file stays
// indented: the element that came last in the "docproperties" subtree and the new "AutoSave" and
// "SavePath" are followed by a line feed and four blanks, the new "Command" by a line feed and two
// blanks. Everything else is written back as it was. Answers UTF-8 with an XML declaration.
// `command` is called only once the file was found usable.
std::string augment_docugate_xml(std::string_view served, const std::string& save_path,
                                 const std::function<std::string()>& command);

}  // namespace dovrin
