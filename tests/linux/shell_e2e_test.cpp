// The Linux shell end to end under Xvfb against the development server: the resident agent is
// started, later starts hand it data strings, a stand-in editor (configured for .txt) edits the
// document, and the test answers the check-in dialog through xdotool as a person would.
#include <QAction>
#include <QApplication>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovrin/controller.hpp"
#include "dovrin/http.hpp"
#include "dovrin/linux/handoff.hpp"
#include "dovrin/linux/os_adapter.hpp"
#include "dovrin/linux/proc.hpp"
#include "dovrin/linux/resident.hpp"
#include "dovrin/osutils.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sandbox.hpp"

extern char** environ;

namespace dovrin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Env = std::map<std::string, std::string>;

// Starts a program with the given environment added to ours; answers its pid.
pid_t spawn(const std::vector<std::string>& args, const Env& env, int stdout_fd = -1) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string var(*e);
    if (!env.contains(var.substr(0, var.find('=')))) {
      vars.push_back(var);
    }
  }
  for (const auto& [k, v] : env) {
    vars.push_back(k + "=" + v);
  }
  std::vector<char*> argv;
  std::vector<std::string> argv_store = args;
  for (auto& a : argv_store) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& v : vars) {
    envp.push_back(v.data());
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

int wait_exit(pid_t pid, int timeout_ms = 20000) {
  int status = 0;
  for (int waited = 0; waited < timeout_ms; waited += 20) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

void stop(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    if (wait_exit(pid, 5000) < 0) {
      kill(pid, SIGKILL);
    }
    pid = -1;
  }
}

bool find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    auto end = dirs.find(':', start);
    end = end == std::string::npos ? dirs.size() : end;
    if (access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

using test::eventually;

class LinuxShellTest : public test::Sandbox {
 protected:
  static void SetUpTestSuite() {
    server = new test::DevServer();  // NOLINT: shared by the suite
    // An X server of our own: Xvfb picks a free display and tells its number.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    xvfb = spawn({"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp"},
                 {});
    close(pipe_fds[1]);
    std::string number;
    pollfd p{pipe_fds[0], POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
      char c = 0;
      if (read(pipe_fds[0], &c, 1) != 1 || c == '\n') {
        break;
      }
      number += c;
    }
    close(pipe_fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display = ":" + number;
  }
  static void TearDownTestSuite() {
    stop(xvfb);
    delete server;  // NOLINT
    server = nullptr;
  }

  void SetUp() override {
    server->control("POST", "reset");
    for (const char* dir : {"home", "data", "config/Dovrin", "run", "control"}) {
      fs::create_directories(sandbox() / dir);
    }
    fs::permissions(sandbox() / "run", fs::perms::owner_all, fs::perm_options::replace);
    write_file("config/Dovrin/Dovrin.conf",
               std::string("[Settings]\nDebugLog=1\n\n") +
                   "[Editors/.txt]\nEditor=PIDEditorProcess\n" +
                   "Executable=" + dovrin::test::build_paths::stand_in_editor + "\n");
    env = {{"HOME", (sandbox() / "home").string()},
           {"XDG_DATA_HOME", (sandbox() / "data").string()},
           {"XDG_CONFIG_HOME", (sandbox() / "config").string()},
           {"XDG_RUNTIME_DIR", (sandbox() / "run").string()},
           {"DISPLAY", display},
           {"QT_QPA_PLATFORM", "xcb"},
           // No session bus: notifications take the tray's path (and the log).
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (sandbox() / "no-bus").string()},
           {"DOVRIN_STAND_IN_CONTROL", (sandbox() / "control").string()},
           {"DOVRIN_LANGUAGE", "en"}};
  }
  void TearDown() override {
    // Whatever the agent started (editors and their helpers) goes with it.
    std::vector<pid_t> started;
    if (resident > 0) {
      started = linux_shell::process_tree(resident);
    }
    stop(resident);
    for (pid_t pid : started) {
      kill(pid, SIGKILL);
    }
    for (pid_t pid : editor_pids()) {
      kill(pid, SIGKILL);
    }
  }

  void start_resident(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{dovrin::test::build_paths::agent};
    argv.insert(argv.end(), args.begin(), args.end());
    resident = spawn(argv, env);
    ASSERT_GT(resident, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(sandbox() / "run" / "dovrin.sock"); }));
  }
  // A later start: hands its argument over and ends.
  int later_start(const std::string& argument) {
    return wait_exit(spawn({dovrin::test::build_paths::agent, argument}, env));
  }
  std::string data_string(const std::string& id) {
    return server->issue_token(id)["dataString"].get<std::string>();
  }
  std::string new_document(const std::string& id) {
    return server->create_document(id, id + ".txt", "Inhalt von " + id + "\n", "json");
  }
  std::vector<pid_t> editor_pids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sandbox() / "control", ec)) {
      if (e.path().extension() == ".opened") {
        pids.push_back(std::stoi(e.path().stem().string()));
      }
    }
    return pids;
  }
  fs::path control(pid_t pid, const std::string& what) {
    return sandbox() / "control" / (std::to_string(pid) + what);
  }
  // Hands the stand-in editor an order. Written aside and renamed, so the editor, which polls,
  // never reads it half written (an empty ".write" would make it save an empty document).
  void order(pid_t pid, const std::string& what, const std::string& content) {
    fs::path target = control(pid, what);
    fs::path aside = target.string() + ".part";
    write_text_file(aside, content);
    fs::rename(aside, target);
  }
  std::vector<std::string> journal_of(const std::string& id) { return server->journal_of(id); }
  int count_in_journal(const std::string& id, const std::string& fragment) {
    return server->count_in_journal(id, fragment);
  }
  std::string debug_log() {
    std::error_code ec;
    fs::path log = sandbox() / "data" / "Dovrin" / "debug.log";
    return fs::exists(log, ec) ? read_text_file(log) : std::string();
  }
  std::string server_content(const std::string& id) {
    HttpSession http(Headers{}, TlsOptions{});
    HttpRequest request;
    request.method = "GET";
    request.url = server->base_url() + "/__test__/documents/" + id + "/content";
    request.proxy = ProxyChoice::direct();
    auto result = http.send(request);
    return result.response ? result.response->body : std::string();
  }
  // Runs xdotool with the test's display; answers its exit code.
  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wait_exit(spawn(argv, {{"DISPLAY", display}}));
  }
  // The id of the first visible window whose title matches `pattern`, once it is mapped.
  std::string find_window(const std::string& pattern, int timeout_ms = 30000) {
    std::string id;
    eventually(
        [&] {
          int fds[2];
          if (pipe(fds) != 0) {
            return false;
          }
          pid_t pid = spawn({"xdotool", "search", "--onlyvisible", "--name", pattern},
                            {{"DISPLAY", display}}, fds[1]);
          close(fds[1]);
          std::string out;
          char buffer[256];
          ssize_t n = 0;
          while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
          }
          close(fds[0]);
          wait_exit(pid);
          id = out.substr(0, out.find('\n'));
          return !id.empty();
        },
        timeout_ms);
    return id;
  }

  static test::DevServer* server;
  static pid_t xvfb;
  static std::string display;
  Env env;
  pid_t resident = -1;
};

