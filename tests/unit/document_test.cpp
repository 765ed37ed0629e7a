/*
 * Checks how Document turns a metadata JSON object into server addresses, flags, credentials,
 * WebDAV parameters, a user id, a content type and sync and modification decisions. Most tests are
 * tables of cases, each built into a new Document through doc_with and labelled with SCOPED_TRACE.
 * The modification tests run inside a sandbox fixture that writes a real file. They swap the retry
 * sleep through ScopedRetrySleep and pass a scripted ExclusiveFileTime, so the outcome depends
 * only on the stored synced_at and the file times.
 */
#include "dovrin/document.hpp"

#include <gtest/gtest.h>

#include "dovrin/file_time.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/text.hpp"
#include "tests/support/fake_editor.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using nlohmann::json;
using test::FakeEditorProcess;

// Leaves the filename empty unless a case needs it, as the content-type tests do when the type is
// guessed from the extension.
Document doc_with(const char* metadata_json, std::filesystem::path filename = {}) {
  return Document(std::move(filename), Metadata::parse(metadata_json));
}

// A token document of a server with the JSON interface.
constexpr const char* kJsonServerDoc = R"({
  "url": "https://dms.example.org/docs/report", "jwt": "eyJ0.eyJ1.sig", "action": "checkout",
  "checkout": "@@checkout", "upload": "/@tus-upload", "checkin": "@@checkin",
  "checkin-with-comment": "@@checkin-form", "checkin-without-comment": "@@checkin-plain",
  "cancelcheckout": "@@cancel", "lock": "@lock", "unlock": "@unlock", "csrf-token": "abc123",
  "reauth": ""})";

// A token document of a server without it: forms and WebDAV.
constexpr const char* kFormServerDoc = R"({
  "url": "https://dms.example.org/docs/report/", "jwt": "eyJ0.eyJ1.sig", "action": "checkout",
  "checkout": "/checkout-form", "upload-form": "upload_file", "checkin-with-comment": "checkin_form",
  "checkin-without-comment": "checkin_direct", "cancelcheckout": "cancel", "csrf-token": "tok",
  "reauth": "/refresh_credentials"})";

// A legacy document read from a .zem file.
constexpr const char* kZemDoc = R"({
  "url": "http://intranet/site/doc.odt", "title": "doc", "content_type": "application/vnd.oasis.opendocument.text",
  "meta_type": "File", "auth": "Basic am9lOnNlY3JldA==", "cookie": "a=1"})";

// The captureless lambdas in the table convert to this function pointer, so each row picks which
// address getter it checks.
struct AddressCase {
  const char* name;
  const char* metadata;
  std::string (*address)(const Document&);
  const char* expected;
};

