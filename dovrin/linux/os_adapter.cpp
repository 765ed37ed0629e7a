/*
 * Carries out the shell's desktop requests on Linux through GLib/GIO and Qt: opening files and
 * URLs, choosing and starting editors, composing mail, trashing files, reading proxy settings, and
 * showing dialogs, notifications and transfer progress. launch_editor takes the command from a
 * per-extension setting, or else the default application for the file's content type. It builds
 * the matching tracker, stores it in the document and returns its launch() result. Every dialog
 * runs inside a ModalScope, so modal_guard_ hears true before it and false after. GObject and
 * g_malloc'd results are held in small owning wrappers so that every return path frees them.
 */
#include "dovrin/linux/os_adapter.hpp"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <spdlog/spdlog.h>

#include "dovrin/controller.hpp"
#include "dovrin/document.hpp"
#include "dovrin/i18n.hpp"
#include "dovrin/linux/dialogs.hpp"
#include "dovrin/linux/editors.hpp"
#include "dovrin/linux/notifier.hpp"
#include "dovrin/linux/proc.hpp"
#include "dovrin/linux/secrets.hpp"
#include "dovrin/linux/settings_file.hpp"
#include "dovrin/log.hpp"
#include "dovrin/text.hpp"
#include "dovrin/proxy_environment.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/private_files.hpp"
#include "dovrin/transfer_progress.hpp"

namespace dovrin::linux_shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

template <typename T>
struct GObjectUnref {
  void operator()(T* object) const noexcept {
    if (object != nullptr) {
      g_object_unref(object);
    }
  }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GFree {
  void operator()(void* p) const noexcept { g_free(p); }
};
using GChars = std::unique_ptr<gchar, GFree>;

// Gives an empty string when GLib cannot form a URI from the absolute path.
std::string file_uri(const fs::path& path) {
  GChars uri(g_filename_to_uri(fs::absolute(path).c_str(), nullptr, nullptr));
  return uri ? std::string(uri.get()) : std::string();
}

// Opens a URI with the desktop's default handler; failures pass to the caller.
void open_uri(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("Cannot open " + uri + ": " + message);
  }
}

