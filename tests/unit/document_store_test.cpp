/*
 * Tests the JSON form of document metadata, the store of checked-out copies and the store of view
 * copies. Each DocumentStoreTest case builds disk state in a sandbox with store_copy or
 * write_file. It then constructs a DocumentStore, which loads what it finds, and checks both the
 * in-memory records and the files left on disk. A FakeOSAdapter supplies the paths, settings and
 * trash behaviour, records alerts and prompts, and answers prompts from a queued list. The fixture
 * also holds a ScopedRetrySleep whose function does nothing for its whole life.
 */
#include "dovrin/document_store.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/exceptions.hpp"
#include "dovrin/metadata_json.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/outside_input.hpp"
#include "tests/support/fake_editor.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using test::FakeEditorProcess;
using test::FakeOSAdapter;
using test::read_file;

// Two distinct 32-character lowercase hex checksums; each names a document directory under the
// store.
constexpr const char* kChecksum = "0123456789abcdef0123456789abcdef";
constexpr const char* kOtherChecksum = "fedcba9876543210fedcba9876543210";

// Whether a directory without write permission keeps files from being created in it; not for
// root, nor where the platform has no such modes.
bool read_only_directories_protect(const fs::path& scratch) {
  fs::create_directories(scratch);
  // Leaves the owner read and search rights but no write right, so a new entry should be refused.
  fs::permissions(scratch, fs::perms::owner_read | fs::perms::owner_exec);
  bool created = true;
  try {
    // open_file reports a failed creation by throwing std::system_error, which is taken as proof
    // that the mode is enforced.
    open_file(scratch / "probe", "wb");
  } catch (const std::system_error&) {
    created = false;
  }
  // Write permission must come back before remove_all, or the probe file, if it was created, could
  // not be deleted.
  fs::permissions(scratch, fs::perms::owner_all);
  fs::remove_all(scratch);
  return !created;
}

void set_age(const fs::path& path, std::chrono::seconds age) {
  // Backdates the modification time by age; a negative age puts it in the future, as the view-copy
  // test does to keep a file young.
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

// metadata.json ---------------------------------------------------------------------------------

TEST(MetadataJsonTest, WritesOneAsciiLineInInsertionOrder) {
  Metadata m = Metadata::object();
  m["url"] = "http://x/d";
  m["a"] = 1;
  m["title"] = "Bericht über 日本 😀";
  m["nested"] = {{"z", nullptr}, {"list", {1, "two", true}}};
  m["empty"] = Metadata::object();
  m["quote"] = "\"\\/\n\t\x01\x7f";
  EXPECT_EQ(
      dump_metadata_json(m),
      R"({"url": "http://x/d", "a": 1, "title": "Bericht \u00fcber \u65e5\u672c \ud83d\ude00", )"
      R"("nested": {"z": null, "list": [1, "two", true]}, "empty": {}, )"
      R"("quote": "\"\\/\n\t\u0001\u007f"})");
}

// Covers the extremes a record can hold: the largest uint64, a tiny double and a timestamp with
// seven decimals. All must survive a dump and parse unchanged.
TEST(MetadataJsonTest, RoundTripsValuesExactly) {
  Metadata m = Metadata::object();
  m["title"] = "ü 日本 😀";
  m["synced_at"] = 1765800000.1234567;
  m["small"] = 1e-7;
  m["negative"] = -42;
  m["big"] = 18446744073709551615ULL;
  m["payload"] = {{"files", {{{"name", "Ä.docx"}, {"size", 3.5}}}}, {"flags", Metadata::array()}};
  auto text = dump_metadata_json(m);
  // Every byte of the dump must be ASCII, even though the values hold umlauts, CJK and an emoji.
  for (unsigned char c : text) {
    ASSERT_LT(c, 0x80) << text;
  }
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = parse_metadata_json(text);
  EXPECT_EQ(back, m);
  EXPECT_EQ(back.dump(), m.dump());  // same order
  // Compared exactly, not approximately, so the dump must print enough digits to give back the
  // same double.
  EXPECT_EQ(back["synced_at"].get<double>(), 1765800000.1234567);
}

TEST(MetadataJsonTest, BadUtf8BecomesReplacementCharacter) {
  Metadata m = Metadata::object();
  // The literal is split because a \x escape swallows every following hex digit, and "b" is one.
  // The lone \xff gives one U+FFFD. The truncated three-byte sequence \xe6\x97 gives one per byte,
  // hence two.
  m["t"] = std::string(
      "a\xff"
      "b\xe6\x97");
  EXPECT_EQ(dump_metadata_json(m), R"({"t": "a\ufffdb\ufffd\ufffd"})");
}

