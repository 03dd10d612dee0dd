#include "base/status_file.h"

#include "base/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

using namespace Qt::StringLiterals;

namespace status_file {

namespace {

// One counter as the status file gives it: absent reads 0.
struct Counter {
    bool integer = true;
    std::string digits = "0";
};

using Json = nlohmann::json;

// Collects "processed", "matches" and "guests" from the top-level object and
// skips everything nested deeper. A top-level value that is no object stops
// the parse at once.
class CounterReader final : public nlohmann::json_sax<Json>
{
public:
    std::array<Counter, 3> counters; // processed, matches, guests
    bool top_level_object = false;

    bool null() override { return value(std::nullopt); }
    bool boolean(bool) override { return value(std::nullopt); }
    // Numbers beyond what a double holds, which the reader would refuse, reach
    // it as 0; their written forms stand here in the order they occur.
    explicit CounterReader(std::vector<std::pair<std::size_t, std::string>> wide)
        : wide_numbers(std::move(wide))
    {
    }

    bool number_integer(number_integer_t number) override { return number_value(std::to_string(number)); }
    bool number_unsigned(number_unsigned_t number) override { return number_value(std::to_string(number)); }
    // Integers beyond 64 bits arrive here as well.
    bool number_float(number_float_t, const string_t &text) override { return number_value(text); }

    bool string(string_t &) override { return value(std::nullopt); }
    bool binary(binary_t &) override { return value(std::nullopt); }

    bool start_object(std::size_t) override
    {
        if (depth == 0)
            top_level_object = true;
        else
            value(std::nullopt);
        ++depth;
        return true;
    }

    bool key(string_t &name) override
    {
        if (depth == 1) {
            static constexpr std::array<const char *, 3> names = {"processed", "matches", "guests"};
            next_counter = nullptr;
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (name == names[i])
                    next_counter = &counters[i];
            }
        }
        return true;
    }

    bool end_object() override
    {
        --depth;
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (!value(std::nullopt))
            return false;
        ++depth;
        return true;
    }

    bool end_array() override
    {
        --depth;
        return true;
    }

    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override
    {
        return false;
    }

private:
    // A written number is an integer when it has neither fraction nor
    // exponent: JSON allows neither leading zeros nor a plus sign, so it is
    // plain decimal already.
    bool number_value(std::string text)
    {
        if (next_wide < wide_numbers.size() && wide_numbers[next_wide].first == numbers_seen) {
            text = std::move(wide_numbers[next_wide].second);
            ++next_wide;
        }
        ++numbers_seen;
        const bool integer = text.find_first_not_of("-0123456789") == std::string::npos;
        return value(integer ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }

    // Records a value that starts at the current depth; digits is empty for a
    // value that is no integer. False for a top-level value, which is no object.
    bool value(std::optional<std::string> digits)
    {
        if (depth == 0)
            return false;
        if (depth == 1 && next_counter) {
            next_counter->integer = digits.has_value();
            next_counter->digits = std::move(digits).value_or(std::string());
            next_counter = nullptr;
        }
        return true;
    }

    int depth = 0;
    Counter *next_counter = nullptr;
    std::vector<std::pair<std::size_t, std::string>> wide_numbers;
    std::size_t next_wide = 0;
    std::size_t numbers_seen = 0;
};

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

// Whether a JSON number lies beyond the largest double. A number that is
// out of range towards zero only rounds to 0, which the reader takes.
bool beyond_double(std::string_view number)
{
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
        return qsizetype(whole.size()) - 1 + exponent > 0;
    const std::string_view fraction = mantissa.substr(std::min(mantissa.size(), whole.size() + 1));
    return -qsizetype(fraction.find_first_not_of('0')) - 1 + exponent > 0;
}

// The text with each number beyond a double written as a 0 of the same
// parts (sign, fraction, exponent), and those
// numbers' written forms with their place among all numbers. Strings are
// skipped; what is not JSON stays as it was, for the reader to refuse.
std::pair<std::string, std::vector<std::pair<std::size_t, std::string>>> narrow_numbers(std::string_view text)
{
    std::string narrowed;
    std::vector<std::pair<std::size_t, std::string>> wide;
    std::size_t copied = 0;
    std::size_t numbers = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (c == '"') {
            for (++at; at < text.size() && text[at] != '"'; ++at) {
                if (text[at] == '\\')
                    ++at;
            }
            ++at;
            continue;
        }
        const std::size_t end = (c == '-' || (c >= '0' && c <= '9')) ? number_end(text, at) : at;
        if (end == at) {
            ++at;
            continue;
        }
        const std::string_view number = text.substr(at, end - at);
        if (beyond_double(number)) {
            narrowed.append(text.substr(copied, at - copied));
            // The stand-in has the number's parts, so that what follows it
            // ends it, or fails to, just as before.
            narrowed += number.starts_with('-') ? "-0" : "0";
            if (number.find('.') != std::string_view::npos)
                narrowed += ".0";
            if (number.find_first_of("eE") != std::string_view::npos)
                narrowed += "e0";
            copied = end;
            wide.emplace_back(numbers, std::string(number));
        }
        ++numbers;
        at = end;
    }
    if (!wide.empty())
        narrowed.append(text.substr(copied));
    return {std::move(narrowed), std::move(wide)};
}

CounterTexts counter_texts(const std::string &processed, const std::string &matches, const std::string &guests)
{
    return CounterTexts{u"Processed Photos: "_s + QString::fromLatin1(processed),
                        u"Matches Found: "_s + QString::fromLatin1(matches),
                        u"Guests Loaded: "_s + QString::fromLatin1(guests)};
}

} // namespace

CounterTexts initial_counter_texts()
{
    return counter_texts("0", "0", "0");
}

std::optional<CounterTexts> parse_status(QByteArrayView bytes)
{
    // The JSON reader would skip a byte-order mark; the status file must not have one.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    auto [narrowed, wide] = narrow_numbers(std::string_view(bytes.data(), size_t(bytes.size())));
    const std::string_view text =
        wide.empty() ? std::string_view(bytes.data(), size_t(bytes.size())) : std::string_view(narrowed);
    CounterReader reader(std::move(wide));
    if (!Json::sax_parse(text.begin(), text.end(), &reader) || !reader.top_level_object)
        return std::nullopt;
    for (const Counter &counter : reader.counters) {
        if (!counter.integer)
            return std::nullopt;
    }
    return counter_texts(reader.counters[0].digits, reader.counters[1].digits, reader.counters[2].digits);
}

std::optional<CounterTexts> read_status(const QString &path)
{
    const std::optional<QByteArray> bytes = files::read_whole_file(path, MAX_STATUS_FILE_BYTES);
    if (!bytes)
        return std::nullopt;
    return parse_status(*bytes);
}

} // namespace status_file
