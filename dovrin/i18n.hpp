// The user-interface language and the translation of user-visible texts.
//
// The language is chosen once at start-up: DOVRIN_LANGUAGE when set and non-empty (used as it
// is), otherwise the platform's rule (the Windows user-interface language, the macOS preferred
// languages), otherwise "en". Texts are looked up in the compiled gettext catalogue
// <locales>/<lang>/LC_MESSAGES/dovrin.mo. When no catalogue exists for the chosen language the
// English texts are shown and a warning is logged once.
//
// Threads: init_language runs once before other threads start; `_` may then be called from any
// thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace dovrin {

inline constexpr std::string_view kSupportedLanguages[] = {"de", "en", "fr"};
inline constexpr const char* kCatalogueDomain = "dovrin";

// A compiled gettext catalogue (.mo file), either byte order.
class Catalogue {
 public:
  // Nothing when the file is missing or not a valid catalogue.
  static std::optional<Catalogue> load(const std::filesystem::path& path);
  static std::optional<Catalogue> parse(std::string_view data);

  const std::string* find(std::string_view msgid) const;
  std::size_t size() const { return messages_.size(); }

 private:
  std::unordered_map<std::string, std::string> messages_;
};

// The language the platform asks for, before DOVRIN_LANGUAGE is considered: defined in the
// platform's own file ("en" where the platform has no rule).
std::string system_language();

// Windows: the locale name of a language identifier ("de_CH" for 0x0807), nothing when the
// identifier is not in the table.
std::optional<std::string> windows_locale_name(unsigned short langid);
// Windows rule: locale name of the identifier, first two letters, "en" when unknown or
// not supported.
std::string language_from_windows_langid(unsigned short langid);
// macOS rule: the first preferred language whose first two letters are supported; "en" else.
std::string language_from_preferred(const std::vector<std::string>& preferred);

// DOVRIN_LANGUAGE, then the platform's rule.
std::string choose_language();

// Where the catalogues are looked for, in order: the explicit directory if given, then
// "dovrin/locales" and "locales" beside the executable, then the build tree's catalogues.
std::vector<std::filesystem::path> locales_search_path();

// Chooses the language (or takes the one given) and loads its catalogue. Answers false when
// no catalogue was found, in which case English texts are used.
bool init_language(std::optional<std::string> language = std::nullopt,
                   std::optional<std::filesystem::path> locales_dir = std::nullopt);

const std::string& current_language();

// The translation of an English text; the text itself when there is none.
std::string _(std::string_view msgid);

// The running executable, and its directory; empty when the system does not tell.
std::filesystem::path executable_path();
std::filesystem::path executable_dir();

}  // namespace dovrin
