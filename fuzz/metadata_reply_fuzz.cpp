// libFuzzer target for a server's metadata reply as acquisition takes it: laid over a fresh
// record, completed (title, checksum, basename, lock-token form), merged with a stored record,
// then written as metadata.json and read back.
//
// Any input must end in InvalidMetadata or in a record that holds no member of the agent's own
// from the reply (no temporary files to copy or attach, no Docugate directory, the stored record's
// synchronisation state kept), a checksum that is the digest of "url", a basename that names one
// file, and a metadata.json that reads back to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dovrin/exceptions.hpp"
#include "dovrin/file_handler.hpp"
#include "dovrin/metadata_json.hpp"
#include "dovrin/outside_input.hpp"
#include "dovrin/working_copy.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dovrin::Metadata;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const Metadata claims = {
      {"url", "https://server.example/meta"}, {"action", "checkout"}, {"sub", "jdoe"}};
  Metadata metadata = dovrin::Document::fresh_metadata();
  try {
    dovrin::merge_metadata_reply(body, "HEADER.CLAIMS.SIG", claims, metadata);
  } catch (const dovrin::InvalidMetadata&) {
    return 0;
  }
  check(metadata["jwt"] == "HEADER.CLAIMS.SIG" && metadata["user"] == "jdoe" &&
        metadata["action"] == "checkout");
  for (std::string_view key : dovrin::kAgentOwnedKeys) {
    if (key != "jwt" && key != "user" && key != "action" && key != "payloads") {
      check(!metadata.contains(key));
    }
  }
  for (const auto& payload : metadata["payloads"]) {
    check(!payload.is_object() || !payload.contains("tempfile"));
  }

  dovrin::augment_metadata(metadata, dovrin::NameForm::NFD);
  const auto url = metadata["url"].get<std::string>();
  check(metadata["checksum"] == dovrin::url_checksum(url));
  const auto basename = metadata["basename"].get<std::string>();
  check(!basename.empty() && basename != "." && basename != "..");
  check(basename.find_first_of(dovrin::kInvalidFilenameChars) == std::string::npos);

  const Metadata stored = {{"synced_at", 1765843200.25}, {"uploaded", true}};
  Metadata merged = dovrin::merge_stored_metadata(dovrin::dump_metadata_json(stored), metadata);
  check(merged["synced_at"] == 1765843200.25 && merged["uploaded"] == true);

  std::string text = dovrin::dump_metadata_json(merged);
  check(dovrin::parse_metadata_json(text) == merged);
  return 0;
}
