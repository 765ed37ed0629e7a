// Large transfers through the WebDAV client against the development server, next to the curl
// command-line tool on the same files: download through get_streaming into a local file and
// upload through put (a WebDAV PUT under a lock). For each transfer: its duration, throughput,
// and the peak resident memory of the process that did it.
//
// Every transfer runs in a process of its own, started by a small launcher process that is
// forked before anything else happens here and reports wait4's rusage. A forked child starts
// with the launcher's resident pages counted, and exec keeps that count in ru_maxrss; started
// from the launcher, that floor stays at about one MiB (reported as "floor", measured with
// /bin/true) instead of the size of this orchestrating process. Dovrin's transfers run in this
// same program re-executed with --run.
//
// Usage: transfer_bench [--size LIST] [--json FILE] [--dir DIR] [--repeat N] [--keep]
//   --size    comma-separated sizes, with K, M or G (binary) suffixes; default 1G
//   --json    also write the results there
//   --dir     working directory for the generated and downloaded files (default: a fresh one
//             below the temporary directory, removed afterwards unless --keep)
//   --repeat  transfers per client, direction and size; the fastest is reported, and the
//             highest peak memory
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "dovrin/document.hpp"
#include "dovrin/http.hpp"
#include "dovrin/webdav.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_os_adapter.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binary multiples shared by parse_size, size_label and the free-space check; kGiB is 1024 × 1024
// × 1024 = 1073741824 bytes.
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;
constexpr std::uint64_t kGiB = 1024 * kMiB;
// The reference transfer: what a client costs with almost nothing to move.
constexpr std::uint64_t kBaselineSize = 4 * kKiB;
// Block size for reading, hashing and generating files: digest_of reads into a buffer of this
// size, and write_random_file fills 1048576 / 8 = 131072 words per write.
constexpr std::size_t kIoBlock = 1 * kMiB;

// Uses the monotonic clock, so adjustments of the system time do not distort transfer timings.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Marked noreturn so that callers such as parse_size can end on it without a return value; the
// orchestrator's failures all surface as runtime_error, which main reports with exit code 2.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

// Reads errno, so it must be called right after the failing system call, before anything else can
// change errno.
std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// --- Launcher --------------------------------------------------------------------------------
// Messages are JSON texts preceded by their length (8 bytes, host order) on a socket pair.

bool write_all(int fd, const void* data, std::size_t size) {
  // Loops because write may accept only part of the buffer on a socket; an interrupted call
  // (EINTR) is retried, while an error or a zero-byte write returns false with the rest unsent.
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A zero return, meaning end of file or the peer closing the socket, counts as failure, so a
// message cut short is never returned as complete.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The length goes first as 8 bytes in host order, then the JSON text; both ends run on the same
// machine, so the order matches. For example, {"a":1} goes out as the value 7 followed by 7
// characters.
bool send_message(int fd, const json& message) {
  std::string text = message.dump();
  std::uint64_t size = text.size();
  return write_all(fd, &size, sizeof size) && write_all(fd, text.data(), text.size());
}

// Returns nullopt when the peer has closed the socket or a read fails; that ends launcher_loop,
// and it is how Launcher::run notices a dead launcher. Malformed text makes json::parse throw
// instead.
std::optional<json> receive_message(int fd) {
  std::uint64_t size = 0;
  if (!read_all(fd, &size, sizeof size)) {
    return std::nullopt;
  }
  std::string text(size, '\0');
  if (!read_all(fd, text.data(), text.size())) {
    return std::nullopt;
  }
  return json::parse(text);
}

double timeval_seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// One request: {"argv": [...], "stdout": path, "stderr": path}. The reply carries the exit
// status and wait4's rusage of that one child.
json launch(const json& request) {
  // The char pointers refer into the strings of args, which stay alive in this frame until execvp
  // has replaced the child's image.
  std::vector<std::string> args = request["argv"].get<std::vector<std::string>>();
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  // execvp needs the argument array to end in a null pointer.
  argv.push_back(nullptr);
  // Missing stdout or stderr paths default to /dev/null, so the child's output is discarded.
  std::string out = request.value("stdout", "/dev/null");
  std::string err = request.value("stderr", "/dev/null");

  // The clock starts before fork, so wall_seconds covers process creation, exec, the child's whole
  // run and its exit, not just the transfer the child times itself.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) {
    return {{"error", errno_text("fork")}};
  }
  if (pid == 0) {
    // O_CLOEXEC closes these original descriptors at exec, while the dup2 copies on descriptors 1
    // and 2 stay open for the new program.
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Exit code 126 means the redirection failed and 127 that execvp returned; _exit skips the
    // launcher's atexit handlers and stdio flushing in this forked copy.
    if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) {
      _exit(126);
    }
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 reaps exactly this child and fills usage with that child's resources alone; waits
  // interrupted by a signal are retried.
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      return {{"error", errno_text("wait4")}};
    }
  }
  double wall = seconds_since(start);
  // max_rss_kib keeps the KiB unit that ru_maxrss has on Linux; mib() converts it for printing.
  json reply = {{"wall_seconds", wall},
                {"max_rss_kib", usage.ru_maxrss},
                {"user_seconds", timeval_seconds(usage.ru_utime)},
                {"system_seconds", timeval_seconds(usage.ru_stime)}};
  // A normal exit reports its code; a death by signal reports exit_code -1 plus the signal number,
  // which callers treat as a failure because it is not 0.
  if (WIFEXITED(status)) {
    reply["exit_code"] = WEXITSTATUS(status);
  } else {
    reply["exit_code"] = -1;
    reply["signal"] = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return reply;
}