// Parts are joined with exactly one slash: a url without a trailing slash plus "@@checkout" gets
// one added, and a url ending in "/" plus "/checkout-form" loses one. Checkout always appends
// "?_authenticator=" and the csrf token, even when the token is missing. An empty or missing
// reauth falls back to the checkout address plus "&mode=external&reauth=1".
TEST(DocumentTest, DerivedAddresses) {
  static const AddressCase kCases[] = {
      {"checkout, JSON server", kJsonServerDoc, [](const Document& d) { return d.checkout_url(); },
       "https://dms.example.org/docs/report/@@checkout?_authenticator=abc123"},
      {"checkout, form server: one slash between the parts", kFormServerDoc,
       [](const Document& d) { return d.checkout_url(); },
       "https://dms.example.org/docs/report/checkout-form?_authenticator=tok"},
      {"tus upload", kJsonServerDoc, [](const Document& d) { return d.upload_api_url(); },
       "https://dms.example.org/docs/report/@tus-upload"},
      {"upload form", kFormServerDoc, [](const Document& d) { return d.upload_form_url(); },
       "https://dms.example.org/docs/report/upload_file"},
      {"JSON check-in ignores the comment flag (with)", kJsonServerDoc,
       [](const Document& d) { return d.checkin_url(true); },
       "https://dms.example.org/docs/report/@@checkin"},
      {"JSON check-in ignores the comment flag (without)", kJsonServerDoc,
       [](const Document& d) { return d.checkin_url(false); },
       "https://dms.example.org/docs/report/@@checkin"},
      {"form check-in with comment has no query", kFormServerDoc,
       [](const Document& d) { return d.checkin_url(true); },
       "https://dms.example.org/docs/report/checkin_form"},
      {"form check-in without comment carries the authenticator", kFormServerDoc,
       [](const Document& d) { return d.checkin_url(false); },
       "https://dms.example.org/docs/report/checkin_direct?_authenticator=tok"},
      {"lock", kJsonServerDoc, [](const Document& d) { return d.lock_url(); },
       "https://dms.example.org/docs/report/@lock"},
      {"unlock", kJsonServerDoc, [](const Document& d) { return d.unlock_url(); },
       "https://dms.example.org/docs/report/@unlock"},
      {"cancel checkout", kJsonServerDoc, [](const Document& d) { return d.cancel_checkout_url(); },
       "https://dms.example.org/docs/report/@@cancel"},
      {"refresh through the reauth page", kFormServerDoc,
       [](const Document& d) { return d.metadata_refresh_url(); },
       "https://dms.example.org/docs/report/refresh_credentials"},
      {"empty reauth falls back to the checkout page", kJsonServerDoc,
       [](const Document& d) { return d.metadata_refresh_url(); },
       "https://dms.example.org/docs/report/"
       "@@checkout?_authenticator=abc123&mode=external&reauth=1"},
      {"missing reauth falls back too",
       R"({"url": "http://s/d", "jwt": "t", "checkout": "co", "csrf-token": "x"})",
       [](const Document& d) { return d.metadata_refresh_url(); },
       "http://s/d/co?_authenticator=x&mode=external&reauth=1"},
      {"legacy document refreshes through external_edit", kZemDoc,
       [](const Document& d) { return d.metadata_refresh_url(); },
       "http://intranet/site/doc.odt/external_edit"},
      {"no csrf token keeps an empty authenticator", R"({"url": "http://s/d", "checkout": "co"})",
       [](const Document& d) { return d.checkout_url(); }, "http://s/d/co?_authenticator="},
      {"nothing is encoded", R"({"url": "http://s/a b/ü", "lock": "x y"})",
       [](const Document& d) { return d.lock_url(); }, "http://s/a b/ü/x y"},
  };
  // Each row builds its own Document, so no row sees state left by another.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.address(doc_with(c.metadata)), c.expected);
  }
}

// The bool fields are listed in the same order as the expectations in the Predicates loop.
struct PredicateCase {
  const char* metadata;
  bool locked, zem, checkout, mail, attach, modified_on_server;
};

// The rows show that zem is true only when jwt is absent or null, not when it is empty or a
// number. Checkout needs a non-empty string jwt. Any "lock-token" key, even an empty one, means
// locked. "flags" that is not an object is ignored. The document counts as modified on the server
// unless has_pending_changes is false and uploaded is not true.
TEST(DocumentTest, Predicates) {
  static const PredicateCase kCases[] = {
      {R"({"jwt": "t", "action": "checkout", "has_pending_changes": false})", false, false, true,
       false, false, false},
      {R"({"jwt": "t", "action": "checkout", "lock-token": ""})", true, false, true, false, false,
       true},
      {R"({"jwt": "", "action": "checkout"})", false, false, false, false, false, true},
      {R"({"jwt": null, "action": "checkout"})", false, true, false, false, false, true},
      {R"({"action": "checkout"})", false, true, false, false, false, true},
      {R"({"jwt": "t", "action": "attach"})", false, false, false, true, true, true},
      {R"({"jwt": "t", "action": "attach", "flags": {"links": true}})", false, false, false, true,
       true, true},
      {R"({"jwt": "t", "action": "attach", "flags": {"attach": false}})", false, false, false, true,
       false, true},
      {R"({"jwt": "t", "action": "attach", "flags": "junk"})", false, false, false, true, true,
       true},
      {R"({"jwt": "t", "action": "view", "has_pending_changes": false, "uploaded": true})", false,
       false, false, false, false, true},
      {R"({"jwt": 17, "action": "checkout", "has_pending_changes": false, "uploaded": false})",
       false, false, false, false, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.metadata);
    Document d = doc_with(c.metadata);
    EXPECT_EQ(d.is_locked(), c.locked);
    EXPECT_EQ(d.zem(), c.zem);
    EXPECT_EQ(d.is_checkout_action(), c.checkout);
    EXPECT_EQ(d.is_mail_action(), c.mail);
    EXPECT_EQ(d.is_attach_action(), c.attach);
    EXPECT_EQ(d.modified_on_server(), c.modified_on_server);
  }
}