// Nesting beyond the limit is refused as malformed before the value is built, whatever the
// nesting is made of; the limit leaves room for a record holding an accepted server reply.
TEST(MetadataJsonTest, DeepNestingIsNotJson) {
  // At 100000 levels, far past the limit, three shapes are tried: arrays inside an object, bare
  // arrays, and objects nested through a key. All must fail as parse_error.
  const std::size_t deep = 100000;
  for (const std::string& text :
       {R"({"a": )" + std::string(deep, '[') + std::string(deep, ']') + "}",
        std::string(deep, '[') + std::string(deep, ']'), R"({"x": )" + [&] {
          std::string nested;
          for (std::size_t i = 0; i < deep; ++i) {
            nested += R"({"k": )";
          }
          return nested + "1" + std::string(deep, '}');
        }() + "}"}) {
    EXPECT_THROW(parse_metadata_json(text), nlohmann::json::parse_error);
  }
  // One object plus kMaxStoredJsonDepth - 1 arrays reaches exactly the limit and is accepted.
  // Wrapping it in one more array exceeds it by one and is refused.
  std::string limit = R"({"a": )" + std::string(kMaxStoredJsonDepth - 1, '[') +
                      std::string(kMaxStoredJsonDepth - 1, ']') + "}";
  EXPECT_NO_THROW(parse_metadata_json(limit));
  EXPECT_THROW(parse_metadata_json("[" + limit + "]"), nlohmann::json::parse_error);
  // Brackets inside strings do not count.
  EXPECT_EQ(parse_metadata_json(R"({"t": ")" + std::string(deep, '[') + R"(\"{"})")["t"],
            std::string(deep, '[') + "\"{");
}

// The store ---------------------------------------------------------------------------------

class DocumentStoreTest : public test::Sandbox {
 protected:
  // Both the adapter and the store directory it reports live inside the test's own sandbox.
  DocumentStoreTest() : adapter(sandbox()), no_wait([](double) {}) {}

  // Tests that write under "Documents/" relative to the sandbox rely on this being the sandbox's
  // Documents directory.
  fs::path store_dir() { return adapter.documents_store_path(); }
  fs::path deleted_dir() { return sandbox() / "Deleted Documents"; }
  fs::path doc_dir(const std::string& checksum = kChecksum) { return store_dir() / checksum; }

  // Builds a checkout record: checksum names the directory, basename the copy, and jwt and
  // synced_at are the fields the merge tests watch.
  static Metadata checkout_metadata(const std::string& jwt, double synced_at,
                                    const std::string& checksum = kChecksum,
                                    const std::string& basename = "report.docx") {
    Metadata m = Metadata::object();
    m["url"] = "https://dms.example.org/docs/report";
    m["jwt"] = jwt;
    m["action"] = "checkout";
    m["checksum"] = checksum;
    m["basename"] = basename;
    m["synced_at"] = synced_at;
    return m;
  }

  // A stored document as acquisition leaves it: its directory, copy and metadata.json.
  fs::path store_copy(const Metadata& metadata, const std::string& content = "content") {
    // The directory is named by the record's checksum and the copy by its basename, as
    // DocumentStore expects when loading.
    auto dir = doc_dir(metadata["checksum"].get<std::string>());
    fs::create_directories(dir);
    auto copy = dir / metadata["basename"].get<std::string>();
    write_text_file(copy, content);
    write_text_file(dir / "metadata.json", dump_metadata_json(metadata));
    return copy;
  }

  // Acts like a fresh download: it writes the copy and metadata.json, then returns both to
  // register_acquired.
  AcquireFunction acquire_new(const Metadata& metadata) {
    return [this, metadata] { return std::make_pair(store_copy(metadata), metadata); };
  }
  // Acts like an acquisition that finds the copy already present. It throws DocumentAlreadyExists
  // with the new metadata, which register_acquired must merge into an existing record.
  static AcquireFunction acquire_existing(const Metadata& metadata) {
    return [metadata]() -> std::pair<fs::path, Metadata> { throw DocumentAlreadyExists(metadata); };
  }

  FakeOSAdapter adapter;
  ScopedRetrySleep no_wait;
};

