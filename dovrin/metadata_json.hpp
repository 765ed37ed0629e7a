// The text form of a document's metadata map in metadata.json.
//
// One JSON object on a single line, members in insertion order, ", " between members and
// elements and ": " after each key, nested values formatted the same way. Every character
// outside printable ASCII is written as a \u escape (lower-case hexadecimal, a surrogate pair
// beyond the Basic Multilingual Plane), so the file is plain ASCII whatever the metadata holds.
// Numbers keep their type; a floating-point value is written with the fewest digits that read
// back to the same value, which matters for "synced_at" (compared exactly with file times).
#pragma once

#include <string>
#include <string_view>

#include "dovrin/document.hpp"

namespace dovrin {

// The text of `value`. Text that is not valid UTF-8 has each bad byte written as U+FFFD; a
// number that is not finite is written as null.
std::string dump_metadata_json(const Metadata& value);

// Reads the text of metadata.json (UTF-8). Throws nlohmann::json::parse_error when it is not
// valid JSON or is nested deeper than kMaxStoredJsonDepth (outside_input.hpp).
Metadata parse_metadata_json(std::string_view text);

}  // namespace dovrin
