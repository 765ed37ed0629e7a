// The owner-file trackers over a made-up process list and real files in a sandbox: the launch
// sequences, the open check after an application crash, and stale owner files.
#include "dovrin/win32/editors/owner.hpp"

#include <windows.h>

#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "dovrin/document.hpp"
#include "dovrin/owner_files.hpp"
#include "dovrin/win32/editors/editors.hpp"
#include "dovrin/win32/editors/excel.hpp"
#include "dovrin/win32/editors/lock.hpp"
#include "dovrin/win32/editors/mindmanager.hpp"
#include "dovrin/win32/editors/word.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace dovrin::win32 {
namespace {

namespace fs = std::filesystem;

constexpr DWORD kStarted = 100;  // the process the shell starts
const std::wstring kUser = L"VM\\clerk";

// A process list the test writes: processes start and end when the test says so.
class FakeProcesses : public ProcessTable {
 public:
  void start(DWORD pid, const std::wstring& executable, const std::wstring& user = kUser) {
    processes_[pid] =
        ProcessEntry{pid, 1, fs::path(executable).filename().wstring(), executable, user};
  }
  // Ended: it no longer runs, but a handle on it can still be taken, as on a process whose
  // start handle is still held.
  void stop(DWORD pid) {
    if (processes_.erase(pid) != 0) {
      ended_.insert(pid);
    }
  }
  void forget(DWORD pid) {
    processes_.erase(pid);
    ended_.erase(pid);
  }
  bool runs(DWORD pid) const { return processes_.count(pid) != 0; }

  std::vector<ProcessEntry> list() override {
    std::vector<ProcessEntry> out;
    for (const auto& [pid, entry] : processes_) {
      out.push_back(entry);
    }
    return out;
  }
  std::wstring own_user() override { return kUser; }
  std::unique_ptr<Process> open(DWORD pid) override {
    return runs(pid) || ended_.count(pid) != 0 ? std::make_unique<Held>(*this, pid) : nullptr;
  }
  std::unique_ptr<Process> adopt(HANDLE) override { return nullptr; }
  std::optional<std::vector<std::wstring>> open_files(DWORD) override { return std::nullopt; }

 private:
  class Held : public Process {
   public:
    Held(FakeProcesses& table, DWORD pid) : table_(table), pid_(pid) {}
    DWORD id() const override { return pid_; }
    bool running() override { return table_.runs(pid_); }

   private:
    FakeProcesses& table_;
    DWORD pid_;
  };

  std::map<DWORD, ProcessEntry> processes_;
  std::set<DWORD> ended_;
};

// A tracker whose start is the test's: `at_start` runs where the shell would start the
// executable, and the started process gets the id kStarted. No window is looked for.
template <class Base>
class Scripted : public Base {
 public:
  using Base::Base;
  std::function<void()> at_start;

 protected:
  bool open_document() override {
    this->pid_ = static_cast<long>(kStarted);
    if (at_start) {
      at_start();
    }
    return true;
  }
  const wchar_t* window_classname() const override { return nullptr; }
};

void touch(const fs::path& path) {
  std::ofstream(path) << "owner";
}

class OwnerFileTest : public test::Sandbox {
 protected:
  void SetUp() override {
    set_process_table(&processes_);
    // Pause n comes before poll n + 1: the script for that poll runs then.
    set_poll_wait([this](double seconds) {
      pauses_.push_back(seconds);
      run_script(static_cast<int>(pauses_.size()) + 1);
    });
    document_ = write_file("docs/Protocol.docx", "content");
    executable_ = sandbox() / "Office" / "WINWORD.EXE";
  }
  void TearDown() override {
    set_poll_wait(nullptr);
    set_process_table(nullptr);
  }

  // `step(poll)` runs before each poll, from the first.
  void on_poll(std::function<void(int)> step) { script_ = std::move(step); }
  void run_script(int poll) {
    if (script_) {
      script_(poll);
    }
  }
  template <class Tracker>
  std::unique_ptr<Scripted<Tracker>> tracker(Document& doc) {
    auto made = std::make_unique<Scripted<Tracker>>(doc, adapter_, executable_);
    made->at_start = [this] { run_script(1); };
    return made;
  }
  // The executable as the process list gives it: in another case than it was started with.
  std::wstring listed_executable() const {
    std::wstring listed = executable_.wstring();
    CharUpperBuffW(listed.data(), static_cast<DWORD>(listed.size()));
    return listed;
  }
  double paused() const { return std::accumulate(pauses_.begin(), pauses_.end(), 0.0); }
  int polls() const { return static_cast<int>(pauses_.size()) + 1; }

