// The Linux shell's pieces: the settings file, request arguments, the hand-off socket with its
// lock and peer check, the editor trackers against a stand-in editor, the synchronisation gate,
// and the mail command line.
#include <QCoreApplication>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dovrin/held_file_editor.hpp"
#include "dovrin/linux/editors.hpp"
#include "dovrin/linux/handoff.hpp"
#include "dovrin/linux/os_adapter.hpp"
#include "dovrin/linux/proc.hpp"
#include "dovrin/linux/resident.hpp"
#include "dovrin/linux/settings_file.hpp"
#include "dovrin/osutils.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::linux_shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the Qt event loop until `done` or the time is up.
template <typename Done>
bool spin_until(Done&& done, int timeout_ms = 10000) {
  // The deadline is fixed once, and `done` is checked before the deadline, so a condition that
  // becomes true in the last round still returns true; false means only that the time ran out.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // The tests never call exec(), so this is the only place where queued socket events for a
    // HandoffServer living on this thread get handled; the short sleep keeps the loop from
    // spinning a core.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// --- Settings file ---------------------------------------------------------------------------

class SettingsFileTest : public test::Sandbox {};

TEST_F(SettingsFileTest, GeneralValuesAndEditorsByExtension) {
  fs::path conf = write_file("Dovrin.conf",
                             "# comment\n"
                             "[Settings]\n"
                             "AlwaysMoveToTrash=1\n"
                             "SSLSecurityLevel=2\n"
                             "DebugLog=\n"
                             "[Editors/.odt]\n"
                             "Editor=OwnerFileEditorProcess\n"
                             "Executable=lowriter --norestore\n"
                             "[Editors/.TXT]\n"
                             "Editor=SingleDocumentEditorProcess\n"
                             "Executable=/usr/bin/editor 'with blank'\n"
                             "[Editors/.md]\n"
                             "Editor=PIDEditorProcess\n");
  // The file mixes a comment, a general group and three editor groups, so one read shows how the
  // groups are kept apart.
  Settings settings = read_settings(conf);
  EXPECT_TRUE(settings.text_equals("AlwaysMoveToTrash", "1"));
  EXPECT_EQ(settings.text("SSLSecurityLevel"), "2");
  // `DebugLog=` has an empty value: the key counts as present but not as set, so callers can tell
  // an empty entry from a missing one.
  EXPECT_TRUE(settings.contains("DebugLog"));
  EXPECT_FALSE(settings.is_set("DebugLog"));
  // `Editor` appears only inside `[Editors/...]` groups, so its absence here shows those groups
  // stay out of the general settings.
  EXPECT_FALSE(settings.contains("Editor"));  // editor groups are not general settings

  struct Case {
    const char* extension;
    const char* editor;  // nullptr: no setting
    const char* executable;
  };
  // `.ODT` finds the lower-case group and `.txt` finds `[Editors/.TXT]`, so the lookup ignores
  // case both ways. The executable comes back as one raw string, quotes included. `.md` has an
  // Editor but no Executable and still yields nothing; `.doc` has no group at all.
  static constexpr std::array kCases{
      Case{".odt", "OwnerFileEditorProcess", "lowriter --norestore"},
      Case{".ODT", "OwnerFileEditorProcess", "lowriter --norestore"},
      Case{".txt", "SingleDocumentEditorProcess", "/usr/bin/editor 'with blank'"},
      Case{".md", nullptr, nullptr},  // no executable: the association decides
      Case{".doc", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extension);
    auto setting = read_editor_setting(conf, c.extension);
    // This is an ASSERT so that a presence mismatch stops the case before `setting` is
    // dereferenced.
    ASSERT_EQ(setting.has_value(), c.editor != nullptr);
    if (setting) {
      EXPECT_EQ(setting->editor, c.editor);
      EXPECT_EQ(setting->executable, c.executable);
    }
  }
}

TEST_F(SettingsFileTest, MissingOrBrokenFileMeansDefaults) {
  EXPECT_TRUE(read_settings(sandbox() / "none.conf").empty());
  // An unclosed section header and a control byte make the whole file count as empty, even the
  // valid key written before them.
  fs::path broken = write_file("broken.conf", "AlwaysMoveToTrash=1\n[Settings\n\x01\n");
  EXPECT_TRUE(read_settings(broken).empty());
  // The editor lookup falls back the same way as the general read: a broken file gives no setting.
  EXPECT_FALSE(read_editor_setting(broken, ".odt"));
}

// --- Request arguments -----------------------------------------------------------------------

TEST(AbsoluteArgument, DataStringsStayAndPathsBecomeAbsolute) {
  fs::path cwd = fs::current_path();
  struct Case {
    std::string argument;
    std::string expected;
  };
  const std::array cases{
      Case{"dv:eyJ.abc.def", "dv:eyJ.abc.def"},
      Case{"dv:a/b:c", "dv:a/b:c"},
      Case{"request.zem", (cwd / "request.zem").string()},
      Case{"../x/request.zem", (cwd.parent_path() / "x" / "request.zem").string()},
      Case{"/tmp/a:b.zem", "/tmp/a:b.zem"},
      Case{"./dir/a:b.zem", (cwd / "dir" / "a:b.zem").string()},
      Case{"file:///home/u/Auftrag%20M%C3%BCller.zem", "/home/u/Auftrag Müller.zem"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_argument(c.argument), c.expected) << c.argument;
  }
}

// --- Hand-off --------------------------------------------------------------------------------

class HandoffTest : public test::Sandbox {
 protected:
  // The previous XDG_RUNTIME_DIR is saved so TearDown can restore it. The directory is set to
  // owner-only because runtime_dir() rejects directories others can enter, as the next test shows.
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    saved_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    runtime_ = sandbox() / "run";
    fs::create_directory(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  // Unsetting matters when the variable was absent before; otherwise later tests would inherit the
  // sandbox path.
  void TearDown() override {
    if (saved_) {
      setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
  }
  fs::path runtime_;
  std::optional<std::string> saved_;
};

// The owner-only directory from SetUp is accepted as it is.
TEST_F(HandoffTest, PlacesAreOwnerOnly) {
  EXPECT_EQ(runtime_dir(), runtime_);

  // A runtime directory others can enter is not used.
  fs::path open_dir = sandbox() / "open";
  fs::create_directory(open_dir);
  // With mode 0777 the directory is refused, and runtime_dir() falls back to a per-uid directory
  // under the real /tmp, outside the sandbox.
  fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
  setenv("XDG_RUNTIME_DIR", open_dir.c_str(), 1);
  fs::path fallback = runtime_dir();
  EXPECT_EQ(fallback, fs::path("/tmp") / ("dovrin-" + std::to_string(getuid())));
  struct stat info {};
  // lstat inspects the entry itself rather than a link target, so a symlink at the fallback path
  // would not pass as the owner-only directory.
  ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700U);
  EXPECT_EQ(info.st_uid, getuid());

  // The handler does nothing; the server exists only so the socket file's type and mode can be
  // checked (no group or other bits, mask 0077).
  HandoffServer server([](const std::string&) {});
  ASSERT_TRUE(server.listen(socket_path_in(runtime_)));
  ASSERT_EQ(stat(socket_path_in(runtime_).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0077, 0U);
}

TEST_F(HandoffTest, OneResidentAndEveryRequestReachesIt) {
  // While the first lock object lives, a second try_acquire fails. After `lock.reset()` at the
  // end, acquiring succeeds again, so the lock is released when its holder goes away.
  auto lock = InstanceLock::try_acquire(runtime_);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(InstanceLock::try_acquire(runtime_));

  std::vector<std::string> received;
  HandoffServer server([&](const std::string& r) { received.push_back(r); });
  // A socket left by a resident instance that died is replaced.
  write_file("run/dovrin.sock", "");
  ASSERT_TRUE(server.listen(socket_path_in(runtime_)));

  // A path of more than 500 characters shows that requests are not limited to a short fixed
  // buffer.
  const std::string long_path = "/tmp/" + std::string(500, 'x') + ".zem";
  std::array<HandoffResult, 3> answers{};
  // hand_off blocks until it gets a confirmation, while the server can only answer from this
  // thread's event loop, so the clients run on their own thread.
  std::thread clients([&] {
    answers[0] = hand_off(socket_path_in(runtime_), "dv:first");
    answers[1] = hand_off(socket_path_in(runtime_), long_path);
    // One byte over kMaxRequestSize: hand_off refuses it before sending, and it gets its own 2000
    // ms timeout.
    answers[2] = hand_off(socket_path_in(runtime_), std::string(kMaxRequestSize + 1, 'y'), 2000);
  });
  ASSERT_TRUE(spin_until([&] { return received.size() >= 2; }));
  // Spinning another 300 ms gives an oversized request, had it been sent, time to show up in
  // `received`, and lets the client thread finish before join().
  spin_until([] { return false; }, 300);
  clients.join();
  EXPECT_EQ(received, (std::vector<std::string>{"dv:first", long_path}));
  EXPECT_EQ(answers[0], HandoffResult::confirmed);
  EXPECT_EQ(answers[1], HandoffResult::confirmed);
  EXPECT_EQ(answers[2], HandoffResult::failed);  // too large: never sent
  lock.reset();
  EXPECT_TRUE(InstanceLock::try_acquire(runtime_));
}

// A resident instance busy outside its event loop confirms late; the request waits in the socket.
TEST_F(HandoffTest, ABusyResidentReadsTheRequestLater) {
  fs::path path = socket_path_in(runtime_);
  // This is a bare listener with no event loop and no reply. The kernel completes connections into
  // the backlog of 4, so the client can connect and write although nothing reads.
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  // With no confirmation within 300 ms, hand_off reports `sent`, which is distinct from both
  // `confirmed` and `failed`.
  EXPECT_EQ(hand_off(path, "dv:later", 300), HandoffResult::sent);
  int connection = accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  // 12 bytes are a 4-byte length prefix plus the 8 bytes of `dv:later`; the same framing appears
  // in the child's hand-built frame below.
  char frame[12] = {};
  EXPECT_EQ(read(connection, frame, sizeof frame), 12);
  EXPECT_EQ(std::string(frame + 4, 8), "dv:later");
  close(connection);
  close(listener);
  // Nobody listening at all.
  fs::remove(path);
  // With the socket file gone, connect fails and the result is `failed`, not `sent`.
  EXPECT_EQ(hand_off(path, "dv:lost", 300), HandoffResult::failed);
}

// The peer check: a socket another user can reach still takes no request from them.
TEST_F(HandoffTest, AnotherUsersRequestIsRefused) {
  // Only root can switch to another uid in the child.
  if (getuid() != 0) {
    GTEST_SKIP() << "needs root to act as another user";
  }
  fs::path shared = sandbox() / "shared";
  fs::create_directory(shared);
  // The sandbox, the directory and the socket are all opened to everyone, so the filesystem does
  // not block the other user and only the server's peer check can refuse the request.
  fs::permissions(sandbox(), fs::perms::all, fs::perm_options::replace);
  fs::permissions(shared, fs::perms::all, fs::perm_options::replace);
  std::vector<std::string> received;
  HandoffServer server([&](const std::string& r) { received.push_back(r); });
  fs::path socket_path = socket_path_in(shared);
  ASSERT_TRUE(server.listen(socket_path));
  fs::permissions(socket_path, fs::perms::all, fs::perm_options::replace);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Plain POSIX only in the child: connect as nobody, send a request, wait for an answer.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
      _exit(3);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      _exit(4);
    }
    // The resident may close the refused connection before this is sent: MSG_NOSIGNAL, so that
    // the write fails with EPIPE instead of ending the child by SIGPIPE.
    const char frame[] = {0, 0, 0, 5, 'd', 'v', ':', 'x', 'y'};
    (void)!send(fd, frame, sizeof frame, MSG_NOSIGNAL);
    // A reply within 3 s makes read return 1 and the child exit 1. Closing the connection or the
    // timeout both lead to exit 0, the expected outcome.
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char answer = 0;
    _exit(read(fd, &answer, 1) == 1 ? 1 : 0);
  }
  int status = 0;
  // WNOHANG inside spin_until keeps the event loop running; a blocking waitpid would stop the
  // server from ever seeing the connection, and the child would pass by timing out.
  ASSERT_TRUE(spin_until([&] { return waitpid(child, &status, WNOHANG) == child; }));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: no user switch, 4: no connection";
  EXPECT_TRUE(received.empty());
}

// --- Editor trackers -------------------------------------------------------------------------

class TrackerTest : public test::Sandbox {
 protected:
  // The editor used by these tests reads this directory from the environment. It writes
  // `<pid>.opened` once it has the document and answers `<pid>.quit-request` with `<pid>.quit`, as
  // opened_pid() and quit() expect.
  void SetUp() override {
    control_ = sandbox() / "control";
    fs::create_directory(control_);
    setenv("DOVRIN_STAND_IN_CONTROL", control_.c_str(), 1);
    document_ = write_file("docs/Bericht.txt", "Inhalt\n");
  }
  void TearDown() override {
    // Editors not quit by their test are killed. WNOHANG may leave one unreaped if it has not died
    // yet, but it does not block teardown.
    for (pid_t pid : started_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, WNOHANG);
    }
  }
  // The stand-in that reported the document open.
  pid_t opened_pid() {
    // Polls for up to 200 × 25 ms = 5 s. The pid is the file's stem; -1 means no editor reported
    // in time.
    for (int i = 0; i < 200; ++i) {
      for (const auto& entry : fs::directory_iterator(control_)) {
        if (entry.path().extension() == ".opened") {
          return std::stoi(entry.path().stem().string());
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -1;
  }
  void quit(pid_t pid) {
    std::string me = std::to_string(pid);
    write_text_file(control_ / (me + ".quit-request"), "");
    // Waits up to 5 s for the acknowledgement but does not fail without it; the callers check the
    // outcome through the tracker.
    for (int i = 0; i < 200 && !fs::exists(control_ / (me + ".quit")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  // Reaps whatever the trackers started (no GLib main loop runs here to do it).
  void reap() {
    // Any child of the test process is reaped, not only the known pids, since trackers may start
    // launchers such as `sh`.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  template <typename Cond>
  static bool eventually(Cond&& cond) {
    for (int i = 0; i < 200; ++i) {
      if (cond()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  fs::path control_;
  fs::path document_;
  std::vector<pid_t> started_;
};

TEST_F(TrackerTest, OpenWhileTheEditorHoldsTheDocument) {
  const std::string editor = dovrin::test::build_paths::stand_in_editor;
  struct Case {
    const char* name;
    std::string_view strategy;
    std::vector<std::string> command;
    bool stale_owner_file;
  };
  // In the descendant case, the trailing `:` keeps the shell from replacing itself with the
  // editor. So the started process is `sh`, and the document is held by its child.
  const std::vector<Case> cases{
      {"held by the started process", kPidStrategy, {editor}, false},
      // A launcher that keeps running while its child holds the document.
      {"held by a descendant", kPidStrategy, {"sh", "-c", "\"$0\" \"$1\"; :", editor}, false},
      {"process lifetime", kSingleDocumentStrategy, {editor}, false},
      {"owner file, stale one removed first", kOwnerFileStrategy, {editor, "--owner-file"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The control directory is emptied so opened_pid() cannot pick up the previous case's
    // `.opened` file.
    fs::remove_all(control_);
    fs::create_directory(control_);
    auto owner = OwnerFileEditorProcess::owner_file_for(document_);
    // A leftover owner file is placed before launch; the final check that the owner file is gone
    // then also covers this stale one.
    if (c.stale_owner_file) {
      write_text_file(owner, "left behind\n");
    }
    auto tracker =
        make_editor_process(c.strategy, document_, command_starter(c.command), {"stand_in_editor"});
    ASSERT_TRUE(tracker);
    ASSERT_TRUE(tracker->launch().is_ok());
    pid_t pid = opened_pid();
    ASSERT_GT(pid, 0);
    started_.push_back(pid);
    EXPECT_TRUE(tracker->is_open());
    EXPECT_TRUE(tracker->is_alive());
    // Only the pid strategy is expected to report the holder. In the descendant case that is the
    // editor, not the `sh` that was started.
    if (c.strategy == kPidStrategy) {
      EXPECT_EQ(tracker->pid(), pid);  // the process that holds the document is watched
    }
    quit(pid);
    // Reaping happens here because no main loop does it, and the quit editor must be fully gone
    // before closing is expected.
    reap();
    EXPECT_TRUE(eventually([&] { return !tracker->is_open(); }));
    EXPECT_FALSE(fs::exists(owner));
    reap();
  }
}

// LibreOffice writes its lock file anew now and then. While it runs, one check without the file
// is not a close; a file that stays missing past the grace period is.
TEST_F(TrackerTest, ALockFileRewrittenWhileLibreOfficeRunsIsNotAClose) {
  auto tracker = make_editor_process(
      kOwnerFileStrategy, document_,
      command_starter({dovrin::test::build_paths::stand_in_editor, "--owner-file"}),
      {"stand_in_editor"});
  ASSERT_TRUE(tracker->launch().is_ok());
  pid_t pid = opened_pid();
  ASSERT_GT(pid, 0);
  started_.push_back(pid);
  auto owner = OwnerFileEditorProcess::owner_file_for(document_);

  // Each is_open() call in this sequence happens while the editor still runs. One missing check, a
  // rewrite and a second missing check all stay open. Only an absence longer than kGrace (waited
  // plus 100 ms) counts as a close.
  fs::remove(owner);
  EXPECT_TRUE(tracker->is_open());
  write_text_file(owner, "rewritten\n");
  EXPECT_TRUE(tracker->is_open());
  fs::remove(owner);
  EXPECT_TRUE(tracker->is_open());
  std::this_thread::sleep_for(LockFileAbsence::kGrace + std::chrono::milliseconds(100));
  EXPECT_FALSE(tracker->is_open());
  quit(pid);
  reap();
}

TEST_F(TrackerTest, FailedLaunches) {
  // The no-op replaces the waits between retries in launch(), so the timeout path finishes at
  // once.
  ScopedRetrySleep no_wait([](double) {});
  // A program that never opens the document: the launch gives up.
  auto tracker = make_editor_process(kPidStrategy, document_,
                                     command_starter({"sh", "-c", "exec sleep 30"}), {"sleep"});
  auto result = tracker->launch();
  // `sleep` runs but never opens the document, so launch ends with status `error` and detail
  // `document_open_timeout`.
  EXPECT_EQ(result.status, "error");
  EXPECT_EQ(result.details, "document_open_timeout");
  // pid() is optional; when the tracker recorded the `sh`/`sleep` process, it is killed so it does
  // not outlive the test by 30 s.
  if (tracker->pid()) {
    kill(static_cast<pid_t>(*tracker->pid()), SIGKILL);
  }
  // A program that does not exist.
  auto missing = make_editor_process(kPidStrategy, document_,
                                     command_starter({"/nonexistent/editor"}), {"editor"});
  // An executable that cannot start yields the plain error result, with no timeout detail.
  EXPECT_EQ(missing->launch(), LaunchResult::error());
  // An unknown strategy name yields no tracker instead of a fallback.
  EXPECT_FALSE(make_editor_process("NoSuchStrategy", document_, command_starter({"x"}), {}));
  reap();
}

TEST(EditorTable, LibreOfficeGetsTheOwnerFile) {
  // The strategy is chosen from the executable name, whether given as a full path or bare;
  // LibreOffice names get the owner-file strategy, others the pid one.
  EXPECT_EQ(editor_entry_for("/usr/bin/libreoffice").strategy, kOwnerFileStrategy);
  EXPECT_EQ(editor_entry_for("lowriter").strategy, kOwnerFileStrategy);
  EXPECT_EQ(editor_entry_for("gnumeric").strategy, kPidStrategy);
  // The owner file sits beside the document as `.~lock.` + file name + `#`, with spaces and
  // non-ASCII characters kept.
  EXPECT_EQ(OwnerFileEditorProcess::owner_file_for("/d/Vertrag Müller.odt"),
            fs::path("/d/.~lock.Vertrag Müller.odt#"));
}

// --- Documents found at start --------------------------------------------------------------

class HeldFileTest : public test::Sandbox {};

// A copy found in the store at start counts as open while another process of the user holds it,
// or while a LibreOffice owner file lies beside it and LibreOffice runs; neither alone is enough
// once the holder is gone.
TEST_F(HeldFileTest, OpenWhileAProcessHoldsTheCopy) {
  LinuxOSAdapter adapter(sandbox() / "data", sandbox() / "config");
  fs::path copy = write_file("store/Bericht.odt", "Inhalt");
  HeldFileEditorProcess tracker(copy, adapter);
  // Nothing holds the copy yet, so it is closed.
  EXPECT_FALSE(tracker.is_open());

  // The pipe reports whether the child's open() worked and makes the parent wait until the
  // descriptor actually exists before asking.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = open(copy.c_str(), O_RDONLY);
    char c = fd >= 0 ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, '1');
  EXPECT_TRUE(tracker.is_open());
  EXPECT_EQ(tracker.pid(), holder);
  // After the first hit, the tracker knows the holder's pid; this call shows that the answer stays
  // true through it.
  EXPECT_TRUE(tracker.is_open()) << "asked again through the known holder";

  kill(holder, SIGKILL);
  // After the holder is reaped, its descriptor is gone and the copy counts as closed again.
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(tracker.is_open());

  // An owner file left behind by a LibreOffice that no longer runs holds nothing.
  write_file("store/.~lock.Bericht.odt#", "stand-in");
  // The owner file alone must not count. The check runs only when no LibreOffice process of this
  // user runs, since a running one would make the copy count as open.
  if (same_user_processes_named("soffice.bin").empty() &&
      same_user_processes_named("oosplash").empty()) {
    EXPECT_FALSE(tracker.is_open());
  }
}

// --- Synchronisation gate --------------------------------------------------------------------

class ResidentTest : public test::Sandbox {};

TEST_F(ResidentTest, SyncsOnTheFirstTickMoreThanHalfASecondAfterThePreviousPass) {
  LinuxOSAdapter adapter(sandbox() / "data", sandbox() / "config");
  double now = 100.0;
  // The clock is injected, so every tick sees exactly `now`.
  Resident resident(adapter, [&] { return now; });
  struct Step {
    double time;
    bool busy;
    int passes_after;
  };
  // Trace: 100.3 is 0.3 s after start, so no pass. 100.6 is past 0.5 s, pass 1 ends at 100.6.
  // 101.0 is 0.4 s later, none. 101.2 is 0.6 s later, pass 2. 105.0 is skipped while Busy. 105.1
  // gives pass 3.
  static constexpr std::array kSteps{
      Step{100.3, false, 0},                         // too soon after start
      Step{100.6, false, 1}, Step{101.0, false, 1},  // 0.4 s after the pass ended
      Step{101.2, false, 2}, Step{105.0, true, 2},   // a request or dialog is in progress
      Step{105.1, false, 3},
  };
  for (const auto& step : kSteps) {
    now = step.time;
    if (step.busy) {
      // Busy is a scope guard: it marks the resident busy only for this tick and clears it at the
      // end of the block.
      Resident::Busy busy(resident);
      resident.tick();
    } else {
      resident.tick();
    }
    EXPECT_EQ(resident.sync_passes(), step.passes_after) << "at " << step.time;
  }
}

// --- Mail ------------------------------------------------------------------------------------

class MailTest : public test::Sandbox {};

TEST_F(MailTest, AttachmentsLinksAndBlindCopy) {
  // The comma and apostrophe in the file name test quoting in both command forms.
  fs::path a = write_file("tmp/a,b's.docx", "a");
  // The second payload's file does not exist and its title is empty; it adds neither an attachment
  // nor a link to either command.
  json metadata = {{"payloads",
                    {{{"tempfile", a.string()},
                      {"title", "Bericht <1>, 'neu'"},
                      {"document-url", "http://dms/d?a=1&b=2"},
                      {"bcc", "archive@example.org"}},
                     {{"tempfile", (sandbox() / "gone.docx").string()},
                      {"title", ""},
                      {"document-url", "http://dms/2"},
                      {"bcc", "archive@example.org"}}}}};

  auto thunderbird = mail_command(metadata, "/usr/bin/thunderbird");
  // The whole message is one argument of comma-separated `key='value'` fields. So `,` and `'` in
  // the file URI become %2C and %27, and the HTML body escapes `&`, `<`, `>` and `'`. The
  // identical bcc of both payloads appears once.
  ASSERT_EQ(thunderbird.size(), 3U);
  EXPECT_EQ(thunderbird[1], "-compose");
  std::string expected_uri = "file://" + (sandbox() / "tmp").string() + "/a%2Cb%27s.docx";
  EXPECT_EQ(
      thunderbird[2],
      "attachment='" + expected_uri +
          "',bcc='archive@example.org',format=html,body='<span>Links:</span><ul><li><a "
          "href=\"http://dms/d?a=1&amp;b=2\">Bericht &lt;1&gt;, &#39;neu&#39;</a></li></ul>'");

  // Without a mail program, xdg-email gets a plain-text body of `- title: url` lines with
  // characters left raw, and the attachment as a path rather than a URI.
  auto xdg = mail_command(metadata, std::nullopt);
  EXPECT_EQ(xdg,
            (std::vector<std::string>{
                "xdg-email", "--utf8", "--bcc", "archive@example.org", "--body",
                "Links:\n- Bericht <1>, 'neu': http://dms/d?a=1&b=2\n", "--attach", a.string()}));

  // Links off, and payloads that disagree on the blind copy.
  metadata["flags"] = {{"links", false}, {"bcc", true}};
  metadata["payloads"][1]["bcc"] = "other@example.org";
  EXPECT_EQ(mail_command(metadata, std::nullopt),
            (std::vector<std::string>{"xdg-email", "--utf8", "--attach", a.string()}));
  // A bare `thunderbird` selects the same format as the full path.
  EXPECT_EQ(mail_command(metadata, "thunderbird")[2], "attachment='" + expected_uri + "'");
}

}  // namespace
}  // namespace dovrin::linux_shell

int main(int argc, char** argv) {
  // The platform is set before QCoreApplication is constructed, so Qt never needs a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