// The program found in PATH (or the path itself), symbolic links resolved.
fs::path resolve_program(const std::string& program) {
  // Follows symbolic links so the tracker sees the real executable's file name; if canonical
  // fails, the path as found in PATH is kept.
  GChars found(g_find_program_in_path(program.c_str()));
  if (!found) {
    return {};
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(found.get(), ec);
  return ec ? fs::path(found.get()) : resolved;
}

// Splits the blank-separated list and skips the empty pieces that doubled blanks leave, so
// "soffice.bin oosplash" gives {soffice.bin, oosplash}. With an empty list, the file name of the
// resolved program, or of the program as given, stands in.
ProcessNames names_of(const EditorEntry& entry, const std::string& program) {
  ProcessNames names;
  std::string listed(entry.process_names);
  std::size_t start = 0;
  while (start < listed.size()) {
    auto end = listed.find(' ', start);
    end = end == std::string::npos ? listed.size() : end;
    if (end > start) {
      names.insert(listed.substr(start, end - start));
    }
    start = end + 1;
  }
  if (names.empty()) {
    fs::path resolved = resolve_program(program);
    names.insert((resolved.empty() ? fs::path(program) : resolved).filename().string());
  }
  return names;
}

GObjectPtr<GAppInfo> default_app_for_name(const std::string& name) {
  gboolean uncertain = FALSE;
  // Guesses from the name alone with no data, so the extension decides; `uncertain` is not
  // consulted.
  GChars type(g_content_type_guess(name.c_str(), nullptr, 0, &uncertain));
  if (!type) {
    return nullptr;
  }
  return GObjectPtr<GAppInfo>(g_app_info_get_default_for_type(type.get(), FALSE));
}

// Starts a desktop application on the document through GIO, which reports the process id of
// applications it starts itself (none for those it activates over D-Bus).
Starter app_info_starter(GAppInfo* app) {
  // The starter takes its own reference, so it keeps the application object alive after the
  // caller's GObjectPtr has released it.
  std::shared_ptr<GAppInfo> holder(G_APP_INFO(g_object_ref(app)),
                                   [](GAppInfo* a) { g_object_unref(a); });
  return [holder](const fs::path& document) -> Started {
    std::string uri = file_uri(document);
    // The list points into `uri`, which outlives the launch call below.
    GList* uris = g_list_append(nullptr, uri.data());
    Started started;
    GError* error = nullptr;
    if (G_IS_DESKTOP_APP_INFO(holder.get())) {
      // Called during the launch with the spawned child's id. Because G_SPAWN_DO_NOT_REAP_CHILD
      // stops GLib from reaping, the child watch reaps the child and closes its pid when it exits.
      auto on_pid = [](GDesktopAppInfo*, GPid pid, gpointer data) {
        static_cast<Started*>(data)->pid = pid;
        g_child_watch_add(
            pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
      };
      auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
      started.ok = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(holder.get()), uris,
                                                             nullptr, flags, nullptr, nullptr,
                                                             on_pid, &started, &error) != FALSE;
    } else {
      // Other kinds of application info start without reporting a process, so started.pid stays
      // empty.
      started.ok = g_app_info_launch_uris(holder.get(), uris, nullptr, &error) != FALSE;
    }
    g_list_free(uris);
    if (error != nullptr) {
      started.error = error->message;
      g_clear_error(&error);
    }
    return started;
  };
}

// A file URI safe inside Thunderbird's quoted, comma-separated -compose values.
std::string compose_uri(const fs::path& path) {
  // Commas become %2C and apostrophes %27, the two characters that would split or end a quoted
  // -compose value.
  std::string out;
  for (char c : file_uri(path)) {
    if (c == ',') {
      out += "%2C";
    } else if (c == '\'') {
      out += "%27";
    } else {
      out += c;
    }
  }
  return out;
}

// Only an explicit false turns a flag off; a missing flags object, a missing flag or a non-boolean
// value all count as on.
bool flag_on(const json& metadata, const char* name) {
  auto flags = metadata.find("flags");
  if (flags == metadata.end() || !flags->is_object()) {
    return true;
  }
  auto flag = flags->find(name);
  return flag == flags->end() || !flag->is_boolean() || flag->get<bool>();
}

std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Attachments come from payload tempfiles that exist as regular files, link lines from titled
// payloads, and the bcc from the payloads' bcc fields.
std::vector<std::string> mail_command(const json& metadata,
                                      const std::optional<std::string>& thunderbird) {
  std::vector<fs::path> attachments;
  std::vector<std::pair<std::string, std::string>> links;  // title, address
  std::set<std::string> bccs;
  json payloads = metadata.value("payloads", json::array());
  for (const auto& payload : payloads) {
    if (!payload.is_object()) {
      continue;
    }
    std::string tempfile = text_of(payload, "tempfile");
    std::error_code ec;
    if (!tempfile.empty() && fs::is_regular_file(u8path(tempfile), ec)) {
      attachments.push_back(u8path(tempfile));
    }
    std::string title = text_of(payload, "title");
    if (flag_on(metadata, "links") && !title.empty()) {
      links.emplace_back(title, text_of(payload, "document-url"));
    }
    // Every payload's bcc goes into the set, empty ones included, so a bcc is used only when all
    // payloads name the same non-empty address; {"a@x", ""} has two entries and yields none.
    bccs.insert(text_of(payload, "bcc"));
  }
  std::optional<std::string> bcc;
  if (flag_on(metadata, "bcc") && bccs.size() == 1 && !bccs.begin()->empty()) {
    bcc = *bccs.begin();
  }

  // With the compose program, the fields are joined into a single argument such as
  // attachment='u1,u2',bcc='a@x',format=html,body='...'.
  if (thunderbird) {
    std::vector<std::string> fields;
    if (!attachments.empty()) {
      std::string list;
      for (const auto& a : attachments) {
        list += (list.empty() ? "" : ",") + compose_uri(a);
      }
      fields.push_back("attachment='" + list + "'");
    }
    // An address that could end the quoted value is left out rather than passed on.
    if (bcc && bcc->find_first_of("',\"") == std::string::npos) {
      fields.push_back("bcc='" + *bcc + "'");
    }
    if (!links.empty()) {
      std::string body = "<span>Links:</span><ul>";
      for (const auto& [title, address] : links) {
        // Both the address and the title are escaped, because they are inserted into HTML markup.
        body += "<li><a href=\"" + html_escape(address) + "\">" + html_escape(title) + "</a></li>";
      }
      body += "</ul>";
      fields.push_back("format=html");
      fields.push_back("body='" + body + "'");
    }
    std::string compose;
    for (const auto& f : fields) {
      compose += (compose.empty() ? "" : ",") + f;
    }
    return {*thunderbird, "-compose", compose};
  }

  // Without it, xdg-email gets each value as a separate argument, so no quoting is needed and the
  // body stays plain text.
  std::vector<std::string> command{"xdg-email", "--utf8"};
  if (bcc) {
    command.insert(command.end(), {"--bcc", *bcc});
  }
  if (!links.empty()) {
    std::string body = "Links:\n";
    for (const auto& [title, address] : links) {
      body += "- " + title + ": " + address + "\n";
    }
    command.insert(command.end(), {"--body", body});
  }
  for (const auto& a : attachments) {
    command.insert(command.end(), {"--attach", a.string()});
  }
  return command;
}

// Holds the shell's ticks while a modal dialog runs.
class LinuxOSAdapter::ModalScope {
 public:
  // Opens the guard on construction and closes it on destruction, so an exception thrown from a
  // dialog still lets the shell's ticks run again.
  explicit ModalScope(LinuxOSAdapter& adapter) : adapter_(adapter) {
    if (adapter_.modal_guard_) {
      adapter_.modal_guard_(true);
    }
  }
  ~ModalScope() {
    if (adapter_.modal_guard_) {
      adapter_.modal_guard_(false);
    }
  }
  ModalScope(const ModalScope&) = delete;
  ModalScope& operator=(const ModalScope&) = delete;

 private:
  LinuxOSAdapter& adapter_;
};

LinuxOSAdapter::LinuxOSAdapter(fs::path data_dir, fs::path config_dir)
    : data_dir_(std::move(data_dir)),
      config_dir_(std::move(config_dir)),
      notifier_(std::make_unique<Notifier>([this](const std::string& url) {
        // The opener catches here, so a URL that cannot be opened from a notification click is
        // logged instead of escaping into Qt's signal dispatch.
        try {
          launch_browser(url);
        } catch (const std::exception& e) {
          main_logger()->error("{}", e.what());
        }
      })) {}

LinuxOSAdapter::~LinuxOSAdapter() = default;

void LinuxOSAdapter::set_tray(QSystemTrayIcon* tray) {
  notifier_->set_tray(tray);
  tray_ = tray;
  // A saved idle tooltip belonged to the previous tray and would be put back on the wrong one.
  idle_tooltip_.reset();
}

std::string LinuxOSAdapter::tray_tooltip() const {
  return tray_ ? tray_->toolTip().toStdString() : std::string();
}

QAction* LinuxOSAdapter::progress_action() {
  if (!progress_action_) {
    // Created hidden on first request and shown only while a status is being displayed.
    progress_action_ = std::make_unique<QAction>();
    progress_action_->setVisible(false);
    // The entry is the way to stop the transfer; the resident's wait hook lets the click in
    // while the transfer runs.
    QObject::connect(progress_action_.get(), &QAction::triggered,
                     [] { TransferMeter::cancel_running(); });
  }
  return progress_action_.get();
}

void LinuxOSAdapter::show_transfer_progress(const std::optional<TransferStatus>& status) {
  if (!status) {
    // idle_tooltip_ is set only while a transfer is shown; an empty status restores the tooltip
    // saved before the first update and ends the progress notification.
    if (tray_ && idle_tooltip_) {
      tray_->setToolTip(*idle_tooltip_);
    }
    idle_tooltip_.reset();
    if (progress_action_) {
      progress_action_->setVisible(false);
    }
    notifier_->end_progress();
    return;
  }
  QString text = QString::fromStdString(transfer_text(*status));
  if (tray_) {
    // Saved only on the first update, so later updates do not overwrite the idle tooltip with
    // transfer text.
    if (!idle_tooltip_) {
      idle_tooltip_ = tray_->toolTip();
    }
    tray_->setToolTip(text);
  }
  if (progress_action_) {
    progress_action_->setText(QString::fromStdString(
        fill_placeholders(_("Cancel: {transfer}"), {{"transfer", text.toStdString()}})));
    progress_action_->setVisible(true);
  }
  notifier_->show_progress(text.toStdString(), status->percent);
}

void LinuxOSAdapter::alert(const std::string& title, const std::string& message) {
  log_shown("alert", title, message);
  ModalScope modal(*this);
  QMessageBox box(QMessageBox::Information, QString::fromStdString(title),
                  QString::fromStdString(message), QMessageBox::Ok);
  // Plain text, so markup characters in titles or messages appear literally.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool LinuxOSAdapter::prompt(const std::string& title, const std::string& message,
                            const std::optional<std::string>& yes_label,
                            const std::optional<std::string>& no_label) {
  ModalScope modal(*this);
  QMessageBox box(QMessageBox::Question, QString::fromStdString(title),
                  QString::fromStdString(message));
  box.setTextFormat(Qt::PlainText);
  QPushButton* yes =
      box.addButton(QString::fromStdString(yes_label.value_or(_("Yes"))), QMessageBox::YesRole);
  QPushButton* no =
      box.addButton(QString::fromStdString(no_label.value_or(_("Cancel"))), QMessageBox::NoRole);
  // Enter picks yes and Escape picks no; only a click on yes returns true.
  box.setDefaultButton(yes);
  box.setEscapeButton(no);
  box.exec();
  bool answer = box.clickedButton() == yes;
  log_shown("prompt", title, message, answer ? "yes" : "no");
  return answer;
}

void LinuxOSAdapter::notify(const std::string& title,
                            const std::optional<std::string>& /*subtitle*/,
                            const std::string& message, const json& data) {
  std::optional<std::string> url;
  if (data.is_object() && data.contains("url") && data["url"].is_string()) {
    url = data["url"].get<std::string>();
  }
  notifier_->show(title, message, url);
}

bool LinuxOSAdapter::checkin_dialog(Document& doc) {
  std::optional<std::string> comment;
  {
    ModalScope modal(*this);
    // Falls back to the file's own name when the document has no basename.
    comment = run_checkin_dialog(doc.basename().value_or(path_to_utf8(doc.filename.filename())));
  }
  if (!comment) {
    return false;
  }
  if (controller_ != nullptr) {
    // An empty comment is passed as no comment.
    controller_->checkin(doc, comment->empty() ? std::nullopt : comment);
  }
  return true;
}

std::optional<Credentials> LinuxOSAdapter::prompt_for_credentials(const std::string& caption,
                                                                  const std::string& message) {
  ModalScope modal(*this);
  return run_credentials_dialog(caption, message);
}

LaunchResult LinuxOSAdapter::launch_editor(Document& doc) {
  const fs::path file = doc.filename;
  std::string extension = path_to_utf8(file.extension());

  if (auto setting = read_editor_setting(settings_file(), extension)) {
    gchar** argv = nullptr;
    GError* error = nullptr;
    // The setting is split with shell quoting rules, but no shell runs it; "edit --new" gives
    // {edit, --new}, and command_starter appends the document.
    if (!g_shell_parse_argv(setting->executable.c_str(), nullptr, &argv, &error)) {
      main_logger()->error("Editor command for {} unreadable: {}", extension,
                           error != nullptr ? error->message : "");
      g_clear_error(&error);
      return LaunchResult::error("unsupported_editor", {{"editor_name", setting->executable}});
    }
    std::vector<std::string> command;
    for (gchar** a = argv; *a != nullptr; ++a) {
      command.emplace_back(*a);
    }
    g_strfreev(argv);
    // With empty process names, names_of falls back to the file name of the command's program.
    EditorEntry entry{"", setting->editor, ""};
    auto process = make_editor_process(setting->editor, file, command_starter(command),
                                       names_of(entry, command.front()));
    if (!process) {
      return LaunchResult::error("unsupported_editor", {{"editor_name", setting->editor}});
    }
    main_logger()->info("OSAdapter.launch_editor() -> [{} with {}]", setting->editor,
                        command.front());
    // The tracker is stored in the document before launch(), so its state stays with the document
    // for later is_open()/is_alive() checks.
    doc.editor_process = std::move(process);
    return doc.editor_process->launch();
  }

  auto app = default_app_for_name(file.filename().string());
  if (!app) {
    return LaunchResult::error("missing_editor", {{"extension", extension}});
  }
  const char* executable = g_app_info_get_executable(app.get());
  // A missing executable gives an empty program, which editor_entry_for and names_of still
  // receive.
  std::string program = executable != nullptr ? executable : "";
  EditorEntry entry = editor_entry_for(program);
  main_logger()->info(
      "OSAdapter.launch_editor() -> [{} with {}]", entry.strategy,
      g_app_info_get_id(app.get()) != nullptr ? g_app_info_get_id(app.get()) : program);
  doc.editor_process = make_editor_process(entry.strategy, file, app_info_starter(app.get()),
                                           names_of(entry, program));
  return doc.editor_process->launch();
}

void LinuxOSAdapter::launch_viewer(const Document& doc) {
  open_uri(file_uri(doc.filename));
}

void LinuxOSAdapter::launch_browser(const std::string& url) {
  open_uri(url);
}

void LinuxOSAdapter::attach_to_email(const Document& doc) {
  std::optional<std::string> thunderbird;
  if (GChars found{g_find_program_in_path("thunderbird")}) {
    thunderbird = found.get();
  }
  std::vector<std::string> command = mail_command(doc.metadata, thunderbird);
  std::vector<char*> argv;
  for (auto& a : command) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  GError* error = nullptr;
  // The mail program is started without waiting for it; a spawn failure is logged, and the caller
  // gets no error.
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     &error)) {
    main_logger()->error("We cannot interact with the mail program, proceeding to cleanup. {}",
                         error != nullptr ? error->message : "");
    g_clear_error(&error);
    return;
  }
  main_logger()->info("Opening mail in {}.", command.front());
}