test::DevServer* LinuxShellTest::server = nullptr;
pid_t LinuxShellTest::xvfb = -1;
std::string LinuxShellTest::display;

TEST_F(LinuxShellTest, EditCycleWithTheCheckinDialogAnswered) {
  std::string id = new_document("e2e-cycle");
  start_resident();
  EXPECT_EQ(later_start(data_string(id)), 0);

  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 1; })) << debug_log();
  pid_t editor = editor_pids().front();
  fs::path copy = read_text_file(control(editor, ".opened"));
  EXPECT_EQ(read_text_file(copy), "Inhalt von e2e-cycle\n");
  auto journal = journal_of(id);
  for (const char* step : {"POST /api/metadata", "checkout", "/lock", "download"}) {
    EXPECT_GE(count_in_journal(id, step), 1) << step;
  }
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");

  // A save while the editor holds the document open is uploaded.
  order(editor, ".write", "erste Fassung\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(control(editor, ".written")); }));
  ASSERT_TRUE(
      eventually([&] { return debug_log().find("Controller#put() -> ") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return server_content(id) == "erste Fassung\n"; }))
      << server->document(id).dump();

  // The last save, then the editor ends: final upload, unlock, the check-in dialog.
  fs::remove(control(editor, ".written"));
  order(editor, ".write", "letzte Fassung\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(control(editor, ".written")); }));
  order(editor, ".quit-request", "");

  std::string window = find_window("^Checkin document$");
  ASSERT_FALSE(window.empty()) << debug_log();
  EXPECT_EQ(server_content(id), "letzte Fassung\n");
  EXPECT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
  EXPECT_EQ(xdotool({"type", "--window", window, "--delay", "20", "Fertig bearbeitet"}), 0);
  EXPECT_EQ(xdotool({"key", "--window", window, "Tab", "space"}), 0);

  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump() << debug_log();
  EXPECT_NE(server->document(id).dump().find("Fertig bearbeitet"), std::string::npos)
      << server->document(id).dump();
  EXPECT_TRUE(eventually([&] {
    return debug_log().find("OSAdapter.notify() -> [title=Document checked in") !=
           std::string::npos;
  })) << debug_log();
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy); }));
  EXPECT_EQ(count_in_journal(id, "unlock"), 1);
}

