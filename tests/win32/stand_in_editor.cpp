// A stand-in for a single-document Windows editor (it is copied as NOTEPAD.EXE), driven by a test
// through a control directory named by DOVRIN_STAND_IN_CONTROL:
//
//   NOTEPAD.EXE DOCUMENT
//
// Like Notepad it reads the document and does not keep it open, and shows a window of the class
// "Notepad" (closing it ends the program as a quit order does). It then writes
// <control>\<pid>.opened with the document's path (UTF-8) and watches the control directory: a
// file "<pid>.write" makes it replace the document's content with that file's (open, write,
// close; answered by "<pid>.written"); a file "<pid>.quit-request" ends it (answered by
// "<pid>.quit"). Orders are renamed into place by the test, so they are never read half written.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Written aside and renamed, so that the test never reads an answer half written.
void answer(const fs::path& path, const std::string& content) {
  fs::path temp = path;
  temp += L".tmp";
  std::ofstream(temp, std::ios::binary | std::ios::trunc) << content;
  std::error_code ec;
  fs::rename(temp, path, ec);
}

std::string utf8(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

// The main window: the agent looks for it by its class to bring it to the front.
HWND create_window(const fs::path& document) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = L"Notepad";
  RegisterClassExW(&window_class);
  std::wstring title = document.filename().wstring() + L" - Notepad";
  HWND window = CreateWindowExW(0, L"Notepad", title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, 400, 300, nullptr, nullptr,
                                window_class.hInstance, nullptr);
  if (window != nullptr) {
    ShowWindow(window, SW_SHOWNOACTIVATE);
  }
  return window;
}

// Handles the window's messages for up to `ms` milliseconds; false once the window is closed.
bool pump(DWORD ms) {
  MsgWaitForMultipleObjects(0, nullptr, FALSE, ms, QS_ALLINPUT);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    return 2;
  }
  wchar_t control_env[32768];
  DWORD n = GetEnvironmentVariableW(L"DOVRIN_STAND_IN_CONTROL", control_env, 32768);
  if (n == 0 || n >= 32768) {
    return 2;
  }
  fs::path control(control_env);
  fs::path document = fs::absolute(argv[1]);

  // Read once and let go, as Notepad does.
  {
    std::ifstream in(document, std::ios::binary);
    if (!in) {
      return 1;
    }
    std::ostringstream content;
    content << in.rdbuf();
  }
  HWND window = create_window(document);
  std::wstring me = std::to_wstring(GetCurrentProcessId());
  answer(control / (me + L".opened"), utf8(document.wstring()));

  for (;;) {
    std::error_code ec;
    if (!pump(50)) {
      answer(control / (me + L".quit"), "");
      return 0;
    }
    fs::path write_order = control / (me + L".write");
    if (fs::exists(write_order, ec)) {
      std::string content = read_all(write_order);
      fs::remove(write_order, ec);
      {
        std::ofstream out(document, std::ios::binary | std::ios::trunc);
        out << content;
      }
      answer(control / (me + L".written"), content);
    }
    fs::path quit_order = control / (me + L".quit-request");
    if (fs::exists(quit_order, ec)) {
      fs::remove(quit_order, ec);
      if (window != nullptr) {
        DestroyWindow(window);
      }
      answer(control / (me + L".quit"), "");
      return 0;
    }
  }
}
