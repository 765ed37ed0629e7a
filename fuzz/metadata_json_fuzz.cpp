// libFuzzer target for the reading of metadata.json, as the store does at start-up and when a
// request meets a stored record.
//
// Any input must end in a JSON parse error or in a value that is written and read back unchanged;
// merging it under a fresh record never fails and keeps the fresh record's members.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dovrin/document.hpp"
#include "dovrin/metadata_json.hpp"
#include "dovrin/working_copy.hpp"
#include "fuzz/check.hpp"

namespace {

using dovrin::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using dovrin::Metadata;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Metadata current = {{"url", "https://server.example/doc"}, {"synced_at", 2.5}};
  Metadata merged = dovrin::merge_stored_metadata(text, current);
  check(merged.is_object() && merged["url"] == current["url"] && merged["synced_at"] == 2.5);

  Metadata stored;
  try {
    stored = dovrin::parse_metadata_json(text);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  check(dovrin::parse_metadata_json(dovrin::dump_metadata_json(stored)) == stored);
  dovrin::Document doc({}, stored);
  (void)doc.synced_at();
  (void)doc.is_locked();
  (void)doc.modified_on_server();
  (void)doc.dav_params().cookies();
  return 0;
}
