#include "base/remote_api.h"

#include "base/files.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "base/launcher_log.h"
#include "base/paths.h"
#include "base/web_address.h"
#include "base/worker_scripts.h"

#include <QUrl>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;
using json_text::Json;

namespace remote_api {

namespace {

Settings current;

// The longest name a folder can have on the file systems the launcher meets:
// 255 UTF-16 code units on Windows, 255 bytes on Linux, where each code unit
// takes at least one byte. A longer event identifier can never name its folder.
constexpr qsizetype MAX_FOLDER_NAME_UNITS = 255;

std::string utf8(const QString &text)
{
    return text.toStdString();
}

std::string api_url(std::string_view path)
{
    return utf8(current.WEB_APP_URL) + std::string(path);
}

// One line each, written and flushed at once; a description or guest name
// from outside cannot start a second line.
void report_failure(std::string_view context, std::string_view description)
{
    std::string line;
    line.reserve(context.size() + description.size() + 1);
    line += context;
    line += ' ';
    line += description;
    line = launcher_log::one_line(line);
    platform::write_line(stdout, line);
    launcher_log::append(line);
}

// A name from outside as a failure line shows it: in quotes, a NUL shown as \0.
std::string quoted(const QString &name)
{
    std::string text = "\"";
    for (const char c : utf8(name)) {
        if (c == '\0')
            text += "\\0";
        else
            text += c;
    }
    return text + '"';
}

bool holds_nul(const QString &name)
{
    return name.contains(QChar(u'\0'));
}

constexpr const char *NUL_IN_NAME = "holds a NUL character, which no folder name can hold";

// Runs one web call; every failure of its exchange becomes its failure line
// and the call's empty result.
template<typename Result, typename Call>
Result with_failure_line(Exchange exchange, Result failed, Call call)
{
    try {
        return call();
    } catch (const std::exception &error) {
        report_failure(rules(exchange).failure_context, error.what());
    }
    return failed;
}

// What the launcher reads of each answer; every other member is read past.
const json_text::Selection &event_list_read()
{
    static const json_text::Selection kept = json_text::Selection::members({{"events", {}}});
    return kept;
}

const json_text::Selection &event_detail_read()
{
    using json_text::Selection;
    static const Selection kept = Selection::members(
        {{"event", {}},
         {"guests", Selection::elements(Selection::members({{"name", {}}, {"email", {}}, {"created_at", {}}, {"selfieUrl", {}}}))}});
    return kept;
}

http_client::Request request_for(Exchange exchange, std::string url)
{
    http_client::Request request;
    request.url = std::move(url);
    request.wait_limit = rules(exchange).wait_limit;
    request.max_body = rules(exchange).max_body;
    return request;
}

// The answer to a POST is not looked at, so none of it is kept.
void drop_answer(http_client::Request &request)
{
    request.body_sink = [](std::string_view) {};
}

bool post_json(Exchange exchange, std::string_view path, const Json &body)
{
    return with_failure_line(exchange, false, [&] {
        http_client::Request request = request_for(exchange, api_url(path));
        request.json_body = json_text::one_line(body);
        drop_answer(request);
        http_client::perform(request);
        return true;
    });
}

// The last component of a path, after the last slash or backslash.
QString bare_file_name(const QString &path)
{
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

// An identifier goes into the address unchanged where a path segment allows it;
// only what would change the request ("?", "#", "%", "/", spaces, non-ASCII) is
// percent-encoded.
std::string path_segment(const QString &identifier)
{
    return QUrl::toPercentEncoding(identifier, "!$&'()*+,;=:@").toStdString();
}

// Absent, null, false, zero, "", [] or {}.
bool is_empty_value(const Json *value)
{
    if (!value)
        return true;
    switch (value->type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !value->get<bool>();
    case Json::value_t::number_integer: return value->get<Json::number_integer_t>() == 0;
    case Json::value_t::number_unsigned: return value->get<Json::number_unsigned_t>() == 0;
    case Json::value_t::number_float: return value->get<Json::number_float_t>() == 0.0;
    case Json::value_t::string: return value->get_ref<const std::string &>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return value->empty();
    case Json::value_t::binary:
    case Json::value_t::discarded: return false;
    }
    return false;
}

const Json *member(const Json &object, const char *name)
{
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

QString join(const QString &first, const QString &second)
{
    return platform::join(paths::locations().os, first, second);
}

void write_json(const QString &path, const Json &value)
{
    files::write_over(path, json_text::document(value, paths::locations().os));
}

Json fallback_event_record(const std::string &event)
{
    Json record = Json::object();
    record["slug"] = event;
    record["name"] = event;
    return record;
}

// The guest list of an answer; an absent member, an empty text and an empty
// object mean no guests, any other value that is not a list ends the sync.
const Json *guest_list(const Json &answer, const QString &event)
{
    const Json *guests = member(answer, "guests");
    if (!guests || guests->is_array())
        return guests;
    if ((guests->is_string() || guests->is_object()) && is_empty_value(guests))
        return nullptr;
    throw std::runtime_error(utf8(u"The answer for event %1 has a \"guests\" member that is not a list"_s.arg(event)));
}

const std::string &guest_name(const Json &guest, const QString &event)
{
    const Json *name = guest.is_object() ? member(guest, "name") : nullptr;
    if (!name || !name->is_string())
        throw std::runtime_error(utf8(u"The answer for event %1 has a guest without a text \"name\""_s.arg(event)));
    return name->get_ref<const std::string &>();
}

Json guest_record(const Json &guest, const std::string &name, const std::string &event)
{
    const Json *email = member(guest, "email");
    const Json *created_at = member(guest, "created_at");
    Json record = Json::object();
    record["name"] = name;
    record["email"] = email ? *email : Json("");
    record["event"] = event;
    record["created_at"] = created_at ? *created_at : Json("");
    return record;
}

void fetch_selfie(const Json &guest, const std::string &name, const QString &selfie_path)
{
    const Json *address = member(guest, "selfieUrl");
    if (is_empty_value(address) || files::name_taken(selfie_path))
        return;
    // A download that is still running writes within its wait limit.
    files::remove_stale_temporaries(selfie_path, 2 * rules(Exchange::SelfieDownload).wait_limit);
    try {
        if (!address->is_string())
            throw http_client::Failure("the selfie address is not a text");
        // Streamed to disk as it arrives; "selfie.jpg" appears only once the
        // whole body and the status are in.
        std::optional<files::NewWholeFile> selfie;
        http_client::Request request = request_for(Exchange::SelfieDownload, address->get<std::string>());
        request.body_sink = [&](std::string_view piece) {
            if (!selfie)
                selfie.emplace(selfie_path);
            selfie->append(piece);
        };
        http_client::perform(request);
        if (!selfie)
            selfie.emplace(selfie_path);
        selfie->commit();
    } catch (const std::exception &error) {
        report_failure(std::string(rules(Exchange::SelfieDownload).failure_context) + ' ' + name, error.what());
    }
}

} // namespace

Settings settings_from_environment(const QProcessEnvironment &environment)
{
    Settings settings;
    settings.WEB_APP_URL = web_address::base_address_from_environment(environment);
    while (settings.WEB_APP_URL.endsWith(u'/'))
        settings.WEB_APP_URL.chop(1);
    settings.REMOTE_ENABLED = environment.value(u"KESTRION_REMOTE_SYNC"_s, u"1"_s) != u"0"_s;
    return settings;
}

void init_settings(const Settings &settings)
{
    current = settings;
}

ExchangeRules rules(Exchange exchange)
{
    switch (exchange) {
    case Exchange::EventList: return {10s, "Remote events fetch failed:", MAX_JSON_ANSWER_BYTES};
    case Exchange::EventDetail: return {20s, "Remote event sync failed:", MAX_JSON_ANSWER_BYTES};
    case Exchange::GuestReset: return {20s, "Remote guest reset failed:", MAX_JSON_ANSWER_BYTES};
    case Exchange::MatchUpload: return {60s, "Remote match upload failed:", MAX_JSON_ANSWER_BYTES};
    case Exchange::StatusUpdate: return {10s, "Remote status update failed:", MAX_JSON_ANSWER_BYTES};
    case Exchange::SelfieDownload: return {30s, "Selfie download failed:", MAX_SELFIE_BYTES};
    }
    throw std::logic_error("unknown exchange");
}

QStringList fetch_remote_events()
{
    if (!current.REMOTE_ENABLED)
        return {};
    return with_failure_line(Exchange::EventList, QStringList(), [] {
        const http_client::Response response =
            http_client::perform(request_for(Exchange::EventList, api_url("/api/operator/events")));
        const Json answer = json_text::parse(response.body, event_list_read());
        if (!answer.is_object())
            throw http_client::Failure("the answer is not a JSON object");
        const Json *events = member(answer, "events");
        if (!events)
            return QStringList();
        // The list goes to the window whole or not at all: a list the server got
        // wrong is a failed exchange, and the window falls back on the cache.
        if (!events->is_array())
            throw http_client::Failure("the answer's \"events\" member is not a list");
        QStringList names;
        names.reserve(static_cast<qsizetype>(events->size()));
        for (const Json &entry : *events) {
            if (!entry.is_string())
                throw http_client::Failure("the answer's \"events\" list holds an entry that is not a text");
        }
        for (const Json &entry : *events) {
            const QString name = platform::from_utf8(entry.get_ref<const std::string &>());
            if (name.size() > MAX_FOLDER_NAME_UNITS) {
                report_failure(rules(Exchange::EventList).failure_context,
                               "an event identifier of " + std::to_string(name.size())
                                   + " characters is left out: no folder name can be longer than "
                                   + std::to_string(MAX_FOLDER_NAME_UNITS));
                continue;
            }
            // The part before the NUL would name another event in every later step.
            if (holds_nul(name)) {
                report_failure(rules(Exchange::EventList).failure_context,
                               "the event identifier " + quoted(name) + " is left out: it " + NUL_IN_NAME);
                continue;
            }
            names.append(name);
        }
        return names;
    });
}

bool remove_remote_guest_matches(const QString &event, const QString &guest)
{
    if (!current.REMOTE_ENABLED)
        return false;
    Json body = Json::object();
    body["event"] = utf8(event);
    body["guest"] = utf8(guest);
    return post_json(Exchange::GuestReset, "/api/operator/reset-guest", body);
}

bool upload_match(const QString &event, const QString &guest, const QString &file_path)
{
    if (!current.REMOTE_ENABLED)
        return false;
    return with_failure_line(Exchange::MatchUpload, false, [&] {
        http_client::Request request = request_for(Exchange::MatchUpload, api_url("/api/operator/match"));
        request.form_fields = {{"event", utf8(event)}, {"guest", utf8(guest)}};
        request.file_part = http_client::FilePart{"file", file_path, utf8(bare_file_name(file_path)), "image/jpeg"};
        drop_answer(request);
        http_client::perform(request);
        return true;
    });
}

bool update_remote_status(const QString &event, long long processed, long long matches, long long guests)
{
    if (!current.REMOTE_ENABLED)
        return false;
    Json body = Json::object();
    body["event"] = utf8(event);
    body["processed"] = processed;
    body["matches"] = matches;
    body["guests"] = guests;
    return post_json(Exchange::StatusUpdate, "/api/operator/status", body);
}

bool is_plain_folder_name(const QString &name, platform::Os os)
{
    if (name.isEmpty() || name == u"."_s || name == u".."_s)
        return false;
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == QChar(u'\0'))
            return false;
    }
    return os != platform::Os::Windows || !platform::is_changed_or_refused_by_windows(name);
}

namespace {

constexpr const char *EVENT_REFUSED = "Event not synchronised:";
constexpr const char *GUEST_SKIPPED = "Guest skipped:";
constexpr const char *FOLDS_CASE = "this file system ignores letter case";

// The names of a folder's entries as its file system tells them apart. Only a
// file system that folds names can take a name for another, so only then is
// the folder listed.
platform::FolderNames entries_of(const QString &folder, platform::Os os)
{
    return platform::FolderNames(os, platform::ignores_case(os) ? files::entry_names(folder) : QStringList());
}

// A guest is skipped when its name cannot be its folder's, or when that
// folder belongs to another spelling: on a file system that ignores case,
// "ANA" would open the folder of "Ana", overwrite her record and take her
// selfie and embedding for its own.
bool guest_skipped(const QString &name, const platform::FolderNames &folders, platform::Os os)
{
    if (holds_nul(name)) {
        report_failure(GUEST_SKIPPED, "the guest name " + quoted(name) + ' ' + NUL_IN_NAME);
        return true;
    }
    if (!is_plain_folder_name(name, os))
        return true;
    if (const std::optional<QString> other = folders.other_spelling(name)) {
        report_failure(GUEST_SKIPPED, quoted(name) + " would share the folder of the guest " + quoted(*other) + ": "
                           + FOLDS_CASE);
        return true;
    }
    return false;
}

} // namespace

bool sync_remote_event(const QString &event, const QString &python_path, const QString &create_embedding_script)
{
    const platform::Os os = paths::locations().os;
    if (!current.REMOTE_ENABLED)
        return false;
    if (holds_nul(event)) {
        report_failure(EVENT_REFUSED, "the event identifier " + quoted(event) + ' ' + NUL_IN_NAME);
        return false;
    }
    if (!is_plain_folder_name(event, os))
        return false;
    paths::ensure_data_dirs();
    // Refused before anything of the event is asked for or written.
    if (const std::optional<QString> other = entries_of(paths::locations().EVENTS_DIR, os).other_spelling(event)) {
        report_failure(EVENT_REFUSED, quoted(event) + " would share the folder of the event " + quoted(*other) + ": "
                           + FOLDS_CASE);
        return false;
    }

    std::optional<Json> answer = with_failure_line(Exchange::EventDetail, std::optional<Json>(), [&] {
        const std::string url = api_url("/api/operator/event/") + path_segment(event);
        const http_client::Response response = http_client::perform(request_for(Exchange::EventDetail, url));
        return std::optional<Json>(json_text::parse(response.body, event_detail_read()));
    });
    if (!answer)
        return false;

    const QString event_folder = join(paths::locations().EVENTS_DIR, event);
    const QString guests_folder = join(event_folder, u"guests"_s);
    files::make_own_folder(event_folder);
    files::make_own_folder(guests_folder);
    files::make_own_folder(join(event_folder, u"matches"_s));
    files::make_own_folder(join(event_folder, u"uploads"_s));
    if (!answer->is_object())
        throw std::runtime_error(utf8(u"The answer for event %1 is not a JSON object"_s.arg(event)));

    const std::string event_text = utf8(event);
    const Json *record = member(*answer, "event");
    write_json(join(event_folder, u"event.json"_s), is_empty_value(record) ? fallback_event_record(event_text) : *record);

    const Json *guests = guest_list(*answer, event);
    if (!guests)
        return true;
    const bool embeddings_wanted = !python_path.isEmpty() && !create_embedding_script.isEmpty();
    platform::FolderNames guest_folders = entries_of(guests_folder, os);
    for (const Json &guest : *guests) {
        const std::string &name = guest_name(guest, event);
        const QString guest_text = platform::from_utf8(name);
        if (guest_skipped(guest_text, guest_folders, os))
            continue;
        const QString guest_folder = join(guests_folder, guest_text);
        files::make_own_folder(guest_folder);
        guest_folders.add(guest_text);
        write_json(join(guest_folder, u"guest.json"_s), guest_record(guest, name, event_text));

        const QString selfie_path = join(guest_folder, u"selfie.jpg"_s);
        fetch_selfie(guest, name, selfie_path);
        if (embeddings_wanted && files::name_taken(selfie_path) && !files::name_taken(join(guest_folder, u"embedding.npy"_s)))
            worker_scripts::run_embedding(python_path, create_embedding_script, event, guest_text);
    }
    return true;
}

} // namespace remote_api
