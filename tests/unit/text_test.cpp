#include "dovrin/text.hpp"

#include <gtest/gtest.h>

namespace dovrin {
namespace {

TEST(TextTest, Base64) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  const Case kCases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\nYmFy", "foobar"},    // line breaks are skipped
      {"Zm9", std::nullopt},       // padding missing
      {"Z", std::nullopt},         // dangling character
      {"Zg==Zg==", std::nullopt},  // data after padding
      {"Zm9v=", std::nullopt},
      {"Zm9v!", std::nullopt},  // not of the alphabet
      {"%%%", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_decode(c.input), c.expected);
  }
  for (const std::string& s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  }
}

TEST(TextTest, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%4"), "%4");
  EXPECT_EQ(percent_decode("%zz%41"), "%zzA");
}

TEST(TextTest, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("Grüße 日本 😀"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc3"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
}

TEST(TextTest, ScrubSecretsMasksTokensAndCredentials) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJqZG9lIiwiYWN0aW9uIjoiY2hlY2tvdXQifQ."
      "c2lnbmF0dXJlc2lnbmF0dXJl";
  struct Case {
    std::string input;
    std::string must_not_contain;
    std::string must_contain;
  };
  const Case kCases[] = {
      {"Controller#register_and_handle -> [dv:" + jwt + "]", jwt.substr(20), "dv:eyJh"},
      {"headers {'Authorization': 'Bearer " + jwt + "'}", jwt.substr(10), "Bearer "},
      {"Authorization: Basic am9lOnNlY3JldHBhc3N3b3Jk", "am9lOnNlY3JldHBhc3N3b3Jk", "Basic "},
      {"Basic x", "Basic x", "Basic [redacted]"},
      {"URL=http://dms/docs/1/checkout?_authenticator=3f2a9c0d1e5b7a8c9d0e1f2a3b4c5d6e&x=1",
       "3f2a9c0d1e5b7a8c9d0e1f2a3b4c5d6e", "?_authenticator=3f2a...[redacted 32]&x=1"},
      {R"(proxies={"https":"http://alice:pa%40ss:w@proxy:3128"})", "pa%40ss",
       R"("http://alice:[redacted]@proxy:3128")"},
      {"proxy http://DOM\\alice:s3cret@proxy.corp:8080/ failed", "s3cret",
       "http://DOM\\alice:[redacted]@proxy.corp:8080/ failed"},
      {"https://0123456789abcdef@reports/1 http://a:b@h", ":b@",
       "https://0123456789abcdef@reports/1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string out = scrub_secrets(c.input);
    EXPECT_EQ(out.find(c.must_not_contain), std::string::npos) << out;
    EXPECT_NE(out.find(c.must_contain), std::string::npos) << out;
  }
  EXPECT_EQ(scrub_secrets("nothing secret: eyJ alone, Basically fine"),
            "nothing secret: eyJ alone, Basically fine");
  // A user name alone, and "@" only after the host, are no credentials.
  EXPECT_EQ(scrub_secrets("http://alice@proxy:3128 mailto://x/y@z https://h:443/a:b@c"),
            "http://alice@proxy:3128 mailto://x/y@z https://h:443/a:b@c");
}

TEST(TextTest, FillPlaceholders) {
  EXPECT_EQ(fill_placeholders("The document \"{document}\" ({status} {reason})",
                              {{"document", "a.docx"}, {"status", "423"}, {"reason", "Locked"}}),
            "The document \"a.docx\" (423 Locked)");
  EXPECT_EQ(fill_placeholders("{unknown} and {", {{"document", "x"}}), "{unknown} and {");
  // A value that looks like a placeholder is not filled again.
  EXPECT_EQ(fill_placeholders("{a}{b}", {{"a", "{b}"}, {"b", "B"}}), "{b}B");
}

}  // namespace
}  // namespace dovrin
