#include "base/json_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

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

Json number_text_value(const std::string &text)
{
    return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), NUMBER_TEXT_SUBTYPE);
}

// A decimal number as sign, significant digits without leading or trailing
// zeros, and the power of ten before the first of them; zero has no digits.
struct Decimal {
    bool negative = false;
    std::string digits;
    long long exponent = 0;
    bool operator==(const Decimal &) const = default;
};

// Nothing when the exponent is too long to compare.
std::optional<Decimal> decimal(std::string_view text)
{
    Decimal d;
    size_t i = 0;
    if (i < text.size() && text[i] == '-') {
        d.negative = true;
        ++i;
    }
    std::string digits;
    long long before_point = 0;
    bool after_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            after_point = true;
            continue;
        }
        digits += text[i];
        if (!after_point)
            ++before_point;
    }
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos)
        return Decimal{};
    long long exponent = 0;
    if (i < text.size()) {
        const std::string_view power = text.substr(i + 1);
        const bool negative_power = power.starts_with('-');
        const std::string_view magnitude = power.substr(power.starts_with('-') || power.starts_with('+') ? 1 : 0);
        if (magnitude.size() > 15)
            return std::nullopt;
        for (const char c : magnitude)
            exponent = exponent * 10 + (c - '0');
        if (negative_power)
            exponent = -exponent;
    }
    const size_t last = digits.find_last_not_of('0');
    d.digits = digits.substr(first, last - first + 1);
    d.exponent = exponent + before_point - static_cast<long long>(first);
    return d;
}

// True when writing the double back gives the value of the text it was read from.
bool holds_exactly(std::string_view text, double value)
{
    const std::optional<Decimal> written = decimal(Json(value).dump());
    const std::optional<Decimal> read = decimal(text);
    return written && read && *written == *read;
}

bool is_json_number(std::string_view token)
{
    size_t i = 0;
    const auto digits = [&] {
        const size_t start = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9')
            ++i;
        return i - start;
    };
    if (i < token.size() && token[i] == '-')
        ++i;
    if (i < token.size() && token[i] == '0')
        ++i;
    else if (digits() == 0)
        return false;
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (digits() == 0)
            return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == token.size();
}

