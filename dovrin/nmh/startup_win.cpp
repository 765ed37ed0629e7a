// Windows: the wide command line and the CRT's text mode are the two things to undo.
#include <windows.h>

#include <cstdio>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include "dovrin/nmh/startup.hpp"
#include "dovrin/osutils.hpp"
#include "dovrin/win32/app_data.hpp"

namespace dovrin {

std::vector<std::string> command_line(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    return {argv, argv + argc};
  }
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back(path_to_utf8(std::filesystem::path(wide[i])));
  }
  LocalFree(wide);
  return args;
}

void use_binary_stdio() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::filesystem::path resolve_app_data_dir() {
  return win32::app_data_dir();
}

const char* platform_name() {
  return "win32";
}

}  // namespace dovrin