// Hands `request` to the resident as a later start does (the socket's wire form) and answers how
// long the confirmation took; nothing when it did not come within `limit_ms`.
std::optional<double> confirmation_seconds(const fs::path& socket_path, const std::string& request,
                                           int limit_ms) {
  auto start = std::chrono::steady_clock::now();
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  std::string frame;
  for (int shift = 24; shift >= 0; shift -= 8) {
    frame += static_cast<char>((request.size() >> shift) & 0xff);
  }
  frame += request;
  char answer = 0;
  pollfd p{fd, POLLIN, 0};
  bool confirmed =
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      poll(&p, 1, limit_ms) == 1 && read(fd, &answer, 1) == 1 && answer == '1';
  close(fd);
  if (!confirmed) {
    return std::nullopt;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Whatever the resident is doing, a later start's request is confirmed at once and then opened
// in turn: while an alert is open, and while the resident waits for the server.
TEST_F(LinuxShellTest, HandOffsAreConfirmedAtOnceWhileTheResidentIsBusy) {
  start_resident();
  fs::path socket_path = sandbox() / "run" / "dovrin.sock";

  // An alert: a request the agent cannot read.
  EXPECT_EQ(later_start("dv:not-a-token"), 0);
  ASSERT_FALSE(find_window(".").empty()) << debug_log();
  // What the user is told is in the log for the support desk, title and text.
  EXPECT_TRUE(eventually([&] {
    return debug_log().find("OSAdapter.alert() -> [title=Unexpected error, message=") !=
           std::string::npos;
  })) << debug_log();
  auto seconds = confirmation_seconds(socket_path, "dv:during-the-alert", 1000);
  ASSERT_TRUE(seconds) << debug_log();
  EXPECT_LT(*seconds, 1.0);
  EXPECT_TRUE(eventually([&] {
    return debug_log().find("Opening dv:during-the-alert") != std::string::npos;
  })) << debug_log();

  // A wait for the server: the metadata request of an edit hangs for a while.
  std::string id = new_document("e2e-slow-server");
  server->add_fault({{"method", "POST"}, {"path", "metadata"}, {"delayMs", 4000}});
  EXPECT_EQ(later_start(data_string(id)), 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& entry : server->journal()) {
      if (entry["path"].get<std::string>().find("metadata") != std::string::npos &&
          entry["outcome"] == "pending") {
        return true;
      }
    }
    return false;
  })) << debug_log();
  seconds = confirmation_seconds(socket_path, "dv:during-the-wait", 1000);
  ASSERT_TRUE(seconds) << debug_log();
  EXPECT_LT(*seconds, 1.0);
  EXPECT_TRUE(eventually([&] {
    return debug_log().find("Opening dv:during-the-wait") != std::string::npos;
  })) << debug_log();
}

// The adapter as the resident has it, recording the tray's state whenever a transfer's progress
// changes; dialogs answer at once (nobody is there to click).
class ProgressRecordingAdapter : public linux_shell::LinuxOSAdapter {
 public:
  using LinuxOSAdapter::LinuxOSAdapter;
  struct Seen {
    std::string tooltip;
    bool menu_entry_visible;
    std::string menu_entry;
    std::size_t alerts_before;
  };
  void show_transfer_progress(const std::optional<TransferStatus>& status) override {
    LinuxOSAdapter::show_transfer_progress(status);
    seen.push_back({tray_tooltip(), progress_action()->isVisible(),
                    progress_action()->text().toStdString(), alerts.size()});
  }
  void alert(const std::string& title, const std::string& message) override {
    alerts.push_back(title + ": " + message);
  }
  bool prompt(const std::string&, const std::string&, const std::optional<std::string>&,
              const std::optional<std::string>&) override {
    return false;
  }
  std::vector<Seen> seen;
  std::vector<std::string> alerts;
};

