#include "json_text.h"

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
    explicit Builder(Json &result) : root(result) {}

    std::string error;

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t &) override { return put(value); }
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
    std::vector<Open> open_containers;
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
    Json result;
    Builder builder(result);
    if (!Json::sax_parse(text.begin(), text.end(), &builder))
        throw std::runtime_error(builder.error);
    return result;
}

} // namespace json_text
