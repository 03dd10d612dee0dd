#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <system_error>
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

Json number_text_value(std::string_view text)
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

// The end of the JSON number that starts at from, by the JSON grammar; from
// itself when none starts there.
std::size_t number_end(std::string_view text, std::size_t from)
{
    std::size_t at = from;
    const auto digits = [&] {
        const std::size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9')
            ++at;
        return at > start;
    };
    if (at < text.size() && text[at] == '-')
        ++at;
    if (at < text.size() && text[at] == '0')
        ++at;
    else if (!digits())
        return from;
    std::size_t end = at;
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits())
            return end;
        end = at;
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (!digits())
            return end;
        end = at;
    }
    return end;
}

// Whether a JSON number lies beyond the largest double, which the JSON reader
// refuses outright. A number that is out of range towards zero only rounds
// to 0, which the reader takes.
bool beyond_double(std::string_view number)
{
    // Without an exponent, 308 characters hold no more than 308 digits.
    if (number.size() <= 308 && number.find_first_of("eE") == std::string_view::npos)
        return false;
    double value = 0;
    if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range)
        return false;
    if (number.starts_with('-'))
        number.remove_prefix(1);
    const std::size_t e = number.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view written = number.substr(e + 1);
        const bool negative = written.starts_with('-');
        if (written.starts_with('-') || written.starts_with('+'))
            written.remove_prefix(1);
        for (const char digit : written)
            exponent = std::min(exponent * 10 + (digit - '0'), 1'000'000'000LL);
        if (negative)
            exponent = -exponent;
    }
    const std::string_view mantissa = number.substr(0, e);
    const std::string_view whole = mantissa.substr(0, mantissa.find('.'));
    // Out of range, the value's power of ten is far from 0 either way.
    if (whole != "0")
        return static_cast<long long>(whole.size()) - 1 + exponent > 0;
    const std::string_view fraction = mantissa.substr(std::min(mantissa.size(), whole.size() + 1));
    return -static_cast<long long>(fraction.find_first_not_of('0')) - 1 + exponent > 0;
}

// The value of the four hexadecimal digits at at, if four stand there.
std::optional<unsigned> hex4(std::string_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + unsigned(digit);
    }
    return value;
}

// The code of the \u escape at at (the backslash), if one stands there.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at)
{
    if (at + 1 >= text.size() || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    return hex4(text, at + 2);
}

bool is_high_surrogate(unsigned code) { return code >= 0xD800 && code <= 0xDBFF; }
bool is_low_surrogate(unsigned code) { return code >= 0xDC00 && code <= 0xDFFF; }

// A text with a lone surrogate escape, by its place among all texts of the
// document (keys included, in reading order), and where its first one stands.
struct LoneSurrogate {
    std::size_t text_place;
    std::size_t offset;
};

// What one pass over a JSON text finds before the JSON library reads it. The
// library refuses two things that JSON allows: numbers beyond a double and
// lone surrogate escapes. Each gets a stand-in of the same length in a copy of
// the text, so that every position the library reports stays true: a number
// becomes "0" or "-0" and spaces, an escape "\ufffd". The reader below puts
// the number texts back and refuses a lone surrogate where it keeps one.
struct Prepared {
    std::string_view original;
    std::optional<std::string> copy; // made at the first stand-in
    // Numbers beyond a double: their place among all numbers, and where they stand.
    struct WideNumber {
        std::size_t place;
        std::size_t offset;
        std::size_t length;
    };
    std::vector<WideNumber> wide_numbers;
    std::vector<LoneSurrogate> lone_surrogates;

    // What the JSON library reads.
    std::string_view text() const { return copy ? std::string_view(*copy) : original; }
};

class NulByte : public std::runtime_error
{
public:
    explicit NulByte(std::size_t offset)
        : std::runtime_error("a NUL byte after " + std::to_string(offset) + " bytes: JSON text never holds one")
    {
    }
};

Prepared prepare(std::string_view text)
{
    // The library takes a NUL byte for the end of its input, and would read
    // "{}\0 anything" as "{}".
    if (const void *nul = std::memchr(text.data(), 0, text.size()))
        throw NulByte(static_cast<std::size_t>(static_cast<const char *>(nul) - text.data()));
    Prepared prepared;
    prepared.original = text;
    const auto stand_in = [&](std::size_t at, std::string_view replacement, std::size_t length) {
        if (!prepared.copy)
            prepared.copy.emplace(text);
        const auto place = prepared.copy->begin() + static_cast<std::ptrdiff_t>(at);
        std::fill(std::copy(replacement.begin(), replacement.end(), place), place + static_cast<std::ptrdiff_t>(length), ' ');
    };
    std::size_t numbers = 0;
    std::size_t texts = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] != '\\')
                    continue;
                const std::optional<unsigned> code = unicode_escape(text, at);
                if (!code) {
                    ++at;
                    continue;
                }
                const std::optional<unsigned> next = unicode_escape(text, at + 6);
                if (is_high_surrogate(*code) && next && is_low_surrogate(*next)) {
                    at += 11;
                } else {
                    if (is_high_surrogate(*code) || is_low_surrogate(*code)) {
                        if (prepared.lone_surrogates.empty() || prepared.lone_surrogates.back().text_place != texts)
                            prepared.lone_surrogates.push_back({texts, at});
                        stand_in(at, "\\ufffd", 6);
                    }
                    at += 5;
                }
            }
            ++at;
            ++texts;
            continue;
        }
        const std::size_t end = (c == '-' || (c >= '0' && c <= '9')) ? number_end(text, at) : at;
        if (end == at) {
            ++at;
            continue;
        }
        const std::string_view number = text.substr(at, end - at);
        if (beyond_double(number)) {
            prepared.wide_numbers.push_back({numbers, at, number.size()});
            // The sign stays: after a stray "-" the stand-in must not become a number.
            stand_in(at, number.starts_with('-') ? "-0" : "0", number.size());
        }
        ++numbers;
        at = end;
    }
    return prepared;
}

