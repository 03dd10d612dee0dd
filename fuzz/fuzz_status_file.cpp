// The status file as the refresh reads it. The labels may show only what the
// rule for counters allows: each counter present is a JSON integer shown in its
// decimal digits, whatever its length, a missing one shows 0, and anything else
// shows nothing. A number of any size and any escape of a surrogate, paired or
// not, are valid JSON and never make the file unreadable; a NUL byte anywhere
// makes it so.

#include "fuzz_support.h"

#include "base/status_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using fuzz_support::require;
using Json = nlohmann::json;

namespace {

// Every number of a JSON text written as a text that stands for the k-th
// number, so that the JSON reader never judges a number's size; the numbers'
// written forms are kept in order. A number is read by the JSON grammar;
// whatever is not JSON stays so. Each \u escape of a surrogate becomes "x",
// which no counter's name holds, so that the JSON reader never judges a pair.
struct NumbersAsTexts {
    std::string text;
    std::vector<std::string> numbers;
};

// Whether a \u escape of a code from D800 to DFFF starts at at.
bool surrogate_escape(const std::string &bytes, std::size_t at)
{
    if (bytes.compare(at, 2, "\\u") != 0 || at + 6 > bytes.size())
        return false;
    const std::string hex = bytes.substr(at + 2, 4);
    if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    const unsigned long code = std::stoul(hex, nullptr, 16);
    return code >= 0xD800 && code <= 0xDFFF;
}

NumbersAsTexts numbers_as_texts(const std::string &bytes)
{
    NumbersAsTexts out;
    const auto digit = [&](std::size_t at) { return at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9'; };
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == '"') {
            out.text += bytes[i++];
            while (i < bytes.size() && bytes[i] != '"') {
                if (surrogate_escape(bytes, i)) {
                    out.text += "\\u0078";
                    i += 6;
                    continue;
                }
                const std::size_t length = std::min<std::size_t>(bytes[i] == '\\' ? 2 : 1, bytes.size() - i);
                out.text.append(bytes, i, length);
                i += length;
            }
            if (i < bytes.size())
                out.text += bytes[i++];
            continue;
        }
        std::size_t end = i;
        if (bytes[end] == '-')
            ++end;
        if (!digit(end)) {
            out.text += bytes[i++];
            continue;
        }
        if (bytes[end] == '0')
            ++end;
        else
            while (digit(end))
                ++end;
        if (end < bytes.size() && bytes[end] == '.' && digit(end + 1))
            for (++end; digit(end);)
                ++end;
        if (end < bytes.size() && (bytes[end] == 'e' || bytes[end] == 'E')) {
            std::size_t exponent = end + 1;
            if (exponent < bytes.size() && (bytes[exponent] == '+' || bytes[exponent] == '-'))
                ++exponent;
            if (digit(exponent)) {
                for (end = exponent; digit(end);)
                    ++end;
            }
        }
        out.text += "\"\\u0001" + std::to_string(out.numbers.size()) + "\"";
        out.numbers.push_back(bytes.substr(i, end - i));
        i = end;
    }
    return out;
}

// Reads a JSON text into a value, keeping each integer as the binary value of
// its digits, so that the digits as written are known, and every other
// number as 0.5.
class Reader final : public nlohmann::json_sax<Json>
{
public:
    Json root;

    explicit Reader(std::vector<std::string> written)
        : numbers(std::move(written))
    {
    }

    bool null() override { return add(nullptr); }
    bool boolean(bool value) override { return add(value); }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t &) override { return false; }
    bool string(string_t &value) override
    {
        if (next_number < numbers.size() && value == "\x01" + std::to_string(next_number)) {
            std::string written = numbers[next_number++];
            if (written.find_first_not_of("-0123456789") != std::string::npos)
                return add(0.5);
            if (written == "-0")
                written = "0";
            return add(Json::binary(std::vector<std::uint8_t>(written.begin(), written.end())));
        }
        return add(value);
    }
    bool binary(binary_t &value) override { return add(Json::binary(value)); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t &name) override
    {
        // A number where a key belongs is no JSON.
        if (next_number < numbers.size() && name == "\x01" + std::to_string(next_number))
            return false;
        pending_key = name;
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

private:
    // A parent is never changed while a child of it is open, so the pointers hold.
    Json *place(Json value)
    {
        if (open_values.empty()) {
            root = std::move(value);
            return &root;
        }
        Json &parent = *open_values.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        Json &slot = parent[pending_key];
        slot = std::move(value);
        return &slot;
    }
    bool add(Json value)
    {
        place(std::move(value));
        return true;
    }
    bool open(Json container)
    {
        open_values.push_back(place(std::move(container)));
        return true;
    }
    bool close()
    {
        open_values.pop_back();
        return true;
    }

    std::vector<Json *> open_values;
    std::string pending_key;
    std::vector<std::string> numbers;
    std::size_t next_number = 0;
};

// The digits a counter shows; nothing when its value is no integer.
std::optional<std::string> digits(const Json &object, const char *name)
{
    const auto found = object.find(name);
    if (found == object.end())
        return std::string("0");
    if (found->is_binary())
        return std::string(found->get_binary().begin(), found->get_binary().end());
    return std::nullopt;
}

std::optional<status_file::CounterTexts> expected_texts(const std::string &bytes)
{
    if (bytes.starts_with("\xEF\xBB\xBF") || bytes.find('\0') != std::string::npos)
        return std::nullopt;
    NumbersAsTexts rewritten = numbers_as_texts(bytes);
    Reader reader(std::move(rewritten.numbers));
    if (!Json::sax_parse(rewritten.text, &reader) || !reader.root.is_object())
        return std::nullopt;
    const std::optional<std::string> processed = digits(reader.root, "processed");
    const std::optional<std::string> matches = digits(reader.root, "matches");
    const std::optional<std::string> guests = digits(reader.root, "guests");
    if (!processed || !matches || !guests)
        return std::nullopt;
    return status_file::CounterTexts{u"Processed Photos: "_s + QString::fromStdString(*processed),
                                          u"Matches Found: "_s + QString::fromStdString(*matches),
                                          u"Guests Loaded: "_s + QString::fromStdString(*guests)};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::optional<status_file::CounterTexts> shown =
        status_file::parse_status(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    const std::optional<status_file::CounterTexts> expected = expected_texts(bytes);
    require(shown.has_value() == expected.has_value(),
            shown ? "counters shown for a file the rule refuses" : "nothing shown for a file the rule accepts");
    if (shown) {
        require(shown->processed == expected->processed, "processed shows " + shown->processed.toStdString());
        require(shown->matches == expected->matches, "matches shows " + shown->matches.toStdString());
        require(shown->guests == expected->guests, "guests shows " + shown->guests.toStdString());
    }
    return 0;
}
