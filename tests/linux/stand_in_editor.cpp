// A stand-in for a desktop editor, driven by a test through a control directory named by
// DOVRIN_STAND_IN_CONTROL (one per test):
//
//   stand_in_editor [--owner-file] DOCUMENT
//
// It opens the document (after DOVRIN_STAND_IN_OPEN_DELAY_MS milliseconds, when set) and holds it
// open (with --owner-file it also creates LibreOffice's
// ".~lock.<name>#" beside it and holds nothing), then writes <control>/<pid>.opened with the
// document's path. It watches the control directory: a file "<pid>.write" makes it replace the
// document's content with that file's (answered by "<pid>.written"); a file "<pid>.quit-request"
// ends it, removing the owner file first (answered by "<pid>.quit").
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  fs::path temp = path.string() + ".tmp";
  std::ofstream(temp, std::ios::binary) << content;
  fs::rename(temp, path);
}

}  // namespace

int main(int argc, char** argv) {
  bool owner_file = argc == 3 && std::string(argv[1]) == "--owner-file";
  if (argc != (owner_file ? 3 : 2)) {
    std::fprintf(stderr, "usage: stand_in_editor [--owner-file] DOCUMENT\n");
    return 2;
  }
  const char* control_env = std::getenv("DOVRIN_STAND_IN_CONTROL");
  if (control_env == nullptr) {
    std::fprintf(stderr, "stand_in_editor: DOVRIN_STAND_IN_CONTROL is not set\n");
    return 2;
  }
  fs::path control(control_env);
  fs::path document = fs::absolute(argv[owner_file ? 2 : 1]);
  fs::path lock = document.parent_path() / (".~lock." + document.filename().string() + "#");

  if (const char* delay = std::getenv("DOVRIN_STAND_IN_OPEN_DELAY_MS"); delay != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
  }
  int fd = -1;
  if (owner_file) {
    std::ofstream(lock) << "stand-in\n";
  } else {
    fd = ::open(document.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      std::perror("stand_in_editor: open");
      return 1;
    }
  }
  std::string me = std::to_string(::getpid());
  write_file(control / (me + ".opened"), document.string());

  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::error_code ec;
    if (fs::exists(control / (me + ".write"), ec)) {
      std::string content = read_all(control / (me + ".write"));
      fs::remove(control / (me + ".write"), ec);
      if (fd >= 0) {
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, content.data(), content.size(), 0) !=
                                           static_cast<ssize_t>(content.size())) {
          std::perror("stand_in_editor: write");
        }
        ::fsync(fd);
      } else {
        std::ofstream(document, std::ios::binary | std::ios::trunc) << content;
      }
      write_file(control / (me + ".written"), content);
    }
    if (fs::exists(control / (me + ".quit-request"), ec)) {
      fs::remove(control / (me + ".quit-request"), ec);
      if (owner_file) {
        fs::remove(lock, ec);
      }
      if (fd >= 0) {
        ::close(fd);
      }
      write_file(control / (me + ".quit"), "");
      return 0;
    }
  }
}
