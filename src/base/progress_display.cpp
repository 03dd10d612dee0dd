#include "progress_display.h"

#include <QFile>
#include <QStringDecoder>

#include <nlohmann/json.hpp>

#include <array>
#include <cstring>
#include <string>

using namespace Qt::StringLiterals;

namespace progress_display {

namespace {

std::optional<QByteArray> read_whole_file(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// A CR byte never occurs inside a multi-byte UTF-8 sequence, so line ends can
// be turned into LF before decoding, on the half-size byte form.
void to_lf_line_ends(QByteArray &bytes)
{
    char *const begin = bytes.data();
    const char *const end = begin + bytes.size();
    const char *in = static_cast<const char *>(std::memchr(begin, '\r', size_t(bytes.size())));
    if (!in)
        return;
    char *out = begin + (in - begin);
    while (in != end) {
        *out++ = '\n';
        ++in;
        if (in != end && *in == '\n')
            ++in;
        const char *next = static_cast<const char *>(std::memchr(in, '\r', size_t(end - in)));
        if (!next)
            next = end;
        std::memmove(out, in, size_t(next - in));
        out += next - in;
        in = next;
    }
    bytes.truncate(out - begin);
}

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
    bool number_integer(number_integer_t number) override { return value(std::to_string(number)); }
    bool number_unsigned(number_unsigned_t number) override { return value(std::to_string(number)); }

    // Integers beyond 64 bits arrive here; their written form is already plain
    // decimal, as JSON allows neither leading zeros nor a plus sign.
    bool number_float(number_float_t, const string_t &text) override
    {
        const bool integer = text.find_first_not_of("-0123456789") == std::string::npos;
        return value(integer ? std::optional<std::string>(text) : std::nullopt);
    }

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
};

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

std::optional<QString> decode_worker_log(QByteArray bytes)
{
    to_lf_line_ends(bytes);
    // Stateless makes a sequence cut off at the end an error instead of
    // waiting for more input.
    QStringDecoder decoder(QStringConverter::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

std::optional<QString> read_worker_log(const QString &path)
{
    std::optional<QByteArray> bytes = read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    return decode_worker_log(std::move(*bytes));
}

std::optional<CounterTexts> parse_status(QByteArrayView bytes)
{
    // The JSON reader would skip a byte-order mark; the status file must not have one.
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return std::nullopt;
    CounterReader reader;
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader) || !reader.top_level_object)
        return std::nullopt;
    for (const Counter &counter : reader.counters) {
        if (!counter.integer)
            return std::nullopt;
    }
    return counter_texts(reader.counters[0].digits, reader.counters[1].digits, reader.counters[2].digits);
}

std::optional<CounterTexts> read_status(const QString &path)
{
    const std::optional<QByteArray> bytes = read_whole_file(path);
    if (!bytes)
        return std::nullopt;
    return parse_status(*bytes);
}

} // namespace progress_display