// The JSON reader refuses a number beyond the range of a double outright. Such
// numbers are replaced by "0" in a copy of the text, and their texts noted by
// their place among all numbers of the text, in reading order.
std::string without_overflowing_numbers(std::string_view text, std::unordered_map<std::size_t, std::string> &texts)
{
    std::string out;
    out.reserve(text.size());
    std::size_t numbers = 0;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            const size_t start = i++;
            while (i < text.size() && text[i] != '"')
                i += text[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, text.size());
            out.append(text.substr(start, i - start));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
            const std::string token(text.substr(i, end - i));
            if (is_json_number(token)) {
                if (!std::isfinite(std::strtod(token.c_str(), nullptr))) {
                    texts.emplace(numbers, token);
                    out += '0';
                } else {
                    out += token;
                }
                ++numbers;
            } else {
                out += token;
            }
            i = end;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

class TooDeep : public std::runtime_error
{
public:
    TooDeep() : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels") {}
};

// Builds the same value as the JSON library's own reader, a repeated key
// included (first place, last value), in time linear in the text: the library's
// reader searches an object's members once per member, and with a callback it
// also walks the whole enclosing container after each element.
class Builder final : public nlohmann::json_sax<Json>
{
public:
    Builder(Json &result, const std::unordered_map<std::size_t, std::string> &replaced)
        : root(result), replaced_numbers(replaced)
    {
    }

    std::string error;
    int error_id = 0;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override { return number(value); }
    bool number_float(number_float_t value, const string_t &text) override
    {
        // A whole number arrives here only when 64 bits cannot hold it.
        const bool whole = text.find_first_of(".eE") == std::string::npos;
        if (whole || !holds_exactly(text, value))
            return number(number_text_value(text));
        return number(value);
    }
    bool string(string_t &value) override { return put(std::move(value)); }
    bool binary(binary_t &value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override
    {
        Open &top = open_containers.back();
        Json::object_t &members = top.value->get_ref<Json::object_t &>();
        const auto [found, added] = top.key_places.try_emplace(name, members.size());
        if (added)
            members.Container::emplace_back(std::move(name), Json());
        top.next_member = &(members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure) override
    {
        error = failure.what();
        error_id = failure.id;
        return false;
    }

private:
    struct Open {
        Json *value;
        std::unordered_map<std::string, std::size_t> key_places; // objects: where each key stands
        Json *next_member = nullptr;
    };

    // Where the next value goes: the top level, the end of a list, or the
    // member whose key came last.
    Json *slot()
    {
        if (open_containers.empty())
            return &root;
        Open &top = open_containers.back();
        if (top.value->is_array())
            return &top.value->get_ref<Json::array_t &>().emplace_back();
        return top.next_member;
    }

    bool put(Json value)
    {
        *slot() = std::move(value);
        return true;
    }

    bool number(Json value)
    {
        const auto found = replaced_numbers.find(numbers_read++);
        return put(found == replaced_numbers.end() ? std::move(value) : number_text_value(found->second));
    }

    // The outermost container opens at depth 0.
    bool open(Json empty)
    {
        if (open_containers.size() >= static_cast<std::size_t>(MAX_DEPTH))
            throw TooDeep();
        Json *at = slot();
        *at = std::move(empty);
        open_containers.push_back({at, {}, nullptr});
        return true;
    }

    bool close()
    {
        open_containers.pop_back();
        return true;
    }

    Json &root;
    const std::unordered_map<std::size_t, std::string> &replaced_numbers;
    std::size_t numbers_read = 0;
    std::vector<Open> open_containers;
};

// The library's layout, with number texts put back as they were read: two
// spaces per level (indent 2) or one line without spaces (indent -1).
void write(std::string &out, const Json &value, int indent, int level)
{
    if (const std::optional<std::string_view> text = number_text(value)) {
        out += *text;
        return;
    }
    const bool object = value.is_object();
    if ((!object && !value.is_array()) || value.empty()) {
        out += value.dump(-1, ' ', true);
        return;
    }
    const auto new_line = [&](int at) {
        if (indent < 0)
            return;
        out += '\n';
        out.append(static_cast<size_t>(at * indent), ' ');
    };
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first)
            out += ',';
        first = false;
        new_line(level + 1);
        if (object) {
            out += Json(it.key()).dump(-1, ' ', true);
            out += indent < 0 ? ":" : ": ";
        }
        write(out, it.value(), indent, level + 1);
    }
    new_line(level);
    out += object ? '}' : ']';
}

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
            if (unit >= 0x20 && unit <= 0x7e)
                out += static_cast<char>(unit);
            else
                append_escape(out, unit);
        }
    }
    out += '"';
    return out;
}

std::optional<std::string_view> number_text(const Json &value)
{
    if (!value.is_binary())
        return std::nullopt;
    const Json::binary_t &bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != NUMBER_TEXT_SUBTYPE)
        return std::nullopt;
    return std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::string document(const Json &value, platform::Os os)
{
    // The writer's own escaping follows the same convention (ASCII only, lower-case
    // hex), and a text never holds a raw line feed, so each "\n" is a line break.
    std::string text;
    write(text, value, 2, 0);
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
    std::string text;
    write(text, value, -1, 0);
    return text;
}

Json parse(std::string_view text)
{
    // The reader's code for a number beyond the range of a double.
    constexpr int NUMBER_OVERFLOW = 406;
    const std::unordered_map<std::size_t, std::string> none;
    Json result;
    Builder builder(result, none);
    if (Json::sax_parse(text.begin(), text.end(), &builder))
        return result;
    if (builder.error_id != NUMBER_OVERFLOW)
        throw std::runtime_error(builder.error);

    std::unordered_map<std::size_t, std::string> replaced;
    const std::string readable = without_overflowing_numbers(text, replaced);
    Json again;
    Builder second(again, replaced);
    if (!Json::sax_parse(readable.begin(), readable.end(), &second))
        throw std::runtime_error(second.error);
    return again;
}

} // namespace json_text
