/*
 * Windows counterpart of the POSIX runner: three anonymous pipes whose child ends are inheritable
 * become the standard handles of a process started by CreateProcessW without a console window. The
 * command line is built by quoting each argument so the child's parser recovers it unchanged. As
 * on POSIX, the child's ends are closed here after the start, two threads drain output and error
 * while this thread writes the input, and the exit code is read once the process ends. Environment
 * overrides are refused rather than ignored.
 */
#include <windows.h>

#include <stdexcept>
#include <thread>

#include "dovrin/osutils.hpp"
#include "tests/nmh/child_process.hpp"

namespace dovrin::test {

namespace {

// Owning, non-copyable handle; reset closes it unless it is null or INVALID_HANDLE_VALUE, and may
// be called again afterwards.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    }
    h = nullptr;
  }
};

// A pipe whose child end is inheritable and whose parent end is not.
void make_pipe(Handle& read, Handle& write, bool child_reads) {
  // Both ends start inheritable; the parent's end then loses the flag, for a child holding the
  // write end of its own input pipe would never see end of file there.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&read.h, &write.h, &sa, 0)) {
    throw std::runtime_error("CreatePipe failed");
  }
  SetHandleInformation(child_reads ? write.h : read.h, HANDLE_FLAG_INHERIT, 0);
}

// One argument quoted the way CommandLineToArgvW and the C runtime read it back.
std::wstring quote(const std::wstring& arg) {
  // An argument without blanks or quotes passes unchanged; an empty one is still quoted, as "", so
  // it survives as an argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal except before a quote: for a\"b the one backslash becomes three and
    // the quote follows, giving "a\\\"b".
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

void drain(HANDLE h, std::string& into) {
  char buffer[65536];
  DWORD got = 0;
  // Ends when ReadFile fails, as it does once the child's end is closed, or when it reads nothing.
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    into.append(buffer, got);
  }
}

}  // namespace

ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::string& input, const ChildOptions& options) {
  if (!options.env.empty()) {
    throw std::logic_error("environment overrides are not supported on Windows");
  }
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  make_pipe(in_read, in_write, true);
  make_pipe(out_read, out_write, false);
  make_pipe(err_read, err_write, false);

  std::wstring command = quote(program.wstring());
  for (const auto& arg : args) {
    // Arguments are taken as UTF-8 and widened before quoting.
    command += L" " + quote(u8path(arg).wstring());
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in_read.h;
  si.hStdOutput = out_write.h;
  si.hStdError = err_write.h;
  PROCESS_INFORMATION pi{};
  // The program is named explicitly, so no search takes place; the command line buffer must be
  // writable, and inheritance must be on for the standard handles to reach the child.
  if (!CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + path_to_utf8(program));
  }
  // Only the process handle is needed, for the wait and the exit code.
  CloseHandle(pi.hThread);
  // Closing our copies of the child's ends lets the readers see end of file when the child exits.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  if (options.close_output_first) {
    out_read.reset();
  }

  ChildResult result;
  std::thread out_reader([&] {
    if (out_read.h != nullptr) {
      drain(out_read.h, result.out);
    }
  });
  std::thread err_reader([&] { drain(err_read.h, result.err); });
  std::size_t offset = 0;
  while (offset < input.size()) {
    DWORD done = 0;
    // WriteFile may take only part of the rest; a failure means the child has closed its input.
    if (!WriteFile(in_write.h, input.data() + offset, static_cast<DWORD>(input.size() - offset),
                   &done, nullptr)) {
      break;  // the child has stopped reading
    }
    offset += done;
  }
  in_write.reset();
  out_reader.join();
  err_reader.join();

  // Waited on only after both readers end, so output is complete before the exit code is read.
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  // Windows has no signals here, so the exit code is passed on as is, without the POSIX 128 +
  // signal rule.
  result.exit_code = static_cast<int>(code);
  return result;
}

std::filesystem::path executable_dir() {
  wchar_t self[MAX_PATH];
  // The full path of this test executable, as the module of the running process.
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(self).parent_path();
}

std::string executable_name(const std::string& stem) {
  // Windows executables carry the .exe suffix.
  return stem + ".exe";
}

}  // namespace dovrin::test