// A download the server holds back shows its progress in the tray (tooltip and menu) after two
// seconds, and the progress goes when the download ends, here with an error.
TEST_F(LinuxShellTest, ASlowDownloadShowsItsProgressInTheTray) {
  std::string id = new_document("e2e-progress");
  server->add_fault(
      {{"method", "GET"}, {"path", id + "/@@download"}, {"delayMs", 3500}, {"status", 500}});
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  int argc = 1;
  char name[] = "linux_shell_e2e_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ProgressRecordingAdapter adapter(sandbox() / "in-process", sandbox() / "config" / "Dovrin");
  std::string idle_tooltip;
  {
    linux_shell::Resident in_process(adapter);
    in_process.start(true);
    idle_tooltip = adapter.tray_tooltip();
    in_process.enqueue(data_string(id));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (adapter.alerts.empty() && std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
  }
  ASSERT_FALSE(adapter.alerts.empty());
  ASSERT_GE(adapter.seen.size(), 2U);
  EXPECT_EQ(adapter.seen.front().tooltip, "Downloading e2e-progress.txt");
  EXPECT_TRUE(adapter.seen.front().menu_entry_visible);
  EXPECT_EQ(adapter.seen.front().menu_entry, "Cancel: Downloading e2e-progress.txt");
  // Gone once the download failed, before the user was told.
  EXPECT_EQ(adapter.seen.back().tooltip, idle_tooltip);
  EXPECT_FALSE(adapter.seen.back().menu_entry_visible);
  EXPECT_EQ(adapter.seen.back().alerts_before, 0U);
  // A few updates a second at most.
  EXPECT_LE(adapter.seen.size(), 8U);
}

// The resident in this process with the real adapter, for what needs the tray menu (Xvfb has no
// tray to click): the test chooses the progress entry the way a click does, from the event loop
// while the transfer runs. Dialogs are recorded, never shown; any of them is a failure here.
class TrayDrivingAdapter : public linux_shell::LinuxOSAdapter {
 public:
  using LinuxOSAdapter::LinuxOSAdapter;
  void show_transfer_progress(const std::optional<TransferStatus>& status) override {
    LinuxOSAdapter::show_transfer_progress(status);
    bool appears = status && !showing_;
    showing_ = status.has_value();
    if (status) {
      entries.push_back(progress_action()->text().toStdString());
    }
    if (appears && on_progress_shown) {
      on_progress_shown();
    }
  }
  // Chooses the progress entry from the event loop, as the tray menu would.
  void choose_progress_entry() {
    QTimer::singleShot(0, [this] {
      if (progress_action()->isVisible() && progress_action()->isEnabled()) {
        progress_action()->trigger();
      }
    });
  }
  void alert(const std::string& title, const std::string& message) override {
    dialogs.push_back(title + ": " + message);
  }
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>&, const std::optional<std::string>&) override {
    dialogs.push_back(title + ": " + message);
    return false;
  }
  bool checkin_dialog(Document&) override {
    dialogs.push_back("check-in");
    return false;
  }
  void notify(const std::string& title, const std::optional<std::string>&,
              const std::string& message, const nlohmann::json&) override {
    notices.push_back(title + ": " + message);
    if (on_notice) {
      on_notice(notices.back());
    }
  }
  bool noticed(const std::string& fragment) const {
    return std::any_of(notices.begin(), notices.end(),
                       [&](const auto& n) { return n.find(fragment) != std::string::npos; });
  }
  std::function<void()> on_progress_shown;
  std::function<void(const std::string&)> on_notice;
  std::vector<std::string> entries;  // the progress entry's text, each time it changed
  std::vector<std::string> dialogs;
  std::vector<std::string> notices;

 private:
  bool showing_ = false;
};

