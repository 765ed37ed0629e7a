/*
 * Reads the agent's settings key file with GLib's key-file parser and loads the file afresh on
 * every call. read_settings copies each key of the Settings group, as raw text, into a Settings
 * object. read_editor_setting scans the groups named "Editors/" plus an extension and returns the
 * first one whose extension matches without regard to case and which has both an Editor and an
 * Executable value. A file that fails to load yields empty settings or no editor.
 */
#include "dovrin/linux/settings_file.hpp"

#include <memory>

#include <glib.h>

namespace dovrin::linux_shell {

namespace {

struct KeyFileFree {
  void operator()(GKeyFile* f) const noexcept { g_key_file_free(f); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

KeyFilePtr load(const std::filesystem::path& file) {
  KeyFilePtr keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) {
    // A load failure returns null; the unique_ptr frees the unused key file on the way out.
    return nullptr;
  }
  return keys;
}

std::optional<std::string> value(GKeyFile* keys, const char* group, const char* key) {
  // Raw value: the text as written, without the key file's list and escape rules beyond the
  // line itself.
  gchar* raw = g_key_file_get_value(keys, group, key, nullptr);
  if (raw == nullptr) {
    return std::nullopt;
  }
  std::string text(raw);
  g_free(raw);
  return text;
}

}  // namespace

Settings read_settings(const std::filesystem::path& file) {
  Settings settings;
  auto keys = load(file);
  if (!keys) {
    return settings;
  }
  gchar** names = g_key_file_get_keys(keys.get(), "Settings", nullptr, nullptr);
  // The key array is null when the group is absent, so the loop checks the array itself as well as
  // its null terminator.
  for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
    if (auto text = value(keys.get(), "Settings", *name)) {
      settings.set(*name, *text);
    }
  }
  g_strfreev(names);
  return settings;
}

std::optional<EditorSetting> read_editor_setting(const std::filesystem::path& file,
                                                 const std::string& extension) {
  auto keys = load(file);
  if (!keys) {
    return std::nullopt;
  }
  gchar** groups = g_key_file_get_groups(keys.get(), nullptr);
  std::optional<EditorSetting> found;
  // The loop stops at the first group that yields a complete setting; later groups for the same
  // extension are ignored.
  for (gchar** group = groups; group != nullptr && *group != nullptr && !found; ++group) {
    std::string name(*group);
    // The offset 8 skips "Editors/", so the group "Editors/.ODT" matches the extension ".odt".
    if (!name.starts_with("Editors/") ||
        g_ascii_strcasecmp(name.c_str() + 8, extension.c_str()) != 0) {
      continue;
    }
    EditorSetting setting{value(keys.get(), *group, "Editor").value_or(""),
                          value(keys.get(), *group, "Executable").value_or("")};
    // A matching group whose Editor or Executable value is missing or empty is skipped, and the
    // search goes on.
    if (!setting.editor.empty() && !setting.executable.empty()) {
      found = setting;
    }
  }
  g_strfreev(groups);
  return found;
}

}  // namespace dovrin::linux_shell
