// Entry point: resolves the data directory and decides between the browser's native-messaging
// host and the desktop shell before anything else runs.
#include <cstdio>

#include "dovrin/version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    std::printf("Dovrin %s\n", dovrin::version_info().version.c_str());
    return 0;
  }
  std::fprintf(stderr,
               "Dovrin %s: the desktop shell for this platform is not available in this build.\n",
               dovrin::version_info().version.c_str());
  return 2;
}
