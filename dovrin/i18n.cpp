/*
 * Loads a compiled gettext catalogue for the chosen user-interface language and answers text
 * lookups from it. The language and the loaded catalogue live in one function-local static state.
 * init_language fills that state by choosing a language, walking the search directories and
 * parsing the first catalogue that loads; `_` and current_language only read it. Catalogue::parse
 * turns the raw file bytes into a map from English text to translation, and rejects the whole file
 * when any header field or table entry lies outside the data. The platform rules reduce to a
 * supported two-letter code or "en".
 */
#include "dovrin/i18n.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dovrin/log.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/version_config.hpp"

namespace dovrin {

namespace {

// Language starts as "en", so current_language answers it even before init_language runs; the
// catalogue stays empty until a file loads.
struct LanguageState {
  std::string language = "en";
  std::optional<Catalogue> catalogue;
};

LanguageState& state() {
  static LanguageState s;
  return s;
}

bool is_supported(std::string_view lang) {
  for (auto supported : kSupportedLanguages) {
    if (supported == lang) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<Catalogue> Catalogue::parse(std::string_view data) {
  constexpr std::uint32_t kMagic = 0x950412de;
  auto read32 = [&](std::size_t offset, bool swap) -> std::optional<std::uint32_t> {
    // The offset test comes first so that size - offset cannot wrap. With 10 bytes, offset 8
    // leaves 2 < 4 and fails, and offset 12 fails the first test.
    if (offset > data.size() || data.size() - offset < 4) {
      return std::nullopt;
    }
    std::uint32_t v = 0;
    std::memcpy(&v, data.data() + offset, 4);
    if (swap) {
      v = ((v & 0xFFU) << 24U) | ((v & 0xFF00U) << 8U) | ((v >> 8U) & 0xFF00U) | (v >> 24U);
    }
    return v;
  };
  auto magic = read32(0, false);
  if (!magic) {
    return std::nullopt;
  }
  bool swap = false;
  // A mismatch may mean the file was written in the other byte order. In that case the swapped
  // reading must match, and swap then applies to every later field.
  if (*magic != kMagic) {
    swap = true;
    if (read32(0, true) != kMagic) {
      return std::nullopt;
    }
  }
  // The header words at 8, 12 and 16 are the entry count and the offsets of the original and
  // translation tables; each table is a run of 8-byte length/offset pairs.
  auto count = read32(8, swap);
  auto originals = read32(12, swap);
  auto translations = read32(16, swap);
  if (!count || !originals || !translations) {
    return std::nullopt;
  }
  auto string_at = [&](std::uint32_t table,
                       std::uint32_t index) -> std::optional<std::string_view> {
    // Widened before the multiply so the entry address is computed in size_t; entry i of a table
    // at offset 28 sits at 28 + 8*i.
    std::size_t entry = static_cast<std::size_t>(table) + static_cast<std::size_t>(index) * 8;
    auto length = read32(entry, swap);
    auto offset = read32(entry + 4, swap);
    if (!length || !offset || *offset > data.size() || data.size() - *offset < *length) {
      return std::nullopt;
    }
    return data.substr(*offset, *length);
  };
  Catalogue catalogue;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto original = string_at(*originals, i);
    auto translation = string_at(*translations, i);
    // One unreadable entry rejects the whole catalogue rather than loading part of it.
    if (!original || !translation) {
      return std::nullopt;
    }
    if (original->empty()) {
      continue;  // the header entry
    }
    // Plural entries hold "singular\0plural"; the singular is the key and its first form the text.
    std::string key(original->substr(0, original->find('\0')));
    std::string text(translation->substr(0, translation->find('\0')));
    // Empty translations are left out so `_` falls back to the English text; emplace keeps the
    // first of any duplicate keys.
    if (!text.empty()) {
      catalogue.messages_.emplace(std::move(key), std::move(text));
    }
  }
  return catalogue;
}

std::optional<Catalogue> Catalogue::load(const std::filesystem::path& path) {
  try {
    return parse(read_text_file(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

const std::string* Catalogue::find(std::string_view msgid) const {
  // Builds a std::string for each lookup, because the map is keyed by std::string.
  auto it = messages_.find(std::string(msgid));
  return it == messages_.end() ? nullptr : &it->second;
}

std::string language_from_windows_langid(unsigned short langid) {
  auto name = windows_locale_name(langid);
  if (!name || name->size() < 2) {
    return "en";
  }
  // The first two characters decide: 0x0807 gives "de_CH" and so "de", while "wen_DE" gives "we",
  // which is unsupported and becomes "en".
  std::string lang = name->substr(0, 2);
  return is_supported(lang) ? lang : "en";
}

std::string language_from_preferred(const std::vector<std::string>& preferred) {
  for (const auto& entry : preferred) {
    // substr(0, 2) keeps the first two characters whatever follows, so "fr-CA" gives "fr"; a
    // shorter entry is kept whole, and an empty one never matches.
    std::string lang = entry.substr(0, 2);
    if (is_supported(lang)) {
      return lang;
    }
  }
  return "en";
}

std::string choose_language() {
  // The value is not checked against kSupportedLanguages; an unsupported value still becomes the
  // language and merely finds no catalogue.
  if (const char* env = std::getenv("DOVRIN_LANGUAGE"); env != nullptr && *env != '\0') {
    return env;
  }
  return system_language();
}

std::vector<std::filesystem::path> locales_search_path() {
  std::vector<std::filesystem::path> dirs;
  auto exe = executable_dir();
  if (!exe.empty()) {
    dirs.push_back(exe / "dovrin" / "locales");
    dirs.push_back(exe / "locales");
    // A macOS application bundle: Contents/MacOS beside Contents/Resources.
    dirs.push_back(exe.parent_path() / "Resources" / "locales");
  }
  // The build-tree directory comes last, and it is the only entry when the executable's directory
  // is unknown.
  dirs.push_back(u8path(kBuildLocalesDir));
  return dirs;
}

bool init_language(std::optional<std::string> language,
                   std::optional<std::filesystem::path> locales_dir) {
  auto& s = state();
  s.language = language ? *language : choose_language();
  // Cleared before the search so that a failed second call leaves no catalogue of the previous
  // language in place.
  s.catalogue.reset();
  std::vector<std::filesystem::path> dirs;
  if (locales_dir) {
    dirs.push_back(*locales_dir);
  } else {
    dirs = locales_search_path();
  }
  for (const auto& dir : dirs) {
    // For example <dir>/de/LC_MESSAGES/dovrin.mo. A file that is missing or fails to parse in one
    // directory lets the next directory be tried.
    auto file = dir / u8path(s.language) / "LC_MESSAGES" / (std::string(kCatalogueDomain) + ".mo");
    if (auto catalogue = Catalogue::load(file)) {
      s.catalogue = std::move(catalogue);
      return true;
    }
  }
  main_logger()->warn("No message catalogue for language {}; texts are shown in English",
                      s.language);
  return false;
}

const std::string& current_language() {
  return state().language;
}

std::string _(std::string_view msgid) {
  const auto& catalogue = state().catalogue;
  if (catalogue) {
    if (const auto* text = catalogue->find(msgid)) {
      // Returns a copy of the translation.
      return *text;
    }
  }
  return std::string(msgid);
}

}  // namespace dovrin
