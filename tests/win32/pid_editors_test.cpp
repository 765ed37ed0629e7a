// The process-id trackers: which processes are asked for the document, the open check with and
// without the grace check, launchers and running instances, cadwork's child, LibreOffice's lock
// file, Adobe Reader's protected mode, the path forms, and the open files of a real process.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "dovrin/document.hpp"
#include "dovrin/win32/editors/adobereader.hpp"
#include "dovrin/win32/editors/cadwork.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/nitro.hpp"
#include "dovrin/win32/editors/pdfxedit.hpp"
#include "dovrin/win32/editors/pid.hpp"
#include "dovrin/win32/editors/processes.hpp"
#include "dovrin/win32/editors/publisher.hpp"
#include "dovrin/win32/editors/rot.hpp"
#include "dovrin/win32/editors/soffice.hpp"
#include "dovrin/win32/editors/word.hpp"
#include "dovrin/win32/wide.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;

// What FakeProcessTable answers as its own user and the default owner of each entry; an entry with
// another user stands for another user's process.
const std::wstring kUser = L"VM\\root";
// The default executable of entries and of probe(); rows about "the same executable" compare
// against it.
const std::wstring kExe = L"C:\\Probe\\Office\\app.exe";

// A made-up process list. Files "<doc>" stand for the tracker's device name of the document.
struct FakeProcessEntry {
  DWORD pid = 0;
  // 0: no parent in the list.
  DWORD parent = 0;
  std::wstring executable = kExe;
  std::wstring user = kUser;
  // An empty list by default: the process can be asked but holds nothing; nullopt stands for a
  // process that cannot be asked.
  std::optional<std::vector<std::wstring>> files = std::vector<std::wstring>{};
  // false: left out of list() and refused by open(), while FakeProcess objects already made see it
  // as ended.
  bool running = true;
};

class FakeProcessTable : public ProcessTable {
 public:
  std::vector<FakeProcessEntry> processes;

  // The first entry with `pid`, or null; the tests dereference the result, so a row must list
  // every pid it touches.
  FakeProcessEntry* find(DWORD pid) {
    for (auto& p : processes) {
      if (p.pid == pid) {
        return &p;
      }
    }
    return nullptr;
  }

  std::vector<ProcessEntry> list() override {
    std::vector<ProcessEntry> out;
    for (const auto& p : processes) {
      if (p.running) {
        out.push_back(
            {p.pid, p.parent, fs::path(p.executable).filename().wstring(), p.executable, p.user});
      }
    }
    return out;
  }
  std::wstring own_user() override { return kUser; }

  // Asks the table at every call, so setting an entry's running to false after it was opened shows
  // as the process ending.
  class FakeProcess : public Process {
   public:
    FakeProcess(FakeProcessTable& table, DWORD pid) : table_(table), pid_(pid) {}
    DWORD id() const override { return pid_; }
    bool running() override {
      auto* p = table_.find(pid_);
      return p != nullptr && p->running;
    }

   private:
    FakeProcessTable& table_;
    DWORD pid_;
  };

  // A gone or unlisted process cannot be opened, as a real OpenProcess would fail on it.
  std::unique_ptr<Process> open(DWORD pid) override {
    auto* p = find(pid);
    if (p == nullptr || !p->running) {
      return nullptr;
    }
    return std::make_unique<FakeProcess>(*this, pid);
  }
  // The handle's value is read as a pid, the form Probe::open_document passes shell_pid in.
  std::unique_ptr<Process> adopt(HANDLE handle) override {
    return open(static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(handle)));
  }
  // nullopt for a gone or unlisted process and for one whose files are nullopt; names were already
  // expanded by set_processes.
  std::optional<std::vector<std::wstring>> open_files(DWORD pid) override {
    auto* p = find(pid);
    if (p == nullptr || !p->running) {
      return std::nullopt;
    }
    return p->files;
  }
};

// A tracker whose start is a made-up shell: it "starts" process `shell_pid` (0: the shell gave
// no process) and gives the test the protected checks.
template <class Base>
class Probe : public Base {
 public:
  using Base::Base;
  using Base::doc_in_open_files;
  using Base::find_doc_process;

  // The pid the made-up shell hands over; 0 becomes a null handle, which adopt cannot open.
  DWORD shell_pid = 0;
  // Counts calls of open_document, so a test can tell whether the shell was asked to start
  // anything.
  int starts = 0;
  std::function<void()> after_start;  // runs once the shell has answered

  // Sets the watched process directly, without a launch; process_ is null when the pid does not
  // run at that moment.
  void watch(DWORD pid) {
    this->process_ = process_table().open(pid);
    this->pid_ = static_cast<long>(pid);
  }

 protected:
  // The pid goes to watch_started before after_start runs, so a test can end the process right
  // after it was taken and before any poll.
  bool open_document() override {
    ++starts;
    this->watch_started(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(shell_pid)));
    if (after_start) {
      after_start();
    }
    return true;
  }
};

// A probe with the folder check turned on: files in the document's folder count as well.
template <class Base>
class DirProbe : public Probe<Base> {
 public:
  using Probe<Base>::Probe;

 protected:
  bool check_dir() const override { return true; }
};