// Serves one request at a time until the parent closes its end or a reply cannot be sent, then
// leaves with _exit so that the forked copy of the parent's objects is neither destroyed nor
// flushed a second time.
[[noreturn]] void launcher_loop(int fd) {
  while (auto request = receive_message(fd)) {
    if (!send_message(fd, launch(*request))) {
      break;
    }
  }
  _exit(0);
}

// Owns the launcher process and the parent's end of the socket pair; requests are strictly
// sequential, each run blocking until its reply arrives.
class Launcher {
 public:
  // Forks the launcher; call first thing, while this process is still small.
  Launcher() {
    int fds[2];
    // SOCK_CLOEXEC keeps both ends out of the programs the launcher executes, so no transfer child
    // holds the channel open.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      fail(errno_text("socketpair"));
    }
    pid_ = fork();
    if (pid_ < 0) {
      fail(errno_text("fork"));
    }
    // The child keeps fds[1] and never returns from launcher_loop; the parent keeps fds[0].
    if (pid_ == 0) {
      ::close(fds[0]);
      launcher_loop(fds[1]);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  // The close comes first because it makes the launcher's next receive fail and its loop end;
  // waiting before closing would block forever, since the launcher would still be waiting for a
  // request.
  ~Launcher() {
    ::close(fd_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  // A closed channel or a launcher-side fork or wait4 error throws, but a child that exits nonzero
  // or by a signal comes back as a normal reply with its exit_code, for the caller to judge.
  json run(const std::vector<std::string>& argv, const fs::path& out, const fs::path& err) {
    if (!send_message(fd_, {{"argv", argv}, {"stdout", out.string()}, {"stderr", err.string()}})) {
      fail("the launcher is gone");
    }
    auto reply = receive_message(fd_);
    if (!reply) {
      fail("the launcher is gone");
    }
    if (reply->contains("error")) {
      fail("launcher: " + (*reply)["error"].get<std::string>());
    }
    return *reply;
  }

 private:
  // Both stay -1 unless the constructor's fork succeeds; otherwise the constructor throws.
  pid_t pid_ = -1;
  int fd_ = -1;
};

// --- Files -----------------------------------------------------------------------------------

class Sha256 {
 public:
  // Wraps an OpenSSL EVP context set up for SHA-256; copying is deleted so the destructor frees
  // the context exactly once, and hex finalises it, so each object yields one digest.
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
      fail("EVP SHA-256 unavailable");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  // For SHA-256, size comes back as 32, so the result has 64 lowercase hex characters, two per
  // byte.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &size);
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      char byte[3];
      // byte holds the two hex digits plus the terminating null.
      std::snprintf(byte, sizeof byte, "%02x", digest[i]);
      out += byte;
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// The defaulted == compares size and hash together; it is how downloads and the server's copy are
// checked against the generated source.
struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileDigest&) const = default;
};

// Streams the file in kIoBlock pieces, so memory stays at one block whatever the file size; size
// counts the bytes actually read rather than trusting file metadata.
FileDigest digest_of(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(errno_text("open " + path.string()));
  }
  std::vector<char> buffer(kIoBlock);
  Sha256 sha;
  FileDigest d;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // The descriptor is closed before fail throws, since nothing else would close it.
    if (n < 0) {
      ::close(fd);
      fail(errno_text("read " + path.string()));
    }
    if (n == 0) {
      break;
    }
    sha.update(buffer.data(), static_cast<std::size_t>(n));
    d.size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  d.sha256 = sha.hex();
  return d;
}

// Incompressible content (xoshiro256**), written and hashed in one pass.
FileDigest write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  // The four state words are derived from the one seed by the splitmix64 steps below, so the same
  // seed always yields the same file.
  std::array<std::uint64_t, 4> s{};
  for (auto& word : s) {  // splitmix64 seeding
    seed += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = seed;
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31U);
  }
  auto rotl = [](std::uint64_t x, unsigned k) { return (x << k) | (x >> (64U - k)); };
  // One generator step: computes the output word from s[1], then advances all four state words.
  auto next = [&] {
    std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    std::uint64_t t = s[1] << 17U;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
  };

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail(errno_text("create " + path.string()));
  }
  // Each pass fills the whole block, but only n bytes are hashed and written, so a size that is
  // not a multiple of kIoBlock ends on a short piece: 1.5 MiB gives one full block and then 512
  // KiB of a second.
  std::vector<std::uint64_t> block(kIoBlock / sizeof(std::uint64_t));
  Sha256 sha;
  std::uint64_t left = size;
  while (left > 0) {
    for (auto& w : block) {
      w = next();
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kIoBlock));
    sha.update(block.data(), n);
    if (!write_all(fd, block.data(), n)) {
      ::close(fd);
      fail(errno_text("write " + path.string()));
    }
    left -= n;
  }
  // close is checked as well, since some file systems report write errors only then.
  if (::close(fd) != 0) {
    fail(errno_text("close " + path.string()));
  }
  // The digest comes from the generated bytes themselves, so the file need not be read back.
  return {size, sha.hex()};
}

