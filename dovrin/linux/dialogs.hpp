// The shell's own dialogs: the check-in question with its comment field and the proxy
// credential prompt. Both are modal and run a nested event loop.
#pragma once

#include <optional>
#include <string>

#include "dovrin/osadapter.hpp"

namespace dovrin::linux_shell {

// The window title the check-in dialog carries (tests find the window by it).
std::string checkin_dialog_title();

// Asks whether to check in `basename`. Nothing when the user declines or closes the dialog;
// otherwise the comment, empty when none was typed (blank counts as none).
std::optional<std::string> run_checkin_dialog(const std::string& basename);

std::optional<Credentials> run_credentials_dialog(const std::string& caption,
                                                  const std::string& message);

}  // namespace dovrin::linux_shell
