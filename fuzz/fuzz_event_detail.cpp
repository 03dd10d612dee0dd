// The event-detail answer, fed to the synchronisation against a fresh event
// cache. An input is the event identifier, a line feed, then the answer's
// bytes. Web calls are on and no embedding paths are given.
//
// Every address, the web application's and each selfie's whatever its host,
// goes through a proxy that is the local server itself: no run waits on the
// network, and every selfie that arrives is one the server sent.

#include "fuzz_support.h"

#include "base/json_text.h"
#include "base/paths.h"
#include "base/remote_api.h"
#include "support/file_contents.h"
#include "support/folder_tree.h"
#include "support/local_server.h"
#include "support/stream_capture.h"
#include "support/sync_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;
using fuzz_support::fail;
using fuzz_support::require;
using json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view EVENT_PATH = "/api/operator/event/";

// The path of a request target; through a proxy the target is a whole address.
std::string path_of(const std::string &target)
{
    if (!target.starts_with("http://"))
        return target;
    const std::size_t slash = target.find('/', 7);
    return slash == std::string::npos ? std::string("/") : target.substr(slash);
}

// Answers the event-detail request with the input; /missing… with 404;
// /redirect<rest> with a redirect to <rest>; anything else with a selfie body
// that names the address asked for.
class WebApplication
{
public:
    WebApplication()
    {
        server.respond([this](const test_support::Received &request, httplib::Response &response) {
            answer(request, response);
        });
    }

    void serve(std::string answer)
    {
        server.clear_received();
        std::lock_guard guard(lock);
        event_answer = std::move(answer);
        bodies.clear();
    }

    // Every body sent whole with status 200 since the last serve().
    std::set<std::string> bodies_sent() const
    {
        std::lock_guard guard(lock);
        return bodies;
    }

    std::string address() const { return server.url(); }

private:
    void answer(const test_support::Received &request, httplib::Response &response)
    {
        std::lock_guard guard(lock);
        const std::string path = path_of(request.path);
        response.status = 200;
        if (path.starts_with(EVENT_PATH)) {
            bodies.insert(event_answer);
            response.set_content(event_answer, "application/json");
        } else if (path.starts_with("/missing")) {
            response.status = 404;
        } else if (path.starts_with("/redirect")) {
            response.status = 302;
            const std::string target = path.substr(9);
            response.set_header("Location", target.empty() ? std::string("/") : target);
        } else {
            std::string body = "selfie " + request.path;
            bodies.insert(body);
            response.set_content(body, "image/jpeg");
        }
    }

    mutable std::mutex lock;
    std::string event_answer;
    std::set<std::string> bodies;
    test_support::LocalServer server; // last: its thread stops before the members it uses go
};

using test_support::FolderTree;
using test_support::TreeEntry;

bool is_folder(const FolderTree &tree, const std::string &name)
{
    const auto found = tree.find(name);
    return found != tree.end() && found->second.kind == TreeEntry::Kind::Folder;
}

// Everything below the root; the synchronisation makes only files and folders.
FolderTree snapshot(const fs::path &root)
{
    FolderTree tree = test_support::folder_tree(root);
    for (const auto &[name, entry] : tree) {
        if (entry.kind != TreeEntry::Kind::File && entry.kind != TreeEntry::Kind::Folder)
            fail("the synchronisation made something that is neither a file nor a folder: " + name);
    }
    return tree;
}

std::string describe_difference(const FolderTree &first, const FolderTree &second)
{
    for (const auto &[name, entry] : first) {
        const auto found = second.find(name);
        if (found == second.end())
            return name + " is gone after the second run";
        if (found->second != entry)
            return name + " differs after the second run";
    }
    for (const auto &[name, entry] : second) {
        if (!first.contains(name))
            return name + " appears only after the second run";
    }
    return {};
}

struct Outcome {
    std::string result; // "true", "false" or "threw: " and the reason
    std::string out;
    std::string log;    // what the run added to the launcher log, which the tree leaves out
    FolderTree tree;
};

struct Fixture {
    test_support::SyncFixture sync{QStringLiteral("data"), test_support::SyncFixture::Web::Elsewhere};
    WebApplication web;
    fs::path root_path;
};

std::unique_ptr<Fixture> fixture;

Outcome synchronise(const QString &event)
{
    Outcome outcome;
    outcome.out = test_support::capture_stdout([&] {
        try {
            outcome.result = remote_api::sync_remote_event(event) ? "true" : "false";
        } catch (const std::runtime_error &error) {
            outcome.result = std::string("threw: ") + error.what();
        } catch (const std::exception &error) {
            fail(std::string("the synchronisation threw something other than a runtime error: ") + error.what());
        }
    });
    const fs::path log = fixture->root_path / "data" / "logs" / "launcher.log";
    if (fs::exists(log)) {
        outcome.log = test_support::file_bytes(platform::from_fs_path(log)).toStdString();
        fs::remove(log);
    }
    outcome.tree = snapshot(fixture->root_path);
    return outcome;
}

