/*
 * Asks the check-in question in a system-modal Yes/No box showing basename_, answering 1 for Yes
 * and 2 otherwise.
 */
#include "dovrin/win32/checkin_dialog.hpp"
#include "dovrin/win32/wide.hpp"
namespace dovrin::win32 {
int CheckinDialogBox::do_modal() {
  int r = MessageBoxW(nullptr, widen(basename_).c_str(), L"Checkin document", MB_YESNO | MB_SYSTEMMODAL);
  confirmed_ = r == IDYES;
  return confirmed_ ? 1 : 2;
}
}  // namespace dovrin::win32