class PidTrackerTest : public test::Sandbox {
 protected:
  void SetUp() override {
    set_process_table(&table_);
    // Records each pause without sleeping and calls on_wait_ with the 1-based count of pauses so
    // far, so a row can act at a chosen pause.
    set_poll_wait([this](double seconds) {
      waits_.push_back(seconds);
      if (on_wait_) {
        on_wait_(static_cast<int>(waits_.size()));
      }
    });
    doc_path_ = write_file("docs/Report.pdf", "%PDF");
    doc_ = std::make_unique<Document>(doc_path_, Metadata::object());
  }
  void TearDown() override {
    set_process_table(nullptr);
    set_poll_wait(nullptr);
  }

  // device_ is taken from the tracker so that "<doc>" in later process lists expands to exactly
  // the name it compares with; it is empty when the tracker has no device name.
  template <class T>
  std::unique_ptr<Probe<T>> probe(const std::wstring& executable = kExe) {
    auto tracker = std::make_unique<Probe<T>>(*doc_, adapter_, fs::path(executable));
    device_ = tracker->device_name().value_or(L"");
    return tracker;
  }

  // The process list with "<doc>" and "<DOC>" replaced by the document's device name (the
  // second in upper case).
  void set_processes(std::vector<FakeProcessEntry> processes) {
    // Expands placeholders in every file list that exists; nullopt lists stay nullopt.
    for (auto& p : processes) {
      if (p.files) {
        for (auto& f : *p.files) {
          f = expand(f);
        }
      }
    }
    table_.processes = std::move(processes);
  }
  // "<dir>" gives the folder part of the device name; any other name is kept as written.
  std::wstring expand(const std::wstring& name) const {
    if (name == L"<doc>") {
      return device_;
    }
    if (name == L"<DOC>") {
      std::wstring upper = device_;
      CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
      return upper;
    }
    if (name == L"<dir>") {
      return directory_part(device_);
    }
    return name;
  }
  // Replaces the process's whole file list: either just the document or nothing; the pid must be
  // listed.
  void hold(DWORD pid, bool held) {
    table_.find(pid)->files =
        held ? std::vector<std::wstring>{device_} : std::vector<std::wstring>{};
  }

  FakeProcessTable table_;
  test::FakeOSAdapter adapter_{sandbox()};
  fs::path doc_path_;
  std::unique_ptr<Document> doc_;
  std::wstring device_;
  std::vector<double> waits_;
  std::function<void(int)> on_wait_;
};

TEST_F(PidTrackerTest, TheDocumentHasADeviceNameUnderWine) {
  // Given with forward slashes and in other letter case, named as the system names open files.
  std::wstring given = doc_path_.wstring();
  // Forward slashes and upper case must still give the device name with the document's path.
  std::replace(given.begin(), given.end(), L'\\', L'/');
  CharUpperBuffW(given.data(), static_cast<DWORD>(given.size()));
  Document doc(given, Metadata::object());
  PIDEditorProcess tracker(doc, adapter_, fs::path(kExe));
  ASSERT_TRUE(tracker.device_name());
  EXPECT_TRUE(tracker.device_name()->starts_with(L"\\Device\\")) << narrow(device_);
  EXPECT_TRUE(tracker.device_name()->ends_with(L"\\docs\\Report.pdf"))
      << narrow(*tracker.device_name());
  // A document on a local drive has no UNC form.
  EXPECT_FALSE(tracker.unc_path());
}

TEST_F(PidTrackerTest, FindsTheProcessThatHoldsTheDocument) {
  const std::wstring other_exe = L"C:\\Probe\\Other\\app.exe";
  struct Row {
    const char* name;
    DWORD watched;  // the started process; 0: it is gone
    std::vector<FakeProcessEntry> processes;
    std::optional<DWORD> found;
  } rows[] = {
      {"the started process holds it", 10, {{.pid = 10, .files = {{L"<doc>"}}}}, 10},
      {"letter case of the file name differs", 10, {{.pid = 10, .files = {{L"<DOC>"}}}}, 10},
      {"a direct child holds it",
       10,
       {{.pid = 10}, {.pid = 11, .parent = 10, .files = {{L"<doc>"}}}},
       11},
      {"a grandchild is not asked",
       10,
       {{.pid = 10}, {.pid = 11, .parent = 10}, {.pid = 12, .parent = 11, .files = {{L"<doc>"}}}},
       std::nullopt},
      {"an instance of the same executable is not asked while the started one runs",
       10,
       {{.pid = 10}, {.pid = 20, .files = {{L"<doc>"}}}},
       std::nullopt},
      {"once the started one is gone, the user's instance of the same executable",
       10,
       {{.pid = 10, .running = false}, {.pid = 20, .files = {{L"<doc>"}}}},
       20},
      {"the listed executable differs in letter case",
       0,
       {{.pid = 20, .executable = L"C:\\probe\\OFFICE\\APP.EXE", .files = {{L"<doc>"}}}},
       20},
      {"another user's instance is ignored",
       0,
       {{.pid = 20, .user = L"VM\\other", .files = {{L"<doc>"}}}},
       std::nullopt},
      {"another executable is ignored",
       0,
       {{.pid = 20, .executable = other_exe, .files = {{L"<doc>"}}}},
       std::nullopt},
      {"a process that cannot be asked is passed over",
       0,
       {{.pid = 20, .files = std::nullopt}, {.pid = 21, .files = {{L"<doc>"}}}},
       21},
      {"the system processes hold no files",
       0,
       {{.pid = 4, .files = {{L"<doc>"}}}, {.pid = 0, .files = {{L"<doc>"}}}},
       std::nullopt},
      {"names outside \\Device are not files",
       0,
       {{.pid = 20, .files = {{L"\\??\\C:\\x\\Report.pdf"}}}},
       std::nullopt},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tracker = probe<PIDEditorProcess>();
    set_processes(row.processes);
    // The watched process is made to run first so watch can open it, then set back to the row's
    // value, so a "gone" row has a process that ended after it was taken.
    if (row.watched != 0) {
      table_.find(row.watched)->running = true;
      tracker->watch(row.watched);
      // "gone" rows: the started process ended after it was taken.
      for (auto& p : row.processes) {
        if (p.pid == row.watched) {
          table_.find(row.watched)->running = p.running;
        }
      }
    }
    // find_doc_process answers true exactly when a holder is expected.
    EXPECT_EQ(tracker->find_doc_process(), row.found.has_value());
    if (row.found) {
      EXPECT_EQ(tracker->pid(), static_cast<long>(*row.found));
      EXPECT_TRUE(tracker->is_open());  // the process found is the one watched from now on
      EXPECT_TRUE(tracker->is_alive());
    }
  }
}

