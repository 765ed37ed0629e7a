#include "dovrin/connect_xml.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "dovrin/request_token.hpp"
#include "dovrin/text.hpp"

namespace dovrin {
namespace {

constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

struct XmlDocFree {
  void operator()(xmlDoc* d) const noexcept { xmlFreeDoc(d); }
};

const char* chars(const xmlChar* text) {
  return reinterpret_cast<const char*>(text);
}
const xmlChar* xml_chars(const char* text) {
  return reinterpret_cast<const xmlChar*>(text);
}

bool in_namespace(const xmlNode* node, const char* name, const xmlChar* href) {
  return node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         xmlStrEqual(node->ns->href, href) && xmlStrEqual(node->name, xml_chars(name));
}

bool has_attribute(const xmlNode* node, const char* name, const char* value) {
  xmlChar* actual = xmlGetNoNsProp(node, xml_chars(name));
  bool equal = actual != nullptr && xmlStrEqual(actual, xml_chars(value));
  xmlFree(actual);
  return equal;
}

// Elements below `root` in document order. Walks the tree without recursion: the parser bounds
// the nesting, but nothing here relies on it.
void descendants(xmlNode* root, std::vector<xmlNode*>& out) {
  xmlNode* node = root->children;
  while (node != nullptr) {
    if (node->type == XML_ELEMENT_NODE) {
      out.push_back(node);
      if (node->children != nullptr) {
        node = node->children;
        continue;
      }
    }
    while (node->next == nullptr) {
      node = node->parent;
      if (node == root || node == nullptr) {
        return;
      }
    }
    node = node->next;
  }
}

// Whether `node` lies somewhere below `ancestor`.
bool is_below(const xmlNode* node, const xmlNode* ancestor) {
  for (const xmlNode* up = node->parent; up != nullptr; up = up->parent) {
    if (up == ancestor) {
      return true;
    }
  }
  return false;
}

// The first Command[@Name=command]/Parameters/Add[@key=key] below the root.
xmlNode* find_parameter(xmlNode* root, const char* command, const char* key) {
  const xmlChar* href = root->ns->href;
  std::vector<xmlNode*> all;
  descendants(root, all);
  for (xmlNode* node : all) {
    if (!in_namespace(node, "Command", href) || !has_attribute(node, "Name", command)) {
      continue;
    }
    for (xmlNode* parameters = node->children; parameters; parameters = parameters->next) {
      if (!in_namespace(parameters, "Parameters", href)) {
        continue;
      }
      for (xmlNode* add = parameters->children; add; add = add->next) {
        if (in_namespace(add, "Add", href) && has_attribute(add, "key", key)) {
          return add;
        }
      }
    }
  }
  return nullptr;
}

std::string text_of(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? chars(content) : "";
  xmlFree(content);
  return text;
}

// Replaces the element's children by one text node (escaped when written).
void set_text(xmlNode* node, const std::string& text) {
  while (node->children != nullptr) {
    xmlNode* child = node->children;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  xmlAddChild(node, xmlNewText(xml_chars(text.c_str())));
}

// Points every element of namespace `href` (and, for attributes, only when `attributes`) at `ns`,
// where `ns` is the declaration in scope for its prefix: below a redeclaration of that prefix the
// element keeps the declaration it had.
void repoint(xmlNode* root, const xmlChar* href, xmlNs* ns, bool attributes) {
  std::vector<xmlNode*> all{root};
  descendants(root, all);
  for (xmlNode* node : all) {
    if (xmlSearchNs(node->doc, node, ns->prefix) != ns) {
      continue;
    }
    if (node->ns != nullptr && xmlStrEqual(node->ns->href, href)) {
      node->ns = ns;
    }
    if (attributes) {
      for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
        if (attr->ns != nullptr && xmlStrEqual(attr->ns->href, href)) {
          attr->ns = ns;
        }
      }
    }
  }
}

// The default namespace in scope at `node` ("" for none).
const xmlChar* default_namespace_at(const xmlNode* node) {
  for (; node != nullptr && node->type == XML_ELEMENT_NODE; node = node->parent) {
    for (const xmlNs* ns = node->nsDef; ns != nullptr; ns = ns->next) {
      if (ns->prefix == nullptr) {
        return ns->href != nullptr ? ns->href : xml_chars("");
      }
    }
  }
  return xml_chars("");
}

// Keeps elements in no namespace there once a default namespace encloses them: each such element
// that the default would reach declares xmlns="".
void keep_unqualified(xmlNode* root) {
  std::vector<xmlNode*> all;
  descendants(root, all);
  for (xmlNode* node : all) {
    if (node->ns == nullptr && *default_namespace_at(node) != '\0') {
      xmlNewNs(node, xml_chars(""), nullptr);
    }
  }
}

xmlNs* declared(xmlNode* root, const xmlChar* prefix) {
  for (xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next) {
    if (xmlStrEqual(ns->prefix, prefix)) {
      return ns;
    }
  }
  return nullptr;
}

// The root's namespace as the default namespace; the schema-instance namespace as "xsi".
void settle_prefixes(xmlNode* root) {
  const xmlChar* href = root->ns->href;
  if (root->ns->prefix != nullptr) {
    xmlNs* default_ns = declared(root, nullptr);
    if (default_ns == nullptr) {
      default_ns = xmlNewNs(root, href, nullptr);
    }
    if (default_ns != nullptr && xmlStrEqual(default_ns->href, href)) {
      // Elements in no namespace first declare so, then the root's namespace becomes the default
      // wherever it is in scope (elements only: an attribute without a prefix is in no namespace).
      keep_unqualified(root);
      repoint(root, href, default_ns, false);
    }
  }
  std::vector<xmlNode*> all{root};
  descendants(root, all);
  bool uses_xsi = false;
  for (xmlNode* node : all) {
    for (xmlAttr* attr = node->properties; attr != nullptr; attr = attr->next) {
      if (attr->ns != nullptr && xmlStrEqual(attr->ns->href, xml_chars(kXsiNamespace)) &&
          !xmlStrEqual(attr->ns->prefix, xml_chars("xsi"))) {
        uses_xsi = true;
      }
    }
  }
  if (uses_xsi) {
    xmlNs* xsi = declared(root, xml_chars("xsi"));
    if (xsi == nullptr) {
      xsi = xmlNewNs(root, xml_chars(kXsiNamespace), xml_chars("xsi"));
    }
    if (xsi != nullptr && xmlStrEqual(xsi->href, xml_chars(kXsiNamespace))) {
      repoint(root, xml_chars(kXsiNamespace), xsi, true);
    }
  }
}

// The document as UTF-8 with an XML declaration; empty when libxml2 cannot write it.
std::string serialize(xmlDoc* doc) {
  xmlChar* buffer = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", 0);
  if (buffer == nullptr) {
    return {};
  }
  std::string out(chars(buffer), static_cast<std::size_t>(size));
  xmlFree(buffer);
  return out;
}

std::unique_ptr<xmlDoc, XmlDocFree> parse(std::string_view text) {
  // No network access, no entity expansion, no DTD loading; white space kept as it is.
  return std::unique_ptr<xmlDoc, XmlDocFree>(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// Replaces the text that directly follows `node` (up to the next element, comment or the end of
// its parent) by `tail`.
void set_tail(xmlNode* node, const char* tail) {
  while (node->next != nullptr &&
         (node->next->type == XML_TEXT_NODE || node->next->type == XML_CDATA_SECTION_NODE)) {
    xmlNode* text = node->next;
    xmlUnlinkNode(text);
    xmlFreeNode(text);
  }
  xmlAddNextSibling(node, xmlNewText(xml_chars(tail)));
}

}  // namespace

std::string deferred_token_key(const Settings& settings) {
  auto key = settings.as_text(kDeferredTokenKeySetting);
  return key && !key->empty() ? *key : std::string(kDefaultDeferredTokenKey);
}

std::string sign_hs256_token(const Metadata& claims, std::string_view key) {
  std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac,
           &length) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 is not available");
  }
  return signing_input + "." +
         base64url_encode(std::string_view(reinterpret_cast<const char*>(mac), length));
}

std::string rewrite_connect_xml(
    std::string_view served, const std::string& save_path,
    const std::function<std::string(const std::string& served_token)>& new_arguments) {
  auto doc = parse(served);
  if (!doc) {
    throw ConnectXmlError("the connect file is not well-formed XML");
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || root->ns == nullptr || root->ns->href == nullptr ||
      *root->ns->href == '\0') {
    throw ConnectXmlError("the connect file's root element has no namespace");
  }
  xmlNode* filename = find_parameter(root, "SaveAs", "Filename");
  if (filename == nullptr) {
    throw ConnectXmlError("the connect file has no SaveAs file name");
  }
  xmlNode* arguments = find_parameter(root, "InvokeProcess", "Arguments");
  if (arguments == nullptr) {
    throw ConnectXmlError("the connect file has no InvokeProcess arguments");
  }
  // One part inside the other: writing the arguments would replace the file name with them.
  if (is_below(filename, arguments) || is_below(arguments, filename)) {
    throw ConnectXmlError("the connect file's SaveAs and InvokeProcess parts are nested");
  }
  std::string served_token = token_text(text_of(arguments));
  set_text(filename, save_path);
  set_text(arguments, new_arguments(served_token));
  settle_prefixes(root);
  std::string out = serialize(doc.get());
  if (out.empty()) {
    throw ConnectXmlError("the connect file could not be written");
  }
  return out;
}

std::string augment_docugate_xml(std::string_view served, const std::string& save_path,
                                 const std::function<std::string()>& command) {
  auto doc = parse(served);
  if (!doc) {
    throw DocugateXmlError("the Docugate file is not well-formed XML");
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) {
    throw DocugateXmlError("the Docugate file has no root element");
  }
  std::vector<xmlNode*> below;
  descendants(root, below);
  auto found = std::find_if(below.begin(), below.end(), [](const xmlNode* node) {
    return node->ns == nullptr && xmlStrEqual(node->name, xml_chars("docproperties"));
  });
  if (found == below.end()) {
    throw DocugateXmlError("the Docugate file has no docproperties element");
  }
  xmlNode* properties = *found;
  std::vector<xmlNode*> subtree{properties};
  descendants(properties, subtree);
  set_tail(subtree.back(), "\n    ");
  const std::string command_text = command();

  struct Addition {
    const char* name;
    const std::string& text;
    const char* tail;
  };
  const std::string auto_save = "True";
  for (const Addition& addition :
       {Addition{"AutoSave", auto_save, "\n    "}, Addition{"SavePath", save_path, "\n    "},
        Addition{"Command", command_text, "\n  "}}) {
    xmlNode* element = xmlNewDocNode(doc.get(), nullptr, xml_chars(addition.name), nullptr);
    if (element == nullptr) {
      throw DocugateXmlError("the Docugate file could not be extended");
    }
    xmlAddChild(properties, element);
    set_text(element, addition.text);
    set_tail(element, addition.tail);
  }
  std::string out = serialize(doc.get());
  if (out.empty()) {
    throw DocugateXmlError("the Docugate file could not be written");
  }
  return out;
}

}  // namespace dovrin
