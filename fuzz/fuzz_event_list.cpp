// The event-list answer, served as the answer of the event-list exchange:
// the list is the answer's texts in order, or empty with one failure line.

#include "fuzz_support.h"

#include "json_text.h"
#include "local_server.h"
#include "remote_api.h"
#include "stream_capture.h"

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

// What the list must be: the texts of "events" in order, as UTF-8; nothing
// when the answer must count as a failed exchange.
std::optional<std::vector<std::string>> expected_list(const std::string &answer)
{
    Json parsed;
    try {
        parsed = json_text::parse(answer);
    } catch (const std::runtime_error &) {
        return std::nullopt;
    }
    if (!parsed.is_object())
        return std::nullopt;
    const auto events = parsed.find("events");
    if (events == parsed.end())
        return std::vector<std::string>();
    if (!events->is_array())
        return std::nullopt;
    std::vector<std::string> names;
    for (const Json &entry : *events) {
        if (!entry.is_string())
            return std::nullopt;
        names.push_back(entry.get<std::string>());
    }
    return names;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The local server is asked directly, whatever proxy the machine names.
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
        ::unsetenv(name);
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

    const std::optional<std::vector<std::string>> expected = expected_list(answer);
    if (expected) {
        require(out.empty(), "a good answer gave output: " + out);
        require(list.size() == static_cast<qsizetype>(expected->size()), "the list has another length than the answer's");
        for (qsizetype i = 0; i < list.size(); ++i) {
            const std::string entry = list[i].toStdString();
            require(entry == (*expected)[static_cast<std::size_t>(i)],
                    "entry " + std::to_string(i) + " is \"" + entry + "\", not the answer's text");
        }
    } else {
        require(list.isEmpty(), "an answer that is no list of texts gave entries");
        require(out.starts_with("Remote events fetch failed: ") && out.find('\n') == out.size() - 1,
                "a failed exchange did not give one failure line: " + out);
    }
    return 0;
}
