/*
 * Writes JSON in ASCII only and reads it with a limit on nesting. string_value() escapes one text
 * by hand, while document() and one_line() leave escaping to the Json writer, the first with an
 * indent and the platform's line ends, the second on a single line. parse() reports both bad
 * syntax and excessive depth as std::runtime_error.
 */
#include "json_text.h"

#include <stdexcept>

namespace json_text {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_escape(std::string &out, char16_t unit)
{
    out += "\\u";
    out += HEX_DIGITS[(unit >> 12) & 0xf];
    out += HEX_DIGITS[(unit >> 8) & 0xf];
    out += HEX_DIGITS[(unit >> 4) & 0xf];
    out += HEX_DIGITS[unit & 0xf];
}

class TooDeep : public std::runtime_error
{
public:
    TooDeep() : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels") {}
};

} // namespace

std::string string_value(const QString &text)
{
    std::string out;
    out.reserve(static_cast<size_t>(text.size()) + 2);
    out += '"';
    for (const QChar c : text) {
        const char16_t unit = c.unicode();
        switch (unit) {
        case u'"': out += "\\\""; break;
        case u'\\': out += "\\\\"; break;
        case u'\b': out += "\\b"; break;
        case u'\f': out += "\\f"; break;
        case u'\n': out += "\\n"; break;
        case u'\r': out += "\\r"; break;
        case u'\t': out += "\\t"; break;
        default:
            // 0x7f is escaped as well, though it is ASCII.
            if (unit >= 0x20 && unit <= 0x7e)
                out += static_cast<char>(unit);
            else
                append_escape(out, unit);
        }
    }
    out += '"';
    return out;
}

std::string document(const Json &value, platform::Os os)
{
    // The writer's own escaping follows the same convention (ASCII only, lower-case
    // hex), and a text never holds a raw line feed, so each "\n" is a line break.
    const std::string text = value.dump(2, ' ', true);
    const std::string_view end = platform::line_end(os);
    if (end == "\n")
        return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        if (c == '\n')
            out += end;
        else
            out += c;
    }
    return out;
}

std::string one_line(const Json &value)
{
    return value.dump(-1, ' ', true);
}

Json parse(std::string_view text)
{
    // The outermost container opens at depth 0.
    const Json::parser_callback_t limit_depth = [](int depth, Json::parse_event_t event, Json &) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        // Throwing ends the parse; returning false would only discard this container and read on.
        // Depths 0 to MAX_DEPTH - 1 may open, so exactly MAX_DEPTH levels pass.
        if (opens && depth >= MAX_DEPTH)
            throw TooDeep();
        return true;
    };
    try {
        return Json::parse(text.begin(), text.end(), limit_depth);
    } catch (const Json::exception &error) {
        throw std::runtime_error(error.what());
    }
}

} // namespace json_text