TEST_F(DocumentStoreTest, ConstructionCreatesTheDirectoryAndLoadsStoredDocuments) {
  // One valid document, plus a directory whose only file is JSON but not named metadata.json.
  auto copy = store_copy(checkout_metadata("t", 10.0));
  // A working copy that is itself JSON, and a document directory without metadata.
  write_file("Documents/" + std::string(kOtherChecksum) + "/data.json",
             R"({"checksum": "x", "basename": "y"})");

  DocumentStore store(store_dir(), adapter);
  ASSERT_EQ(store.documents().size(), 1u);
  auto doc = store.get_document(kChecksum);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->filename, copy);
  EXPECT_EQ(doc->synced_at(), 10.0);
  EXPECT_FALSE(doc->editor_process);
  // The checksum inside data.json is never used as a key, and that directory yields no record.
  EXPECT_FALSE(store.get_document(kOtherChecksum));
  EXPECT_FALSE(store.get_document("x"));
  // A directory without metadata is left untouched, not set aside.
  EXPECT_TRUE(fs::exists(doc_dir(kOtherChecksum) / "data.json"));

  // A store path whose parents do not exist yet is created in full.
  DocumentStore fresh(sandbox() / "new" / "Documents", adapter);
  EXPECT_TRUE(fs::is_directory(sandbox() / "new" / "Documents"));
  EXPECT_TRUE(fresh.documents().empty());
}

TEST_F(DocumentStoreTest, UnusableMetadataIsSetAsideAndTheCopyStays) {
  struct Case {
    const char* name;
    std::string metadata;
  };
  // A complete, valid dump; its first half stands for a write that stopped midway.
  std::string whole = dump_metadata_json(checkout_metadata("t", 1.0, "c1", "a.docx"));
  const Case cases[] = {
      {"cut short while written", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"not JSON", "{not json"},
      {"not an object", "[1, 2]"},
      {"no checksum", R"({"basename": "a.docx"})"},
      {"basename leaves the directory", R"({"checksum": "c1", "basename": "../../victim"})"},
      {"checksum leaves the store", R"({"checksum": "..", "basename": "a.docx"})"},
  };
  // Every case reuses directory c1. Since metadata.json.bad must hold this case's text, setting
  // aside has to replace a .bad file left by the previous case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto metadata = write_file("Documents/c1/metadata.json", c.metadata);
    auto copy = write_file("Documents/c1/a.docx", "x");
    DocumentStore store(store_dir(), adapter);
    EXPECT_TRUE(store.documents().empty());
    EXPECT_FALSE(fs::exists(metadata));
    EXPECT_EQ(read_file(doc_dir("c1") / "metadata.json.bad"), c.metadata);
    EXPECT_TRUE(fs::exists(copy));
  }
}

TEST_F(DocumentStoreTest, SaveReplacesMetadataWholeAndLeavesNothingElse) {
  auto metadata = checkout_metadata("t", 1.5);
  auto copy = store_copy(metadata);
  DocumentStore store(store_dir(), adapter);
  auto doc = store.get_document(kChecksum);
  // Three saves in a row; afterwards only metadata.json and the copy may remain, so no temporary
  // file outlives a save.
  for (int i = 0; i < 3; ++i) {
    doc->metadata["synced_at"] = 2.0 + i;
    store.save(*doc);
  }
  EXPECT_EQ(read_file(doc_dir() / "metadata.json"), dump_metadata_json(doc->metadata));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(doc_dir())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"metadata.json", "report.docx"}));
}

TEST_F(DocumentStoreTest, WhatAnInterruptedSaveLeftIsRemovedAtLoad) {
  auto metadata = checkout_metadata("t", 1.5);
  store_copy(metadata);
  // A half-written temporary file with a 16-hex-digit middle part, the shape an interrupted save
  // leaves.
  auto leftover =
      write_file("Documents/" + std::string(kChecksum) + "/metadata.json.0123456789abcdef.tmp",
                 R"({"url": "https://dms.exa)");
  // A working copy that merely looks alike stays.
  auto lookalike =
      write_file("Documents/" + std::string(kChecksum) + "/metadata.json.notes.tmp", "mine");
  DocumentStore store(store_dir(), adapter);
  ASSERT_TRUE(store.get_document(kChecksum));
  // Loading still uses the full metadata.json and ignores the truncated leftover.
  EXPECT_EQ(store.get_document(kChecksum)->synced_at(), 1.5);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(lookalike));
}