// A token document authenticates with "Bearer " plus the jwt. A legacy document passes its "auth"
// value through unchanged and its cookie as the cookie header. With neither, no Authorization
// header is produced.
TEST(DocumentTest, AuthenticationAndDavParams) {
  Document token = doc_with(kJsonServerDoc);
  EXPECT_EQ(token.auth(), "Bearer eyJ0.eyJ1.sig");
  // The lock token is stored in the metadata, which is where dav_params reads it from.
  token.lock("opaquelocktoken:1234");
  auto params = token.dav_params();
  EXPECT_EQ(params.url, "https://dms.example.org/docs/report");
  EXPECT_EQ(params.lock_token, "opaquelocktoken:1234");
  EXPECT_EQ(params.headers(),
            (std::map<std::string, std::string>{{"Authorization", "Bearer eyJ0.eyJ1.sig"}}));
  EXPECT_FALSE(params.cookie_header);

  Document zem = doc_with(kZemDoc);
  EXPECT_EQ(zem.auth(), "Basic am9lOnNlY3JldA==");
  EXPECT_EQ(zem.dav_params().cookie_header, "a=1");

  Document bare = doc_with(R"({"url": "http://s/d"})");
  EXPECT_FALSE(bare.auth());
  EXPECT_TRUE(bare.dav_params().headers().empty());
}

// Only the presence of "lock-token" matters, so unlocking an unlocked document does nothing and an
// empty token still counts as locked.
TEST(DocumentTest, LockAndUnlockOnlyTouchTheMap) {
  Document d = doc_with(R"({"url": "http://s/d"})");
  d.unlock();  // nothing to remove
  EXPECT_FALSE(d.is_locked());
  d.lock("");
  EXPECT_TRUE(d.is_locked());
  d.unlock();
  EXPECT_FALSE(d.metadata.contains("lock-token"));
}

// The rows fix the parsing rules. A quoted value drops its backslash escapes and may contain ";".
// Percent escapes are decoded, except that "%0A" stays as written. An octal escape for a line
// break becomes "%0A". Parts without "=" or without a name are dropped. An invalid escape such as
// "%zz" is kept literally.
TEST(DocumentTest, CookieParsing) {
  struct Case {
    const char* header;
    std::map<std::string, std::string> expected;
  };
  const Case kCases[] = {
      {"", {}},
      {"a=1; b=two", {{"a", "1"}, {"b", "two"}}},
      {R"(__ac="quoted \"value\" with ; semicolon")",
       {{"__ac", R"(quoted "value" with ; semicolon)"}}},
      {"x=caf%C3%A9%20bar", {{"x", "café bar"}}},
      {"nl=line%0Abreak", {{"nl", "line%0Abreak"}}},
      {R"(oct="a\012b")", {{"oct", "a%0Ab"}}},
      {"novalue; =orphan; ok=1; bad%zz=%zz", {{"ok", "1"}, {"bad%zz", "%zz"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.header);
    // Only the fourth field, the cookie header, varies here; the url is fixed and the two
    // optionals stay empty.
    WebDAVParams params{"u", std::nullopt, std::nullopt, std::string(c.header)};
    EXPECT_EQ(params.cookies(), c.expected);
  }
}

// The expected ids show the rule: the __ac or __ac_session cookie is Base64-decoded, its first 40
// bytes are skipped, and the rest is cut at "!". If that fails, the user part of Basic credentials
// is used. Invalid Base64, non-UTF-8 credentials, Bearer tokens and wrongly typed fields give
// "<unknown>".
TEST(DocumentTest, UserId) {
  std::string ac = base64_encode(std::string(40, '\x01') + "jdoe!1700000000");
  std::string other_ac = base64_encode(std::string(40, 'z') + "mmuster");
  struct Case {
    std::string metadata;
    const char* expected;
  };
  const Case kCases[] = {
      {json{{"cookie", "__ac=\"" + ac + "\""}}.dump(), "jdoe"},
      {json{{"cookie", "x=1; __ac_session=" + other_ac}}.dump(), "mmuster"},
      // Not Base64: fall back to the Basic credentials, then to nothing known.
      {json{{"cookie", "__ac=%%%"}, {"auth", "Basic am9lOnNlY3JldA=="}}.dump(), "joe"},
      {json{{"cookie", "__ac=abc"}}.dump(), "<unknown>"},
      {json{{"auth", "Basic !!!"}}.dump(), "<unknown>"},
      {json{{"auth", "Basic " + base64_encode("\xff\xfe:x")}}.dump(), "<unknown>"},
      {json{{"auth", "Bearer zzz"}}.dump(), "<unknown>"},
      {json{{"cookie", 12}, {"auth", nullptr}}.dump(), "<unknown>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.metadata);
    EXPECT_EQ(doc_with(c.metadata.c_str()).userid(), c.expected);
  }
}

// Every field of the wrong JSON type reads as absent. checkout_url then joins an empty url and an
// empty checkout into "/?_authenticator=".
TEST(DocumentTest, MetadataOfUnexpectedTypesCountsAsAbsent) {
  Document d = doc_with(R"({"url": 5, "jwt": {"a": 1}, "action": ["checkout"], "title": null,
                            "csrf-token": 3, "synced_at": "yesterday", "content_type": 7,
                            "has_pending_changes": "no", "flags": null})");
  EXPECT_FALSE(d.url());
  EXPECT_FALSE(d.jwt());
  EXPECT_FALSE(d.action());
  EXPECT_FALSE(d.title());
  EXPECT_FALSE(d.synced_at());
  EXPECT_FALSE(d.auth());
  EXPECT_FALSE(d.zem());
  EXPECT_FALSE(d.is_checkout_action());
  EXPECT_EQ(d.checkout_url(), "/?_authenticator=");
  EXPECT_FALSE(d.content_type());
  EXPECT_EQ(d.userid(), "<unknown>");

  // Metadata that is not an object is replaced by an object. With no jwt in it, the document
  // counts as zem.
  Document not_an_object(std::filesystem::path{}, Metadata::array({1, 2}));
  EXPECT_TRUE(not_an_object.metadata.is_object());
  EXPECT_TRUE(not_an_object.zem());
}

// A string content_type in the metadata wins. Otherwise the type comes from the filename
// extension, matched without regard to case as "Report.DOCX" shows. An unknown extension, no
// extension or no filename gives none.
TEST(DocumentTest, ContentType) {
  EXPECT_EQ(doc_with(kZemDoc).content_type(), "application/vnd.oasis.opendocument.text");
  EXPECT_EQ(doc_with(R"({"content_type": null})", "/tmp/x/Report.DOCX").content_type(),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(doc_with(R"({})", "/tmp/x/notes.pdf").content_type(), "application/pdf");
  EXPECT_FALSE(doc_with(R"({"content_type": null})", "/tmp/x/file.unknownext").content_type());
  EXPECT_FALSE(doc_with(R"({})", "/tmp/x/noextension").content_type());
  EXPECT_FALSE(doc_with(R"({})").content_type());
}

TEST(DocumentTest, FreshMetadataHasTheThreeEmptyTexts) {
  // The dump is compared as text, so the key order is checked along with the values.
  EXPECT_EQ(Document::fresh_metadata().dump(), R"({"title":"","content_type":"","meta_type":""})");
}

// A checkout document syncs only after an editor process has been attached and has closed. An
// attach document syncs with no editor at all, unless its "attach" flag is false.
TEST(DocumentTest, ShouldSync) {
  Document checkout = doc_with(R"({"jwt": "t", "action": "checkout"})", "/tmp/doc.txt");
  EXPECT_FALSE(checkout.should_sync());
  EXPECT_FALSE(checkout.is_open());

  auto editor = std::make_unique<FakeEditorProcess>(checkout.filename);
  editor->launch();
  // The raw pointer is kept before ownership moves to the document, so the test can still close
  // the editor afterwards.
  auto* raw = editor.get();
  checkout.editor_process = std::move(editor);
  EXPECT_TRUE(checkout.is_open());
  EXPECT_FALSE(checkout.should_sync());
  raw->set_open(false);
  EXPECT_TRUE(checkout.should_sync());

  // Attachment copies left over from a crash are synchronised (and so cleaned up).
  EXPECT_TRUE(doc_with(R"({"jwt": "t", "action": "attach"})").should_sync());
  EXPECT_FALSE(
      doc_with(R"({"jwt": "t", "action": "attach", "flags": {"attach": false}})").should_sync());
}

// Returns a fixed reading and counts calls. reads is mutable because read is const, which lets a
// test check that the exclusive reading was skipped.
class ScriptedFileTime : public ExclusiveFileTime {
 public:
  explicit ScriptedFileTime(std::optional<double> value) : value_(value) {}
  std::optional<double> read(const std::filesystem::path& /*path*/) const override {
    ++reads;
    return value_;
  }
  mutable int reads = 0;

 private:
  std::optional<double> value_;
};

// write_file creates the file afresh for each test. no_wait turns retry sleeps into no-ops for the
// fixture's lifetime, so retries cost no time.
class DocumentModifiedTest : public test::Sandbox {
 protected:
  void SetUp() override { file = write_file("doc/report.docx", "content"); }
  // synced_at is set only when a value is given, so nullopt tests a missing key rather than a null
  // one.
  Document doc(std::optional<double> synced) const {
    Metadata m = {{"url", "http://s/d"}};
    if (synced) {
      m["synced_at"] = *synced;
    }
    return Document(file, m);
  }
  std::filesystem::path file;
  ScopedRetrySleep no_wait{[](double) {}};
};

// An equal synced_at means unmodified, while an older or missing one means modified. The exclusive
// reading returns nullopt here, so only the ordinary mtime decides.
TEST_F(DocumentModifiedTest, ComparesTheModificationTimeWithSyncedAt) {
  double mtime = retrying_getmtime(file);
  ScriptedFileTime no_second_reading(std::nullopt);
  EXPECT_FALSE(doc(mtime).is_modified(true, no_second_reading));
  EXPECT_TRUE(doc(mtime - 1.0).is_modified(true, no_second_reading));
  EXPECT_TRUE(doc(std::nullopt).is_modified(true, no_second_reading));
  // The stored value survives a JSON round trip exactly.
  Document reloaded(file, Metadata::parse(doc(mtime).metadata.dump()));
  EXPECT_FALSE(reloaded.is_modified(true, no_second_reading));
}

// With the check on, an exclusive reading of 0.0 means the file is held elsewhere, and it counts
// as modified. With the check off, the reader is never called.
TEST_F(DocumentModifiedTest, TheExclusiveReadingCountsAFileHeldElsewhereAsModified) {
  double mtime = retrying_getmtime(file);
  ScriptedFileTime held_elsewhere(0.0);
  EXPECT_TRUE(doc(mtime).is_modified(true, held_elsewhere));
  ScriptedFileTime off(0.0);
  EXPECT_FALSE(doc(mtime).is_modified(false, off));
  EXPECT_EQ(off.reads, 0);
  // Whole milliseconds are compared.
  ScriptedFileTime same_millisecond(
      static_cast<double>(static_cast<long long>(mtime * 1000)) / 1000 + 0.0004);
  EXPECT_FALSE(doc(mtime).is_modified(true, same_millisecond));
}

TEST_F(DocumentModifiedTest, AMissingCopyReadsAsTimeZero) {
  std::vector<double> waits;
  // This inner override replaces the fixture's no-op sleep for this test only, so every retry wait
  // is recorded.
  ScopedRetrySleep record([&](double s) { waits.push_back(s); });
  Document gone(sandbox() / "missing.txt", {{"synced_at", 0.0}});
  // A missing file reads as time 0.0 only after the retries run out, and the recorded sleeps show
  // five waits.
  EXPECT_EQ(gone.modified_at(), 0.0);
  EXPECT_EQ(waits.size(), 5U);
}

}  // namespace
}  // namespace dovrin
