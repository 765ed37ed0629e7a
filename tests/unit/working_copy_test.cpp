#include "dovrin/working_copy.hpp"

#include <algorithm>
#include <system_error>

#include <gtest/gtest.h>

#include "dovrin/mime.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/text.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using test::read_file;

constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
// "Résumé" composed and decomposed.
constexpr const char* kResumeNfc = "R\xc3\xa9sum\xc3\xa9";
constexpr const char* kResumeNfd = "Re\xcc\x81sume\xcc\x81";

bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(WorkingCopyTest, SafeFileName) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::string long_ascii(300, 'a');
  std::string long_accented;
  for (int i = 0; i < 200; ++i) {
    long_accented += "\xc3\xa9";
  }
  const Case kCases[] = {
      {"Bericht.docx", "Bericht.docx"},
      {"R\xc3\xa9sum\xc3\xa9 Q3.docx", "R\xc3\xa9sum\xc3\xa9 Q3.docx"},
      {".profile", ".profile"},
      {"a:b?.txt", "a_b_.txt"},
      // Nothing leaves the directory it is joined to.
      {"../../x", ".._.._x"},
      {"/etc/x", "_etc_x"},
      {"a/b", "a_b"},
      {"C:\\x", "C__x"},
      {"\\\\server\\share", "__server_share"},
      {"..", "document"},
      {".", "document"},
      {"", "document"},
      {"   ", "document"},
      {"...", "document"},
      // Windows drops trailing dots and blanks.
      {"x.", "x"},
      {"x. . ", "x"},
      // Control characters and bytes that are not UTF-8.
      {std::string("a\0b", 3), "a_b"},
      {"a\tb\nc\r", "a_b_c_"},
      {"a\x7f", "a_"},
      {"\xc2\x85x", "_x"},  // U+0085, a C1 control
      {"\xff\xfe.txt", "__.txt"},
      {"\xc3", "_"},  // a cut-off sequence
      // Device names, with or without extension, in any case.
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul .tar.gz", "_Nul .tar.gz"},
      {"COM1", "_COM1"},
      {"lpt9.doc", "_lpt9.doc"},
      {"COM\xc2\xb9", "_COM\xc2\xb9"},
      {"conout$", "_conout$"},
      {"COM10", "COM10"},
      {"CONSOLE.txt", "CONSOLE.txt"},
      {"x.con", "x.con"},
      // The store's own file.
      {"metadata.json", "_metadata.json"},
      {"Metadata.JSON", "_Metadata.JSON"},
      {"metadata.json.docx", "metadata.json.docx"},
      // Too long: cut at a character boundary, the extension kept.
      {long_ascii + ".docx", std::string(250, 'a') + ".docx"},
      {long_accented + ".pdf", long_accented.substr(0, 250) + ".pdf"},
      {long_ascii, std::string(255, 'a')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    std::string name = safe_file_name(c.input);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), kMaxFileNameBytes);
    EXPECT_EQ(safe_file_name(name), name);
    // Joined to a directory it names one entry directly inside it.
    auto joined = std::filesystem::path("store") / u8path(name);
    EXPECT_EQ(joined.parent_path(), std::filesystem::path("store"));
    EXPECT_NE(joined.filename(), "..");
    EXPECT_NE(joined.filename(), ".");
  }
}

TEST(WorkingCopyTest, NameExtension) {
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"report.pdf", ".pdf"},
      {"report", std::nullopt},
      {".profile", std::nullopt},
      {"..a", std::nullopt},
      {"...", std::nullopt},
      {"", std::nullopt},
      {"a.", "."},
      {"a.b.c", ".c"},
      {".a.txt", ".txt"},
      {"v1.2/notes", ".2/notes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_extension(c.name), c.expected);
  }
}

