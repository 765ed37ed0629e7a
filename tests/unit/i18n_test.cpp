#include "dovrin/i18n.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "dovrin/text.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin {
namespace {

const std::filesystem::path kLocales = dovrin::test::build_paths::locales_dir;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    set(value);
  }
  ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value != nullptr ? value : "");
#else
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

class LanguageTest : public ::testing::Test {
 protected:
  void TearDown() override { init_language("en", kLocales); }
};

TEST_F(LanguageTest, OverrideChoosesFrenchWhateverTheSystemSays) {
  ScopedEnv env("DOVRIN_LANGUAGE", "fr");
  EXPECT_EQ(choose_language(), "fr");
  ASSERT_TRUE(init_language(std::nullopt, kLocales));
  EXPECT_EQ(current_language(), "fr");
  EXPECT_EQ(_("Unsupported document type"), "Type de document non pris en charge");
  EXPECT_EQ(_("Yes"), "Oui");
}

TEST_F(LanguageTest, OverrideIsUsedUncheckedAndAnEmptyOneIsIgnored) {
  {
    ScopedEnv env("DOVRIN_LANGUAGE", "it");
    EXPECT_EQ(choose_language(), "it");
  }
  ScopedEnv env("DOVRIN_LANGUAGE", "");
  EXPECT_EQ(choose_language(), system_language());
}

TEST_F(LanguageTest, GermanCatalogueKeepsPlaceholders) {
  ASSERT_TRUE(init_language("de", kLocales));
  EXPECT_EQ(_("Cancel"), "Abbrechen");
  std::string text =
      _("No application found for opening the document \"{document}\". Editing aborted.");
  EXPECT_NE(text.find("{document}"), std::string::npos) << text;
  EXPECT_NE(fill_placeholders(text, {{"document", "a.xyz"}}).find("a.xyz"), std::string::npos);
}

TEST_F(LanguageTest, WithoutACatalogueTheEnglishTextsAreShown) {
  EXPECT_FALSE(init_language("it", kLocales));
  EXPECT_EQ(current_language(), "it");
  EXPECT_EQ(_("Cancel"), "Cancel");
  test::TempDir empty;
  EXPECT_FALSE(init_language("fr", empty.path()));
  EXPECT_EQ(_("Yes"), "Yes");
}

TEST_F(LanguageTest, UnknownTextsAreShownAsTheyAre) {
  ASSERT_TRUE(init_language("fr", kLocales));
  EXPECT_EQ(_("A text nobody translated"), "A text nobody translated");
}

TEST(WindowsLanguageTest, IdentifiersMapThroughTheLocaleTable) {
  struct Case {
    unsigned short langid;
    const char* locale;
    const char* language;
  };
  static constexpr Case kCases[] = {
      {0x0807, "de_CH", "de"}, {0x0407, "de_DE", "de"}, {0x0c07, "de_AT", "de"},
      {0x040c, "fr_FR", "fr"}, {0x100c, "fr_CH", "fr"}, {0x0409, "en_US", "en"},
      {0x0809, "en_GB", "en"}, {0x0410, "it_IT", "en"}, {0x0411, "ja_JP", "en"},
      {0x9999, nullptr, "en"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.langid);
    auto locale = windows_locale_name(c.langid);
    if (c.locale != nullptr) {
      EXPECT_EQ(locale, c.locale);
    } else {
      EXPECT_FALSE(locale);
    }
    EXPECT_EQ(language_from_windows_langid(c.langid), c.language);
  }
}

TEST(MacLanguageTest, FirstSupportedPreferredLanguageWins) {
  EXPECT_EQ(language_from_preferred({"it-CH", "fr-CH", "de-CH"}), "fr");
  EXPECT_EQ(language_from_preferred({"de-DE"}), "de");
  EXPECT_EQ(language_from_preferred({"ja", "it"}), "en");
  EXPECT_EQ(language_from_preferred({}), "en");
}

TEST(CatalogueTest, RejectsDamagedFiles) {
  EXPECT_FALSE(Catalogue::parse(""));
  EXPECT_FALSE(Catalogue::parse("not a catalogue at all"));
  // Right magic, offsets pointing far outside the data.
  std::string bad("\xde\x12\x04\x95\0\0\0\0\x05\0\0\0\xff\xff\0\0\xff\xff\0\0", 20);
  EXPECT_FALSE(Catalogue::parse(bad));
  auto good = Catalogue::load(kLocales / "fr" / "LC_MESSAGES" / "dovrin.mo");
  ASSERT_TRUE(good);
  EXPECT_GT(good->size(), 50U);
}

}  // namespace
}  // namespace dovrin