// Puts `source` in place of `target` without copying where the file system allows: a hard link
// (the server replaces a document by renaming a new file over it, so the source stays intact).
void place_file(const fs::path& source, const fs::path& target) {
  // The staging name lies in the target's directory, so the final rename replaces the target in
  // one step; a leftover from an earlier run is removed first because create_hard_link fails on an
  // existing name.
  fs::path staging = target;
  staging += ".bench-staging";
  fs::remove(staging);
  std::error_code ec;
  fs::create_hard_link(source, staging, ec);
  // A hard link fails across file systems or where links are unsupported; the fallback then copies
  // the full content.
  if (ec) {
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
  }
  fs::rename(staging, target);
}

// Accepts a plain number or one with B, K, KiB, k, M, MiB, G or GiB, all binary: "64M" gives 64 ×
// 1048576 = 67108864. Text without leading digits makes stoull throw.
std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = std::stoull(text, &used);
  std::string suffix = text.substr(used);
  if (suffix.empty() || suffix == "B") {
    return value;
  }
  if (suffix == "K" || suffix == "KiB" || suffix == "k") {
    return value * kKiB;
  }
  if (suffix == "M" || suffix == "MiB") {
    return value * kMiB;
  }
  if (suffix == "G" || suffix == "GiB") {
    return value * kGiB;
  }
  fail("unknown size suffix in \"" + text + "\"");
}

// Uses the largest unit that divides the size exactly, so labels never round: 1073741824 prints "1
// GiB", 1572864 prints "1536 KiB" and 1000 prints "1000 B".
std::string size_label(std::uint64_t bytes) {
  char buf[32];
  if (bytes >= kGiB && bytes % kGiB == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " GiB", bytes / kGiB);
  } else if (bytes >= kMiB && bytes % kMiB == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " MiB", bytes / kMiB);
  } else if (bytes >= kKiB && bytes % kKiB == 0) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " KiB", bytes / kKiB);
  } else {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
  }
  return buf;
}

// Resolves the running binary through the Linux /proc link, so the orchestrator can re-execute
// itself with --run whatever the current directory.
fs::path self_executable() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    fail("cannot find this program's path");
  }
  return path;
}

// --- The measured side: one Dovrin transfer in this process -----------------------------------

struct ChildArgs {
  // Set from --run in main; run_transfer rejects any other mode with exit code 2.
  std::string mode;  // download | upload
  std::string url;
  // The whole Authorization value, "Bearer " followed by the token as prepare builds it.
  std::string auth;
  // Used only by uploads, as the lock token of the PUT.
  std::string lock_token;
  // The download destination or the upload source.
  fs::path file;
  fs::path data_dir;
  // Where run_transfer writes its JSON result for the orchestrator to read.
  fs::path result;
};

