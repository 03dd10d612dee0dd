#pragma once

// JSON as this program reads and writes it. Written text is pure ASCII: every
// character outside the printable range is a lower-case \u escape of its UTF-16
// code units, the slash stays as it is.

#include "base/platform.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace json_text {

// Objects keep their members in the order they were read or added.
using Json = nlohmann::ordered_json;

// A number that a double or a 64-bit integer cannot hold exactly (more digits,
// beyond the range of a double, or a value a double would change) is kept as
// the text it was written in: a binary value of this subtype holding that
// text, which the writers below put back unchanged.
inline constexpr std::uint64_t NUMBER_TEXT_SUBTYPE = 0x6e;

// The number text such a value holds, or nothing for any other value.
std::optional<std::string_view> number_text(const Json &value);

// Answers nested deeper than this are refused: writing them would recurse
// once per level.
inline constexpr int MAX_DEPTH = 512;

// One JSON string value, double quotes included.
std::string string_value(const QString &text);

// A document laid out with two spaces per level, "{}" and "[]" for empty
// containers, the platform's line end between lines and none after the last.
std::string document(const Json &value, platform::Os os);

// A document on one line, without spaces: request bodies.
std::string one_line(const Json &value);

// Reads a JSON text. Throws std::runtime_error with the reader's description
// when the text is not JSON or is nested deeper than MAX_DEPTH. Numbers that
// cannot be held exactly become number texts (above).
Json parse(std::string_view text);

} // namespace json_text
