/*
 * Gives the process-table interface its system implementation. A Toolhelp snapshot supplies the
 * process list, with each executable path and user read through a limited-information handle.
 * Opened or adopted handles report whether a process still runs. A process's open disk files are
 * found by reading the kernel's handle table, duplicating each of its handles into this process
 * and asking for the file's NT path. process_table returns a table a test installed with
 * set_process_table, or else the system's. user_processes_of, children_of and open_files_of filter
 * whatever the current table reports.
 */
#include "dovrin/win32/editors/processes.hpp"

#include <algorithm>
#include <cstddef>

#include <tlhelp32.h>

#include "dovrin/win32/wide.hpp"

namespace dovrin::win32 {

namespace {

// Owns one handle and closes it once on destruction. Null and INVALID_HANDLE_VALUE both count as
// empty, since OpenProcess fails with null but CreateToolhelp32Snapshot fails with
// INVALID_HANDLE_VALUE. Copying is deleted so that no two owners close the same handle.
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
  // Room for 32768 characters, the longest extended-length path. On success `size` is set to the
  // characters written without the terminator, so the resize trims the padding.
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
  // This first call, without a buffer, only learns the size the user entry needs. Its failure is
  // expected; a size of zero means the token could not be asked at all.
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
  // A name or domain of 256 characters or more makes the lookup fail, which yields an empty user.
  if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return {};
  }
  // Gives the "DOMAIN\name" form that own_user and the list entries both use, so user_processes_of
  // can compare them with same_name.
  return std::wstring(domain) + L"\\" + name;
}

std::wstring user_of(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return {};
  }
  // Owned so the token is closed once the lookup is done, on every return path.
  Handle owned(token);
  return user_of_token(token);
}

// The system's handle table, from ntdll. Mingw's headers do not declare these classes; the
// layouts are those the kernel has used since Windows XP (64: every handle with full-width
// process ids and handle values; 16: the older table, whose fields are 16 bits wide).
constexpr ULONG kSystemHandleInformation = 16;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

struct HandleEntryEx {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG granted_access;
  USHORT creator_back_trace_index;
  USHORT object_type_index;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTableEx {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntryEx handles[1];
};

struct HandleEntry {
  USHORT process_id;
  USHORT creator_back_trace_index;
  UCHAR object_type_index;
  UCHAR attributes;
  USHORT handle;
  PVOID object;
  ULONG granted_access;
};
struct HandleTable {
  ULONG count;
  HandleEntry handles[1];
};

using NtQuerySystemInformationFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

NtQuerySystemInformationFn nt_query_system_information() {
  // Resolved on the first call and kept in a static; null when ntdll or the export is not found,
  // and query_handles then reports nothing.
  static auto fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr
                            : reinterpret_cast<NtQuerySystemInformationFn>(reinterpret_cast<void*>(
                                  GetProcAddress(ntdll, "NtQuerySystemInformation")));
  }();
  return fn;
}

// The raw table of one information class; nothing when the query fails.
std::optional<std::vector<BYTE>> query_handles(ULONG information_class) {
  auto query = nt_query_system_information();
  if (query == nullptr) {
    return std::nullopt;
  }
  // Starts at 1 MiB. On a length mismatch it grows to the larger of double the size and 1.25 times
  // the reported need. For example, a need of 3,000,000 bytes with a 1,048,576-byte buffer gives
  // max(2,097,152, 3,750,000) = 3,750,000. After eight mismatches it gives up.
  std::vector<BYTE> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    LONG status =
        query(information_class, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == kStatusInfoLengthMismatch) {
      // Handles come and go between the calls: ask for some room beyond what was needed.
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed + (needed / 4)));
      continue;
    }
    // Negative NTSTATUS values are errors; any other status means the table is in the buffer.
    if (status < 0) {
      return std::nullopt;
    }
    return buffer;
  }
  return std::nullopt;
}

// The handle values that process `pid` holds; nothing when the table cannot be read.
std::optional<std::vector<HANDLE>> handles_of(DWORD pid) {
  std::vector<HANDLE> out;
  if (auto table = query_handles(kSystemExtendedHandleInformation)) {
    auto* info = reinterpret_cast<const HandleTableEx*>(table->data());
    // The entry count is capped by what the buffer can actually hold, so a count larger than the
    // returned bytes never makes the loop read past the vector.
    size_t room = (table->size() - offsetof(HandleTableEx, handles)) / sizeof(HandleEntryEx);
    size_t count = std::min<size_t>(info->count, room);
    for (size_t i = 0; i < count; ++i) {
      if (info->handles[i].process_id == pid) {
        out.push_back(reinterpret_cast<HANDLE>(info->handles[i].handle));
      }
    }
    return out;
  }
  // The older 16-bit table is asked only when the extended query fails entirely.
  if (auto table = query_handles(kSystemHandleInformation)) {
    auto* info = reinterpret_cast<const HandleTable*>(table->data());
    size_t room = (table->size() - offsetof(HandleTable, handles)) / sizeof(HandleEntry);
    size_t count = std::min<size_t>(info->count, room);
    for (size_t i = 0; i < count; ++i) {
      // This older table cuts process ids to 16 bits.
      if (info->handles[i].process_id == static_cast<USHORT>(pid)) {
        out.push_back(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(info->handles[i].handle)));
      }
    }
    return out;
  }
  return std::nullopt;
}