class TooDeep : public std::runtime_error
{
public:
    TooDeep() : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_DEPTH) + " levels") {}
};

class KeptLoneSurrogate : public std::runtime_error
{
public:
    KeptLoneSurrogate(std::string_view escape, std::size_t offset)
        : std::runtime_error("a text with the lone surrogate escape " + std::string(escape) + " after "
                             + std::to_string(offset) + " bytes, which stands for no character")
    {
    }
};

// Builds what the selection keeps of the value the JSON library's own reader
// would give, a repeated key included (first place, last value), in time
// linear in the text: the library's reader searches an object's members once
// per member, and with a callback it also walks the whole enclosing container
// after each element. What is read past is only counted.
class Builder final : public nlohmann::json_sax<Json>
{
public:
    Builder(Json &result, const Selection &kept, const Prepared &prepared)
        : root(result), root_selection(kept), found(prepared)
    {
    }

    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return number(value); }
    bool number_unsigned(number_unsigned_t value) override { return number(value); }
    bool number_float(number_float_t value, const string_t &text) override
    {
        if (reading_past())
            return number(value);
        // A whole number arrives here only when 64 bits cannot hold it.
        const bool whole = text.find_first_of(".eE") == std::string::npos;
        if (whole || !holds_exactly(text, value))
            return number(number_text_value(text));
        return number(value);
    }
    bool string(string_t &value) override
    {
        text_read();
        return put(std::move(value));
    }
    bool binary(binary_t &value) override { return put(Json::binary(std::move(value))); }

    bool start_object(std::size_t) override { return open(Json::value_t::object); }
    bool start_array(std::size_t) override { return open(Json::value_t::array); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t &name) override
    {
        if (past_depth > 0) {
            text_read();
            return true;
        }
        Open &top = open_containers.back();
        next_selection = top.selection->member(name);
        reading_past_next = next_selection == nullptr;
        text_read();
        if (reading_past_next)
            return true;
        Json::object_t &members = top.value->get_ref<Json::object_t &>();
        const auto [place, added] = top.key_places.try_emplace(name, members.size());
        if (added)
            members.Container::emplace_back(std::move(name), Json());
        top.next_member = &(members.begin() + static_cast<std::ptrdiff_t>(place->second))->second;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &failure) override
    {
        error = failure.what();
        return false;
    }