std::optional<fs::path> LinuxOSAdapter::get_associated_application(const std::string& extension) {
  // A dummy name carrying the extension lets the content-type guess work from the extension alone:
  // ".odt" becomes "file.odt".
  auto app = default_app_for_name("file" + extension);
  if (!app || g_app_info_get_executable(app.get()) == nullptr) {
    return std::nullopt;
  }
  fs::path program = resolve_program(g_app_info_get_executable(app.get()));
  if (program.empty()) {
    return std::nullopt;
  }
  return program;
}

fs::path LinuxOSAdapter::app_data_dir() {
  make_private_directory(data_dir_);
  return data_dir_;
}

bool LinuxOSAdapter::file_held_open(const fs::path& path, std::optional<long>* holder) {
  // The remembered holder is checked first, which avoids a scan of all processes; otherwise the
  // scan result, or nothing, replaces it.
  if (holder != nullptr && *holder && process_running(static_cast<pid_t>(**holder)) &&
      process_holds_file(static_cast<pid_t>(**holder), path)) {
    return true;
  }
  auto found = same_user_process_holding(path);
  if (holder != nullptr) {
    *holder = found ? std::optional<long>(*found) : std::nullopt;
  }
  return found.has_value();
}

bool LinuxOSAdapter::owner_application_running(OwnerFileKind kind) {
  if (kind != OwnerFileKind::LibreOffice) {
    return false;
  }
  // Either LibreOffice process name, found running for this user, counts.
  return !same_user_processes_named("soffice.bin").empty() ||
         !same_user_processes_named("oosplash").empty();
}

