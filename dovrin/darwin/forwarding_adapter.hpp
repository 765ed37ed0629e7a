// The adapter the core holds on macOS: every operation of the wrapped adapter runs on the main
// thread while the calling thread waits, so the synchronisation pass (a background thread) can
// show alerts and ask the desktop. A call made on the main thread runs at once. An exception
// the operation throws reaches the caller.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "dovrin/darwin/shell_system.hpp"
#include "dovrin/osadapter.hpp"

namespace dovrin::darwin {

class ForwardingAdapter : public OSAdapter {
 public:
  ForwardingAdapter(OSAdapter& inner, MainThread& main) : inner_(inner), main_(main) {}

  OSAdapter& inner() { return inner_; }

  void alert(const std::string& title, const std::string& message) override {
    on_main([&] { inner_.alert(title, message); });
  }
  bool prompt(const std::string& title, const std::string& message,
              const std::optional<std::string>& yes_label = std::nullopt,
              const std::optional<std::string>& no_label = std::nullopt) override {
    return on_main([&] { return inner_.prompt(title, message, yes_label, no_label); });
  }
  void notify(const std::string& title, const std::optional<std::string>& subtitle,
              const std::string& message, const nlohmann::json& data) override {
    on_main([&] { inner_.notify(title, subtitle, message, data); });
  }
  // From another thread, shown by the main thread later: the transfer that reports it must not
  // wait for the main thread, which may be the one that cancels it. On the main thread (a
  // request's transfer) shown at once: the request may itself run as posted work, and posted
  // work does not run before it has ended.
  void show_transfer_progress(const std::optional<TransferStatus>& status) override {
    if (main_.is_main()) {
      inner_.show_transfer_progress(status);
      return;
    }
    OSAdapter* inner = &inner_;
    main_.post([inner, status] { inner->show_transfer_progress(status); });
  }
  bool checkin_dialog(Document& doc) override {
    return on_main([&] { return inner_.checkin_dialog(doc); });
  }
  std::optional<Credentials> prompt_for_credentials(const std::string& caption,
                                                    const std::string& message) override {
    return on_main([&] { return inner_.prompt_for_credentials(caption, message); });
  }
  LaunchResult launch_editor(Document& doc) override {
    return on_main([&] { return inner_.launch_editor(doc); });
  }
  void launch_viewer(const Document& doc) override {
    on_main([&] { inner_.launch_viewer(doc); });
  }
  void launch_browser(const std::string& url) override {
    on_main([&] { inner_.launch_browser(url); });
  }
  void attach_to_email(const Document& doc) override {
    on_main([&] { inner_.attach_to_email(doc); });
  }
  void open_with_scheme_handler(const std::string& url) override {
    on_main([&] { inner_.open_with_scheme_handler(url); });
  }
  void open_with_associated_application(const std::filesystem::path& path) override {
    on_main([&] { inner_.open_with_associated_application(path); });
  }
  std::optional<std::filesystem::path> get_associated_application(
      const std::string& extension) override {
    return on_main([&] { return inner_.get_associated_application(extension); });
  }
  std::filesystem::path app_data_dir() override {
    return on_main([&] { return inner_.app_data_dir(); });
  }
  std::filesystem::path documents_store_path() override {
    return on_main([&] { return inner_.documents_store_path(); });
  }
  std::filesystem::path readonly_documents_store_path() override {
    return on_main([&] { return inner_.readonly_documents_store_path(); });
  }
  bool move_to_trash(const std::filesystem::path& path) override {
    return on_main([&] { return inner_.move_to_trash(path); });
  }
  void reveal_app_data_folder() override {
    on_main([&] { inner_.reveal_app_data_folder(); });
  }
  // The names of working copies are stored decomposed, as the Mac's file systems hand them back.
  NameForm file_name_form() const override { return NameForm::NFD; }
  bool file_held_open(const std::filesystem::path& path, std::optional<long>* holder) override {
    return on_main([&] { return inner_.file_held_open(path, holder); });
  }
  bool owner_application_running(OwnerFileKind kind) override {
    return on_main([&] { return inner_.owner_application_running(kind); });
  }
  Settings settings() override {
    return on_main([&] { return inner_.settings(); });
  }
  ProxySettings proxy_settings() override {
    return on_main([&] { return inner_.proxy_settings(); });
  }
  std::optional<ProxyCredentials> load_proxy_credentials(const std::string& proxy) override {
    return on_main([&] { return inner_.load_proxy_credentials(proxy); });
  }
  void store_proxy_credentials(const std::string& proxy, const std::string& username,
                               const std::string& password) override {
    on_main([&] { inner_.store_proxy_credentials(proxy, username, password); });
  }

 private:
  template <typename Fn>
  auto on_main(Fn&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      main_.run_and_wait([&] { fn(); });
    } else {
      std::optional<R> result;
      main_.run_and_wait([&] { result.emplace(fn()); });
      return std::move(*result);
    }
  }

  OSAdapter& inner_;
  MainThread& main_;
};

}  // namespace dovrin::darwin