private:
    struct Open {
        Json *value;
        const Selection *selection;
        std::unordered_map<std::string, std::size_t> key_places; // objects: where each key stands
        Json *next_member = nullptr;
    };

    // Inside a value that is read past, or about to read one.
    bool reading_past() const { return past_depth > 0 || reading_past_next; }

    // Counts a text; one with a lone surrogate is refused where it is kept.
    void text_read()
    {
        const std::size_t place = texts_read++;
        if (next_lone_surrogate < found.lone_surrogates.size()
            && found.lone_surrogates[next_lone_surrogate].text_place == place) {
            const LoneSurrogate &lone = found.lone_surrogates[next_lone_surrogate++];
            if (!reading_past())
                throw KeptLoneSurrogate(found.original.substr(lone.offset, 6), lone.offset);
        }
    }

    // Where the next kept value goes: the top level, the end of a list, or the
    // member whose key came last; and what is kept of it.
    std::pair<Json *, const Selection *> slot()
    {
        if (open_containers.empty())
            return {&root, &root_selection};
        Open &top = open_containers.back();
        if (top.value->is_array())
            return {&top.value->get_ref<Json::array_t &>().emplace_back(), &top.selection->element()};
        return {top.next_member, next_selection};
    }

    // A value that is not a container; true when it was read past.
    bool skipped_scalar()
    {
        if (past_depth > 0)
            return true;
        if (reading_past_next) {
            reading_past_next = false;
            return true;
        }
        return false;
    }

    // A value is made only where it is kept.
    template <typename Value>
    bool put(Value &&value)
    {
        if (!skipped_scalar())
            *slot().first = std::forward<Value>(value);
        return true;
    }

    template <typename Value>
    bool number(Value value)
    {
        const std::size_t place = numbers_read++;
        if (next_wide < found.wide_numbers.size() && found.wide_numbers[next_wide].place == place) {
            const Prepared::WideNumber &wide = found.wide_numbers[next_wide++];
            if (reading_past())
                return put(nullptr);
            return put(number_text_value(found.original.substr(wide.offset, wide.length)));
        }
        return put(value);
    }

    // The outermost container opens at depth 0.
    bool open(Json::value_t kind)
    {
        if (past_depth > 0 || reading_past_next) {
            reading_past_next = false;
            ++past_depth;
            return true;
        }
        if (open_containers.size() >= static_cast<std::size_t>(MAX_DEPTH))
            throw TooDeep();
        const auto [at, selection] = slot();
        *at = Json(kind);
        open_containers.push_back({at, selection, {}, nullptr});
        return true;
    }

    bool close()
    {
        if (past_depth > 0)
            --past_depth;
        else
            open_containers.pop_back();
        return true;
    }

    Json &root;
    const Selection &root_selection;
    const Prepared &found;
    std::vector<Open> open_containers;
    const Selection *next_selection = nullptr; // of the member whose key came last
    bool reading_past_next = false;            // the next value is read past
    std::size_t past_depth = 0;                // containers open inside a value read past
    std::size_t numbers_read = 0;
    std::size_t next_wide = 0;
    std::size_t texts_read = 0;
    std::size_t next_lone_surrogate = 0;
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

Selection Selection::members(std::initializer_list<std::pair<std::string, Selection>> kept)
{
    Selection selection;
    selection.kind = Kind::Members;
    selection.kept_members.assign(kept.begin(), kept.end());
    return selection;
}

Selection Selection::elements(Selection each)
{
    Selection selection;
    selection.kind = Kind::Elements;
    selection.each_element.push_back(std::move(each));
    return selection;
}

const Selection *Selection::member(std::string_view name) const
{
    static const Selection whole;
    if (kind != Kind::Members)
        return &whole;
    for (const auto &[kept_name, kept] : kept_members) {
        if (kept_name == name)
            return &kept;
    }
    return nullptr;
}

const Selection &Selection::element() const
{
    static const Selection whole;
    return kind == Kind::Elements ? each_element.front() : whole;
}

Json parse(std::string_view text, const Selection &kept)
{
    const Prepared prepared = prepare(text);
    Json result;
    Builder builder(result, kept, prepared);
    const std::string_view readable = prepared.text();
    if (!Json::sax_parse(readable.begin(), readable.end(), &builder))
        throw std::runtime_error(builder.error);
    return result;
}

} // namespace json_text
