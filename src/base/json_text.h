#pragma once

// JSON as this program reads and writes it. Written text is pure ASCII: every
// character outside the printable range is a lower-case \u escape of its UTF-16
// code units, the slash stays as it is.

#include "base/platform.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A value that is kept (see Selection) nested deeper than this, counted from
// the top of the text, is refused: writing or copying it would recurse once
// per level.
inline constexpr int MAX_DEPTH = 512;

// What a reader keeps of a JSON text. Everything else is read past: it must
// still be JSON, but it takes no memory, and neither its depth nor a lone
// surrogate escape in one of its texts matters.
class Selection
{
public:
    // The whole value.
    Selection() = default;

    // Of an object only the members of these names, each as its selection
    // says; a value of any other kind is kept whole.
    static Selection members(std::initializer_list<std::pair<std::string, Selection>> kept);

    // Of a list every element as each says; a value of any other kind is kept whole.
    static Selection elements(Selection each);

    // What is kept of an object's member of that name; nothing when it is read past.
    const Selection *member(std::string_view name) const;

    // What is kept of each element of a list.
    const Selection &element() const;

private:
    enum class Kind { Whole, Members, Elements };
    Kind kind = Kind::Whole;
    std::vector<std::pair<std::string, Selection>> kept_members;
    std::vector<Selection> each_element; // one, for Kind::Elements
};

// One JSON string value, double quotes included.
std::string string_value(const QString &text);

// A document laid out with two spaces per level, "{}" and "[]" for empty
// containers, the platform's line end between lines and none after the last.
std::string document(const Json &value, platform::Os os);

// A document on one line, without spaces: request bodies.
std::string one_line(const Json &value);

// Reads a JSON text, keeping what kept selects. Throws std::runtime_error
// with the reader's description when the text is not JSON (a NUL byte
// anywhere in it included: it ends nothing), or when a kept value is nested
// deeper than MAX_DEPTH or holds a text with a lone surrogate escape ("\ud800"
// without its pair stands for no character). Numbers that cannot be held
// exactly become number texts (above), wherever they stand.
Json parse(std::string_view text, const Selection &kept = Selection());

} // namespace json_text