class InProcessResidentTest : public LinuxShellTest {
 protected:
  void SetUp() override {
    LinuxShellTest::SetUp();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", env["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
    setenv("DOVRIN_STAND_IN_CONTROL", env["DOVRIN_STAND_IN_CONTROL"].c_str(), 1);
    app = std::make_unique<QApplication>(argc, argv);
    adapter = std::make_unique<TrayDrivingAdapter>(sandbox() / "in-process",
                                                   sandbox() / "config" / "Dovrin");
  }
  void TearDown() override {
    adapter.reset();
    app.reset();
    LinuxShellTest::TearDown();
  }
  // Runs the event loop until `done` or 60 seconds have passed.
  bool run_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return done();
  }
  // The files of the in-process store whose name is `name`.
  std::vector<fs::path> stored_files(const std::string& name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e :
         fs::recursive_directory_iterator(sandbox() / "in-process" / "Documents", ec)) {
      if (e.path().filename().string().find(name) != std::string::npos) {
        found.push_back(e.path());
      }
    }
    return found;
  }
  bool locked_on_server(const std::string& id) {
    json state = server->document(id);
    return !state["jsonLock"].is_null() || !state["webdavLocks"].empty();
  }

  int argc = 1;
  char program[32] = "linux_shell_e2e_test";
  char* argv[2] = {program, nullptr};
  std::unique_ptr<QApplication> app;
  std::unique_ptr<TrayDrivingAdapter> adapter;
};

// A download that only drips is cancelled from the tray's progress entry: its lock is released,
// nothing of it stays in the store, and no question follows. A request handed off meanwhile is
// confirmed at once, the user is told that it waits for the download, and it is handled once,
// after the download ended.
TEST_F(InProcessResidentTest, CancelledDownloadAndARequestThatWaitedForIt) {
  std::string slow = server->create_document("e2e-cancel-down", "e2e-cancel-down.txt",
                                             std::string(4000, 'x'), "json");
  std::string waiting = new_document("e2e-waiting");
  server->add_fault(
      {{"method", "GET"}, {"path", slow + "/@@download"}, {"dripBytesPerSecond", 20}});
  std::string waiting_data = data_string(waiting);

  linux_shell::Resident in_process(*adapter);
  linux_shell::HandoffServer handoff([&](const std::string& data) { in_process.enqueue(data); });
  ASSERT_TRUE(handoff.listen(sandbox() / "run" / "in-process.sock"));
  in_process.start(true);

  std::optional<double> confirmed_after;
  std::thread later_start;
  adapter->on_progress_shown = [&] {
    if (later_start.joinable()) {
      return;
    }
    later_start = std::thread(
        [&] { confirmed_after = confirmation_seconds(handoff.socket_path(), waiting_data, 5000); });
  };
  adapter->on_notice = [&](const std::string& notice) {
    if (notice.find("Waiting for") != std::string::npos) {
      adapter->choose_progress_entry();
    }
  };
  in_process.enqueue(data_string(slow));
  bool handled = run_until([&] { return editor_pids().size() == 1; });
  if (later_start.joinable()) {
    later_start.join();
  }
  ASSERT_TRUE(handled) << ::testing::PrintToString(adapter->notices)
                       << ::testing::PrintToString(adapter->dialogs);

  ASSERT_TRUE(confirmed_after);
  EXPECT_LT(*confirmed_after, 1.0);
  ASSERT_FALSE(adapter->entries.empty());
  EXPECT_EQ(adapter->entries.front().rfind("Cancel: Downloading e2e-cancel-down.txt: ", 0), 0U)
      << adapter->entries.front();
  ASSERT_GE(adapter->notices.size(), 2U);
  EXPECT_NE(adapter->notices[0].find("Waiting for e2e-cancel-down.txt..."), std::string::npos)
      << adapter->notices[0];
  EXPECT_EQ(adapter->notices[1].rfind("Download cancelled: ", 0), 0U) << adapter->notices[1];
  EXPECT_TRUE(adapter->dialogs.empty()) << adapter->dialogs.front();

  EXPECT_FALSE(locked_on_server(slow)) << server->document(slow).dump();
  EXPECT_TRUE(stored_files("e2e-cancel-down").empty());
  // The waiting request ran once, after the cancelled one.
  EXPECT_EQ(count_in_journal(waiting, waiting + "/@@download"), 1);
  EXPECT_EQ(stored_files("e2e-waiting.txt").size(), 1U);
}

