/*
 * Tracks a cadwork document that is started through a launcher. launch() opens the document and
 * then polls until the launcher has exactly one child process. That child then replaces the
 * launcher as the watched pid and process, so the open check follows the child's life.
 */
#include "dovrin/win32/editors/cadwork.hpp"

#include "dovrin/log.hpp"
#include "dovrin/win32/wide.hpp"

namespace dovrin::win32::cadwork {

LaunchResult EditorProcess::launch() {
  if (!executable_) {
    return LaunchResult::error("missing_editor");
  }
  if (!open_document()) {
    return LaunchResult::error();
  }
  // poll is given 10 as its count. A true answer means the child was found and adopted, and only
  // then is the window shown.
  if (poll(10, [this] { return find_doc_process(); })) {
    show();
    return LaunchResult::ok();
  }
  main_logger()->info("cadwork.EditorProcess#launch() -> [ok, find_doc_process=False]");
  return LaunchResult::error("document_open_timeout");
}

bool EditorProcess::find_doc_process() {
  auto log = main_logger();
  if (pid_) {
    auto children = children_of(static_cast<DWORD>(*pid_));
    // With no child, or with two or more, the launcher stays watched and the answer is false, so
    // the poll tries again. With several children there is no telling which one holds the
    // document.
    if (children.size() == 1) {
      if (auto child = process_table().open(children.front().pid)) {
        process_ = std::move(child);
        // pid_ now holds the child's id, so any later call looks for children of the child rather
        // than of the launcher.
        pid_ = static_cast<long>(children.front().pid);
        log->debug("cadwork.EditorProcess#find_doc_process() -> True [pid={},name={}]", *pid_,
                   narrow(children.front().name));
        return true;
      }
    }
  }
  log->debug("cadwork.EditorProcess#find_doc_process() -> False");
  return false;
}

}  // namespace dovrin::win32::cadwork
