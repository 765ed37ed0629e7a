// The template products' description files and the deferred tokens.
#include "dovrin/connect_xml.hpp"

#include <string>

#include <gtest/gtest.h>

#include "dovrin/request_token.hpp"

namespace dovrin {
namespace {

// A description file as served: a lowercase encoding name, an escaped ampersand, non-ASCII text,
// an xsi:nil attribute, and the two values rewrite_connect_xml replaces, the SaveAs Filename and
// the InvokeProcess Arguments.
constexpr const char* kServed = R"(<?xml version="1.0" encoding="utf-8"?>
<ConnectBatch xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns="http://schema.example.org/connect">
  <Entries>
    <Connect>
      <Arguments><TemplateId xsi:nil="false">4711</TemplateId><Title>Brief an Müller &amp; Co</Title></Arguments>
      <Commands>
        <Command Name="SaveAs">
          <Parameters>
            <Add key="Overwrite">true</Add>
            <Add key="Filename">C:\Server\Brief.docx</Add>
          </Parameters>
        </Command>
        <Command Name="InvokeProcess">
          <Parameters>
            <Add key="Command">dovrin.exe</Add>
            <Add key="Arguments">dv:SERVER.TOKEN.SIG</Add>
          </Parameters>
        </Command>
      </Commands>
    </Connect>
  </Entries>
</ConnectBatch>
)";

// The expected output differs from kServed in three places only. The declaration's encoding
// becomes "UTF-8", Filename holds the new path with its angle brackets escaped, and Arguments
// holds the callback's answer; indentation and the escaped ampersand stay as served.
constexpr const char* kRewritten = R"(<?xml version="1.0" encoding="UTF-8"?>
<ConnectBatch xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns="http://schema.example.org/connect">
  <Entries>
    <Connect>
      <Arguments><TemplateId xsi:nil="false">4711</TemplateId><Title>Brief an Müller &amp; Co</Title></Arguments>
      <Commands>
        <Command Name="SaveAs">
          <Parameters>
            <Add key="Overwrite">true</Add>
            <Add key="Filename">/tmp/dovrin-x/Brief &lt;neu&gt;.docx</Add>
          </Parameters>
        </Command>
        <Command Name="InvokeProcess">
          <Parameters>
            <Add key="Command">dovrin.exe</Add>
            <Add key="Arguments">dv:DEFERRED</Add>
          </Parameters>
        </Command>
      </Commands>
    </Connect>
  </Entries>
</ConnectBatch>
)";

// Runs rewrite_connect_xml with a fixed target path that contains < and >, so every expectation
// also checks escaping. The callback stores the token it receives in `seen` when a pointer is
// given.
std::string rewrite(const std::string& served, std::string* seen = nullptr) {
  return rewrite_connect_xml(served, "/tmp/dovrin-x/Brief <neu>.docx",
                             [&](const std::string& token) {
                               if (seen != nullptr) {
                                 *seen = token;
                               }
                               // The callback's answer replaces the whole Arguments value, prefix
                               // included.
                               return "dv:DEFERRED";
                             });
}

TEST(ConnectXmlTest, RewritesTheTwoParametersAndKeepsEverythingElse) {
  std::string token;
  EXPECT_EQ(rewrite(kServed, &token), kRewritten);
  // The callback receives the Arguments value without its "dv:" prefix: "dv:SERVER.TOKEN.SIG"
  // arrives as "SERVER.TOKEN.SIG".
  EXPECT_EQ(token, "SERVER.TOKEN.SIG");
}