TEST_F(DocumentStoreTest, SaveWritesMetadataBesideTheCopyOwnerOnly) {
  auto metadata = checkout_metadata("t", 1.5);
  auto copy = store_copy(metadata);
  // Without metadata.json the first save must create the file rather than replace one.
  fs::remove(doc_dir() / "metadata.json");
  DocumentStore store(store_dir(), adapter);
  Document doc(copy, metadata);
  doc.metadata["title"] = "Grüße";
  store.save(doc);
  EXPECT_EQ(read_file(doc_dir() / "metadata.json"), dump_metadata_json(doc.metadata));
  EXPECT_NE(read_file(doc_dir() / "metadata.json").find(R"("title": "Gr\u00fc\u00dfe")"),
            std::string::npos);
#if !defined(_WIN32)
  // On POSIX systems the record is readable and writable by the owner only (0600).
  EXPECT_EQ(fs::status(doc_dir() / "metadata.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  DocumentStore reloaded(store_dir(), adapter);
  ASSERT_TRUE(reloaded.get_document(kChecksum));
  EXPECT_EQ(reloaded.get_document(kChecksum)->metadata, doc.metadata);
}

TEST_F(DocumentStoreTest, RegisteringTheSameCheckoutTwiceKeepsOneRecord) {
  DocumentStore store(store_dir(), adapter);
  auto first =
      store.register_acquired(acquire_new(checkout_metadata("first-token", 100.0)), "dv:x");
  // An editor process attached to the record must survive the second registration.
  first->editor_process = std::make_unique<FakeEditorProcess>(first->filename);
  auto copy = first->filename;

  auto second =
      store.register_acquired(acquire_existing(checkout_metadata("second-token", 200.0)), "dv:y");
  // The same record object is returned, not a copy.
  EXPECT_EQ(second, first);
  ASSERT_EQ(store.documents().size(), 1u);
  EXPECT_EQ(second->filename, copy);
  EXPECT_TRUE(second->editor_process);
  // The merge keeps synced_at from the stored record (100, not 200) but takes the newer jwt. The
  // file on disk is rewritten to match.
  EXPECT_EQ(second->synced_at(), 100.0);
  EXPECT_EQ(second->jwt(), "second-token");
  EXPECT_EQ(parse_metadata_json(read_file(doc_dir() / "metadata.json")), second->metadata);
}

TEST_F(DocumentStoreTest, LegacyReRegistrationKeepsTheLock) {
  DocumentStore store(store_dir(), adapter);
  // A legacy record has no jwt or action, only url, checksum and basename.
  Metadata legacy = Metadata::object();
  legacy["url"] = "http://intranet/doc.odt";
  legacy["checksum"] = kChecksum;
  legacy["basename"] = "doc.odt";
  auto doc = store.register_acquired(acquire_new(legacy), "");
  doc->lock("opaquelocktoken:1");
  store.save(*doc);

  store.register_acquired(acquire_existing(legacy), "");
  // Re-registering the same legacy record must not clear the lock saved above.
  EXPECT_EQ(doc->text("lock-token"), "opaquelocktoken:1");

  // With a token on either side the new metadata decides.
  Metadata with_token = legacy;
  with_token["jwt"] = "tok";
  with_token["action"] = "checkout";
  // With a jwt in the new metadata, the lock-token is no longer carried over.
  store.register_acquired(acquire_existing(with_token), "");
  EXPECT_FALSE(doc->is_locked());
}

TEST_F(DocumentStoreTest, ExistingCopyWithoutRecordIsInvalidMetadata) {
  DocumentStore store(store_dir(), adapter);
  auto metadata = checkout_metadata("t", 1.0);
  try {
    // The copy "exists" but the store holds no record for it, so there is nothing to merge into.
    store.register_acquired(acquire_existing(metadata), "dv:x");
    FAIL() << "no exception";
  } catch (const InvalidMetadata& e) {
    EXPECT_EQ(e.metadata, metadata);
  }
  // Other acquisition errors pass as they are.
  EXPECT_THROW(store.register_acquired(
                   []() -> std::pair<fs::path, Metadata> { throw DownloadFailed(); }, "dv:x"),
               DownloadFailed);
}

TEST_F(DocumentStoreTest, RegisterTidiesUpZemFileAndTempfiles) {
  DocumentStore store(store_dir(), adapter);
  auto zem = write_file("request.zem", "url:http://intranet/doc.odt\n");
  // The zem file is made read-only, yet registration must still remove it.
  fs::permissions(zem, fs::perms::owner_read, fs::perm_options::replace);
  Metadata legacy = Metadata::object();
  legacy["url"] = "http://intranet/doc.odt";
  legacy["checksum"] = kChecksum;
  legacy["basename"] = "doc.odt";
  store.register_acquired(acquire_new(legacy), path_to_utf8(zem));
  EXPECT_FALSE(fs::exists(zem));

  auto temp1 = write_file("tmp/one", "1");
  auto temp2 = write_file("tmp/two", "2");
  auto metadata = checkout_metadata("t", 1.0, kOtherChecksum);
  // The middle path does not exist; its absence must not stop removal of the other two.
  metadata["tempfiles"] = {path_to_utf8(temp1), path_to_utf8(sandbox() / "gone"),
                           path_to_utf8(temp2)};
  auto doc = store.register_acquired(acquire_new(metadata), "dv:token");
  EXPECT_FALSE(fs::exists(temp1));
  EXPECT_FALSE(fs::exists(temp2));
  // After removal the list is emptied, so the saved record refers to no files.
  EXPECT_TRUE(doc->metadata["tempfiles"].empty());

  // Other actions leave their temporary files alone.
  auto temp3 = write_file("tmp/three", "3");
  Metadata view = checkout_metadata("t", 1.0, "c3");
  view["action"] = "view";
  view["tempfiles"] = {path_to_utf8(temp3)};
  // A view acquisition returns an empty path. It is not registered, and its temporary files stay.
  store.register_acquired([&] { return std::make_pair(fs::path(), view); }, "dv:token");
  EXPECT_TRUE(fs::exists(temp3));
  EXPECT_FALSE(store.get_document("c3"));
}

TEST_F(DocumentStoreTest, DeleteVariants) {
  struct Case {
    const char* name;
    bool trash;
    bool keep;
    std::optional<Settings::Value> always_move_to_trash;
    const char* expected;  // where the copy ends up: "trash", "deleted docs" or "gone"
  };
  // AlwaysMoveToTrash only counts as the string "1"; the number 1 and the string "0" leave a plain
  // delete plain. keep sends the copy to Deleted Documents even when trash is requested.
  const Case cases[] = {
      {"plain", false, false, std::nullopt, "gone"},
      {"trash", true, false, std::nullopt, "trash"},
      {"plain with AlwaysMoveToTrash \"1\"", false, false, std::string("1"), "trash"},
      {"plain with AlwaysMoveToTrash number 1", false, false, std::int64_t{1}, "gone"},
      {"plain with AlwaysMoveToTrash \"0\"", false, false, std::string("0"), "gone"},
      {"keep", true, true, std::string("1"), "deleted docs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without trash, Deleted Documents or settings left by the previous one.
    fs::remove_all(adapter.trash_dir());
    fs::remove_all(deleted_dir());
    adapter.current_settings = Settings();
    if (c.always_move_to_trash) {
      adapter.current_settings.set("AlwaysMoveToTrash", *c.always_move_to_trash);
    }
    store_copy(checkout_metadata("t", 1.0));
    DocumentStore store(store_dir(), adapter);
    auto doc = store.get_document(kChecksum);
    ASSERT_TRUE(doc);
    store.delete_document(*doc, c.trash, c.keep);

    EXPECT_FALSE(store.get_document(kChecksum));
    // Whatever happens to the copy, the document directory and its record are gone.
    EXPECT_FALSE(fs::exists(doc_dir()));
    EXPECT_EQ(fs::exists(adapter.trash_dir() / "report.docx"), c.expected == std::string("trash"));
    EXPECT_EQ(fs::exists(deleted_dir() / "report.docx"), c.expected == std::string("deleted docs"));
  }
}

TEST_F(DocumentStoreTest, CopyThatCannotBeDisposedOfStaysRegistered) {
  // The fake trash fails, so the copy can be neither trashed nor left behind quietly.
  adapter.trash_works = false;
  auto copy = store_copy(checkout_metadata("t", 1.0));
  {
    DocumentStore store(store_dir(), adapter);
    store.delete_document(*store.get_document(kChecksum), true);
    EXPECT_FALSE(store.get_document(kChecksum));
  }
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(doc_dir() / "metadata.json"));
  // The undeletable copy gets a .dvdelete marker containing "1", and its metadata stays. A restart
  // therefore still loads the record.
  EXPECT_EQ(read_file(doc_dir() / "report.docx.dvdelete"), "1");
  DocumentStore restarted(store_dir(), adapter);
  EXPECT_TRUE(restarted.get_document(kChecksum));
}

TEST_F(DocumentStoreTest, CopyInReadOnlyDirectoryCannotBeDeleted) {
  // Skipped where a read-only directory would not block deletion, since the test would then prove
  // nothing.
  if (!read_only_directories_protect(sandbox() / "probe")) {
    GTEST_SKIP() << "directory permissions are not enforced here (root, or no modes)";
  }
  auto copy = store_copy(checkout_metadata("t", 1.0));
  // The marker must be writable even so: it is there before the directory is closed.
  write_text_file(doc_dir() / "report.docx.dvdelete", "");
  // The marker file itself stays writable, so it can be filled in even though the directory is
  // not.
  fs::permissions(doc_dir() / "report.docx.dvdelete", fs::perms::owner_all);
  fs::permissions(doc_dir(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    DocumentStore store(store_dir(), adapter);
    store.delete_document(*store.get_document(kChecksum), false);
  }
  // Write permission is restored so the copy can be inspected and the sandbox removed.
  fs::permissions(doc_dir(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(read_file(doc_dir() / "report.docx.dvdelete"), "1");
  DocumentStore restarted(store_dir(), adapter);
  EXPECT_TRUE(restarted.get_document(kChecksum));
}

TEST_F(DocumentStoreTest, DeletingADocumentWhoseCopyIsGoneRemovesTheRest) {
  auto copy = store_copy(checkout_metadata("t", 1.0));
  // Only the copy is removed beforehand; metadata.json still describes it.
  fs::remove(copy);
  DocumentStore store(store_dir(), adapter);
  store.delete_document(*store.get_document(kChecksum), false);
  // Without a copy to protect, the whole directory goes and a restart finds nothing.
  EXPECT_FALSE(fs::exists(doc_dir()));
  DocumentStore restarted(store_dir(), adapter);
  EXPECT_TRUE(restarted.documents().empty());
}

TEST_F(DocumentStoreTest, SettingAsideNumbersTakenNames) {
  DocumentStore store(store_dir(), adapter);
  struct Case {
    const char* name;
    const char* expected;
  };
  // Taken names are numbered by inserting "(n)" before the last extension only. A second
  // archive.tar.gz becomes archive.tar(1).gz, and a name without an extension gets the suffix at
  // its end.
  const Case cases[] = {
      {"report.docx", "report.docx"},
      {"report.docx", "report(1).docx"},
      {"report.docx", "report(2).docx"},
      {"README", "README"},
      {"README", "README(1)"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"archive.tar.gz", "archive.tar(1).gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each file's content is its expected target name, so the read below proves which file landed
    // where.
    auto file = write_file(std::string("in/") + c.name, c.expected);
    EXPECT_TRUE(store.move_file_to_deleted_docs_folder(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(deleted_dir() / c.expected), c.expected);
  }
#if !defined(_WIN32)
  // On POSIX systems Deleted Documents is created accessible to the owner only (0700).
  EXPECT_EQ(fs::status(deleted_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // A missing source yields false instead of an exception.
  EXPECT_FALSE(store.move_file_to_deleted_docs_folder(sandbox() / "missing"));
}

TEST_F(DocumentStoreTest, OldDeletedDocumentsArePurgedAtStartUp) {
  auto old_file = write_file("Deleted Documents/old.docx", "x");
  auto new_file = write_file("Deleted Documents/new.docx", "x");
  auto old_dir = sandbox() / "Deleted Documents" / "old folder";
  fs::create_directories(old_dir / "inner");
  // The purge age is 30 days: one minute past it is removed, one minute short of it is kept.
  set_age(old_file, std::chrono::hours(24 * 30) + std::chrono::seconds(60));
  set_age(new_file, std::chrono::hours(24 * 30) - std::chrono::seconds(60));
  // Windows' standard library cannot set a directory's time; the directory case needs it.
  std::error_code dir_time_error;
  fs::last_write_time(old_dir, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31),
                      dir_time_error);
  DocumentStore store(store_dir(), adapter);
  EXPECT_FALSE(fs::exists(old_file));
  // The 31-day-old directory goes with its contents only if its time could be set; otherwise it
  // stays.
  EXPECT_EQ(fs::exists(old_dir), static_cast<bool>(dir_time_error));
  EXPECT_TRUE(fs::exists(new_file));
}

TEST_F(DocumentStoreTest, CleanupRefusesWhileADocumentIsOpen) {
  store_copy(checkout_metadata("t", 1.0));
  DocumentStore store(store_dir(), adapter);
  auto doc = store.get_document(kChecksum);
  auto editor = std::make_unique<FakeEditorProcess>(doc->filename);
  // An editor that reports itself open blocks the whole cleanup.
  editor->set_open(true);
  doc->editor_process = std::move(editor);

  store.cleanup_local_data();
  ASSERT_EQ(adapter.alerts.size(), 1u);
  EXPECT_EQ(adapter.alerts[0].title, "Cannot clean up local documents");
  EXPECT_EQ(adapter.alerts[0].message,
            "The document \"report.docx\" is still in use. Please first close it and try again.");
  // The refusal comes before the question, so the user is never asked.
  EXPECT_TRUE(adapter.prompts.empty());
  EXPECT_TRUE(fs::exists(doc->filename));
}

TEST_F(DocumentStoreTest, CleanupDeclinedChangesNothing) {
  auto copy = store_copy(checkout_metadata("t", 1.0));
  DocumentStore store(store_dir(), adapter);
  // One queued answer, "no", for the confirmation prompt.
  adapter.prompt_answers = {false};
  store.cleanup_local_data();
  ASSERT_EQ(adapter.prompts.size(), 1u);
  EXPECT_EQ(adapter.prompts[0].title, "Clean up local documents");
  EXPECT_EQ(adapter.prompts[0].message,
            "Do you really want to remove all local document copies managed by Dovrin? If you "
            "continue, these documents will be moved to the \"Deleted Documents\" folder in the "
            "data directory.");
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_EQ(store.documents().size(), 1u);
}

TEST_F(DocumentStoreTest, CleanupSetsCopiesAsideAndRemovesTheRest) {
  store_copy(checkout_metadata("t", 1.0));
  // Both copies are named report.docx, so setting them aside must number the second one.
  store_copy(checkout_metadata("t", 1.0, kOtherChecksum));  // also report.docx
  write_file("Documents/" + std::string(kChecksum) + "/report.docx.dvdelete", "1");
  // Besides the copy, a directory holds the delete marker, an owner-lock file and a subdirectory.
  // Only the subdirectory's content is set aside with the copy.
  write_file("Documents/" + std::string(kChecksum) + "/~$report.docx", "owner");
  write_file("Documents/" + std::string(kChecksum) + "/sub/notes.txt", "kept");
  // A loose file directly in the store belongs to no document and is left where it is.
  write_file("Documents/stray.txt", "not in a document directory");
  DocumentStore store(store_dir(), adapter);
  ASSERT_EQ(store.documents().size(), 2u);
  adapter.prompt_answers = {true};

  store.cleanup_local_data();
  EXPECT_TRUE(adapter.alerts.empty());
  EXPECT_TRUE(store.documents().empty());
  EXPECT_FALSE(fs::exists(doc_dir()));
  EXPECT_FALSE(fs::exists(doc_dir(kOtherChecksum)));
  EXPECT_EQ(read_file(deleted_dir() / "report.docx"), "content");
  EXPECT_EQ(read_file(deleted_dir() / "report(1).docx"), "content");
  EXPECT_EQ(read_file(deleted_dir() / "sub" / "notes.txt"), "kept");
  EXPECT_FALSE(fs::exists(deleted_dir() / "metadata.json"));
  EXPECT_FALSE(fs::exists(deleted_dir() / "report.docx.dvdelete"));
  EXPECT_FALSE(fs::exists(deleted_dir() / "~$report.docx"));
  EXPECT_TRUE(fs::exists(store_dir() / "stray.txt"));
}

TEST_F(DocumentStoreTest, CleanupThatCannotSetACopyAsideStopsWithAnAlert) {
  store_copy(checkout_metadata("t", 1.0));
  // "Deleted Documents" cannot be created: a file has its name.
  write_file("Deleted Documents", "in the way");
  DocumentStore store(store_dir(), adapter);
  adapter.prompt_answers = {true};
  store.cleanup_local_data();
  ASSERT_EQ(adapter.alerts.size(), 1u);
  EXPECT_EQ(adapter.alerts[0].title, "Clean up of local documents failed");
  EXPECT_EQ(adapter.alerts[0].message,
            "Some documents could not be cleaned up. Please close all applications or restart "
            "your computer and try again.");
  EXPECT_TRUE(fs::exists(doc_dir() / "report.docx"));
  // After the failure the in-memory records are neither dropped nor reloaded.
  EXPECT_EQ(store.documents().size(), 1u);  // not reloaded
  // The record stays on disk while its copy does.
  DocumentStore reloaded(store_dir(), adapter);
  EXPECT_EQ(reloaded.documents().size(), 1u);
}

TEST_F(DocumentStoreTest, CleanupReleasesAfterTheQuestionAndStopsWhenReleaseFails) {
  auto copy = store_copy(checkout_metadata("t", 1.0));
  DocumentStore store(store_dir(), adapter);
  int released = 0;
  // Builds a release callback that counts its calls and returns the given answer.
  auto release = [&](bool answer) {
    return [&released, answer] {
      ++released;
      return answer;
    };
  };

  adapter.prompt_answers = {false};
  store.cleanup_local_data(release(true));
  // A declined question must not call the release callback.
  EXPECT_EQ(released, 0);

  adapter.prompt_answers = {true};
  store.cleanup_local_data(release(false));
  // Release ran once and failed. Nothing is moved and Deleted Documents is not even created.
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(doc_dir() / "metadata.json"));
  EXPECT_FALSE(fs::exists(deleted_dir()));
  EXPECT_EQ(store.documents().size(), 1u);

  adapter.prompt_answers = {true};
  store.cleanup_local_data(release(true));
  // Once release succeeds, cleanup proceeds and the count reaches 2.
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(read_file(deleted_dir() / "report.docx"), "content");
  EXPECT_TRUE(store.documents().empty());
}

TEST_F(DocumentStoreTest, DeferredDataKeysAreRandomHex) {
  DocumentStore store(store_dir(), adapter);
  auto key = store.add_deferred_data({"jwt", {{"a", 1}}});
  auto other = store.add_deferred_data({"jwt2", Metadata::object()});
  // Each key is 32 lowercase hex characters, and two keys differ.
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(key, other);
  auto taken = store.take_deferred_data(key);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->jwt, "jwt");
  // Taking removes the entry, so a second take of the same key finds nothing while the other entry
  // remains.
  EXPECT_FALSE(store.take_deferred_data(key));
  EXPECT_EQ(store.deferred_data().size(), 1u);
}

// View copies -------------------------------------------------------------------------------

class ReadOnlyDocumentStoreTest : public test::Sandbox {
 protected:
  // The view-copy store takes only the adapter, which gives it a "Read-only Documents" directory
  // in the sandbox.
  ReadOnlyDocumentStoreTest() : adapter(sandbox()) {}

  fs::path view_copy(const std::string& checksum, std::chrono::seconds age) {
    auto path = write_file("Read-only Documents/" + checksum + "/view.pdf", "pdf");
    // The copy is made read-only (owner and group read) so cleanup must cope with files it cannot
    // write.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    set_age(path, age);
    return path;
  }

  FakeOSAdapter adapter;
};

TEST_F(ReadOnlyDocumentStoreTest, CopiesOlderThanTheLimitAreRemovedWithTheirDirectory) {
  constexpr auto kWeek = std::chrono::hours(24 * 7);
  // The limit here is one week: a copy one second past it goes with its directory, and one a
  // minute short of it stays.
  auto old_copy = view_copy("old", kWeek + std::chrono::seconds(1));
  auto new_copy = view_copy("new", kWeek - std::chrono::seconds(60));
  ReadOnlyDocumentStore store(adapter);
  EXPECT_FALSE(fs::exists(old_copy));
  EXPECT_FALSE(fs::exists(old_copy.parent_path()));
  EXPECT_TRUE(fs::exists(new_copy));

  // With a maximum age of 0 days every copy goes; a failure does not stop the others.
  auto blocked = view_copy("blocked", std::chrono::seconds(10));
  write_file("Read-only Documents/blocked/other", "keeps the directory");
  // "other" is dated an hour ahead, so even a maximum age of 0 keeps it. It holds the directory
  // open while the copy beside it is removed.
  set_age(blocked.parent_path() / "other", std::chrono::seconds(-3600));
  // The failure to remove "blocked" must not stop the removal of "new".
  store.cleanup_local_data(0);
  EXPECT_FALSE(fs::exists(new_copy));
  EXPECT_FALSE(fs::exists(blocked));
  EXPECT_TRUE(fs::exists(blocked.parent_path() / "other"));
}

TEST_F(ReadOnlyDocumentStoreTest, RegisterCleansUpFirst) {
  ReadOnlyDocumentStore store(adapter);
  // Construction creates the view-copy directory.
  EXPECT_TRUE(fs::is_directory(sandbox() / "Read-only Documents"));
  auto old_copy = view_copy("old", std::chrono::hours(24 * 8));
  Metadata metadata = {{"checksum", "new"}, {"basename", "view.pdf"}};
  // The old copy is created after construction, so only the cleanup inside register_fetched can
  // remove it.
  auto doc = store.register_fetched(
      [&] { return std::make_pair(sandbox() / "Read-only Documents/new/view.pdf", metadata); });
  EXPECT_FALSE(fs::exists(old_copy));
  // The returned document takes its basename from the fetched metadata.
  EXPECT_EQ(doc.basename(), "view.pdf");
}

}  // namespace
}  // namespace dovrin
