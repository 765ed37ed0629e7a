// The Apple-only implementations of the application's interfaces (the *_mac.mm files) and the
// shell's entry. Included by portable code only behind DOVRIN_MACOS_SHELL.
#pragma once

#include <memory>
#include <string>

#include "dovrin/darwin/shell_system.hpp"

namespace dovrin::darwin {

// What the status item and its popover do for Ui (implemented in app.mm).
class StatusSurface {
 public:
  virtual ~StatusSurface() = default;
  virtual void set_image(const std::string& name) = 0;
  virtual void run_script(const std::string& script) = 0;
  virtual void hide_popover(bool activate_previous) = 0;
  virtual void show_menu_at(double x, double y) = 0;
};

std::unique_ptr<MainThread> make_mac_main_thread();
std::unique_ptr<Desktop> make_mac_desktop();
std::unique_ptr<Ui> make_mac_ui(StatusSurface& surface);
std::unique_ptr<Defaults> make_mac_defaults();
std::unique_ptr<SystemProxies> make_mac_system_proxies();

// Runs the menu-bar application until it quits; the process's exit code.
int run_shell(int argc, char** argv);

}  // namespace dovrin::darwin