// The root's prefix c is dropped from every element, and its namespace URI becomes the default
// namespace. The attribute prefix bound to the XML Schema instance namespace (s here) comes out as
// xsi.
TEST(ConnectXmlTest, PrefixedRootNamespaceBecomesTheDefault) {
  std::string served =
      R"(<c:ConnectBatch xmlns:c="urn:connect" xmlns:s="http://www.w3.org/2001/XMLSchema-instance">)"
      R"(<c:Command Name="SaveAs"><c:Parameters><c:Add key="Filename">x</c:Add></c:Parameters></c:Command>)"
      R"(<c:Command Name="InvokeProcess"><c:Parameters><c:Add key="Arguments" s:type="t">dv:T</c:Add></c:Parameters></c:Command>)"
      R"(</c:ConnectBatch>)";
  std::string out = rewrite(served);
  EXPECT_NE(out.find(R"(<ConnectBatch )"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(xmlns="urn:connect")"), std::string::npos) << out;
  // The Arguments element keeps its extra attribute, renamed from s:type to xsi:type, and only its
  // text changes.
  EXPECT_NE(out.find(R"(<Add key="Arguments" xsi:type="t">dv:DEFERRED</Add>)"), std::string::npos)
      << out;
  // No element anywhere keeps the c: prefix.
  EXPECT_EQ(out.find("<c:"), std::string::npos) << out;
}

// Children of a prefixed root that are in no namespace stay there once the root's namespace is
// the default: they declare xmlns="" (their own descendants and those that already did need not).
TEST(ConnectXmlTest, UnqualifiedChildrenStayUnqualified) {
  std::string served =
      R"(<c:ConnectBatch xmlns:c="urn:connect"><Meta source="dms">kept <b>bold</b></Meta><c:Entries>)"
      R"(<c:Command Name="SaveAs"><c:Parameters><c:Add key="Filename">x</c:Add><Note/></c:Parameters></c:Command>)"
      R"(<c:Command Name="InvokeProcess"><c:Parameters><c:Add key="Arguments">dv:T</c:Add></c:Parameters></c:Command>)"
      R"(<Other xmlns="">y</Other></c:Entries></c:ConnectBatch>)";
  // The root keeps its xmlns:c declaration and gains xmlns. Meta and Note get xmlns="" placed
  // before their own attributes, while b (inside Meta) and Other (which already declares it) get
  // nothing added. A newline follows the root's end tag.
  EXPECT_EQ(
      rewrite(served),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      R"(<ConnectBatch xmlns:c="urn:connect" xmlns="urn:connect"><Meta xmlns="" source="dms">kept <b>bold</b></Meta><Entries>)"
      R"(<Command Name="SaveAs"><Parameters><Add key="Filename">/tmp/dovrin-x/Brief &lt;neu&gt;.docx</Add><Note xmlns=""/></Parameters></Command>)"
      R"(<Command Name="InvokeProcess"><Parameters><Add key="Arguments">dv:DEFERRED</Add></Parameters></Command>)"
      R"(<Other xmlns="">y</Other></Entries></ConnectBatch>)"
      "\n");
}

// Each malformed or unfitting file must throw ConnectXmlError before the token callback runs, so a
// rejected file never reaches token handling.
TEST(ConnectXmlTest, UnusableFiles) {
  struct Case {
    const char* name;
    std::string xml;
  };
  // The building blocks: a default-namespace attribute for the root and one well-formed SaveAs and
  // InvokeProcess command each.
  const std::string ns = R"( xmlns="urn:connect")";
  const std::string save =
      R"(<Command Name="SaveAs"><Parameters><Add key="Filename">x</Add></Parameters></Command>)";
  const std::string invoke =
      R"(<Command Name="InvokeProcess"><Parameters><Add key="Arguments">dv:T</Add></Parameters></Command>)";
  // "not well-formed" lacks the root's end tag. "no namespace" has a root without the default
  // namespace. In the other-namespace case, a SaveAs in urn:other does not count. The DOCTYPE case
  // declares an external entity. In the last case, SaveAs sits inside the Arguments element
  // instead of beside it.
  const Case kCases[] = {
      {"not XML", "dv:token"},
      {"not well-formed", "<Batch" + ns + ">" + save + invoke},
      {"no namespace", "<Batch>" + save + invoke + "</Batch>"},
      {"no SaveAs", "<Batch" + ns + ">" + invoke + "</Batch>"},
      {"no InvokeProcess", "<Batch" + ns + ">" + save + "</Batch>"},
      {"elements of another namespace",
       "<Batch" + ns + R"(><x:Command xmlns:x="urn:other" Name="SaveAs"><x:Parameters>)" +
           R"(<x:Add key="Filename">x</x:Add></x:Parameters></x:Command>)" + invoke + "</Batch>"},
      {"entity from outside",
       R"(<!DOCTYPE Batch [<!ENTITY e SYSTEM "file:///etc/passwd">]><Batch)" + ns + ">&e;" +
           invoke + "</Batch>"},
      {"SaveAs inside the arguments",
       "<Batch" + ns +
           R"(><Command Name="InvokeProcess"><Parameters><Add key="Arguments">dv:T)" + save +
           "</Add></Parameters></Command></Batch>"},
  };
  for (const auto& c : kCases) {
    bool called = false;
    EXPECT_THROW(rewrite_connect_xml(c.xml, "/tmp/x",
                                     [&](const std::string&) {
                                       called = true;
                                       return std::string("dv:x");
                                     }),
                 ConnectXmlError)
        << c.name;
    // The flag shows the error is raised before the callback, not after it has produced a token.
    EXPECT_FALSE(called) << c.name;
  }
}

// --- Docugate description files ----------------------------------------------------------------

std::string augment(const std::string& served, bool* called = nullptr) {
  // Runs augment_docugate_xml with a save path containing < and >. The callback sets `called` when
  // given and answers the command line: a quoted program path followed by the deferred argument.
  return augment_docugate_xml(served, "/store/4a1f <neu>", [&] {
    if (called != nullptr) {
      *called = true;
    }
    return std::string(R"("/opt/dovrin/dovrin" dv:DEFERRED)");
  });
}

// AutoSave, SavePath and Command are appended to the first unprefixed docproperties element, with
// their text escaped. When the file has no line breaks, children get four spaces of indentation
// and the closing docproperties tag gets two.
TEST(DocugateXmlTest, AppendsTheThreeElementsAndKeepsTheIndentation) {
  struct Case {
    const char* name;
    const char* served;
    const char* expected;
  };
  // In the first case the served file is already indented: the three elements follow FileName on
  // lines of their own, and comments and other elements stay untouched.
  const Case kCases[] = {
      {"as the server sends it",
       R"(<?xml version="1.0" encoding="utf-8"?>
<dgdocument version="1.0">
  <template>
    <name>Letter</name>
  </template>
  <!-- filled in by the server -->
  <docproperties>
    <Title>Brief an Müller &amp; Co</Title>
    <FileName>Brief.docx</FileName>
  </docproperties>
</dgdocument>
)",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<dgdocument version="1.0">
  <template>
    <name>Letter</name>
  </template>
  <!-- filled in by the server -->
  <docproperties>
    <Title>Brief an Müller &amp; Co</Title>
    <FileName>Brief.docx</FileName>
    <AutoSave>True</AutoSave>
    <SavePath>/store/4a1f &lt;neu&gt;</SavePath>
    <Command>"/opt/dovrin/dovrin" dv:DEFERRED</Command>
  </docproperties>
</dgdocument>
)"},
      // The element that comes last in the subtree gets the line break, however deep it sits.
      {"nested last element",
       R"(<d><docproperties><Author><Name>Eva</Name></Author></docproperties></d>)",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<d><docproperties><Author><Name>Eva</Name>
    </Author><AutoSave>True</AutoSave>
    <SavePath>/store/4a1f &lt;neu&gt;</SavePath>
    <Command>"/opt/dovrin/dovrin" dv:DEFERRED</Command>
  </docproperties></d>
)"},
      // An empty element is itself the last one: the break follows its end.
      {"empty docproperties", R"(<d><docproperties/></d>)",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<d><docproperties><AutoSave>True</AutoSave>
    <SavePath>/store/4a1f &lt;neu&gt;</SavePath>
    <Command>"/opt/dovrin/dovrin" dv:DEFERRED</Command>
  </docproperties>
    </d>
)"},
      // Only an element without a namespace counts, and only the first one.
      {"first docproperties without a namespace",
       R"(<d xmlns:x="urn:x"><x:docproperties/><docproperties/><docproperties/></d>)",
       R"(<?xml version="1.0" encoding="UTF-8"?>
<d xmlns:x="urn:x"><x:docproperties/><docproperties><AutoSave>True</AutoSave>
    <SavePath>/store/4a1f &lt;neu&gt;</SavePath>
    <Command>"/opt/dovrin/dovrin" dv:DEFERRED</Command>
  </docproperties>
    <docproperties/></d>
)"},
  };
  // Output must match byte for byte, including the rewritten "UTF-8" declaration and the newline
  // after the root.
  for (const auto& c : kCases) {
    EXPECT_EQ(augment(c.served), c.expected) << c.name;
  }
}

// Empty input, a missing docproperties, one only in a namespace (here the default namespace of the
// root), docproperties as the root itself, and an external entity all throw DocugateXmlError
// without calling the callback.
TEST(DocugateXmlTest, UnusableFiles) {
  const std::pair<const char*, const char*> kCases[] = {
      {"not XML", "<html"},
      {"empty", ""},
      {"no docproperties", "<d><properties/></d>"},
      {"docproperties in a namespace only", R"(<d xmlns="urn:x"><docproperties/></d>)"},
      {"docproperties as the root", "<docproperties/>"},
      {"entity from outside",
       R"(<!DOCTYPE d [<!ENTITY e SYSTEM "file:///etc/passwd">]><d>&e;</d>)"},
  };
  for (const auto& [name, served] : kCases) {
    bool called = false;
    // The callback would build the command line, so not calling it means no command is produced
    // for a rejected file.
    EXPECT_THROW(augment(served, &called), DocugateXmlError) << name;
    EXPECT_FALSE(called) << name;
  }
}

// sign_hs256_token produces a three-part token with an HS256 signature under the given key, and
// decode_token reads the claims back without any key.
TEST(DeferredTokenTest, SignedWithTheSettingsKeyAndReadableWithoutIt) {
  Metadata claims = {{"action", "deferred"}, {"key", "0123456789abcdef0123456789abcdef"}};
  std::string token = sign_hs256_token(claims, "secret");
  // Decoding round-trips the claims exactly, with no key involved.
  EXPECT_EQ(decode_token(token), claims);
  // HMAC-SHA256 over the two encoded parts, as any JWT library computes it.
  EXPECT_EQ(token,
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJhY3Rpb24iOiJkZWZlcnJlZCIsImtleSI6IjAxMjM0NTY3ODlhYmNkZWYwMTIzNDU2Nzg5YWJjZGVmIn0."
            "wErH8Dyr7iHUH5nsHMFlnPbtTDs5CxjVbyX3JnfKKtY");
  // Signing the same claims under another key changes the token, so the third part depends on the
  // key.
  EXPECT_NE(token, sign_hs256_token(claims, "other"));

  // deferred_token_key uses kDefaultDeferredTokenKey when the setting is absent or an empty
  // string; any other value is used as given.
  EXPECT_EQ(deferred_token_key(Settings{}), kDefaultDeferredTokenKey);
  EXPECT_EQ(deferred_token_key(Settings{{kDeferredTokenKeySetting, std::string("mine")}}), "mine");
  EXPECT_EQ(deferred_token_key(Settings{{kDeferredTokenKeySetting, std::string()}}),
            kDefaultDeferredTokenKey);
}

}  // namespace
}  // namespace dovrin