// The NT name of a disk file handle ("\Device\HarddiskVolume1\..."); empty for anything else.
// Only disk files are asked: asking a pipe for its name can block for good.
std::wstring disk_file_name(HANDLE handle) {
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    return {};
  }
  std::wstring name(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                      VOLUME_NAME_NT);
  // When the buffer is too small, the call returns the length needed including the terminator. If
  // the name grew between the two calls, the second answer is still too large and the handle
  // yields no name.
  if (n >= name.size()) {
    name.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                  VOLUME_NAME_NT);
  }
  if (n == 0 || n >= name.size()) {
    return {};
  }
  name.resize(n);
  return name;
}

std::optional<std::vector<std::wstring>> system_open_files(DWORD pid) {
  // PROCESS_DUP_HANDLE is needed to copy handles out and SYNCHRONIZE for the zero-timeout wait. An
  // ended process yields nothing rather than an empty list, so callers can tell "gone" from "holds
  // no files".
  Handle process{OpenProcess(PROCESS_DUP_HANDLE | SYNCHRONIZE, FALSE, pid)};
  if (!process || WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) {
    return std::nullopt;
  }
  auto handles = handles_of(pid);
  if (!handles) {
    return std::nullopt;
  }
  std::vector<std::wstring> out;
  // A process with no handles at all counts as asked; otherwise at least one duplication must
  // succeed.
  bool duplicated_any = handles->empty();
  for (HANDLE remote : *handles) {
    HANDLE local = nullptr;
    // A duplication fails for handles closed since the table was read, and for handles this
    // process may not copy; those are skipped.
    if (!DuplicateHandle(process.get(), remote, GetCurrentProcess(), &local, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      continue;
    }
    duplicated_any = true;
    Handle owned(local);
    std::wstring name = disk_file_name(local);
    if (!name.empty()) {
      out.push_back(std::move(name));
    }
  }
  if (!duplicated_any) {
    // Not one of its handles could be taken: the process went, or it is not ours to ask.
    return std::nullopt;
  }
  return out;
}

class SystemProcess : public Process {
 public:
  // The id is read once from the handle. Holding the handle keeps the process object alive, so the
  // id cannot pass to another process while this object exists.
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
      // Processes that cannot be opened still enter the list, with empty executable and user.
      // children_of still sees them, while user_processes_of never matches them.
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

  std::optional<std::vector<std::wstring>> open_files(DWORD pid) override {
    // Ids 0 and 4, the idle and System processes, are answered with an empty list without asking
    // the kernel.
    if (pid == 0 || pid == 4) {
      return std::vector<std::wstring>{};
    }
    return system_open_files(pid);
  }
};

ProcessTable*& current_table() {
  // A non-owning pointer to the test's table; the caller keeps that table alive until it resets
  // the pointer to null.
  static ProcessTable* table = nullptr;
  return table;
}

}  // namespace

ProcessTable& process_table() {
  static SystemProcessTable system;
  ProcessTable* table = current_table();
  return table != nullptr ? *table : system;
}

void set_process_table(ProcessTable* table) {
  current_table() = table;
}

std::vector<ProcessEntry> user_processes_of(const std::wstring& executable,
                                            const std::wstring& short_executable) {
  ProcessTable& table = process_table();
  // Without the agent's own user nothing can be matched, so the result is empty.
  std::wstring user = table.own_user();
  std::vector<ProcessEntry> out;
  if (user.empty()) {
    return out;
  }
  for (auto& process : table.list()) {
    // Either the long or the short form of the executable may match. An empty form never matches,
    // and neither does a process whose path could not be read.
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
    // Excludes `pid` itself, so a process listed with its own id as parent, as the idle process 0
    // is, is not its own child.
    if (process.parent == pid && process.pid != pid) {
      out.push_back(std::move(process));
    }
  }
  return out;
}

}  // namespace dovrin::win32

namespace dovrin::win32 {

std::wstring directory_part(const std::wstring& name) {
  auto slash = name.rfind(L'\\');
  // For example, "\Device\HarddiskVolume3\d\a.docx" gives "\Device\HarddiskVolume3\d", and
  // "a.docx" stays "a.docx".
  return slash == std::wstring::npos ? name : name.substr(0, slash);
}

std::optional<std::vector<std::wstring>> open_files_of(DWORD pid, bool directories) {
  if (pid == 0 || pid == 4) {
    return std::vector<std::wstring>{};
  }
  auto files = process_table().open_files(pid);
  if (!files) {
    return std::nullopt;
  }
  std::vector<std::wstring> out;
  for (auto& name : *files) {
    // Keeps only kernel device names, those whose first seven characters are "\Device" in any
    // case; with `directories` each kept name is cut to its folder.
    if (name.size() >= 7 && same_name(std::wstring_view(name).substr(0, 7), L"\\Device")) {
      out.push_back(directories ? directory_part(name) : std::move(name));
    }
  }
  return out;
}

}  // namespace dovrin::win32