// An upload cancelled from the tray's progress entry parks the document: the copy keeps the
// edits, the record and the lock stay, nothing is asked, and the server still has the old text.
TEST_F(InProcessResidentTest, CancelledUploadParksTheDocumentWithItsEdits) {
  std::string id = new_document("e2e-cancel-up");
  linux_shell::Resident in_process(*adapter);
  in_process.start(true);
  in_process.enqueue(data_string(id));
  ASSERT_TRUE(run_until([&] { return editor_pids().size() == 1; }));
  pid_t editor = editor_pids().front();

  // The tus uploads' bodies are held back by the server until the agent gives up on them; each
  // is cancelled once its progress shows: the save's upload while the editor has the document,
  // then the last one after the editor has ended.
  server->add_fault({{"method", "PATCH"}, {"delayMs", 60000}, {"drop", true}, {"times", 5}});
  adapter->on_progress_shown = [&] { adapter->choose_progress_entry(); };
  order(editor, ".write", "neue Fassung\n");
  ASSERT_TRUE(run_until([&] { return fs::exists(control(editor, ".written")); }));
  ASSERT_TRUE(run_until([&] { return adapter->noticed("Upload cancelled"); }));
  order(editor, ".quit-request", "");
  auto parked = [&] {
    auto copies = stored_files("metadata.json");
    return copies.size() == 1 &&
           json::parse(read_text_file(copies.front())).value("retry_parked", false);
  };
  ASSERT_TRUE(run_until(parked)) << ::testing::PrintToString(adapter->notices)
                                 << ::testing::PrintToString(adapter->dialogs);

  EXPECT_EQ(adapter->entries.front().rfind("Cancel: Uploading e2e-cancel-up.txt", 0), 0U)
      << adapter->entries.front();
  EXPECT_TRUE(adapter->dialogs.empty()) << adapter->dialogs.front();
  EXPECT_EQ(server_content(id), "Inhalt von e2e-cancel-up\n");
  EXPECT_TRUE(locked_on_server(id));
  auto copies = stored_files("e2e-cancel-up.txt");
  ASSERT_EQ(copies.size(), 1U);
  EXPECT_EQ(read_text_file(copies.front()), "neue Fassung\n");
  EXPECT_EQ(in_process.controller().documents().size(), 1U);
}

TEST_F(LinuxShellTest, QuickStartsAllReachTheResidentAndTwinsAreHandledOnce) {
  // Editors that take a second to open the document keep each request in progress a while.
  env["DOVRIN_STAND_IN_OPEN_DELAY_MS"] = "1000";
  std::string first = new_document("e2e-first");
  std::string second = new_document("e2e-second");
  std::string third = new_document("e2e-third");
  std::string twin = data_string(second);
  // The resident instance's own argument takes the same road as every later one.
  start_resident({data_string(first)});
  // Two quick starts with different data strings.
  pid_t a = spawn({dovrin::test::build_paths::agent, twin}, env);
  pid_t b = spawn({dovrin::test::build_paths::agent, data_string(third)}, env);
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  // The same data string again while it is being opened.
  std::string opening = "Opening " + twin.substr(0, twin.rfind('.'));
  ASSERT_TRUE(eventually([&] { return debug_log().find(opening) != std::string::npos; }))
      << debug_log();
  EXPECT_EQ(later_start(twin), 0);

  ASSERT_TRUE(eventually([&] { return editor_pids().size() == 3; })) << debug_log();
  EXPECT_NE(debug_log().find("Already opening"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(editor_pids().size(), 3U);
  for (const auto& id : {first, second, third}) {
    EXPECT_EQ(count_in_journal(id, "checkout"), 1) << id;
  }
}

// The same cycle with LibreOffice Writer, the desktop's default application for the seeded
// Protokoll.odt, tracked by its lock file; the test types, saves and quits as a person would.
TEST_F(LinuxShellTest, LibreOfficeEditCycle) {
  if (!find_program("soffice")) {
    GTEST_SKIP() << "LibreOffice is not installed (scripts/setup installs libreoffice-writer)";
  }
  // A fresh profile without the first-start tip.
  write_file("home/.config/libreoffice/4/user/registrymodifications.xcu",
             R"(<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="ShowTipOfTheDay" oor:op="fuse"><value>false</value></prop></item>
<item oor:path="/org.openoffice.Office.Common/Misc"><prop oor:name="FirstRun" oor:op="fuse"><value>false</value></prop></item>
</oor:items>
)");
  const std::string id = "doc-3";
  const std::string original = server_content(id);
  start_resident();
  EXPECT_EQ(later_start(data_string(id)), 0);

  std::string window = find_window("Protokoll.*LibreOffice", 120000);
  ASSERT_FALSE(window.empty()) << debug_log();
  fs::path copy;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& e : fs::recursive_directory_iterator(sandbox() / "data")) {
          if (e.path().filename() == "Protokoll.odt") {
            copy = e.path();
          }
        }
        return !copy.empty() && fs::exists(copy.parent_path() / ".~lock.Protokoll.odt#");
      },
      60000));
  EXPECT_EQ(server->document(id)["checkedOutBy"], "jdoe");
  EXPECT_TRUE(eventually([&] {
    return debug_log().find("OwnerFileEditorProcess#launch() -> [ok]") != std::string::npos;
  }));

  // Type and save: the save is uploaded while Writer still has the document.
  EXPECT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
  EXPECT_EQ(xdotool({"type", "--delay", "30", "Neuer Absatz. "}), 0);
  EXPECT_EQ(xdotool({"key", "ctrl+s"}), 0);
  ASSERT_TRUE(eventually([&] { return server_content(id) != original; }, 60000)) << debug_log();
  EXPECT_TRUE(fs::exists(copy.parent_path() / ".~lock.Protokoll.odt#"));

  // Quit Writer: the lock file goes, and with it the document.
  EXPECT_EQ(xdotool({"key", "ctrl+q"}), 0);
  std::string dialog = find_window("^Checkin document$", 60000);
  ASSERT_FALSE(dialog.empty()) << debug_log();
  EXPECT_EQ(xdotool({"windowfocus", "--sync", dialog}), 0);
  EXPECT_EQ(xdotool({"type", "--window", dialog, "--delay", "20", "Mit Writer"}), 0);
  EXPECT_EQ(xdotool({"key", "--window", dialog, "Tab", "space"}), 0);
  ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
      << server->document(id).dump();
  EXPECT_NE(server->document(id).dump().find("Mit Writer"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return !fs::exists(copy); }));
}