// The launcher log holds each failure line of the run after its time.
void check_log(const Outcome &outcome)
{
    const std::string_view end = platform::line_end(platform::HOST);
    const std::size_t time_width = std::string_view("2026-01-31 23:59:59 ").size();
    std::string lines;
    std::size_t start = 0;
    while (start < outcome.log.size()) {
        const std::size_t stop = outcome.log.find(end, start);
        require(stop != std::string::npos, "the launcher log ends inside a line");
        require(stop - start >= time_width, "a launcher log line without its time");
        lines.append(outcome.log, start + time_width, stop - start - time_width);
        lines += '\n';
        start = stop + end.size();
    }
    require(lines == outcome.out, "the launcher log holds other lines than stdout: " + outcome.log);
}

// Windows also refuses the names its own table test lists (test_sync).
bool plain(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos
        && (platform::HOST != platform::Os::Windows
            || !platform::is_changed_or_refused_by_windows(platform::from_utf8(name)));
}

const Json *member(const Json &object, const char *name)
{
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

bool empty_value(const Json *value)
{
    if (!value || value->is_null())
        return true;
    if (value->is_boolean())
        return !value->get<bool>();
    if (value->is_number())
        return value->get<double>() == 0.0;
    if (value->is_string())
        return value->get_ref<const std::string &>().empty();
    return value->empty();
}

// A JSON file as the synchronisation writes it: pure ASCII, no line end after
// the last line, and reading back exactly the value it was given.
void check_json_file(const FolderTree &tree, const std::string &name, const Json &expected)
{
    const auto found = tree.find(name);
    require(found != tree.end() && found->second.kind == TreeEntry::Kind::File, name + " was not written");
    const std::string &bytes = found->second.content;
    for (const char c : bytes)
        require(static_cast<unsigned char>(c) < 0x80, name + " holds a byte beyond ASCII");
    require(bytes.empty() || bytes.back() != '\n', name + " ends with a line end");
    Json read_back;
    try {
        read_back = json_text::parse(bytes);
    } catch (const std::runtime_error &error) {
        fail(name + " does not read back: " + error.what());
    }
    require(read_back == expected, name + " reads back as " + read_back.dump() + " instead of " + expected.dump());
}

void check_output(const std::string &out)
{
    require(out.empty() || out.back() == '\n', "the output ends inside a line");
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        const std::string_view line(out.data() + start, end - start);
        require(line.starts_with("Remote event sync failed: ") || line.starts_with("Selfie download failed: ")
                    || line.starts_with("Guest skipped: ") || line.starts_with("Event not synchronised: "),
                "an output line that is no failure line: " + std::string(line));
        start = end + 1;
    }
}

