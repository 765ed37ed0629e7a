// The controller's own costs: one synchronisation pass over many tracked documents whose
// editors still have them open (nothing to upload), and the edit cycle of a large document on
// a server with the JSON interface (tus upload, release, check-in dialog, erase) with the peak
// resident memory of this process before and after it.
//
// Usage: controller_bench [--docs N] [--passes N] [--size SIZE] [--json FILE]
//   --docs    tracked documents of the sync pass; default 200
//   --passes  passes measured; default 200
//   --size    size of the edited document, K, M or G suffixes (binary); default 1G; 0 skips it
//   --json    also write the results there
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/resource.h>

#include "dovrin/controller.hpp"
#include "dovrin/osutils.hpp"
#include "tests/support/devserver.hpp"
#include "tests/support/fake_editor.hpp"
#include "tests/support/fake_os_adapter.hpp"
#include "tests/support/sandbox.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Peak resident memory of this process so far, in MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::uint64_t parse_size(const std::string& text) {
  std::size_t end = 0;
  std::uint64_t value = std::stoull(text, &end);
  std::string suffix = text.substr(end);
  if (suffix == "K")
    return value << 10;
  if (suffix == "M")
    return value << 20;
  if (suffix == "G")
    return value << 30;
  if (!suffix.empty())
    throw std::invalid_argument("bad size: " + text);
  return value;
}

json sync_pass(int docs, int passes) {
  dovrin::test::TempDir dir;
  dovrin::test::FakeOSAdapter adapter(dir.path());
  dovrin::Controller ctl(adapter.documents_store_path(), adapter);
  for (int i = 0; i < docs; ++i) {
    std::string checksum = "doc" + std::to_string(i);
    auto folder = adapter.documents_store_path() / checksum;
    fs::create_directories(folder);
    auto path = folder / "Bericht.docx";
    dovrin::write_text_file(path, "Inhalt " + checksum);
    dovrin::Metadata md = dovrin::Document::fresh_metadata();
    md["url"] = "http://127.0.0.1:9/docs/" + checksum;
    md["checksum"] = checksum;
    md["basename"] = "Bericht.docx";
    md["action"] = "checkout";
    md["jwt"] = "token";
    md["lock-token"] = "opaquelocktoken:" + checksum;
    md["synced_at"] = dovrin::get_mtime(path);
    ctl.store.save(dovrin::Document(path, md));
  }
  ctl.store.reload_documents();
  for (auto& doc : ctl.documents()) {
    doc->editor_process = std::make_unique<dovrin::test::FakeEditorProcess>(doc->filename);
    doc->editor_process->launch();
  }
  ctl.sync_all();  // the first pass also runs the (empty) retry pass
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < passes; ++i) {
    ctl.sync_all();
  }
  double per_pass = seconds_since(start) / passes;
  return {{"documents", docs}, {"passes", passes}, {"ms_per_pass", per_pass * 1000.0}};
}

json edit_cycle(std::uint64_t size) {
  dovrin::test::DevServer server;
  dovrin::test::TempDir dir;
  dovrin::test::FakeOSAdapter adapter(dir.path());
  dovrin::Controller ctl(adapter.documents_store_path(), adapter);
  server.create_document("big", "Gross.bin", "klein", "json");
  auto doc = ctl.register_and_handle(server.issue_token("big")["dataString"].get<std::string>());
  if (!doc)
    throw std::runtime_error("the edit request failed");

  {  // the user's save: incompressible bytes, written in pieces
    std::ofstream out(doc->filename, std::ios::binary | std::ios::trunc);
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (std::uint64_t written = 0; written < size;) {
      for (auto& word : block)
        word = random();
      auto n = std::min<std::uint64_t>(size - written, block.size() * sizeof(std::uint64_t));
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
      written += n;
    }
  }
  static_cast<dovrin::test::FakeEditorProcess&>(*doc->editor_process).set_open(false);
  double before = peak_rss_mib();
  auto start = std::chrono::steady_clock::now();
  ctl.sync_all();
  double seconds = seconds_since(start);
  double after = peak_rss_mib();
  // The server hashes the content for its state, which takes a while for a large file.
  std::string server_check = "ok";
  try {
    auto state = server.document("big");
    if (state.value("size", std::uint64_t{0}) != size) {
      server_check = "the server holds " + state.dump();
    }
  } catch (const std::exception& error) {
    server_check = std::string("not checked: ") + error.what();
  }
  return {{"bytes", size},
          {"seconds", seconds},
          {"mib_per_s", static_cast<double>(size) / (1 << 20) / seconds},
          {"peak_rss_mib_before", before},
          {"peak_rss_mib_after", after},
          {"alerts", adapter.alerts.size()},
          {"server_check", server_check}};
}

}  // namespace

int main(int argc, char** argv) {
  int docs = 200;
  int passes = 200;
  std::uint64_t size = 1ULL << 30;
  std::string json_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    std::string value = argv[i + 1];
    if (option == "--docs")
      docs = std::stoi(value);
    else if (option == "--passes")
      passes = std::stoi(value);
    else if (option == "--size")
      size = parse_size(value);
    else if (option == "--json")
      json_file = value;
    else {
      std::cerr << "unknown option " << option << "\n";
      return 2;
    }
  }
  json results = {{"sync_pass", sync_pass(docs, passes)}};
  std::cout << "sync pass: " << results["sync_pass"].dump() << std::endl;
  if (size > 0) {
    results["edit_cycle_tus"] = edit_cycle(size);
    std::cout << "edit cycle (tus): " << results["edit_cycle_tus"].dump() << std::endl;
  }
  if (!json_file.empty()) {
    std::ofstream(json_file) << results.dump(2) << "\n";
  }
  return 0;
}
