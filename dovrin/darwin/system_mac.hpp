// The system interfaces on a Mac (Apple builds only): the shared workspace, libproc, the
// Scripting Bridge, the system clock and the user's folders.
#pragma once

#include <memory>

#include "dovrin/darwin/system.hpp"

namespace dovrin::darwin {

std::unique_ptr<Workspace> make_mac_workspace();
std::unique_ptr<ProcessTable> make_mac_process_table();
std::unique_ptr<Scripting> make_mac_scripting();
std::unique_ptr<Clock> make_mac_clock();
std::unique_ptr<Paths> make_mac_paths();

// One instance of each, made on first use and kept for the program's life.
System mac_system();

}  // namespace dovrin::darwin
