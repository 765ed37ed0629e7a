#include "dovrin/win32/editors/processes.hpp"

#include <tlhelp32.h>

#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};

std::wstring executable_of(HANDLE process) {
  std::wstring path(32768, L'\0');
  DWORD size = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    return {};
  }
  path.resize(size);
  return path;
}

std::wstring user_of_token(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) {
    return {};
  }
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return {};
  }
  return std::wstring(domain) + L"\\" + name;
}

std::wstring user_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return {};
  }
  Handle owned(token);
  return user_of_token(token);
}

class SystemProcess : public Process {
 public:
  explicit SystemProcess(HANDLE handle) : handle_(handle), id_(GetProcessId(handle)) {}
  DWORD id() const override { return id_; }
  bool running() override { return WaitForSingleObject(handle_.get(), 0) == WAIT_TIMEOUT; }

 private:
  Handle handle_;
  DWORD id_;
};

class SystemProcessTable : public ProcessTable {
 public:
  std::vector<ProcessEntry> list() override {
    std::vector<ProcessEntry> out;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
      return out;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
      ProcessEntry process;
      process.pid = entry.th32ProcessID;
      process.parent = entry.th32ParentProcessID;
      process.name = entry.szExeFile;
      if (Handle handle{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process.pid)}) {
        process.executable = executable_of(handle.get());
        process.user = user_of(handle.get());
      }
      out.push_back(std::move(process));
    }
    return out;
  }

  std::wstring own_user() override { return user_of(GetCurrentProcess()); }

  std::unique_ptr<Process> open(DWORD pid) override {
    HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (handle == nullptr) {
      return nullptr;
    }
    return std::make_unique<SystemProcess>(handle);
  }

  std::unique_ptr<Process> adopt(HANDLE handle) override {
    if (handle == nullptr) {
      return nullptr;
    }
    return std::make_unique<SystemProcess>(handle);
  }

  std::optional<std::vector<std::wstring>> open_files(DWORD /*pid*/) override {
    return std::nullopt;
  }
};

ProcessTable*& current_table() {
  static ProcessTable* table = nullptr;
  return table;
}

}  // namespace

ProcessTable& process_table() {
  static SystemProcessTable system;
  ProcessTable* table = current_table();
  return table != nullptr ? *table : system;
}

void set_process_table(ProcessTable* table) { current_table() = table; }

std::vector<ProcessEntry> user_processes_of(const std::wstring& executable,
                                            const std::wstring& short_executable) {
  ProcessTable& table = process_table();
  std::wstring user = table.own_user();
  std::vector<ProcessEntry> out;
  if (user.empty()) {
    return out;
  }
  for (auto& process : table.list()) {
    bool same = !process.executable.empty() &&
                ((!executable.empty() && same_name(process.executable, executable)) ||
                 (!short_executable.empty() && same_name(process.executable, short_executable)));
    if (same && same_name(process.user, user)) {
      out.push_back(std::move(process));
    }
  }
  return out;
}

std::vector<ProcessEntry> children_of(DWORD pid) {
  std::vector<ProcessEntry> out;
  for (auto& process : process_table().list()) {
    if (process.parent == pid && process.pid != pid) {
      out.push_back(std::move(process));
    }
  }
  return out;
}

}  // namespace dovrin::win32
