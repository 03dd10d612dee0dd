#include "base/status_file.h"

#include "base/files.h"
#include "base/json_text.h"

#include <stdexcept>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;

namespace status_file {

namespace {

using json_text::Json;

// Only the three counters are kept; every other member is read past at any depth.
const json_text::Selection &counters()
{
    static const json_text::Selection kept =
        json_text::Selection::members({{"processed", {}}, {"matches", {}}, {"guests", {}}});
    return kept;
}

// The digits a counter shows: "0" when it is absent, nothing when it is no
// integer. JSON allows neither leading zeros nor a plus sign, so an integer's
// digits are its decimal form.
std::optional<std::string> digits(const Json &status, const char *name)
{
    const auto found = status.find(name);
    if (found == status.end())
        return std::string("0");
    if (found->is_number_integer())
        return found->dump();
    const std::optional<std::string_view> text = json_text::number_text(*found);
    if (text && text->find_first_not_of("-0123456789") == std::string_view::npos)
        return std::string(*text);
    return std::nullopt;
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
    Json status;
    try {
        status = json_text::parse(std::string_view(bytes.data(), size_t(bytes.size())), counters());
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (!status.is_object())
        return std::nullopt;
    const std::optional<std::string> processed = digits(status, "processed");
    const std::optional<std::string> matches = digits(status, "matches");
    const std::optional<std::string> guests = digits(status, "guests");
    if (!processed || !matches || !guests)
        return std::nullopt;
    return counter_texts(*processed, *matches, *guests);
}

std::optional<CounterTexts> read_status(const QString &path)
{
    const std::optional<QByteArray> bytes = files::read_whole_file(path, MAX_STATUS_FILE_BYTES);
    if (!bytes)
        return std::nullopt;
    return parse_status(*bytes);
}

} // namespace status_file
