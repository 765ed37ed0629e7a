/*
 * Tests the reader of the zem header: lines of "key:value" that end at a line of blanks, with the
 * document's content after them. parse_zem_header fills Metadata from the header and moves
 * `offset` to the first byte of the content; bad input throws ZemFormatError, which carries a line
 * number and a message. The file tests read the header from an open stream with read_zem_metadata
 * and then copy the rest of that same stream to a file. The copy must come second, because it
 * starts wherever the header read left the stream.
 */
#include "dovrin/zem.hpp"

#include <gtest/gtest.h>

#include "dovrin/osutils.hpp"
#include "dovrin/working_copy.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

using namespace std::string_literals;

TEST(ZemTest, ReadsHeader) {
  // One case: the whole file, the header it must give, and the bytes that must remain after the
  // offset.
  struct Case {
    std::string file;
    Metadata header;
    std::string content;
  };
  // LF and CRLF line ends are both accepted, and CR stays part of the content.
  const Case kCases[] = {
      {"url:https://x/doc\ntitle:Doc\n\nCONTENT",
       {{"url", "https://x/doc"}, {"title", "Doc"}},
       "CONTENT"},
      {"url:https://x/doc\r\ntitle:Doc\r\n\r\nA\r\nB\r\n",
       {{"url", "https://x/doc"}, {"title", "Doc"}},
       "A\r\nB\r\n"},
      // The value keeps leading blanks and every ":" after the first.
      {"url:https://x:8080/doc\ntitle: Doc\nlock-token:opaquelocktoken:1\n\n",
       {{"url", "https://x:8080/doc"}, {"title", " Doc"}, {"lock-token", "opaquelocktoken:1"}},
       ""},
      // Trailing white space is removed; a line of blanks ends the header.
      {"url:u \t\v\f\r\n \t \nrest\n\n", {{"url", "u"}}, "rest\n\n"},
      // No ending line: the header runs to the end of the file.
      {"url:u\ntitle:t", {{"url", "u"}, {"title", "t"}}, ""},
      {"url:u\n", {{"url", "u"}}, ""},
      // A later line replaces an earlier one.
      {"url:a\ntitle:x\nurl:b\n\n", {{"url", "b"}, {"title", "x"}}, ""},
      {"url:u\ntitle:R\xc3\xa9sum\xc3\xa9\tQ3\nx-custom:\n\n",
       {{"url", "u"}, {"title", "R\xc3\xa9sum\xc3\xa9\tQ3"}, {"x-custom", ""}},
       ""},
      // The content is taken byte for byte.
      {"url:u\n\n\0\xff\n\0"s, {{"url", "u"}}, "\0\xff\n\0"s},
      // Only the header is limited, not what follows it.
      {"url:u\n\n" + std::string(2 * kZemMaxHeaderBytes, '\n'),
       {{"url", "u"}},
       std::string(2 * kZemMaxHeaderBytes, '\n')},
  };
  for (const auto& c : kCases) {
    // Only the first 60 characters are traced, because the last case's file is twice
    // kZemMaxHeaderBytes long.
    SCOPED_TRACE(testing::PrintToString(c.file.substr(0, 60)));
    std::size_t offset = 0;
    auto header = parse_zem_header(c.file, offset);
    // Compares the dumped text, so keys and values must match exactly, including empty values such
    // as "x-custom".
    EXPECT_EQ(header.dump(), c.header.dump());
    EXPECT_EQ(c.file.substr(offset), c.content);
  }
}