// Reports through the result file rather than stdout, which the orchestrator discards; exit code 0
// means success, 1 that the transfer ran but failed, 2 that it could not start.
int run_transfer(const ChildArgs& a) {
  dovrin::test::FakeOSAdapter adapter(a.data_dir);
  dovrin::WebDAVClient client(adapter);
  json result;
  bool ok = false;

  if (a.mode == "download") {
    // Each chunk is written to the descriptor as the callback receives it and is not kept
    // afterwards.
    int fd = ::open(a.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << errno_text("create " + a.file.string()) << "\n";
      return 2;
    }
    std::uint64_t bytes = 0;
    std::size_t largest_chunk = 0;
    bool write_failed = false;
    // The clock starts just before the request, so the transfer time leaves out process start and
    // client setup but includes closing the file.
    auto start = std::chrono::steady_clock::now();
    auto reply = client.get_streaming(a.url, dovrin::Headers{{"Authorization", a.auth}},
                                      [&](std::string_view chunk) {
                                        // The callback returns false on a failed write;
                                        // write_failed records it so ok ends up false whatever the
                                        // reply says.
                                        if (!write_all(fd, chunk.data(), chunk.size())) {
                                          write_failed = true;
                                          return false;
                                        }
                                        bytes += chunk.size();
                                        largest_chunk = std::max(largest_chunk, chunk.size());
                                        return true;
                                      });
    // close is checked because write errors can surface only then; it happens inside the timed
    // span.
    bool closed = ::close(fd) == 0;
    double seconds = seconds_since(start);
    ok = reply.ok() && !write_failed && closed;
    // A missing status is reported as 0.
    result = {{"status", reply.status ? *reply.status : 0},
              {"reason", reply.reason},
              {"bytes", bytes},
              {"largest_chunk", largest_chunk},
              {"seconds", seconds}};
  } else if (a.mode == "upload") {
    dovrin::WebDAVParams params{a.url, a.lock_token, a.auth, std::nullopt};
    std::error_code ec;
    // The size is read with an error code, so a missing file gives 0 bytes in the result instead
    // of throwing.
    auto bytes = fs::file_size(a.file, ec);
    auto start = std::chrono::steady_clock::now();
    auto reply = client.put(params, a.file, "application/octet-stream");
    double seconds = seconds_since(start);
    // An absent reply counts as failure and carries the reason "cannot open the file" below.
    ok = reply && reply->ok();
    result = {{"status", reply && reply->status ? *reply->status : 0},
              {"reason", reply ? reply->reason : "cannot open the file"},
              {"bytes", ec ? 0 : bytes},
              {"seconds", seconds}};
  } else {
    std::cerr << "unknown mode " << a.mode << "\n";
    return 2;
  }
  // Written for failed transfers too, so the orchestrator can show status and reason in its error
  // message.
  std::ofstream(a.result) << result.dump() << "\n";
  return ok ? 0 : 1;
}

// --- The orchestrating side -------------------------------------------------------------------

struct Options {
  // One GiB by default; --size replaces the whole list.
  std::vector<std::uint64_t> sizes{kGiB};
  std::optional<fs::path> json_path;
  // Without --dir, orchestrate creates a temporary directory and removes it afterwards unless keep
  // is set.
  std::optional<fs::path> dir;
  // parse_options keeps this at 1 or more, which combine relies on for a non-empty list.
  int repeat = 1;
  bool keep = false;
};

// One document prepared for both clients: checked out and WebDAV-locked by the user of the
// token, so that a PUT with the lock token replaces its content.
struct BenchDocument {
  std::string id;
  std::uint64_t size = 0;
  // Hard-linked into the server's state where possible, so the source and the served content can
  // share one copy on disk.
  fs::path source;          // the local file uploaded, and the content served
  FileDigest digest;        // of `source`
  fs::path server_content;  // the document's file in the server's state directory
  std::string dav_url;
  // dav_url joined with the metadata's download path; both clients download from it.
  std::string download_url;
  std::string bearer;
  // Returned by the LOCK in prepare; every PUT and the final UNLOCK need it.
  std::string lock_token;
};

// One transfer, or after combine the summary of several; its times come from the child's own
// clock, the launcher's wall clock and wait4's CPU times.
struct Measurement {
  std::string client;     // Dovrin | curl
  std::string direction;  // download | upload
  std::uint64_t bytes = 0;
  // Marks the 4 KiB reference rows that print_table subtracts from.
  bool baseline = false;
  double transfer_seconds = 0;  // as the client timed it
  double process_seconds = 0;   // start to exit of the process
  double cpu_seconds = 0;       // user + system of the process
  long max_rss_kib = 0;
  long status = 0;
  // Whether the received content, the downloaded file or the server's copy after an upload,
  // matches the source in size and SHA-256.
  bool verified = false;

  // Throughput over the client's own transfer time: 1 GiB in 4 s gives 1024 / 4 = 256 MiB/s; 0
  // when no time was measured.
  double mib_per_s() const {
    return transfer_seconds > 0 ? static_cast<double>(bytes) / kMiB / transfer_seconds : 0;
  }
  json to_json() const {
    return {{"client", client},
            {"direction", direction},
            {"bytes", bytes},
            {"baseline", baseline},
            {"transfer_seconds", transfer_seconds},
            {"process_seconds", process_seconds},
            {"cpu_seconds", cpu_seconds},
            {"mib_per_s", mib_per_s()},
            {"peak_rss_kib", max_rss_kib},
            {"status", status},
            {"verified", verified}};
  }
};