TEST_F(PidTrackerTest, OpenCheckWithAndWithoutTheGraceCheck) {
  // found, not found, found, not found, not found
  const std::vector<bool> held = {true, false, true, false, false};
  // Each answer is taken right after the hold changes, one is_open per step.
  auto answers = [&](auto tracker) {
    set_processes({{.pid = 10}});
    tracker->watch(10);
    std::vector<bool> out;
    for (bool h : held) {
      hold(10, h);
      out.push_back(tracker->is_open());
    }
    return out;
  };
  // With the grace check a single miss after a hit still reads open and a second miss in a row
  // reads closed: true, false→true, true, false→true, false→false; the other two close at the
  // first miss.
  EXPECT_EQ(answers(probe<pdfxedit::EditorProcess>()),
            (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(answers(probe<PIDEditorProcess>()),
            (std::vector<bool>{true, false, true, false, false}));
  EXPECT_EQ(answers(probe<nitro::EditorProcess>()),
            (std::vector<bool>{true, false, true, false, false}));
}

// Registers `path` in the Running Object Table under a file moniker, as Office does for an open
// document; answers the cookie (0 on failure). The moniker stands in for the document's object.
DWORD register_running(const std::wstring& path) {
  // The moniker is registered both as the object and as its name; the tracker only looks at names.
  IRunningObjectTable* table = nullptr;
  IMoniker* moniker = nullptr;
  DWORD cookie = 0;
  if (SUCCEEDED(GetRunningObjectTable(0, &table)) &&
      SUCCEEDED(CreateFileMoniker(path.c_str(), &moniker))) {
    // 0 stands for failure, which the test asserts against.
    if (FAILED(table->Register(0, moniker, moniker, &cookie))) {
      cookie = 0;
    }
  }
  if (moniker != nullptr) {
    moniker->Release();
  }
  if (table != nullptr) {
    table->Release();
  }
  return cookie;
}

void revoke_running(DWORD cookie) {
  IRunningObjectTable* table = nullptr;
  if (SUCCEEDED(GetRunningObjectTable(0, &table))) {
    table->Revoke(cookie);
    table->Release();
  }
}

// The Office trackers of the table: registered in the table (the path in other letters than the
// document's, as Office may write it) is open; otherwise any file of the process in the
// document's folder is; then one grace check; then closed.
TEST_F(PidTrackerTest, TheRunningObjectTableThenTheFolderThenOneGraceCheck) {
  // The Running Object Table can only be reached once COM is initialized on this thread.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  auto tracker = probe<word::EditorProcess>();
  // A file beside the document, for the folder check.
  const std::wstring other_file = directory_part(device_) + L"\\~WRL0001.tmp";
  set_processes({{.pid = 10, .files = {{L"<doc>"}}}});

  // The launch wants the document held and registered.
  EXPECT_FALSE(tracker->find_doc_process());
  // Registered in upper case, so the table's name matches the document only when letter case is
  // ignored.
  std::wstring upper = doc_path_.wstring();
  CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  DWORD cookie = register_running(upper);
  ASSERT_NE(cookie, 0U);
  EXPECT_TRUE(tracker->find_doc_process());
  EXPECT_TRUE(tracker->doc_in_running_object_table());
  EXPECT_TRUE(tracker->is_open());

  revoke_running(cookie);
  EXPECT_FALSE(tracker->doc_in_running_object_table());
  // No longer registered, but a file in the document's folder is open: still open.
  table_.find(10)->files = std::vector<std::wstring>{other_file};
  EXPECT_TRUE(tracker->is_open()) << "a file in the folder";
  // Nothing held at all: the first check is the grace check and reads open, the second reads
  // closed.
  table_.find(10)->files = std::vector<std::wstring>{};
  EXPECT_TRUE(tracker->is_open()) << "the grace check";
  EXPECT_FALSE(tracker->is_open());

  cookie = register_running(doc_path_.wstring());
  EXPECT_TRUE(tracker->is_open()) << "registered again";
  revoke_running(cookie);
  // Not registered and the process gone: closed at once, without the grace check.
  table_.find(10)->running = false;
  EXPECT_FALSE(tracker->is_open()) << "a process that is gone ends it at once";
  CoUninitialize();
}

TEST_F(PidTrackerTest, AGoneProcessReadsClosedAtOnceEvenWithTheGraceCheck) {
  auto tracker = probe<pdfxedit::EditorProcess>();
  set_processes({{.pid = 10, .files = {{L"<doc>"}}}});
  tracker->watch(10);
  EXPECT_TRUE(tracker->is_open());
  table_.find(10)->running = false;
  EXPECT_FALSE(tracker->is_open());
  EXPECT_FALSE(tracker->is_alive());
}

// The rows show that only names inside the document's folder count, not the folder itself.
TEST_F(PidTrackerTest, TheFolderCheckComparesFolders) {
  auto tracker = std::make_unique<DirProbe<PIDEditorProcess>>(*doc_, adapter_, fs::path(kExe));
  // Set here because this tracker is not made through probe().
  device_ = *tracker->device_name();
  std::wstring folder = directory_part(device_);
  set_processes({{.pid = 10}});
  tracker->watch(10);
  struct Row {
    const char* name;
    std::vector<std::wstring> files;
    bool open;
  } rows[] = {
      {"the document", {device_}, true},
      {"another file in its folder", {folder + L"\\~$Report.pdf"}, true},
      {"the folder itself", {folder}, false},
      {"a file elsewhere", {L"\\Device\\HarddiskVolume9\\elsewhere\\x"}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    table_.find(10)->files = row.files;
    EXPECT_EQ(tracker->is_open(), row.open);
  }
}

TEST_F(PidTrackerTest, LaunchFindsTheDocumentOnTheSchedule) {
  struct Row {
    const char* name;
    DWORD shell_pid;  // 0: the shell gives no process
    bool ends_at_once;
    std::vector<FakeProcessEntry> processes;
    // At the n-th pause the started process exits (when set) and `holder` takes the document.
    int at_wait;
    bool launcher_exits;
    DWORD holder;
    LaunchResult result;
    std::optional<long> pid;
  } rows[] = {
      {"the started process opens the document",
       10,
       false,
       {{.pid = 10}},
       2,
       false,
       10,
       LaunchResult::ok(),
       10},
      {"a launcher hands over to a running instance and exits",
       10,
       false,
       {{.pid = 10}, {.pid = 50}, {.pid = 60, .user = L"VM\\other"}},
       1,
       true,
       50,
       LaunchResult::ok(),
       50},
      {"the shell gives no process: the running instance is adopted",
       0,
       false,
       {{.pid = 50}},
       3,
       false,
       50,
       LaunchResult::ok(),
       50},
      {"another user's instance is not adopted",
       10,
       false,
       {{.pid = 10}, {.pid = 60, .user = L"VM\\other"}},
       1,
       true,
       60,
       LaunchResult::error("document_open_timeout"),
       std::nullopt},
      {"the started process is gone at once",
       10,
       true,
       {{.pid = 10}},
       0,
       false,
       0,
       LaunchResult::error(),
       std::nullopt},
      {"nobody opens the document",
       10,
       false,
       {{.pid = 10}},
       0,
       false,
       0,
       LaunchResult::error("document_open_timeout"),
       std::nullopt},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    waits_.clear();
    auto tracker = probe<PIDEditorProcess>();
    set_processes(row.processes);
    tracker->shell_pid = row.shell_pid;
    // The shell's process ends right after it was taken, before the first poll.
    if (row.ends_at_once) {
      tracker->after_start = [&] { table_.find(row.shell_pid)->running = false; };
    }
    // At pause at_wait, the launcher exits when the row says so and the holder takes the document;
    // the next poll sees it.
    on_wait_ = [&](int n) {
      if (n == row.at_wait) {
        if (row.launcher_exits) {
          table_.find(row.shell_pid)->running = false;
        }
        hold(row.holder, true);
      }
    };
    EXPECT_EQ(tracker->launch(), row.result);
    // Exactly one start, whatever the outcome.
    EXPECT_EQ(tracker->starts, 1);
    if (row.result.is_ok()) {
      EXPECT_EQ(tracker->pid(), row.pid);
      EXPECT_TRUE(tracker->is_open());
      // PIDEditorProcess has no grace check: a release reads closed at once.
      hold(*row.pid, false);
      EXPECT_FALSE(tracker->is_open());
    }
    if (row.result == LaunchResult::error("document_open_timeout")) {
      // Ten polls: nine pauses, 37.44 s in all.
      ASSERT_EQ(waits_.size(), 9u);
      double total = 0;
      for (double w : waits_) {
        total += w;
      }
      EXPECT_NEAR(total, 37.44, 0.01);
      // A schedule from 0.5 s that grows by half at each pause matches both checks: 0.5 × (1.5⁹ −
      // 1) / 0.5 = 1.5⁹ − 1 ≈ 37.44 s.
      EXPECT_DOUBLE_EQ(waits_[0], 0.5);
      EXPECT_DOUBLE_EQ(waits_[1], 0.75);
    }
  }
}

TEST_F(PidTrackerTest, WithoutAnExecutableTheLaunchReportsAMissingEditor) {
  // A document type nobody is associated with.
  auto file = write_file("docs/x.dovrin-unknown-type", "x");
  Document doc(file, Metadata::object());
  // No executable: launch must give up before the shell is asked.
  Probe<PIDEditorProcess> tracker(doc, adapter_, std::nullopt);
  EXPECT_EQ(tracker.launch(), LaunchResult::error("missing_editor"));
  EXPECT_EQ(tracker.starts, 0);
}

TEST_F(PidTrackerTest, CadworkWatchesTheLaunchersOnlyChild) {
  struct Row {
    const char* name;
    std::vector<FakeProcessEntry> processes;
    LaunchResult result;
    std::optional<long> pid;
  } rows[] = {
      {"one child", {{.pid = 10}, {.pid = 11, .parent = 10}}, LaunchResult::ok(), 11},
      {"one child, the launcher has exited",
       {{.pid = 10, .running = false}, {.pid = 11, .parent = 10}},
       LaunchResult::ok(),
       11},
      {"two children",
       {{.pid = 10}, {.pid = 11, .parent = 10}, {.pid = 12, .parent = 10}},
       LaunchResult::error("document_open_timeout"),
       10},
      {"no child", {{.pid = 10}}, LaunchResult::error("document_open_timeout"), 10},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    waits_.clear();
    // The cadwork tracker keys on the launcher executable ci_start.exe.
    auto tracker = probe<cadwork::EditorProcess>(L"C:\\cadwork\\ci_start.exe");
    set_processes(row.processes);
    tracker->shell_pid = 10;
    // The first entry is the launcher; its running value in the row only says whether it ends
    // after the start.
    bool launcher_ends = !row.processes.front().running;
    // It runs when started, so the tracker can take it; after_start ends it for that row.
    table_.find(10)->running = true;
    if (launcher_ends) {
      tracker->after_start = [&] { table_.find(10)->running = false; };
    }
    EXPECT_EQ(tracker->launch(), row.result);
    // When no single child is found, the launcher stays the watched process.
    EXPECT_EQ(tracker->pid(), row.pid);
    if (row.result.is_ok()) {
      // The only child is found at the first poll, so there are no pauses.
      EXPECT_TRUE(waits_.empty());
      EXPECT_TRUE(tracker->is_open());  // no file is asked: the child runs
      table_.find(11)->running = false;
      EXPECT_FALSE(tracker->is_open());
    } else {
      // Nine pauses: the full timeout schedule ran.
      EXPECT_EQ(waits_.size(), 9u);
    }
  }
}

TEST_F(PidTrackerTest, LibreOfficeLockFileCountsWhileLibreOfficeRuns) {
  // The lock file sits beside the document, named ".~lock.<name>#".
  EXPECT_EQ(soffice::lock_file_of(L"C:\\d\\Report.odt"), fs::path(L"C:\\d\\.~lock.Report.odt#"));

  const std::wstring exe = L"C:\\LibreOffice\\program\\soffice.exe";
  // A different letter case and the .bin executable: still LibreOffice's process of this user.
  const std::wstring bin = L"C:\\libreoffice\\Program\\soffice.bin";
  struct Row {
    const char* name;
    bool lock_file;
    bool watched_runs;
    std::vector<FakeProcessEntry> others;
    bool open;
  } rows[] = {
      {"lock file and the watched process", true, true, {}, true},
      {"lock file, the work process of this user runs",
       true,
       false,
       {{.pid = 30, .executable = bin}},
       true},
      {"stale lock file: only another user's LibreOffice runs",
       true,
       false,
       {{.pid = 30, .executable = bin, .user = L"VM\\other"}},
       false},
      {"stale lock file after a crash", true, false, {}, false},
      // LibreOffice writes the lock file anew now and then: missing while it runs is not yet
      // a close (the row below), missing past the grace period is.
      {"no lock file yet, LibreOffice runs", false, true, {}, true},
      {"no lock file, nothing runs", false, false, {}, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tracker = probe<soffice::EditorProcess>(exe);
    std::vector<FakeProcessEntry> processes = {{.pid = 10, .executable = exe}};
    processes.insert(processes.end(), row.others.begin(), row.others.end());
    set_processes(processes);
    tracker->watch(10);
    // Set after watch, so the tracker holds the process even in rows where it has ended.
    table_.find(10)->running = row.watched_runs;
    // Removed first, so a row never sees the lock file of the one before.
    fs::remove(tracker->lock_file());
    if (row.lock_file) {
      std::ofstream(tracker->lock_file()) << "lock";
    }
    EXPECT_EQ(tracker->is_open(), row.open);
    if (!row.lock_file && row.open) {
      // Past the grace period the lock file's absence is a close, even though LibreOffice runs.
      std::this_thread::sleep_for(LockFileAbsence::kGrace + std::chrono::milliseconds(100));
      EXPECT_FALSE(tracker->is_open());
    }
  }
}

// The process holds the document from the start, yet launch goes on until the lock file appears:
// written at pause 2, seen at poll 3, so two pauses.
TEST_F(PidTrackerTest, LibreOfficeLaunchWaitsForTheLockFile) {
  const std::wstring exe = L"C:\\LibreOffice\\program\\soffice.exe";
  auto tracker = probe<soffice::EditorProcess>(exe);
  set_processes({{.pid = 10, .executable = exe, .files = {{L"<doc>"}}}});
  tracker->shell_pid = 10;
  on_wait_ = [&](int n) {
    if (n == 2) {
      std::ofstream(tracker->lock_file()) << "lock";
    }
  };
  EXPECT_EQ(tracker->launch(), LaunchResult::ok());
  EXPECT_EQ(waits_.size(), 2u);
}

TEST_F(PidTrackerTest, TheTableNamesTheTrackers) {
  auto made = [&](const wchar_t* key) {
    const EditorEntry* entry = find_editor(key);
    EXPECT_NE(entry, nullptr) << narrow(key);
    EXPECT_NE(entry->make, nullptr) << narrow(key);
    return entry->make(*doc_, adapter_, fs::path(kExe));
  };
  EXPECT_NE(dynamic_cast<publisher::EditorProcess*>(made(L"MSPUB.EXE").get()), nullptr);
  EXPECT_NE(dynamic_cast<nitro::EditorProcess*>(made(L"NitroPDF.exe").get()), nullptr);
  EXPECT_NE(dynamic_cast<pdfxedit::EditorProcess*>(made(L"PDFXEdit.exe").get()), nullptr);
  EXPECT_NE(dynamic_cast<cadwork::EditorProcess*>(made(L"ci_start.exe").get()), nullptr);
  EXPECT_NE(dynamic_cast<adobereader::EditorProcess*>(made(L"AcroRd32.exe").get()), nullptr);
  EXPECT_NE(dynamic_cast<soffice::EditorProcess*>(made(L"soffice.exe").get()), nullptr);
  // These keys all give trackers that ask the Running Object Table.
  for (const wchar_t* key : {L"WINWORD.EXE-ROT", L"EXCEL.EXE-ROT", L"POWERPNT.EXE-ROT",
                             L"VISIO.EXE-ROT", L"WINPROJ.EXE"}) {
    EXPECT_NE(dynamic_cast<ROTEditorProcess*>(made(key).get()), nullptr) << narrow(key);
  }
  // A key with no tracker of its own gives the plain PIDEditorProcess, not a subclass.
  for (const wchar_t* plain : {L"Revu.exe", L"PIDEditorProcess"}) {
    auto tracker = made(plain);
    EXPECT_EQ(tracker->type_name(), "PIDEditorProcess");
    EXPECT_EQ(dynamic_cast<pdfxedit::EditorProcess*>(tracker.get()), nullptr);
  }
}

TEST(PathFormsTest, UncMappedAndLocalPaths) {
  struct Row {
    const wchar_t* path;
    const wchar_t* mapped_drive;  // "Z:" is mapped to \\srv\share when set
    const wchar_t* volume_path;   // nullptr: the query fails
    // With no volume name the device form cannot be built.
    const wchar_t* volume_name;
    std::optional<std::wstring> unc;
    std::optional<std::wstring> device;
  } rows[] = {
      {L"\\\\srv\\share\\d\\a.docx", nullptr, nullptr, nullptr, L"\\\\srv\\share\\d\\a.docx",
       L"\\Device\\Mup\\srv\\share\\d\\a.docx"},
      {L"Z:\\d\\a.docx", L"Z:", L"Z:\\", nullptr, L"\\\\srv\\share\\d\\a.docx",
       L"\\Device\\Mup\\srv\\share\\d\\a.docx"},
      {L"C:\\Users\\u\\a.docx", nullptr, L"C:\\", L"\\\\?\\Volume{c}\\", std::nullopt,
       L"\\Device\\HarddiskVolume3\\Users\\u\\a.docx"},
      {L"c:\\users\\u\\a.docx", nullptr, L"C:\\", L"\\\\?\\Volume{c}\\", std::nullopt,
       L"\\Device\\HarddiskVolume3\\users\\u\\a.docx"},
      {L"C:\\mnt\\data\\d\\a.docx", nullptr, L"C:\\mnt\\data\\", L"\\\\?\\Volume{m}\\",
       std::nullopt, L"\\Device\\HarddiskVolume7\\d\\a.docx"},
      {L"C:\\Users\\u\\a.docx", nullptr, L"C:\\", L"\\\\.\\Volume{c}", std::nullopt, std::nullopt},
      {L"C:\\Users\\u\\a.docx", nullptr, L"C:\\", nullptr, std::nullopt, std::nullopt},
      {L"C:\\Users\\u\\a.docx", nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {L"C:\\Users\\u\\a.docx", nullptr, L"C:\\", L"\\\\?\\Volume{unknown}\\", std::nullopt,
       std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(narrow(row.path));
    PathQueries queries;
    // Maps the drive by replacing its two letters, e.g. "Z:\d\a.docx" gives
    // "\\srv\share\d\a.docx".
    queries.universal_name = [&](const std::wstring& path) -> std::optional<std::wstring> {
      if (row.mapped_drive && path.starts_with(row.mapped_drive)) {
        return L"\\\\srv\\share" + path.substr(2);
      }
      return std::nullopt;
    };
    // The same answer for any path, as the row states it.
    queries.volume_path = [&](const std::wstring&) -> std::optional<std::wstring> {
      if (row.volume_path == nullptr) {
        return std::nullopt;
      }
      return row.volume_path;
    };
    queries.volume_name = [&](const std::wstring&) -> std::optional<std::wstring> {
      if (row.volume_name == nullptr) {
        return std::nullopt;
      }
      return row.volume_name;
    };
    // Knows only two volumes; the rows show it is asked with the name stripped of "\\?\" and the
    // final backslash, so "\\.\Volume{c}" or an unknown volume gives no device form.
    queries.dos_device = [](const std::wstring& name) -> std::optional<std::wstring> {
      static const std::map<std::wstring, std::wstring> devices = {
          {L"Volume{c}", L"\\Device\\HarddiskVolume3"},
          {L"Volume{m}", L"\\Device\\HarddiskVolume7"}};
      auto it = devices.find(name);
      if (it == devices.end()) {
        return std::nullopt;
      }
      return it->second;
    };
    // The mount-point row shows the part after the volume path is appended to the device, keeping
    // the path's own letter case.
    PathForms forms = path_forms(row.path, queries);
    EXPECT_EQ(forms.unc, row.unc);
    EXPECT_EQ(forms.device, row.device);
  }
}

// Adobe Reader's protected mode: values under a version name of the test's own, so that
// nothing of a real Reader is touched, removed again afterwards.
class ReaderProtectedModeTest : public test::Sandbox {
 protected:
  void SetUp() override {
    // A version unique to this process keeps its registry keys and folder apart from a real Reader
    // and from other runs.
    version_ = L"T" + std::to_wstring(GetCurrentProcessId());
    // reader_version reads the version from this folder name, as ReaderVersionFromTheInstallFolder
    // checks.
    executable_ = sandbox() / (L"Acrobat Reader " + version_) / L"Reader" / L"AcroRd32.exe";
    fs::create_directories(executable_.parent_path());
    std::ofstream(executable_) << "MZ";
    user_key_ = L"Software\\Adobe\\Acrobat Reader\\" + version_;
    machine_key_ = L"Software\\Policies\\Adobe\\Acrobat Reader\\" + version_;
    // Taken before anything is created, so TearDown removes only keys this test made.
    user_created_ = first_missing(HKEY_CURRENT_USER, user_key_);
    machine_created_ = first_missing(HKEY_LOCAL_MACHINE, machine_key_);
  }
  void TearDown() override {
    // The tree delete removes subkeys and values, then the key itself goes.
    RegDeleteTreeW(HKEY_CURRENT_USER, user_created_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, user_created_.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, machine_created_.c_str());
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, machine_created_.c_str());
  }

  // The outermost key of `path` that does not exist yet: what the test removes at the end.
  static std::wstring first_missing(HKEY hive, const std::wstring& path) {
    // Opens each prefix in turn, e.g. "Software", then "Software\Adobe", and answers the first
    // that does not open.
    size_t at = 0;
    while (true) {
      size_t next = path.find(L'\\', at);
      std::wstring prefix = path.substr(0, next);
      HKEY key = nullptr;
      if (RegOpenKeyExW(hive, prefix.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return prefix;
      }
      RegCloseKey(key);
      if (next == std::wstring::npos) {
        return path;  // exists already (a leftover of an earlier run): remove it too
      }
      at = next + 1;
    }
  }

  // nullopt deletes the value, standing for a setting never made; otherwise the key is created as
  // needed and the DWORD written.
  static void set(HKEY hive, const std::wstring& key, const wchar_t* name,
                  std::optional<DWORD> value) {
    if (!value) {
      RegDeleteKeyValueW(hive, key.c_str(), name);
      return;
    }
    HKEY handle = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(hive, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle, nullptr),
        ERROR_SUCCESS);
    DWORD v = *value;
    RegSetValueExW(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(handle);
  }

  std::wstring version_;
  fs::path executable_;
  std::wstring user_key_, machine_key_, user_created_, machine_created_;
};

TEST_F(ReaderProtectedModeTest, ReaderVersionFromTheInstallFolder) {
  EXPECT_EQ(adobereader::reader_version(
                L"C:\\Program Files (x86)\\Adobe\\Acrobat Reader DC\\Reader\\AcroRd32.exe"),
            L"DC");
  EXPECT_EQ(adobereader::reader_version(L"C:\\Adobe\\Reader 11.0\\Reader\\AcroRd32.exe"), L"11.0");
  EXPECT_EQ(adobereader::reader_version(executable_), version_);
}

TEST_F(ReaderProtectedModeTest, WhitelistRows) {
  const std::string entry(adobereader::kWhitelistEntry);
  struct Row {
    const char* name;
    std::optional<DWORD> protected_mode;
    std::optional<DWORD> use_whitelist;
    std::optional<std::string> whitelist;  // the file's content; none: no file
    bool allowed;
  } rows[] = {
      {"protected mode off skips the rest", 0, std::nullopt, std::nullopt, true},
      {"protected mode on by default, no whitelist", std::nullopt, std::nullopt, std::nullopt,
       false},
      {"whitelisted", 1, 1, "FILES_ALLOW_ANY=C:\\x\\*\r\n" + entry + "\r\n", true},
      {"whitelist in use but no file", 1, 1, std::nullopt, false},
      {"whitelist file without the entry", std::nullopt, 1, "FILES_ALLOW_ANY=C:\\x\\*\r\n", false},
      {"the entry in other letter case", 1, 1,
       "FILES_ALLOW_ANY=%APPDATA%\\dovrin\\documents\\*\r\n", false},
      {"the entry for another folder", 1, 1, "FILES_ALLOW_ANY=%APPDATA%\\Dovrin\\*\r\n", false},
      {"a whitelist file that is not in use", 1, 0, entry, false},
  };
  // The whitelist is read from beside the executable.
  fs::path config = executable_.parent_path() / L"ProtectedModeWhitelistConfig.txt";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    set(HKEY_CURRENT_USER, user_key_ + L"\\Privileged", L"bProtectedMode", row.protected_mode);
    set(HKEY_LOCAL_MACHINE, machine_key_ + L"\\FeatureLockDown", L"bUseWhitelistConfigFile",
        row.use_whitelist);
    // Removed before each row, so a row without a whitelist really has none.
    fs::remove(config);
    if (row.whitelist) {
      std::ofstream(config, std::ios::binary) << *row.whitelist;
    }
    EXPECT_EQ(adobereader::protected_mode_allows(executable_), row.allowed);
  }
}

TEST_F(ReaderProtectedModeTest, ARefusedLaunchTellsTheUserAndStartsNothing) {
  auto file = write_file("docs/a.pdf", "%PDF");
  Document doc(file, Metadata::object());
  test::FakeOSAdapter adapter(sandbox());
  set(HKEY_CURRENT_USER, user_key_ + L"\\Privileged", L"bProtectedMode", 1);
  Probe<adobereader::EditorProcess> tracker(doc, adapter, executable_);
  // Refused before the shell is asked, with exactly one alert to the user.
  EXPECT_EQ(tracker.launch(), LaunchResult::error());
  EXPECT_EQ(tracker.starts, 0);
  ASSERT_EQ(adapter.alerts.size(), 1u);
  EXPECT_EQ(adapter.alerts[0].title, "Adobe Reader in protected mode");
}

// The helper program built beside this test executable.
fs::path helper_path() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / L"hold_file.exe";
}

// Checks every 50 ms, giving up after 200 tries, about 10 s.
bool wait_for(const fs::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(path)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// False when the process could not be asked; otherwise compares with same_name.
bool names(const std::optional<std::vector<std::wstring>>& files, const std::wstring& name) {
  return files && std::any_of(files->begin(), files->end(),
                              [&](const std::wstring& f) { return same_name(f, name); });
}

using OpenFilesTest = test::Sandbox;

TEST_F(OpenFilesTest, AProcessHoldingAFileNamesItInDeviceForm) {
  // A name with non-ASCII letters and a space, to check the device form is not garbled.
  auto file = write_file("held/Bericht Grüße.docx", "content");
  // make_preferred turns the sandbox's forward slashes into backslashes before the forms are
  // built.
  auto device = path_forms(fs::path(file).make_preferred().wstring()).device;
  ASSERT_TRUE(device);

  // Holds the file for 3 s, then lets go and keeps running for 10 s more.
  std::wstring command =
      L"\"" + helper_path().wstring() + L"\" \"" + file.wstring() + L"\" 3000 10000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_NE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info),
            0);
  // The helper creates these marker files when it takes the file and when it lets go.
  auto held = file;
  held += ".held";
  auto released = file;
  released += ".released";

  ASSERT_TRUE(wait_for(held));
  auto files = open_files_of(info.dwProcessId);
  EXPECT_TRUE(names(files, *device)) << narrow(*device);
  // With the second argument true the test expects the document's folder to be named too.
  EXPECT_TRUE(names(open_files_of(info.dwProcessId, true), directory_part(*device)));

  ASSERT_TRUE(wait_for(released));
  files = open_files_of(info.dwProcessId);
  ASSERT_TRUE(files);  // it still runs
  EXPECT_FALSE(names(files, *device));

  TerminateProcess(info.hProcess, 0);
  WaitForSingleObject(info.hProcess, 10000);
  EXPECT_FALSE(open_files_of(info.dwProcessId));  // gone: it cannot be asked
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);

  // The system processes 0 and 4 answer an empty list, not nullopt: they are askable but hold
  // nothing.
  EXPECT_EQ(process_table().open_files(4), std::vector<std::wstring>{});
  EXPECT_EQ(process_table().open_files(0), std::vector<std::wstring>{});
}

TEST_F(OpenFilesTest, AStartedProgramIsTrackedUntilItEnds) {
  auto file = write_file("docs/Report.txt", "content");
  Document doc(file, Metadata::object());
  test::FakeOSAdapter adapter(sandbox());
  // Real 200 ms pauses, so the helper has time to start and open the document.
  set_poll_wait([](double) { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  PIDEditorProcess tracker(doc, adapter, helper_path());
  EXPECT_EQ(tracker.launch(), LaunchResult::ok());
  ASSERT_TRUE(tracker.pid());
  EXPECT_TRUE(tracker.is_open());
  EXPECT_TRUE(tracker.is_alive());

  // Ending the watched process from outside must read as closed and not alive.
  HANDLE process =
      OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(*tracker.pid()));
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 0);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
  EXPECT_FALSE(tracker.is_open());
  EXPECT_FALSE(tracker.is_alive());
  // Restores the default pause for the tests that follow.
  set_poll_wait(nullptr);
}

}  // namespace
}  // namespace dovrin::win32