void check_cache(const Outcome &outcome, const std::string &event, const std::optional<Json> &answer)
{
    const FolderTree &tree = outcome.tree;
    static const std::set<std::string> data_tree = {"data", "data/cache", "data/cache/events", "data/state", "data/logs"};
    for (const std::string &folder : data_tree)
        require(is_folder(tree, folder), folder + " is missing from the data folder tree");
    const std::string event_folder = "data/cache/events/" + event;
    for (const auto &[name, entry] : tree) {
        require(data_tree.contains(name) || name == event_folder || name.starts_with(event_folder + "/"),
                name + " was written outside the event's folder");
    }
    if (!answer) {
        require(outcome.result == "false", "an unreadable answer gave " + outcome.result);
        require(outcome.out.starts_with("Remote event sync failed: ") && outcome.out.find('\n') == outcome.out.size() - 1,
                "an unreadable answer did not give one failure line");
        require(!tree.contains(event_folder), "an unreadable answer made the event's folder");
        return;
    }
    // Another failure line may quote the phrase, inside a guest's name or address.
    require(!outcome.out.starts_with("Remote event sync failed: ")
                && outcome.out.find("\nRemote event sync failed: ") == std::string::npos,
            "a readable answer gave the exchange's failure line: " + outcome.out);

    if (!tree.contains(event_folder)) {
        // The file system refused the identifier as a folder name (too long, say).
        require(outcome.result.starts_with("threw: "), "no event folder, and yet the synchronisation gave " + outcome.result);
        return;
    }
    std::set<std::string> expected_entries = {event_folder, event_folder + "/guests", event_folder + "/matches",
                                              event_folder + "/uploads"};
    for (const std::string &name : expected_entries)
        require(is_folder(tree, name), name + " is not a folder");
    if (!answer->is_object()) {
        require(outcome.result.starts_with("threw: "), "an answer that is no object gave " + outcome.result);
        for (const auto &[name, entry] : tree)
            require(data_tree.contains(name) || expected_entries.contains(name), name + " was written for an answer that is no object");
        return;
    }

    const Json *record = member(*answer, "event");
    Json expected_record = Json::object();
    if (empty_value(record)) {
        expected_record["slug"] = event;
        expected_record["name"] = event;
    } else {
        expected_record = *record;
    }
    check_json_file(tree, event_folder + "/event.json", expected_record);
    expected_entries.insert(event_folder + "/event.json");

    // Goes through the guests as the synchronisation must, and knows where it
    // must stop: at an element without a text name, or at a guest whose folder
    // could not be made (the file system refused the name).
    std::map<std::string, Json> guests; // by folder name: the record of the last guest of that name
    bool completes = true;
    const Json *list = member(*answer, "guests");
    if (list && !list->is_array()) {
        completes = (list->is_string() && list->get_ref<const std::string &>().empty()) || (list->is_object() && list->empty());
        list = nullptr;
    }
    const std::string guests_folder = event_folder + "/guests/";
    const Json no_guests = Json::array();
    // Where the file system ignores case, a later spelling of a guest's name is skipped.
    platform::FolderNames folders(platform::HOST, {});
    for (const Json &guest : list ? *list : no_guests) {
        const Json *name = guest.is_object() ? member(guest, "name") : nullptr;
        if (!name || !name->is_string()) {
            completes = false;
            break;
        }
        const std::string &text = name->get_ref<const std::string &>();
        if (!plain(text) || folders.other_spelling(platform::from_utf8(text)))
            continue;
        folders.add(platform::from_utf8(text));
        if (!tree.contains(guests_folder + text)) {
            completes = false;
            break;
        }
        const Json *email = member(guest, "email");
        const Json *created_at = member(guest, "created_at");
        Json guest_record = Json::object();
        guest_record["name"] = text;
        guest_record["email"] = email ? *email : Json("");
        guest_record["event"] = event;
        guest_record["created_at"] = created_at ? *created_at : Json("");
        guests[text] = std::move(guest_record);
    }
    if (completes)
        require(outcome.result == "true", "a synchronisation that went through every guest gave " + outcome.result);
    else
        require(outcome.result.starts_with("threw: "), "a synchronisation that had to stop gave " + outcome.result);

    const std::set<std::string> served = fixture->web.bodies_sent();
    for (const auto &[name, guest_record] : guests) {
        const std::string folder = guests_folder + name;
        expected_entries.insert(folder);
        expected_entries.insert(folder + "/guest.json");
        check_json_file(tree, folder + "/guest.json", guest_record);
        const auto selfie = tree.find(folder + "/selfie.jpg");
        if (selfie != tree.end()) {
            expected_entries.insert(selfie->first);
            require(served.contains(selfie->second.content), selfie->first + " holds something the server never sent whole");
        }
    }
    for (const auto &[name, entry] : tree)
        require(data_tree.contains(name) || expected_entries.contains(name), name + " should not be there");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fixture = std::make_unique<Fixture>();
    fixture->sync.begin();
    fixture->root_path = fs::path(fixture->sync.root().toStdString());
    const std::string proxy = fixture->web.address();
    for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        qputenv(name, QByteArray::fromStdString(proxy));
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");

    remote_api::init_settings({u"http://webapp.test"_s, true});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t line_end = input.find('\n');
    const std::string_view identifier = input.substr(0, line_end);
    const std::string answer(line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1));

    const QString event = QString::fromUtf8(identifier.data(), static_cast<qsizetype>(identifier.size()));
    const std::string event_text = event.toStdString();
    fs::remove_all(fixture->root_path / "data");
    fixture->web.serve(answer);

    const Outcome first = synchronise(event);
    check_output(first.out);
    if (!plain(event_text)) {
        require(first.result == "false", "an identifier that is no plain folder name gave " + first.result);
        require(first.tree.empty(), "an identifier that is no plain folder name touched something");
        // One with a NUL would name another event: its refusal is said.
        require(first.out.empty() == (event_text.find('\0') == std::string::npos),
                "an identifier that is no plain folder name gave the wrong output: " + first.out);
        return 0;
    }
    // Only the members the synchronisation uses are read; the others need only be JSON.
    using json_text::Selection;
    const Selection used = Selection::members(
        {{"event", {}},
         {"guests", Selection::elements(Selection::members({{"name", {}}, {"email", {}}, {"created_at", {}}, {"selfieUrl", {}}}))}});
    std::optional<Json> parsed;
    try {
        parsed = json_text::parse(answer, used);
    } catch (const std::runtime_error &) {
    }
    check_cache(first, event_text, parsed);
    check_log(first);

    const Outcome second = synchronise(event);
    check_output(second.out);
    check_log(second);
    require(second.result == first.result, "the second run gave " + second.result + " after " + first.result);
    require(second.tree == first.tree, describe_difference(first.tree, second.tree));
    return 0;
}