TEST(WorkingCopyTest, PreferredExtension) {
  struct Case {
    const char* type;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"application/pdf", ".pdf"},
      {"application/msword", ".doc"},
      {kDocx, ".docx"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.oasis.opendocument.text", ".odt"},
      {"image/jpeg", ".jpg"},
      {"IMAGE/JPEG", ".jpg"},
      {"image/tiff", ".tiff"},
      {"message/rfc822", ".eml"},
      {"text/markdown", ".md"},
      {"text/plain", ".txt"},
      {"video/quicktime", ".mov"},
      {"application/x-no-such-type", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    auto extension = preferred_extension(c.type);
    EXPECT_EQ(extension, c.expected);
    if (extension) {
      // Always one the MIME table knows for the type, so a name carrying it is kept as it is.
      auto known = extensions_for_mime_type(c.type);
      EXPECT_NE(std::find(known.begin(), known.end(), *extension), known.end());
    }
  }
}

TEST(WorkingCopyTest, NormalizedBasename) {
  struct Case {
    Metadata metadata;
    std::string expected;
  };
  const Case kCases[] = {
      {{{"title", "Report"}, {"content_type", "application/pdf"}}, "Report.pdf"},
      // The upper-case extension is not in the table's list, so the preferred one is appended.
      {{{"title", "Report.DOCX"}, {"content_type", kDocx}}, "Report.DOCX.docx"},
      {{{"title", "Report.docx"}, {"content_type", kDocx}}, "Report.docx"},
      {{{"title", "notes"}, {"meta_type", "Page Template"}}, "notes.pt"},
      {{{"title", "index"}, {"content_type", "text/html"}}, "index.html"},
      {{{"title", "readme"}, {"content_type", "text/plain"}}, "readme.txt"},
      {{{"title", "photo"}, {"content_type", "image/jpeg"}}, "photo.jpg"},
      {{{"title", "photo.jpeg"}, {"content_type", "image/jpeg"}}, "photo.jpeg"},
      {{{"title", "budget"}, {"content_type", "application/vnd.ms-excel"}}, "budget.xls"},
      {{{"title", "data"}, {"content_type", "application/x-no-such-type"}}, "data"},
      // The meta type comes before the content type.
      {{{"title", "script"}, {"meta_type", "Script (Python)"}, {"content_type", "text/plain"}},
       "script.py"},
      {{{"title", "x.html"}, {"meta_type", "Page Template"}, {"content_type", "text/html"}},
       "x.html"},
      {{{"title", "query"}, {"meta_type", "Unknown Type"}}, "query"},
      // Without a content type no extension is known; the title stays as it is.
      {{{"title", "notes.txt"}, {"content_type", ""}}, "notes.txt"},
      {{{"title", "Report"}, {"content_type", nullptr}}, "Report"},
      // The server's file name is used as it is, made safe.
      {{{"title", "Report"}, {"filename", "a:b?.txt"}, {"content_type", "text/plain"}}, "a_b_.txt"},
      {{{"filename", "../../etc/passwd"}}, ".._.._etc_passwd"},
      {{{"filename", ".."}}, "document"},
      {{{"filename", nullptr}, {"title", "Report"}}, "document"},
      {{{"title", "a/b"}, {"content_type", "application/pdf"}}, "a_b.pdf"},
      {{{"title", ""}, {"content_type", ""}}, "document"},
      {{{"title", "con"}, {"content_type", "text/plain"}}, "_con.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.metadata.dump());
    EXPECT_EQ(normalized_basename(c.metadata, NameForm::NFC), c.expected);
  }
}

TEST(WorkingCopyTest, BasenameUnicodeForm) {
  struct Case {
    const char* title;
    NameForm form;
    const char* expected;
  };
  const Case kCases[] = {
      {kResumeNfc, NameForm::NFC, kResumeNfc},
      {kResumeNfd, NameForm::NFC, kResumeNfc},
      {kResumeNfc, NameForm::NFD, kResumeNfd},
      {kResumeNfd, NameForm::NFD, kResumeNfd},
  };
  for (const auto& c : kCases) {
    Metadata metadata = {{"title", c.title}, {"content_type", "application/pdf"}};
    EXPECT_EQ(normalized_basename(metadata, c.form), std::string(c.expected) + ".pdf");
    metadata = {{"filename", std::string(c.title) + ".pdf"}};
    EXPECT_EQ(normalized_basename(metadata, c.form), std::string(c.expected) + ".pdf");
  }
}

TEST(WorkingCopyTest, Checksums) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(url_checksum("https://dms.example.org/docs/report"),
            "f3605b4832c11a90addca6e7c2ca2bd9");
  EXPECT_EQ(url_checksum("https://dms.example.org/docs/r\xc3\xa9sum\xc3\xa9"),
            "71731f0427620c9bce62bf586fc4730c");
  EXPECT_EQ(attach_checksum("https://dms.example.org/docs/report", "0123456789abcdef"),
            "f1322644dfbf39ea94ed900573b0d5d0");

  // Every attach request gets a directory of its own.
  auto first = attach_checksum("https://dms.example.org/docs/report");
  auto second = attach_checksum("https://dms.example.org/docs/report");
  EXPECT_NE(first, second);
  for (const auto& checksum : {first, second}) {
    EXPECT_EQ(checksum.size(), 32u);
    EXPECT_TRUE(is_lower_hex(checksum)) << checksum;
  }
  auto seed = random_hex(8);
  EXPECT_EQ(seed.size(), 16u);
  EXPECT_TRUE(is_lower_hex(seed)) << seed;
}

TEST(WorkingCopyTest, LockTokenForm) {
  struct Case {
    const char* token;
    const char* expected;
  };
  const Case kCases[] = {
      {"abc", "opaquelocktoken:abc"},
      {"opaquelocktoken:abc", "opaquelocktoken:abc"},
      {"", ""},
      {"0f3c-77a1", "opaquelocktoken:0f3c-77a1"},
      // A URN: WebDAV servers issue "urn:uuid:" tokens as well.
      {"urn:uuid:6f1c0a52-4d1e-11ef-8000-0242ac120002",
       "urn:uuid:6f1c0a52-4d1e-11ef-8000-0242ac120002"},
      {"URN:uuid:6f1c", "URN:uuid:6f1c"},
      // Tokens with a colon are not URIs for that: the form must not depend on their first
      // character.
      {"c0ffee-1234:1700000000000", "opaquelocktoken:c0ffee-1234:1700000000000"},
      {"0c0ffee-1234:1700000000000", "opaquelocktoken:0c0ffee-1234:1700000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(normalized_lock_token(c.token), c.expected);
  }
}

TEST(WorkingCopyTest, AugmentMetadata) {
  Metadata metadata = Document::fresh_metadata();
  metadata["url"] = "https://dms.example.org/docs/report";
  metadata["content_type"] = "application/pdf";
  metadata["lock-token"] = "abc";
  augment_metadata(metadata, NameForm::NFC);
  EXPECT_EQ(metadata["title"], "report");
  EXPECT_EQ(metadata["checksum"], "f3605b4832c11a90addca6e7c2ca2bd9");
  EXPECT_EQ(metadata["basename"], "report.pdf");
  EXPECT_EQ(metadata["lock-token"], "opaquelocktoken:abc");

  // A title given stays; a lock token without a value stays without one.
  Metadata titled = {{"url", "https://dms.example.org/docs/report"},
                     {"title", "Quarterly report"},
                     {"content_type", "application/pdf"},
                     {"lock-token", nullptr}};
  augment_metadata(titled, NameForm::NFC);
  EXPECT_EQ(titled["title"], "Quarterly report");
  EXPECT_EQ(titled["basename"], "Quarterly report.pdf");
  EXPECT_TRUE(titled["lock-token"].is_null());

  Metadata attach = {{"url", "https://dms.example.org/docs/report"}, {"action", "attach"}};
  Metadata again = attach;
  augment_metadata(attach, NameForm::NFC);
  augment_metadata(again, NameForm::NFC);
  EXPECT_NE(attach["checksum"], again["checksum"]);
  EXPECT_NE(attach["checksum"], "f3605b4832c11a90addca6e7c2ca2bd9");

  for (Metadata bad : {Metadata::object(), Metadata{{"url", nullptr}}, Metadata{{"url", 3}}}) {
    EXPECT_THROW(augment_metadata(bad, NameForm::NFC), std::invalid_argument) << bad.dump();
  }
}

TEST(WorkingCopyTest, MergeStoredMetadata) {
  const Metadata current = {{"url", "u"}, {"title", "New title"}, {"lock-token", nullptr}};
  struct Case {
    const char* stored;
    Metadata expected;
  };
  const Case kCases[] = {
      {R"({"title": "Old", "synced_at": 12.5, "uploaded": true, "lock-token": "opaquelocktoken:1"})",
       {{"title", "New title"},
        {"synced_at", 12.5},
        {"uploaded", true},
        {"lock-token", nullptr},
        {"url", "u"}}},
      {"not json", current},
      {"", current},
      {"[1, 2]", current},
      {"{\"title\": ", current},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    auto merged = merge_stored_metadata(c.stored, current);
    EXPECT_EQ(merged.dump(), c.expected.dump());
  }
}

class CopyStreamTest : public test::Sandbox {
 protected:
  // The directory's entries, so a test can tell that no temporary file was left behind.
  std::vector<std::string> entries(const std::filesystem::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      names.push_back(path_to_utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CopyStreamTest, CopiesTheRestInPieces) {
  // More than two pieces, with every byte value.
  std::string content(2 * kDownloadChunkSize + 4321, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) {
    content[i] = static_cast<char>(i * 7 % 256);
  }
  auto source_path = write_file("source.bin", "HEADER\n" + content);
  auto store = sandbox() / "store";
  std::filesystem::create_directory(store);
  auto target = store / u8path(kResumeNfc);
  write_text_file(target, "an older copy");

  auto source = open_file(source_path, "rb");
  ASSERT_EQ(std::fseek(source.get(), 7, SEEK_SET), 0);
  EXPECT_EQ(copy_stream_to_file(source.get(), target), content.size());
  EXPECT_EQ(read_file(target), content);
  EXPECT_EQ(entries(store), std::vector<std::string>{kResumeNfc});
}

TEST_F(CopyStreamTest, FailureLeavesTargetAlone) {
  ScopedRetrySleep no_wait([](double) {});
  auto store = sandbox() / "store";
  std::filesystem::create_directory(store);
  auto target = store / "report.pdf";
  write_text_file(target, "the copy the user edited");

  // A stream that cannot be read. Not every C library flags reading a write-only stream as an
  // error (Windows' reports an empty stream); where it does, the copy must fail.
  auto unreadable = open_file(sandbox() / "out.bin", "wb");
  char probe = 0;
  bool flagged =
      std::fread(&probe, 1, 1, unreadable.get()) == 0 && std::ferror(unreadable.get()) != 0;
  std::clearerr(unreadable.get());
  if (flagged) {
    EXPECT_THROW(copy_stream_to_file(unreadable.get(), target), std::system_error);
    EXPECT_EQ(read_file(target), "the copy the user edited");
    EXPECT_EQ(entries(store), std::vector<std::string>{"report.pdf"});
  }

  // A directory that does not exist.
  auto source = open_file(write_file("source.bin", "content"), "rb");
  EXPECT_THROW(copy_stream_to_file(source.get(), sandbox() / "missing" / "report.pdf"),
               std::system_error);
  EXPECT_FALSE(std::filesystem::exists(sandbox() / "missing"));
}

}  // namespace
}  // namespace dovrin