  FakeProcesses processes_;
  test::FakeOSAdapter adapter_{sandbox() / "data"};
  std::vector<double> pauses_;
  std::function<void(int)> script_;
  fs::path document_;
  fs::path executable_;
};

struct LaunchCase {
  const char* name;
  int started_runs_until;  // last poll at which the started process runs; 0: it has gone by
                           // the first; -1: it never existed
  int instances_from;      // poll from which other instances run; 0: none
  int instances;           // how many
  const wchar_t* instance_user;
  int owner_file_from;  // poll from which the owner file exists; 0: never
  LaunchResult expected;
  int expected_pauses;
};

TEST_F(OwnerFileTest, LaunchWaitsForTheProcessAndTheOwnerFile) {
  const LaunchResult timeout = LaunchResult::error("document_open_timeout");
  const LaunchCase cases[] = {
      {"owner file after the process", 99, 0, 0, nullptr, 3, LaunchResult::ok(), 2},
      {"owner file at once", 99, 0, 0, nullptr, 1, LaunchResult::ok(), 0},
      {"owner file before the process is seen", 0, 3, 1, nullptr, 1, LaunchResult::ok(), 2},
      {"hand-off to a running instance", 0, 1, 1, nullptr, 2, LaunchResult::ok(), 1},
      {"hand-off to one of several instances", 0, 1, 2, nullptr, 2, LaunchResult::ok(), 1},
      {"another user's instance", 0, 1, 1, L"VM\\other", 1, timeout, 11},
      {"process lost after being seen", 2, 0, 0, nullptr, 0, LaunchResult::error(), 2},
      {"process lost, owner file late", 1, 0, 0, nullptr, 3, LaunchResult::error(), 1},
      {"started process never existed", -1, 0, 0, nullptr, 1, LaunchResult::error(), 0},
      {"never an owner file", 99, 0, 0, nullptr, 0, timeout, 11},
      {"never a process", 0, 0, 0, nullptr, 1, timeout, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauses_.clear();
    fs::remove(word_owner_file(document_));
    for (DWORD pid : {kStarted, 200ul, 201ul}) {
      processes_.forget(pid);
    }
    Document doc(document_, Document::fresh_metadata());
    auto editor = tracker<word::OwnerFileEditorProcess>(doc);
    on_poll([&](int poll) {
      if (poll == 1 && c.started_runs_until >= 0) {
        processes_.start(kStarted, executable_.wstring());
      }
      if (poll > c.started_runs_until) {
        processes_.stop(kStarted);
      }
      if (poll == c.instances_from) {
        for (int i = 0; i < c.instances; ++i) {
          processes_.start(200 + i, listed_executable(),
                           c.instance_user != nullptr ? c.instance_user : kUser);
        }
      }
      if (poll == c.owner_file_from) {
        touch(word_owner_file(document_));
      }
    });
    EXPECT_EQ(editor->launch(), c.expected);
    EXPECT_EQ(pauses_.size(), static_cast<std::size_t>(c.expected_pauses));
    if (c.instances == 1 && c.expected.is_ok()) {
      EXPECT_EQ(editor->pid(), 200);  // the instance that has the document is watched
    }
  }
}

TEST_F(OwnerFileTest, LaunchPausesAreCappedAtTenSeconds) {
  for (bool excel : {false, true}) {
    SCOPED_TRACE(excel ? "Excel" : "Word");
    pauses_.clear();
    on_poll([&](int poll) {
      if (poll == 1) {
        processes_.start(kStarted, executable_.wstring());
      }
    });
    Document doc(document_, Document::fresh_metadata());
    std::unique_ptr<dovrin::EditorProcess> editor;
    if (excel) {
      editor = tracker<excel::OwnerFileEditorProcess>(doc);
    } else {
      editor = tracker<word::OwnerFileEditorProcess>(doc);
    }
    EXPECT_EQ(editor->launch(), LaunchResult::error("document_open_timeout"));
    EXPECT_EQ(pauses_.size(), excel ? 19u : 11u);
    EXPECT_EQ(*std::max_element(pauses_.begin(), pauses_.end()), 10.0);
    EXPECT_NEAR(paused(), excel ? 134.63 : 54.63, 0.01);
  }
}

// An application that crashed leaves its owner file behind: the document must not stay open
// (and locked on the server) for ever.
TEST_F(OwnerFileTest, OpenWhileTheOwnerFileExistsAndTheApplicationRuns) {
  Document doc(document_, Document::fresh_metadata());
  auto editor = tracker<word::OwnerFileEditorProcess>(doc);
  on_poll([&](int poll) {
    if (poll == 1) {
      processes_.start(kStarted, executable_.wstring());
      touch(word_owner_file(document_));
    }
  });
  ASSERT_EQ(editor->launch(), LaunchResult::ok());
  EXPECT_TRUE(editor->is_open());

  processes_.stop(kStarted);  // crashed; the owner file stays
  EXPECT_TRUE(fs::exists(word_owner_file(document_)));
  EXPECT_FALSE(editor->is_open());
  EXPECT_FALSE(editor->is_alive());

  // Another instance of the application for this user takes over...
  processes_.start(300, listed_executable());
  EXPECT_TRUE(editor->is_open());
  EXPECT_EQ(editor->pid(), 300);
  // ...but not one of another user.
  processes_.forget(300);
  processes_.start(301, listed_executable(), L"VM\\other");
  EXPECT_FALSE(editor->is_open());

  // The owner file deleted while the application runs: closed.
  processes_.start(302, listed_executable());
  EXPECT_TRUE(editor->is_open());
  fs::remove(word_owner_file(document_));
  EXPECT_FALSE(editor->is_open());
}

TEST_F(OwnerFileTest, AStaleOwnerFileIsRemovedAtLaunchUnlessTheApplicationRuns) {
  const fs::path owner = word_owner_file(document_);
  for (bool running : {false, true}) {
    SCOPED_TRACE(running ? "application runs" : "no application");
    pauses_.clear();
    processes_.forget(400);
    touch(owner);
    SetFileAttributesW(owner.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    if (running) {
      processes_.start(400, listed_executable());
    }
    Document doc(document_, Document::fresh_metadata());
    auto editor = tracker<word::OwnerFileEditorProcess>(doc);
    bool there_at_start = false;
    on_poll([&](int poll) {
      if (poll == 1) {
        there_at_start = fs::exists(owner);
        processes_.start(kStarted, executable_.wstring());
      }
    });
    LaunchResult result = editor->launch();
    EXPECT_EQ(there_at_start, running);
    // A kept file counts at once as the new owner file.
    EXPECT_EQ(result, running ? LaunchResult::ok() : LaunchResult::error("document_open_timeout"));
    SetFileAttributesW(owner.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove(owner);
    processes_.forget(kStarted);
  }
}

TEST_F(OwnerFileTest, NoExecutableForTheTypeIsAMissingEditor) {
  Document doc(write_file("docs/Notes.nosuchtype", "x"), Document::fresh_metadata());
  auto editor = std::make_unique<word::OwnerFileEditorProcess>(doc, adapter_, std::nullopt);
  EXPECT_EQ(editor->launch(), LaunchResult::error("missing_editor"));
}

TEST_F(OwnerFileTest, MindManagersWindowClassCarriesTheExecutablesMajorVersion) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);  // this test has a version resource
  Document doc(write_file("docs/Map.mmap", "x"), Document::fresh_metadata());
  mindmanager::OwnerFileEditorProcess versioned(doc, adapter_, fs::path(self));
  EXPECT_EQ(std::wstring(versioned.window_classname()),
            L"MindManager" + std::to_wstring(DOVRIN_TEST_VERSION_MAJOR) + L"WndClass");
  mindmanager::OwnerFileEditorProcess unreadable(doc, adapter_, sandbox() / "MindManager.exe");
  EXPECT_EQ(std::wstring(unreadable.window_classname()), L"MindManager22WndClass");
}

// Each key makes the tracker of its application: the owner file tells them apart.
TEST_F(OwnerFileTest, EditorKeysMakeTheirTrackers) {
  Document doc(write_file("docs/Protocol.vsdx", "x"), Document::fresh_metadata());
  const struct {
    const wchar_t* key;
    const char* owner_file;  // null: a locked-file tracker
    const char* type_name;
  } rows[] = {
      {L"WINWORD.EXE", "~$otocol.vsdx", "OwnerFileEditorProcess"},
      {L"EXCEL.EXE", "~$Protocol.vsdx", "OwnerFileEditorProcess"},
      {L"POWERPNT.EXE", "~$Protocol.vsdx", "OwnerFileEditorProcess"},
      {L"VISIO.EXE", "~$$Protocol.~vsdx", "OwnerFileEditorProcess"},
      {L"MindManager.exe", "~$Protocol.vsdx.~$lock", "OwnerFileEditorProcess"},
      {L"POWERPNT.EXE-LF", nullptr, "LockedFileEditorProcess"},
      {L"LockedFileEditorProcess", nullptr, "EditorProcess"},
  };
  for (const auto& row : rows) {
    const EditorEntry* entry = find_editor(row.key);
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->make, nullptr);
    auto editor = entry->make(doc, adapter_, executable_);
    EXPECT_EQ(editor->type_name(), row.type_name);
    auto* owner = dynamic_cast<OwnerFileEditorProcess*>(editor.get());
    if (row.owner_file != nullptr) {
      ASSERT_NE(owner, nullptr);
      EXPECT_EQ(owner->owner_file_name().filename().string(), row.owner_file);
    } else {
      EXPECT_NE(dynamic_cast<lock::EditorProcess*>(editor.get()), nullptr);
    }
  }
  auto* excel = find_editor(L"EXCEL.EXE");
  auto* word = find_editor(L"WINWORD.EXE");
  ASSERT_TRUE(excel && word);
  EXPECT_NE(
      dynamic_cast<excel::OwnerFileEditorProcess*>(excel->make(doc, adapter_, executable_).get()),
      nullptr);
  EXPECT_NE(
      dynamic_cast<word::OwnerFileEditorProcess*>(word->make(doc, adapter_, executable_).get()),
      nullptr);
}

}  // namespace
}  // namespace dovrin::win32
