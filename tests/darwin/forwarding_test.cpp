// The forwarding adapter: every operation runs on the main thread while the caller waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dovrin/darwin/forwarding_adapter.hpp"
#include "dovrin/document.hpp"
#include "tests/darwin/shell_world.hpp"

namespace dovrin::darwin {
namespace {

using testing::PumpMainThread;

// Records the operation and the thread it ran on.
class RecordingAdapter : public OSAdapter {
 public:
  // One recorded operation: the name given to rec and the id of the thread that ran it, which the
  // tests compare with the pump thread's id.
  struct Call {
    std::string name;
    std::thread::id thread;
  };
  // Returns a copy taken under the lock, so a test thread can read it while the pump thread may
  // still be appending.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Called by rec before the operation is recorded, on whatever thread runs the operation; when
  // empty, no hook runs.
  std::function<void()> during;  // runs inside every operation

  void alert(const std::string&, const std::string&) override { rec("alert"); }
  bool prompt(const std::string&, const std::string&, const std::optional<std::string>&,
              const std::optional<std::string>&) override {
    rec("prompt");
    return true;
  }
  void notify(const std::string&, const std::optional<std::string>&, const std::string&,
              const nlohmann::json&) override {
    rec("notify");
  }
  // The comma operator runs rec first and then yields true.
  bool checkin_dialog(Document&) override { return rec("checkin_dialog"), true; }
  std::optional<Credentials> prompt_for_credentials(const std::string&, const std::string&) override {
    rec("prompt_for_credentials");
    return Credentials{"u", "p", false};
  }
  LaunchResult launch_editor(Document&) override {
    rec("launch_editor");
    // A distinctive error detail lets the test check that the result built on the main thread
    // reaches the background caller intact.
    return LaunchResult::error("missing_editor");
  }
  void launch_viewer(const Document&) override { rec("launch_viewer"); }
  void launch_browser(const std::string& url) override {
    rec("launch_browser");
    // Throwing on the pump thread lets a test check that the exception crosses back to the waiting
    // caller.
    if (url == "throw") {
      throw std::runtime_error("no browser");
    }
  }
  void attach_to_email(const Document&) override { rec("attach_to_email"); }
  void open_with_scheme_handler(const std::string&) override { rec("open_with_scheme_handler"); }
  void open_with_associated_application(const std::filesystem::path&) override {
    rec("open_with_associated_application");
  }
  std::optional<std::filesystem::path> get_associated_application(const std::string&) override {
    rec("get_associated_application");
    return std::filesystem::path("/Applications/X.app");
  }
  std::filesystem::path app_data_dir() override { return rec("app_data_dir"), "/data"; }
  std::filesystem::path documents_store_path() override { return rec("documents_store_path"), "/d"; }
  std::filesystem::path readonly_documents_store_path() override {
    return rec("readonly_documents_store_path"), "/r";
  }
  bool move_to_trash(const std::filesystem::path&) override { return rec("move_to_trash"), true; }
  void reveal_app_data_folder() override { rec("reveal_app_data_folder"); }
  bool file_held_open(const std::filesystem::path&, std::optional<long>* holder) override {
    rec("file_held_open");
    // The pointer is written only when one is given, so the test sees 42 only if the caller's own
    // pointer is handed through.
    if (holder != nullptr) {
      *holder = 42;
    }
    return true;
  }
  bool owner_application_running(OwnerFileKind) override { return rec("owner_application_running"), false; }
  Settings settings() override {
    rec("settings");
    return Settings{{"DebugLog", std::int64_t{1}}};
  }
  ProxySettings proxy_settings() override {
    rec("proxy_settings");
    ProxySettings p;
    p.no_proxy = "x";
    return p;
  }
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string&) override {
    rec("load_proxy_credentials");
    return ProxyCredentials{"u", "p"};
  }
  void store_proxy_credentials(const std::string&, const std::string&, const std::string&) override {
    rec("store_proxy_credentials");
  }

 private:
  // The hook runs before the lock is taken; the mutex is not recursive, so a hook calling calls()
  // would otherwise deadlock. It also means a slow hook delays the record.
  void rec(const std::string& name) {
    if (during) {
      during();
    }
    std::lock_guard lock(mutex_);
    calls_.push_back({name, std::this_thread::get_id()});
  }
  std::mutex mutex_;
  std::vector<Call> calls_;
};

struct MacForwarding : ::testing::Test {
  PumpMainThread main;
  RecordingAdapter inner;
  // Members are built in declaration order, so the pump thread and the recorder exist before the
  // adapter takes them. They are destroyed in reverse, so the adapter goes before the pump thread
  // stops.
  ForwardingAdapter adapter{inner, main};
  Document doc{"/tmp/a.docx", Document::fresh_metadata()};

  template <typename Fn>
  void from_background(Fn fn) {
    // Runs fn on a fresh thread and joins it, so the test resumes only after the forwarded call
    // and the checks inside fn are done.
    std::thread worker(fn);
    worker.join();
  }
};

TEST_F(MacForwarding, ABackgroundCallRunsOnTheMainThreadWhileTheCallerWaits) {
  // Set only at the end of the 50 ms hook on the main thread; if prompt returned before the
  // operation finished, the worker would read false.
  std::atomic<bool> finished{false};
  inner.during = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
  };
  bool answer = false;
  from_background([&] {
    answer = adapter.prompt("t", "m");
    EXPECT_TRUE(finished.load()) << "the caller went on before the operation had finished";
  });
  EXPECT_TRUE(answer);
  ASSERT_EQ(inner.calls().size(), 1U);
  // The only record must carry the pump thread's id, not the worker's.
  EXPECT_EQ(inner.calls()[0].thread, main.id());
}