// Runs the development server and a WebDAV client of its own for setup, and starts every measured
// transfer through the launcher; for each document, prepare comes before the transfer methods and
// release after them.
class Bench {
 public:
  // Members initialise in declaration order: server_ is constructed before the body queries it,
  // and adapter_ before client_, which is built from it.
  Bench(Launcher& launcher, const Options& options, fs::path work)
      : launcher_(launcher), options_(options), work_(std::move(work)),
        self_(self_executable()), adapter_(work_ / "agent"), client_(adapter_) {
    fs::create_directories(work_ / "agent");
    // The state directory holds the document contents; prepare places the source there and
    // verify_server reads it back.
    auto info = server_.control("GET", "info");
    state_dir_ = info["stateDir"].get<std::string>();
  }

  int server_port() const { return server_.port(); }

  // Creates the document, gives it size bytes of random content, then follows the client's
  // checkout flow: token, metadata, checkout and WebDAV LOCK, throwing at the first step that
  // fails.
  BenchDocument prepare(const std::string& id, std::uint64_t size) {
    BenchDocument doc;
    doc.id = id;
    doc.size = size;
    doc.source = work_ / (id + ".bin");
    // The seed depends only on the size, so a given size always produces the same content.
    doc.digest = write_random_file(doc.source, size, size ^ 0x5eedULL);
    server_.create_document(id, id + ".bin", "", "form");
    doc.server_content = state_dir_ / "documents" / id;
    // The content is placed directly in the server's state rather than uploaded, so setup costs no
    // transfer of its own.
    place_file(doc.source, doc.server_content);

    auto token = server_.issue_token(id, "checkout", "bench");
    doc.bearer = "Bearer " + token["token"].get<std::string>();
    auto claims = token["claims"];
    // The token's claims name the metadata URL and the documents to post; the reply must be a
    // non-empty JSON array whose first element describes this document.
    auto reply = client_.post(claims["url"].get<std::string>(),
                              dovrin::Headers{{"Authorization", doc.bearer}}, claims["documents"]);
    auto payloads = reply.response ? reply.response->json() : std::nullopt;
    if (!reply.ok() || !payloads || !payloads->is_array() || payloads->empty()) {
      fail("metadata of " + id + ": " + reply.describe());
    }
    const json& payload = (*payloads)[0];
    doc.dav_url = payload["document-url"].get<std::string>();
    doc.download_url = dovrin::join_url_path(doc.dav_url, payload["download"].get<std::string>());
    // The CSRF token goes in as _authenticator; only a 302 reply is accepted as a successful
    // checkout.
    auto checkout = client_.get(
        dovrin::join_url_path(doc.dav_url, payload["checkout"].get<std::string>()) +
            "?_authenticator=" + payload["csrf-token"].get<std::string>(),
        dovrin::Headers{{"Authorization", doc.bearer}}, false);
    if (checkout.status != 302) {
      fail("checkout of " + id + ": " + checkout.describe());
    }
    // The LOCK is sent without a lock token; the one it returns is kept for the PUTs and the
    // UNLOCK.
    auto locked = client_.lock({doc.dav_url, std::nullopt, doc.bearer, std::nullopt});
    if (locked.status != 200 || !locked.lock_token) {
      fail("lock of " + id + ": " + locked.describe());
    }
    doc.lock_token = *locked.lock_token;
    return doc;
  }

  void release(const BenchDocument& doc) {
    client_.unlock({doc.dav_url, doc.lock_token, doc.bearer, std::nullopt});
    // Only the local source is deleted; the server's content file stays until the work directory
    // is removed.
    fs::remove(doc.source);
  }

  // The ru_maxrss every process started by the launcher begins with.
  long floor_kib() {
    // /bin/true does almost nothing, so its peak is what a process reports just from being
    // started.
    return launcher_.run({"/bin/true"}, "/dev/null", "/dev/null")["max_rss_kib"].get<long>();
  }