bool LinuxOSAdapter::move_to_trash(const fs::path& path) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  double wait = 0.5;
  // Up to 8 attempts, waiting 0.5, 0.75, 1.125 s and so on, about 16.1 s in all; a file that is
  // not found ends the attempts at once.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    GError* error = nullptr;
    bool moved = g_file_trash(file.get(), nullptr, &error) != FALSE;
    main_logger()->debug("OSAdapter.move_to_trash() -> [filename={}, res={}]", path.string(),
                         moved ? "0" : (error != nullptr ? error->message : "failed"));
    bool missing = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
    g_clear_error(&error);
    if (moved) {
      return true;
    }
    if (missing || attempt == 8) {
      break;
    }
    detail::retry_sleep(wait);
    wait *= 1.5;
  }
  return false;
}

void LinuxOSAdapter::reveal_app_data_folder() {
  open_uri(file_uri(app_data_dir()));
}

Settings LinuxOSAdapter::settings() {
  return read_settings(settings_file());
}

ProxySettings LinuxOSAdapter::proxy_settings() {
  ProxySettings proxy;
  // The desktop's setting where GNOME's schema is installed.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source != nullptr ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE)
                        : nullptr;
  // The schema is checked first because g_settings_new aborts the process for a schema that is not
  // installed.
  if (schema != nullptr) {
    g_settings_schema_unref(schema);
    GObjectPtr<GSettings> settings(g_settings_new("org.gnome.system.proxy"));
    GChars mode(g_settings_get_string(settings.get(), "mode"));
    // "auto" uses the configured script URL, or discovery when that is empty; any mode other than
    // "auto" or "manual" falls through to the environment.
    if (std::string(mode.get()) == "auto") {
      GChars url(g_settings_get_string(settings.get(), "autoconfig-url"));
      if (url && *url.get() != '\0') {
        proxy.auto_config_url = url.get();
      } else {
        proxy.auto_discovery = true;
      }
      return proxy;
    }
    if (std::string(mode.get()) == "manual") {
      for (const char* scheme : {"http", "https"}) {
        GObjectPtr<GSettings> child(
            g_settings_new((std::string("org.gnome.system.proxy.") + scheme).c_str()));
        GChars host(g_settings_get_string(child.get(), "host"));
        int port = g_settings_get_int(child.get(), "port");
        if (host && *host.get() != '\0' && port > 0) {
          proxy.proxies[scheme] = "http://" + std::string(host.get()) + ":" + std::to_string(port);
        }
      }
      return proxy;
    }
  }
  // Otherwise the environment, as command-line programs read it.
  return proxy_settings_from_environment();
}

std::optional<ProxyCredentials> LinuxOSAdapter::load_proxy_credentials(const std::string& proxy) {
  return lookup_proxy_credentials(proxy);
}

void LinuxOSAdapter::store_proxy_credentials(const std::string& proxy, const std::string& username,
                                             const std::string& password) {
  save_proxy_credentials(proxy, username, password);
}

}  // namespace dovrin::linux_shell
