/*
 * Writes a metadata value as single-line ASCII JSON by walking it recursively. append_value
 * dispatches on each node's type, append_string decodes a string one code point at a time with
 * next_code_point and escapes whatever is not printable ASCII, and append_u_escape writes the four
 * hex digits. Parsing goes the other way through nlohmann, after a depth check on the raw text.
 */
#include "dovrin/metadata_json.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "dovrin/outside_input.hpp"

namespace dovrin {

namespace {

void append_u_escape(std::string& out, std::uint32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) {
    out += kHex[(unit >> shift) & 0xF];
  }
}

// Decodes one UTF-8 sequence at `i`, advancing `i`; U+FFFD (one byte consumed) when the bytes
// there are not a well-formed sequence.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  int length = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // A sequence cut off by the end of the text consumes only its lead byte, so the bytes after it
  // are examined again as sequences of their own.
  if (i + length > s.size()) {
    ++i;
    return kReplacement;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char c = byte(i + k);
    // Every continuation byte must have the form 10xxxxxx; on failure only the lead is consumed,
    // so the offending byte starts the next sequence.
    if ((c & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Catches overlong forms (E0 80 80 builds 0, below 0x800), values past the range (F4 90 80 80
  // builds 0x110000) and surrogates (ED A0 80 builds 0xD800).
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = next_code_point(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp >= 0x20 && cp < 0x7F) {
          out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
          append_u_escape(out, cp);
        } else {
          cp -= 0x10000;
          append_u_escape(out, 0xD800 + (cp >> 10));
          append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        }
    }
  }
  out += '"';
}

void append_value(std::string& out, const Metadata& value) {
  switch (value.type()) {
    case Metadata::value_t::object: {
      out += '{';
      bool first = true;
      // Keys pass through append_string too, so they are escaped the same way; members come in the
      // order the Metadata value iterates them.
      for (const auto& [key, member] : value.items()) {
        if (!first) {
          out += ", ";
        }
        first = false;
        append_string(out, key);
        out += ": ";
        append_value(out, member);
      }
      out += '}';
      break;
    }
    case Metadata::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) {
          out += ", ";
        }
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Metadata::value_t::string:
      append_string(out, value.get_ref<const std::string&>());
      break;
    case Metadata::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Metadata::value_t::number_integer:
    case Metadata::value_t::number_unsigned:
      // nlohmann's integer output is plain ASCII digits and a sign, so no escaping is needed.
      out += value.dump();
      break;
    case Metadata::value_t::number_float:
      // nlohmann writes the shortest form that reads back exactly (and null when not finite).
      out += value.dump();
      break;
    case Metadata::value_t::null:
    // Binary and discarded values have no JSON text, so they become null and the output stays
    // valid JSON.
    case Metadata::value_t::binary:
    case Metadata::value_t::discarded:
      out += "null";
      break;
  }
}

}  // namespace

std::string dump_metadata_json(const Metadata& value) {
  std::string out;
  append_value(out, value);
  return out;
}

Metadata parse_metadata_json(std::string_view text) {
  // The raw text is checked before nlohmann parses it, so an overly nested file is refused without
  // the recursive parse; the error is a parse_error with position 0, so a caller catching that
  // type handles both failures.
  if (!json_depth_within(text, kMaxStoredJsonDepth)) {
    throw nlohmann::json::parse_error::create(
        101, std::size_t{0},
        "nested deeper than " + std::to_string(kMaxStoredJsonDepth) + " levels", nullptr);
  }
  return Metadata::parse(text);
}

}  // namespace dovrin