  // Downloads go to one fixed file that verify_file deletes after comparing, so at most one
  // download exists at a time.
  Measurement dovrin_download(const BenchDocument& doc) {
    fs::path out = work_ / "dovrin-download.bin";
    return dovrin(doc, "download", out, [&] { return verify_file(out, doc); });
  }
  Measurement dovrin_upload(const BenchDocument& doc) {
    // An upload sends the source itself; success is judged by the server's content file
    // afterwards.
    return dovrin(doc, "upload", doc.source, [&] { return verify_server(doc); });
  }
  Measurement curl_download(const BenchDocument& doc) {
    fs::path out = work_ / "curl-download.bin";
    // -s hides progress while -S still prints errors, --noproxy "*" bypasses proxies for every
    // host, and -w prints status, bytes and curl's total time on one line for curl() to parse.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--noproxy", "*",
                                     "-o", out.string(), "-H", "Authorization: " + doc.bearer,
                                     "-w", "%{http_code} %{size_download} %{time_total}\n",
                                     doc.download_url};
    return curl(doc, "download", argv, [&] { return verify_file(out, doc); });
  }
  Measurement curl_upload(const BenchDocument& doc) {
    // -T sends the file as a PUT, the If header carries the lock token the locked document
    // requires, and -o /dev/null discards the response body so only the -w line reaches stdout.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--noproxy", "*",
                                     "-T", doc.source.string(), "-o", "/dev/null",
                                     "-H", "Authorization: " + doc.bearer,
                                     "-H", "If: (<" + doc.lock_token + ">)",
                                     "-H", "Content-Type: application/octet-stream",
                                     "-w", "%{http_code} %{size_upload} %{time_total}\n",
                                     doc.dav_url};
    return curl(doc, "upload", argv, [&] { return verify_server(doc); });
  }

 private:
  // The file is deleted whatever the outcome, freeing its space before the next transfer; a
  // missing file counts as a mismatch.
  bool verify_file(const fs::path& path, const BenchDocument& doc) {
    bool same = fs::exists(path) && digest_of(path) == doc.digest;
    fs::remove(path);
    return same;
  }
  // After an upload the server's content file holds what the server received.
  bool verify_server(const BenchDocument& doc) { return digest_of(doc.server_content) == doc.digest; }

  template <typename Verify>
  Measurement dovrin(const BenchDocument& doc, const std::string& mode, const fs::path& file,
                     Verify verify) {
    // The old result is removed first so that a child dying before it writes cannot pass off the
    // previous run's result.
    fs::path result = work_ / "result.json";
    fs::path err = work_ / "child.err";
    fs::remove(result);
    std::vector<std::string> argv = {self_.string(), "--run",  mode,
                                     "--url",        mode == "upload" ? doc.dav_url : doc.download_url,
                                     "--auth",       doc.bearer,
                                     "--lock",       doc.lock_token,
                                     "--file",       file.string(),
                                     "--data-dir",   (work_ / "agent").string(),
                                     "--result",     result.string()};
    auto outcome = launcher_.run(argv, "/dev/null", err);
    Measurement m = from_outcome("Dovrin", mode, doc, outcome);
    json reported;
    std::ifstream in(result);
    if (in) {
      // With exceptions disabled, a broken file parses to a discarded value, which the is_object
      // check below rejects.
      reported = json::parse(in, nullptr, false);
    }
    // A nonzero exit or a missing result aborts the whole benchmark, with the child's stderr in
    // the message.
    if (outcome["exit_code"] != 0 || !reported.is_object()) {
      fail("Dovrin " + mode + " of " + size_label(doc.size) + " failed: " +
           (reported.is_object() ? reported.dump() : "no result") + " " + slurp(err));
    }
    // Status and transfer time come from the child's own report; process time, CPU and peak memory
    // came from the launcher.
    m.status = reported["status"].get<long>();
    m.transfer_seconds = reported["seconds"].get<double>();
    m.verified = verify();
    return m;
  }

  template <typename Verify>
  Measurement curl(const BenchDocument& doc, const std::string& mode,
                   const std::vector<std::string>& argv, Verify verify) {
    fs::path out = work_ / "curl.out";
    fs::path err = work_ / "child.err";
    auto outcome = launcher_.run(argv, out, err);
    Measurement m = from_outcome("curl", mode, doc, outcome);
    std::istringstream line(slurp(out));
    std::uint64_t bytes = 0;
    // The -w line is read as status, bytes and seconds: "200 4096 0.003" gives status 200, 4096
    // bytes and 0.003 s.
    line >> m.status >> bytes >> m.transfer_seconds;
    // Only a zero exit, a 2xx status (status / 100 == 2, so 200 and 204 both pass) and exactly the
    // document's size moved are accepted.
    if (outcome["exit_code"] != 0 || m.status / 100 != 2 || bytes != doc.size) {
      fail("curl " + mode + " of " + size_label(doc.size) + " failed: " + slurp(out) + " " +
           slurp(err));
    }
    m.verified = verify();
    return m;
  }

  // Fills the fields every client shares from the launcher's reply: process wall time, user plus
  // system CPU and peak resident memory.
  static Measurement from_outcome(const std::string& client, const std::string& mode,
                                  const BenchDocument& doc, const json& outcome) {
    Measurement m;
    m.client = client;
    m.direction = mode;
    m.bytes = doc.size;
    m.process_seconds = outcome["wall_seconds"].get<double>();
    m.cpu_seconds =
        outcome["user_seconds"].get<double>() + outcome["system_seconds"].get<double>();
    m.max_rss_kib = outcome["max_rss_kib"].get<long>();
    return m;
  }

  // Reads the whole file; a missing file gives an empty string.
  static std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Both references must outlive the Bench; orchestrate scopes the Bench inside a block for that.
  Launcher& launcher_;
  const Options& options_;
  fs::path work_;
  fs::path self_;
  dovrin::test::DevServer server_;
  fs::path state_dir_;
  dovrin::test::FakeOSAdapter adapter_;
  dovrin::WebDAVClient client_;
};

