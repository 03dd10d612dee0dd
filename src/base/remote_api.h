#pragma once

// The link to the web application: its operator API, and the copy of one
// event's record and guests into the local event cache.
//
// Web calls never throw: a failed exchange writes one failure line to stdout
// and returns false or an empty list. Local failures during a synchronisation
// (files, folders, an embedding run that cannot start) throw to the caller.

#include "base/platform.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstddef>

namespace remote_api {

struct Settings {
    QString WEB_APP_URL;       // without any trailing "/"
    bool REMOTE_ENABLED = true;
};

// Pure: the settings as start-up reads them from an environment.
Settings settings_from_environment(const QProcessEnvironment &environment);

// Start-up sets the settings once; every call reads them afterwards.
void init_settings(const Settings &settings);

QStringList fetch_remote_events();
bool remove_remote_guest_matches(const QString &event, const QString &guest);
bool upload_match(const QString &event, const QString &guest, const QString &file_path);
bool update_remote_status(const QString &event, long long processed, long long matches, long long guests);

// Copies one event into the event cache. Embedding runs happen only when both
// paths are given (not empty). Where the file system ignores letter case, an
// event whose folder exists under another spelling is refused, and a guest
// whose folder exists, or was made by an earlier guest of the answer, under
// another spelling is skipped, each with a failure line.
bool sync_remote_event(const QString &event, const QString &python_path = {},
                       const QString &create_embedding_script = {});

// The test that an event identifier or guest name may name a folder. A name
// holding a NUL character is not plain: the file system would cut it short, so
// such an event is refused and such a guest skipped with a failure line each.
// On Windows neither is a name that Windows would change or refuse ("Ana." and
// "Ana" would share one folder).
bool is_plain_folder_name(const QString &name, platform::Os os);

// The exchanges with the web application and the rules each one runs under.
enum class Exchange { EventList, EventDetail, GuestReset, MatchUpload, StatusUpdate, SelfieDownload };

struct ExchangeRules {
    std::chrono::seconds wait_limit;   // connection set-up and each wait for data
    const char *failure_context;       // the failure line's first words
    std::size_t max_body;              // a longer answer fails the exchange
};

// A real event's answer, even with 100,000 guests, is some 20 MB; an answer
// that goes on beyond this is broken or hostile and is not held in memory.
// The answers of the three POST calls are never read and get the same bound.
inline constexpr std::size_t MAX_JSON_ANSWER_BYTES = std::size_t(64) << 20;

// A selfie is a photo of a few megabytes; a 200-megapixel camera's JPEG is
// some 40 MB.
inline constexpr std::size_t MAX_SELFIE_BYTES = std::size_t(64) << 20;

// Public for its test: the event list's limit is waited out for real, but
// waiting out all six would keep the suite two minutes longer.
ExchangeRules rules(Exchange exchange);

} // namespace remote_api
