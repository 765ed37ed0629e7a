// The generated Info.plist and the bundle's resources.
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/valid.h>
#include <nlohmann/json.hpp>

#include "dovrin/darwin/bundle_config.hpp"
#include "dovrin/version_config.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::darwin {
namespace {

using nlohmann::json;

// Copies the node's text into a std::string before freeing the libxml buffer; a null result from
// xmlNodeGetContent becomes the empty string rather than a null char pointer.
std::string text_of(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

std::string name_of(xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

// A property-list value as JSON (dictionaries, arrays, strings, booleans, integers).
json value_of(xmlNode* node) {
  std::string name = name_of(node);
  if (name == "dict") {
    json out = json::object();
    std::string key;
    // Children are read in document order: a key element only sets the name under which the next
    // value element is stored, and non-element nodes such as whitespace text between them are
    // skipped.
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (child->type != XML_ELEMENT_NODE) {
        continue;
      }
      if (name_of(child) == "key") {
        key = text_of(child);
      } else {
        // A value with no key before it is stored under the empty name, and a later value under
        // the same key replaces the earlier one.
        out[key] = value_of(child);
      }
    }
    return out;
  }
  if (name == "array") {
    json out = json::array();
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (child->type == XML_ELEMENT_NODE) {
        out.push_back(value_of(child));
      }
    }
    return out;
  }
  // The boolean elements are empty in a property list, so the element's own name is the value.
  if (name == "true" || name == "false") {
    return name == "true";
  }
  if (name == "integer") {
    // std::stoll throws on text that is not a number, which ends the test with an exception
    // instead of a failed expectation.
    return std::stoll(text_of(node));
  }
  // Every other element, strings included, comes back as its text content.
  return text_of(node);
}

struct MacInfoPlist : ::testing::Test {
  // The pointer is null when the file cannot be read or parsed, so each test asserts it first;
  // NONET keeps the parser off the network and the two NO flags keep libxml from printing
  // diagnostics.
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc{
      xmlReadFile(dovrin::test::build_paths::info_plist, nullptr,
                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc};
};

TEST_F(MacInfoPlist, IsValidAgainstThePropertyListDtd) {
  ASSERT_TRUE(doc) << dovrin::test::build_paths::info_plist;
  std::unique_ptr<xmlDtd, decltype(&xmlFreeDtd)> dtd{
      xmlParseDTD(nullptr, reinterpret_cast<const xmlChar*>(dovrin::test::build_paths::plist_dtd)),
      xmlFreeDtd};
  ASSERT_TRUE(dtd);
  std::unique_ptr<xmlValidCtxt, decltype(&xmlFreeValidCtxt)> ctx{xmlNewValidCtxt(), xmlFreeValidCtxt};
  // xmlValidateDtd returns 1 only when the document is valid against the DTD.
  EXPECT_EQ(xmlValidateDtd(ctx.get(), doc.get(), dtd.get()), 1);
}

TEST_F(MacInfoPlist, CarriesTheApplicationsIdentity) {
  ASSERT_TRUE(doc);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  ASSERT_EQ(name_of(root), "plist");
  // The plist element's first element child is the top-level dictionary that value_of turns into
  // JSON.
  xmlNode* dict = xmlFirstElementChild(root);
  ASSERT_NE(dict, nullptr);
  json info = value_of(dict);

  EXPECT_EQ(info["CFBundleIdentifier"], kBundleIdentifier) << "the defaults domain the settings use";
  EXPECT_EQ(info["CFBundleShortVersionString"], kBuildVersion);
  EXPECT_EQ(info["CFBundleVersion"], kBuildVersion);
  EXPECT_EQ(info["CFBundleExecutable"], "Dovrin");
  EXPECT_EQ(info["CFBundlePackageType"], "APPL");
  EXPECT_EQ(info["LSUIElement"], true);
  EXPECT_FALSE(info.value("NSAppleEventsUsageDescription", "").empty());

  ASSERT_EQ(info["CFBundleURLTypes"].size(), 1U);
  EXPECT_EQ(info["CFBundleURLTypes"][0]["CFBundleURLSchemes"], json::array({kUrlScheme}));

  // The imported type and the document type share one identifier, the bundle identifier with
  // ".zem" appended.
  std::string zem_type = std::string(kBundleIdentifier) + ".zem";
  ASSERT_EQ(info["UTImportedTypeDeclarations"].size(), 1U);
  const json& declared = info["UTImportedTypeDeclarations"][0];
  EXPECT_EQ(declared["UTTypeIdentifier"], zem_type);
  EXPECT_EQ(declared["UTTypeTagSpecification"]["public.filename-extension"], json::array({"zem"}));
  ASSERT_EQ(info["CFBundleDocumentTypes"].size(), 1U);
  EXPECT_EQ(info["CFBundleDocumentTypes"][0]["LSItemContentTypes"], json::array({zem_type}));
}

TEST(MacBundleResources, ThePageAndTheStatusImagesAreThere) {
  std::string page = test::read_file(dovrin::test::build_paths::menu_page);
  for (const char* needed : {"function updateDocuments(", "id=\"menu\"", "edit-button", "data-docid",
                             "messageHandlers.app", "op: \"quit\"", "Content-Security-Policy"}) {
    EXPECT_NE(page.find(needed), std::string::npos) << needed;
  }
  EXPECT_EQ(page.find("src=\"http"), std::string::npos) << "the page loads nothing from outside";
  // The images lie in a "bundle" directory beside the page's parent directory, two levels up from
  // the page file.
  std::filesystem::path images =
      std::filesystem::path(dovrin::test::build_paths::menu_page).parent_path().parent_path() /
      "bundle";
  EXPECT_TRUE(std::filesystem::is_regular_file(images / "StatusIcon.png"));
  // The {:02d} format pads the frame number, so the loop expects StatusIcon00.png through
  // StatusIcon14.png.
  for (int frame = 0; frame < 15; ++frame) {
    EXPECT_TRUE(std::filesystem::is_regular_file(images / fmt::format("StatusIcon{:02d}.png", frame)))
        << frame;
  }
}

}  // namespace
}  // namespace dovrin::darwin