// Several runs of one kind: the fastest transfer, the highest peak memory.
Measurement combine(const std::vector<Measurement>& runs) {
  // Starts from the run with the shortest transfer, then takes the highest peak of all runs and
  // keeps verified only if every run verified: 4.1 s at 310 MiB and 3.9 s at 295 MiB combine to
  // 3.9 s at 310 MiB.
  Measurement best = *std::min_element(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
    return a.transfer_seconds < b.transfer_seconds;
  });
  for (const auto& r : runs) {
    best.max_rss_kib = std::max(best.max_rss_kib, r.max_rss_kib);
    best.verified = best.verified && r.verified;
  }
  return best;
}

// 1536 KiB gives 1.5.
double mib(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

// First line of curl --version for the JSON report, line ending stripped; empty when curl cannot
// be run.
std::string curl_version() {
  std::string line;
  if (FILE* p = popen("curl --version 2>/dev/null", "r")) {
    char buf[512];
    if (std::fgets(buf, sizeof buf, p) != nullptr) {
      line = buf;
    }
    pclose(p);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// +baseline is a row's peak minus the baseline row of the same client and direction, so the fixed
// cost of starting the client drops out: 12.50 MiB against 10.00 MiB shows +2.50.
void print_table(const std::vector<Measurement>& rows, long floor_kib) {
  std::map<std::string, long> baseline;  // client/direction -> peak KiB of the 4 KiB transfer
  for (const auto& r : rows) {
    if (r.baseline) {
      baseline[r.client + "/" + r.direction] = r.max_rss_kib;
    }
  }
  std::printf("\n%-7s %-9s %9s %10s %10s %9s %8s %13s %10s  %s\n", "client", "direction", "size",
              "transfer s", "MiB/s", "process s", "CPU s", "peak RSS MiB", "+baseline", "verified");
  // A rule about as wide as the header line.
  std::printf("%s\n", std::string(104, '-').c_str());
  for (const auto& r : rows) {
    long base = baseline[r.client + "/" + r.direction];
    // Baseline rows show "-" here and 0 for throughput, since 4 KiB says little about speed.
    char delta[32] = "-";
    if (!r.baseline) {
      std::snprintf(delta, sizeof delta, "%+.2f", mib(r.max_rss_kib - base));
    }
    std::printf("%-7s %-9s %9s %10.3f %10.1f %9.3f %8.2f %13.2f %10s  %s\n", r.client.c_str(),
                r.direction.c_str(), size_label(r.bytes).c_str(), r.transfer_seconds,
                r.baseline ? 0.0 : r.mib_per_s(), r.process_seconds, r.cpu_seconds,
                mib(r.max_rss_kib), delta, r.verified ? "sha256 ok" : "MISMATCH");
  }
  std::printf("\npeak RSS: ru_maxrss of the transferring process (wait4); floor of every process "
              "started here: %.2f MiB\n+baseline: peak RSS minus that of the same client and "
              "direction moving %s\n",
              mib(floor_kib), size_label(kBaselineSize).c_str());
}

// Each of --size, --json, --dir and --repeat consumes the next argument; --size takes a
// comma-separated list, so "64M,1G" gives 67108864 and 1073741824.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        fail(arg + " needs a value");
      }
      return argv[++i];
    };
    if (arg == "--size") {
      o.sizes.clear();
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) {
        o.sizes.push_back(parse_size(item));
      }
    } else if (arg == "--json") {
      o.json_path = value();
    } else if (arg == "--dir") {
      o.dir = value();
    } else if (arg == "--repeat") {
      o.repeat = std::max(1, std::stoi(value()));
    } else if (arg == "--keep") {
      o.keep = true;
    } else if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: transfer_bench [--size 64M,1G] [--json FILE] [--dir DIR] [--repeat N] "
          "[--keep]\n");
      // Exits before main forks the launcher, because options are parsed first.
      std::exit(0);
    } else {
      fail("unknown argument " + arg);
    }
  }
  return o;
}