// The agent killed (SIGKILL) at five points of an edit and started again, against both kinds of
// server: whatever the point, the server ends with the user's last bytes and without a lock, the
// check-in question is asked where it belongs, and the local copy is gone.
struct KillRow {
  char point;        // a: download under way, b: open with unsent saves, c: closed before the
                     // final upload, d: uploaded before the unlock, e: check-in dialog open
  const char* kind;  // "json" (JSON lock, tus upload) or "form" (WebDAV lock, form upload)
};

void PrintTo(const KillRow& row, std::ostream* os) {
  *os << row.point << " " << row.kind;
}

class KilledAgentTest : public LinuxShellTest, public ::testing::WithParamInterface<KillRow> {
 protected:
  void kill_resident() {
    ASSERT_GT(resident, 0);
    kill(resident, SIGKILL);
    wait_exit(resident);
    resident = -1;
    fs::remove(sandbox() / "run" / "dovrin.sock");
  }
  // A request of `id` (by `method`) that the server has received and not answered yet.
  bool pending(const std::string& id, const std::string& method, const std::string& fragment) {
    for (const auto& entry : server->journal()) {
      std::string path = entry["path"].get<std::string>();
      if (entry["method"] == method && path.find(id) != std::string::npos &&
          path.find(fragment) != std::string::npos && entry["outcome"] == "pending") {
        return true;
      }
    }
    return false;
  }
  pid_t open_in_editor(const std::string& id) {
    EXPECT_EQ(later_start(data_string(id)), 0);
    EXPECT_TRUE(eventually([&] { return editor_pids().size() == 1; })) << debug_log();
    // The agent has seen the editor take the document: its launch is over.
    EXPECT_TRUE(eventually([&] {
      return debug_log().find("find_doc_process() -> True") != std::string::npos;
    })) << debug_log();
    return editor_pids().empty() ? -1 : editor_pids().front();
  }
  void save(pid_t editor, const std::string& content) {
    fs::remove(control(editor, ".written"));
    order(editor, ".write", content);
    ASSERT_TRUE(eventually([&] { return fs::exists(control(editor, ".written")); }));
  }
  void quit(pid_t editor) {
    order(editor, ".quit-request", "");
    ASSERT_TRUE(eventually([&] { return fs::exists(control(editor, ".quit")); }));
  }
  void answer_checkin(const std::string& comment) {
    std::string window = find_window("^Checkin document$");
    ASSERT_FALSE(window.empty()) << debug_log();
    EXPECT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
    EXPECT_EQ(xdotool({"type", "--window", window, "--delay", "10", comment}), 0);
    EXPECT_EQ(xdotool({"key", "--window", window, "Tab", "space"}), 0);
  }
  bool unlocked_on_server(const std::string& id) {
    json state = server->document(id);
    return state["jsonLock"].is_null() && state["webdavLocks"].empty();
  }
  bool store_empty() {
    std::error_code ec;
    fs::path documents = sandbox() / "data" / "Dovrin" / "Documents";
    return !fs::exists(documents, ec) || fs::is_empty(documents, ec);
  }
};