// Each case names the reported line, with 0 for a problem of the whole file, and a fragment the
// message must contain.
TEST(ZemTest, RejectsBadHeaders) {
  struct Case {
    std::string file;
    std::size_t line;
    const char* problem;
  };
  // The header is one url line plus kZemMaxHeaderLines lines of "k:v", so line kZemMaxHeaderLines
  // + 1 is the first one over the limit.
  std::string many_lines = "url:u\n";
  for (std::size_t i = 0; i < kZemMaxHeaderLines; ++i) {
    many_lines += "k:v\n";
  }
  const Case kCases[] = {
      {"", 0, "empty"},
      {"title:x\n\nbody", 0, "no \"url\""},
      {"url:\n\n", 0, "\"url\" is empty"},
      {"url:u\njunk line\n\n", 2, "without \":\""},
      {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", 1, "without \":\""},
      {"\0\1\2binary"s, 1, "binary"},
      {"PK\3\4\0\0:zip"s, 1, "binary"},
      {"url:u\rtitle:t\r\r\rbody", 1, "binary"},
      {"url:u\ntitle:\xff\xfe\n\n", 2, "UTF-8"},
      {"url:u\ntitle:\xc3\n\n", 2, "UTF-8"},
      {"url:u\nx:" + std::string(kZemMaxHeaderBytes, 'a') + "\n\n", 2, "longer than"},
      {many_lines + "\n", kZemMaxHeaderLines + 1, "more than"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.file.substr(0, 40)));
    std::size_t offset = 0;
    try {
      parse_zem_header(c.file, offset);
      // Reached only when nothing is thrown. An exception of another type escapes the loop and
      // fails the test on its own.
      ADD_FAILURE() << "no error";
    } catch (const ZemFormatError& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
      // Only errors tied to a line must also name "line N" in their text.
      if (c.line > 0) {
        EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos)
            << e.what();
      }
    }
  }
}

class ZemFileTest : public test::Sandbox {};

TEST_F(ZemFileTest, HeaderIntoMetadataThenContentIntoStore) {
  // Three full download chunks plus 17 bytes, so the copy crosses chunk borders and ends on a
  // partial chunk. The 0 and 0xff bytes at both ends show the copy is byte for byte.
  std::string content(3 * kDownloadChunkSize + 17, 'x');
  content[0] = '\0';
  content[content.size() - 1] = '\xff';
  auto path = write_file("doc.zem",
                         "url:https://dms.example.org/docs/report\ntitle:Report\n"
                         "content_type:application/pdf\nlock-token:abc\n\n" +
                             content);
  auto stream = retrying_open(path, "rb");
  Metadata metadata = Document::fresh_metadata();
  // The expected result keeps the keys of fresh_metadata, such as the empty meta_type, and adds
  // the header's keys.
  read_zem_metadata(stream.get(), metadata);
  EXPECT_EQ(metadata.dump(), Metadata({{"title", "Report"},
                                       {"content_type", "application/pdf"},
                                       {"meta_type", ""},
                                       {"url", "https://dms.example.org/docs/report"},
                                       {"lock-token", "abc"}})
                                 .dump());

  // Gives the basename "Report.pdf" from the title and content_type, and turns lock-token "abc"
  // into "opaquelocktoken:abc".
  augment_metadata(metadata, NameForm::NFC);
  auto target = sandbox() / u8path(metadata["basename"].get<std::string>());
  // The copy answers the number of bytes written, which must equal the content size.
  EXPECT_EQ(copy_stream_to_file(stream.get(), target), content.size());
  EXPECT_EQ(test::read_file(sandbox() / "Report.pdf"), content);
  EXPECT_EQ(metadata["lock-token"], "opaquelocktoken:abc");
}

// The header has no "url", so reading fails. The metadata must then equal a fresh one, with
// nothing from the bad header merged in.
TEST_F(ZemFileTest, BadFileLeavesMetadataAlone) {
  auto path = write_file("bad.zem", "title:Stolen\ncontent_type:text/plain\n\nbody");
  auto stream = retrying_open(path, "rb");
  Metadata metadata = Document::fresh_metadata();
  EXPECT_THROW(read_zem_metadata(stream.get(), metadata), ZemFormatError);
  EXPECT_EQ(metadata, Document::fresh_metadata());
}

}  // namespace
}  // namespace dovrin
