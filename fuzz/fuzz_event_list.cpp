// The event-list answer, served as the answer of the event-list exchange:
// the list is the answer's texts in order, or empty with one failure line.

#include "fuzz_support.h"

#include "base/json_text.h"
#include "base/remote_api.h"
#include "support/local_server.h"
#include "support/stream_capture.h"

#include <QStringList>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using fuzz_support::require;
using json_text::Json;

namespace {

std::unique_ptr<test_support::LocalServer> server;

// Longer identifiers, and those holding a NUL, can never be folder names: each
// is left out with a failure line.
constexpr std::size_t MAX_IDENTIFIER_UNITS = 255;

// UTF-16 code units of valid UTF-8: one for each character, two for one beyond U+FFFF.
std::size_t utf16_units(const std::string &utf8)
{
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80 ? 1 : 0;
        units += byte >= 0xF0 ? 1 : 0;
    }
    return units;
}

struct ExpectedList {
    std::vector<std::string> names;
    std::size_t left_out = 0;
};

// What the list must be: the texts of "events" in order, as UTF-8, less the
// over-long ones and those with a NUL; nothing when the answer must count as a
// failed exchange. Of the answer only "events" is read: the other members need
// only be JSON, at any depth and whatever escapes their texts hold.
std::optional<ExpectedList> expected_list(const std::string &answer)
{
    Json parsed;
    try {
        parsed = json_text::parse(answer, json_text::Selection::members({{"events", {}}}));
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (!parsed.is_object())
        return std::nullopt;
    const auto events = parsed.find("events");
    if (events == parsed.end())
        return ExpectedList();
    if (!events->is_array())
        return std::nullopt;
    ExpectedList expected;
    for (const Json &entry : *events) {
        if (!entry.is_string())
            return std::nullopt;
        std::string name = entry.get<std::string>();
        if (utf16_units(name) > MAX_IDENTIFIER_UNITS || name.find('\0') != std::string::npos)
            ++expected.left_out;
        else
            expected.names.push_back(std::move(name));
    }
    return expected;
}

// Each line of the output starts with the event list's failure context.
std::size_t failure_lines(const std::string &out)
{
    const std::string context = "Remote events fetch failed: ";
    std::size_t lines = 0;
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        require(end != std::string::npos, "output that does not end its line: " + out);
        require(out.compare(start, context.size(), context) == 0, "a line that is no failure line: " + out);
        ++lines;
        start = end + 1;
    }
    return lines;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The local server is asked directly, whatever proxy the machine names.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        qunsetenv(name);
    server = std::make_unique<test_support::LocalServer>();
    remote_api::init_settings({server->base_url(), true});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string answer(reinterpret_cast<const char *>(data), size);
    server->clear_received();
    server->respond([answer](const test_support::Received &, httplib::Response &response) {
        response.status = 200;
        response.set_content(answer, "application/json");
    });
    QStringList list;
    const std::string out = test_support::capture_stdout([&] { list = remote_api::fetch_remote_events(); });

    const std::optional<ExpectedList> expected = expected_list(answer);
    if (expected) {
        require(failure_lines(out) == expected->left_out,
                "a good answer did not give one failure line per identifier left out: " + out);
        require(list.size() == static_cast<qsizetype>(expected->names.size()),
                "the list has another length than the answer's");
        for (qsizetype i = 0; i < list.size(); ++i) {
            const std::string entry = list[i].toStdString();
            require(entry == expected->names[static_cast<std::size_t>(i)],
                    "entry " + std::to_string(i) + " is \"" + entry + "\", not the answer's text");
        }
    } else {
        require(list.isEmpty(), "an answer that is no list of texts gave entries");
        require(out.starts_with("Remote events fetch failed: ") && out.find('\n') == out.size() - 1,
                "a failed exchange did not give one failure line: " + out);
    }
    return 0;
}