int orchestrate(Launcher& launcher, const Options& options) {
  fs::path work;
  if (options.dir) {
    work = *options.dir;
    fs::create_directories(work);
  } else {
    // mkdtemp replaces the XXXXXX in place, so pattern then names the new directory.
    std::string pattern = (fs::temp_directory_path() / "dovrin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      fail(errno_text("mkdtemp"));
    }
    work = pattern;
  }
  // The source, the server's copy after an upload and one download exist at the same time.
  std::uint64_t largest = *std::max_element(options.sizes.begin(), options.sizes.end());
  auto space = fs::space(work);
  // For a largest size of 1 GiB, 3 GiB plus a 256 MiB margin must be free.
  if (space.available < 3 * largest + 256 * kMiB) {
    fail("not enough free space in " + work.string() + " for " + size_label(largest) +
         " transfers (needs about " + size_label(3 * largest) + ")");
  }

  std::vector<Measurement> rows;
  long floor_kib = 0;
  int port = 0;
  {
    // The Bench lives only in this block, so it is destroyed before the work directory is removed
    // below.
    Bench bench(launcher, options, work);
    port = bench.server_port();
    floor_kib = bench.floor_kib();

    // Rounds interleave the clients, so that neither always runs first; every transfer starts
    // with no dirty pages of an earlier one waiting to be written back.
    auto measure = [&](const BenchDocument& doc, bool baseline) {
      using Step = Measurement (Bench::*)(const BenchDocument&);
      // Every round runs all four steps in this order, so repeat N yields N measurements per step,
      // combined into one row per step.
      const std::array<Step, 4> steps = {&Bench::dovrin_download, &Bench::curl_download,
                                         &Bench::dovrin_upload, &Bench::curl_upload};
      std::array<std::vector<Measurement>, steps.size()> runs;
      for (int round = 0; round < options.repeat; ++round) {
        for (std::size_t s = 0; s < steps.size(); ++s) {
          ::sync();
          Measurement m = (bench.*steps[s])(doc);
          std::fprintf(stderr, "  %-6s %-8s %9s: %.3f s, peak RSS %.2f MiB\n", m.client.c_str(),
                       m.direction.c_str(), size_label(m.bytes).c_str(), m.transfer_seconds,
                       mib(m.max_rss_kib));
          runs[s].push_back(m);
        }
      }
      // Rows are appended in step order, the baseline first, then each size as given.
      for (const auto& r : runs) {
        Measurement m = combine(r);
        m.baseline = baseline;
        rows.push_back(m);
      }
    };

    std::fprintf(stderr, "development server on port %d, files in %s\n", port, work.c_str());
    // The 4 KiB reference is measured first, and its rows are marked as baseline.
    auto small = bench.prepare("bench-baseline", kBaselineSize);
    measure(small, true);
    bench.release(small);
    for (std::size_t i = 0; i < options.sizes.size(); ++i) {
      std::fprintf(stderr, "preparing %s ...\n", size_label(options.sizes[i]).c_str());
      // Each size gets its own id, bench-0, bench-1 and so on, and is released before the next is
      // prepared.
      auto doc = bench.prepare("bench-" + std::to_string(i), options.sizes[i]);
      measure(doc, false);
      bench.release(doc);
    }
  }
  // A directory given with --dir is never removed; --keep preserves a temporary one.
  if (!options.keep && !options.dir) {
    fs::remove_all(work);
  }

  print_table(rows, floor_kib);
  // A verification mismatch gives exit code 1, though the table and JSON are still written.
  bool all_verified = std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.verified; });
  if (options.json_path) {
    // The report records the client's chunk size and the memory floor beside the rows.
    json out = {{"server", "development server (Node), http://127.0.0.1:" + std::to_string(port)},
                {"curl", curl_version()},
                {"chunk_size", dovrin::HttpSession::kChunkSize},
                {"baseline_bytes", kBaselineSize},
                {"floor_rss_kib", floor_kib},
                {"repeat", options.repeat},
                {"results", json::array()}};
    for (const auto& r : rows) {
      out["results"].push_back(r.to_json());
    }
    std::ofstream(*options.json_path) << out.dump(2) << "\n";
  }
  return all_verified ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // With --run as the first argument this process is a measured child; otherwise it orchestrates.
  if (argc > 1 && std::string(argv[1]) == "--run") {
    ChildArgs a;
    // Arguments are read as key/value pairs starting with --run itself; unknown keys are ignored
    // and a trailing key without a value is dropped.
    for (int i = 1; i + 1 < argc; i += 2) {
      std::string key = argv[i];
      std::string value = argv[i + 1];
      if (key == "--run") {
        a.mode = value;
      } else if (key == "--url") {
        a.url = value;
      } else if (key == "--auth") {
        a.auth = value;
      } else if (key == "--lock") {
        a.lock_token = value;
      } else if (key == "--file") {
        a.file = value;
      } else if (key == "--data-dir") {
        a.data_dir = value;
      } else if (key == "--result") {
        a.result = value;
      }
    }
    // An uncaught exception here ends the child by a signal, which the launcher reports as
    // exit_code -1 and dovrin() rejects.
    return run_transfer(a);
  }
  try {
    // Parsing first means --help and bad arguments end the program before any launcher is forked.
    Options options = parse_options(argc, argv);
    Launcher launcher;  // before anything grows this process
    return orchestrate(launcher, options);
  } catch (const std::exception& e) {
    // Any exception from parsing, setup or a failed transfer ends with code 2, apart from 1 for a
    // mismatch.
    std::fprintf(stderr, "transfer_bench: %s\n", e.what());
    return 2;
  }
}
