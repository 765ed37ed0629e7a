// Open files of a process through libproc: the descriptor list, then the path of every vnode.
#include <libproc.h>

#include <vector>

#include "dovrin/darwin/system_mac.hpp"

namespace dovrin::darwin {

namespace {

class MacProcessTable : public ProcessTable {
 public:
  std::optional<std::vector<std::filesystem::path>> open_files(long pid) override {
    // With a null buffer proc_pidinfo answers the bytes the descriptor list needs now; zero or
    // less means the process is gone or unreadable, reported as none.
    int bytes = proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, nullptr, 0);
    if (bytes <= 0) return std::nullopt;
    // Room for descriptors opened between the two calls.
    std::vector<proc_fdinfo> fds(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo) + 16);
    bytes = proc_pidinfo(static_cast<int>(pid), PROC_PIDLISTFDS, 0, fds.data(),
                         static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
    if (bytes <= 0) return std::nullopt;
    // The second call answers the bytes it filled, so the vector shrinks to the descriptors
    // received: 100 descriptors give 116 slots, then a resize to however many were written.
    fds.resize(static_cast<std::size_t>(bytes) / sizeof(proc_fdinfo));
    std::vector<std::filesystem::path> out;
    for (const auto& fd : fds) {
      // Only vnode descriptors have a path; sockets, pipes and the like are skipped.
      if (fd.proc_fdtype != PROX_FDTYPE_VNODE) continue;
      vnode_fdinfowithpath info{};
      int got = proc_pidfdinfo(static_cast<int>(pid), fd.proc_fd, PROC_PIDFDVNODEPATHINFO, &info,
                               PROC_PIDFDVNODEPATHINFO_SIZE);
      // A short reply means the descriptor closed or could not be read; an empty path is left out
      // as well.
      if (got == PROC_PIDFDVNODEPATHINFO_SIZE && info.pvip.vip_path[0] != '\0') {
        out.emplace_back(std::string(info.pvip.vip_path));
      }
    }
    return out;
  }

  std::vector<long> processes_in_bundle(const std::filesystem::path& bundle) override {
    std::vector<long> out;
    // Without a buffer the call answers the current process count; the 32 spare slots leave room
    // for processes started between the two calls.
    int count = proc_listallpids(nullptr, 0);
    if (count <= 0) return out;
    std::vector<pid_t> pids(static_cast<std::size_t>(count) + 32);
    count = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
    if (count <= 0) return out;
    // The trailing slash keeps "/Apps/Foo.app" from matching "/Apps/Foo.app2/..."; rfind at
    // position 0 is a prefix test.
    const std::string prefix = bundle.string() + "/";
    std::vector<char> path(PROC_PIDPATHINFO_MAXSIZE);
    // The count is also capped by the vector's size, in case the second call reports more than
    // fit.
    for (int i = 0; i < count && i < static_cast<int>(pids.size()); ++i) {
      int length = proc_pidpath(pids[static_cast<std::size_t>(i)], path.data(), static_cast<uint32_t>(path.size()));
      // Processes that exited or cannot be read give no length and are left out.
      if (length <= 0) continue;
      if (std::string(path.data(), static_cast<std::size_t>(length)).rfind(prefix, 0) == 0) {
        out.push_back(pids[static_cast<std::size_t>(i)]);
      }
    }
    return out;
  }
};

}  // namespace

std::unique_ptr<ProcessTable> make_mac_process_table() { return std::make_unique<MacProcessTable>(); }

}  // namespace dovrin::darwin