TEST_F(MacForwarding, ACallOnTheMainThreadRunsAtOnce) {
  // Posting it would wait for the running function itself and never return.
  bool ran_inside = false;
  // run_and_wait runs the lambda on the pump thread, so the adapter is entered from the main
  // thread itself.
  main.run_and_wait([&] {
    adapter.alert("t", "m");
    // Checked inside the lambda: the record must exist by the time alert returns, not merely
    // later.
    ran_inside = inner.calls().size() == 1;
  });
  EXPECT_TRUE(ran_inside);
  EXPECT_EQ(inner.calls()[0].thread, main.id());
}

TEST_F(MacForwarding, AnExceptionReachesTheCaller) {
  // The runtime_error thrown by the inner adapter on the pump thread must surface from the call
  // made in the worker.
  from_background([&] { EXPECT_THROW(adapter.launch_browser("throw"), std::runtime_error); });
  // The main thread goes on serving.
  from_background([&] { EXPECT_NO_THROW(adapter.launch_browser("https://x")); });
}

TEST_F(MacForwarding, EveryOperationIsForwardedWithItsResult) {
  // Each case names the operation the inner adapter should record and calls it through the
  // OSAdapter interface, checking the returned value where there is one.
  struct Case {
    const char* name;
    std::function<void(OSAdapter&, Document&)> call;
  };
  const std::vector<Case> cases = {
      {"alert", [](OSAdapter& a, Document&) { a.alert("t", "m"); }},
      {"prompt", [](OSAdapter& a, Document&) { EXPECT_TRUE(a.prompt("t", "m")); }},
      {"notify", [](OSAdapter& a, Document&) { a.notify("t", "s", "m", nlohmann::json::object()); }},
      {"checkin_dialog", [](OSAdapter& a, Document& d) { EXPECT_TRUE(a.checkin_dialog(d)); }},
      {"prompt_for_credentials",
       [](OSAdapter& a, Document&) { EXPECT_EQ(a.prompt_for_credentials("c", "m")->username, "u"); }},
      {"launch_editor",
       [](OSAdapter& a, Document& d) { EXPECT_EQ(a.launch_editor(d).details, "missing_editor"); }},
      {"launch_viewer", [](OSAdapter& a, Document& d) { a.launch_viewer(d); }},
      {"launch_browser", [](OSAdapter& a, Document&) { a.launch_browser("https://x"); }},
      {"attach_to_email", [](OSAdapter& a, Document& d) { a.attach_to_email(d); }},
      {"open_with_scheme_handler", [](OSAdapter& a, Document&) { a.open_with_scheme_handler("x:y"); }},
      {"open_with_associated_application",
       [](OSAdapter& a, Document&) { a.open_with_associated_application("/f"); }},
      {"get_associated_application",
       [](OSAdapter& a, Document&) { EXPECT_TRUE(a.get_associated_application(".docx")); }},
      {"app_data_dir", [](OSAdapter& a, Document&) { EXPECT_EQ(a.app_data_dir(), "/data"); }},
      {"documents_store_path", [](OSAdapter& a, Document&) { EXPECT_EQ(a.documents_store_path(), "/d"); }},
      {"readonly_documents_store_path",
       [](OSAdapter& a, Document&) { EXPECT_EQ(a.readonly_documents_store_path(), "/r"); }},
      {"move_to_trash", [](OSAdapter& a, Document&) { EXPECT_TRUE(a.move_to_trash("/f")); }},
      {"reveal_app_data_folder", [](OSAdapter& a, Document&) { a.reveal_app_data_folder(); }},
      {"file_held_open",
       [](OSAdapter& a, Document&) {
         // holder starts empty; 42 can arrive only if the pointer reached the inner adapter and
         // was written there.
         std::optional<long> holder;
         EXPECT_TRUE(a.file_held_open("/f", &holder));
         EXPECT_EQ(holder, 42);
       }},
      {"owner_application_running",
       [](OSAdapter& a, Document&) { EXPECT_FALSE(a.owner_application_running(OwnerFileKind::Office)); }},
      {"settings", [](OSAdapter& a, Document&) { EXPECT_TRUE(a.settings().contains("DebugLog")); }},
      {"proxy_settings", [](OSAdapter& a, Document&) { EXPECT_EQ(a.proxy_settings().no_proxy, "x"); }},
      {"load_proxy_credentials",
       [](OSAdapter& a, Document&) { EXPECT_TRUE(a.load_proxy_credentials("p")); }},
      {"store_proxy_credentials",
       [](OSAdapter& a, Document&) { a.store_proxy_credentials("p", "u", "w"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records accumulate across cases on one fixture, so each case compares against the count
    // before it.
    std::size_t before = inner.calls().size();
    from_background([&] { c.call(adapter, doc); });
    auto calls = inner.calls();
    // Exactly one new record: the call was neither dropped nor run twice.
    ASSERT_EQ(calls.size(), before + 1);
    EXPECT_EQ(calls.back().name, c.name);
    EXPECT_EQ(calls.back().thread, main.id());
  }
  // Queried from the test thread after the loop; the adapter must report names in Unicode
  // decomposed form.
  EXPECT_EQ(adapter.file_name_form(), NameForm::NFD);
}

}  // namespace
}  // namespace dovrin::darwin