TEST_P(KilledAgentTest, ResumesAtTheNextStartWithoutLosingAnEdit) {
  const KillRow row = GetParam();
  const std::string id = std::string("kill-") + row.point + "-" + row.kind;
  const std::string original = "Inhalt von " + id + "\n";
  const std::string last = "letzte Fassung von " + id + "\n";
  server->create_document(id, id + ".txt", original, row.kind);
  start_resident();

  switch (row.point) {
    case 'a':
      // The download hangs until the agent is gone.
      server->add_fault(
          {{"method", "GET"}, {"path", id + "/@@download"}, {"delayMs", 30000}, {"drop", true}});
      EXPECT_EQ(later_start(data_string(id)), 0);
      ASSERT_TRUE(eventually([&] { return pending(id, "GET", "@@download"); })) << debug_log();
      EXPECT_FALSE(unlocked_on_server(id));
      kill_resident();
      break;
    case 'b': {
      pid_t editor = open_in_editor(id);
      ASSERT_GT(editor, 0);
      kill_resident();
      save(editor, last);  // saved while no agent runs
      start_resident();
      ASSERT_TRUE(eventually([&] { return server_content(id) == last; })) << debug_log();
      EXPECT_FALSE(unlocked_on_server(id));  // still open: still locked
      quit(editor);
      break;
    }
    case 'c': {
      pid_t editor = open_in_editor(id);
      ASSERT_GT(editor, 0);
      kill_resident();
      save(editor, last);
      quit(editor);
      break;
    }
    case 'd': {
      // The release of the lock hangs until the agent is gone.
      if (std::string(row.kind) == "json") {
        server->add_fault(
            {{"method", "POST"}, {"path", id + "/unlock"}, {"delayMs", 30000}, {"drop", true}});
      } else {
        server->add_fault({{"method", "UNLOCK"}, {"path", id}, {"delayMs", 30000}, {"drop", true}});
      }
      pid_t editor = open_in_editor(id);
      ASSERT_GT(editor, 0);
      save(editor, last);
      quit(editor);
      ASSERT_TRUE(eventually([&] {
        return pending(id, std::string(row.kind) == "json" ? "POST" : "UNLOCK",
                       std::string(row.kind) == "json" ? "unlock" : "");
      })) << debug_log();
      EXPECT_EQ(server_content(id), last);
      kill_resident();
      break;
    }
    case 'e': {
      pid_t editor = open_in_editor(id);
      ASSERT_GT(editor, 0);
      save(editor, last);
      quit(editor);
      ASSERT_FALSE(find_window("^Checkin document$").empty()) << debug_log();
      EXPECT_EQ(server_content(id), last);
      kill_resident();
      break;
    }
  }
  if (resident < 0) {
    start_resident();
  }
  if (row.point != 'a') {
    // The question the killed agent did not get to (or was cut short in) comes at the restart.
    answer_checkin("Nach dem Neustart");
    ASSERT_TRUE(eventually([&] { return server->document(id)["checkedOutBy"].is_null(); }))
        << server->document(id).dump() << debug_log();
    EXPECT_NE(server->document(id).dump().find("Nach dem Neustart"), std::string::npos);
  }
  EXPECT_TRUE(eventually([&] { return unlocked_on_server(id); }))
      << server->document(id).dump() << debug_log();
  EXPECT_TRUE(eventually([&] { return store_empty(); })) << debug_log();
  EXPECT_EQ(server_content(id), row.point == 'a' ? original : last);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, KilledAgentTest,
                         ::testing::Values(KillRow{'a', "json"}, KillRow{'a', "form"},
                                           KillRow{'b', "json"}, KillRow{'b', "form"},
                                           KillRow{'c', "json"}, KillRow{'c', "form"},
                                           KillRow{'d', "json"}, KillRow{'d', "form"},
                                           KillRow{'e', "json"}, KillRow{'e', "form"}),
                         [](const ::testing::TestParamInfo<KillRow>& row_info) {
                           return std::string(1, row_info.param.point) + "_" + row_info.param.kind;
                         });

}  // namespace
}  // namespace dovrin
