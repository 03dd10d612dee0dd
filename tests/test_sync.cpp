/*
 * Runs the synchronisation of one event from end to end and compares what it leaves behind. A
 * local HTTP server plays the remote service and a shell script plays the embedding interpreter. A
 * typical test sets the server's answers through serve() or respond(), calls sync(), and then
 * looks at the returned outcome, the files in the data folder, the requests the server received
 * and the script's run log. The answers must be set before sync(), and init() and cleanup() renew
 * the shared fixture around each test function and each row of its table.
 */
#include "base/remote_api.h"

#include "base/paths.h"
#include "support/failure_line.h"
#include "support/file_contents.h"
#include "support/folder_tree.h"
#include "support/hostile_names.h"
#include "support/local_server.h"
#include "support/peak_memory.h"
#include "support/stream_capture.h"
#include "support/sync_fixture.h"
#include "support/sync_run.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include <csignal>
#include <sys/resource.h>

using namespace Qt::StringLiterals;
using sync_run::Outcome;
using test_support::file_bytes;
using test_support::write_fixture;
using test_support::LocalServer;
using test_support::Received;
using test_support::with_nul_between;

namespace {

// Stand-in for the worker interpreter: records each run (event, guest, data
// folder) beside itself and makes the embedding, except for guests whose name
// holds "nothing": their run fails and makes none.
const char *const STAND_IN_INTERPRETER = R"(#!/bin/sh
printf '%s|%s|%s\n' "$2" "$3" "$KESTRION_DATA_DIR" >> "$(dirname "$0")/runs.log"
case "$3" in *nothing*) exit 3 ;; esac
: > "$KESTRION_DATA_DIR/cache/events/$2/guests/$3/embedding.npy"
)";

// One canned answer, keyed in Routes by the request path. An empty location sends no Location
// header.
struct Route {
    int status = 200;
    std::string body;
    std::string location;  // for a redirect
};

using Routes = std::map<std::string, Route>;

} // namespace

// The interpreter script is created once and shared by all tests, while the fixture is begun and
// ended around each of them. The run log lies beside the script, so it outlives a test unless
// init() deletes it.
class TestSync : public QObject
{
    Q_OBJECT

private:
    const test_support::StandInInterpreter standIn{STAND_IN_INTERPRETER}; // records its runs beside itself
    test_support::SyncFixture fixture;

    LocalServer &server() const { return fixture.server(); }
    // Without an argument the result ends in a slash. Tests that compare it with the folder the
    // script was given therefore use chopped(1).
    QString data(const QString &relative = {}) const { return fixture.data(relative); }
    // The event name "gala" is fixed here, in serve() and as the default of sync(); the three have
    // to agree.
    QString event(const QString &relative = {}) const { return data(u"cache/events/gala/"_s + relative); }
    QString guests() const { return event(u"guests"_s); }
    QStringList guestFolders() const;
    QStringList runs() const;

    // The answer for "gala", with "{base}" standing for the server's address.
    void serve(const std::string &answer, Routes extra = {}, int status = 200);

    // The default empty interpreter path means that no embedding run is started, so tests about
    // records or downloads alone need no run log.
    Outcome sync(const QString &python = {}, const QString &script = u"create_embedding.py"_s,
                 const QString &identifier = u"gala"_s);

private Q_SLOTS:
    void init();
    void cleanup();
    void plainFolderName_data();
    void plainFolderName();
    void switchedOffTouchesNothing();
    void eventIdentifierNotPlainTouchesNothing_data();
    void eventIdentifierNotPlainTouchesNothing();
    void eventIdentifierInTheAddress_data();
    void eventIdentifierInTheAddress();
    void failedDetailExchangeMakesNothing_data();
    void failedDetailExchangeMakesNothing();
    void eventRecord_data();
    void eventRecord();
    void guestListMeaningNoGuests_data();
    void guestListMeaningNoGuests();
    void guestRecords();
    void guestsWithUnusableNamesSkipped();
    void failuresPassToTheCaller_data();
    void failuresPassToTheCaller();
    void selfieStep_data();
    void selfieStep();
    void selfieWriteFailingPartWayLeavesNoFile();
    void failureLineStaysOneLine();
    void selfieAppearsOnlyWhole();
    void staleTemporarySelfies_data();
    void staleTemporarySelfies();
    void selfieMadeMeanwhileIsNotReplaced();
    void selfieAtItsLimitIsStreamed();
    void noEmbeddingRunWithoutBothPaths_data();
    void noEmbeddingRunWithoutBothPaths();
    void guestsSharingANameShareOneFolder();
    void secondSyncRewritesTheSameBytesAndFetchesNothing();
};

// Lists files and hidden entries as well as folders, so anything stray beside the guests shows up
// in a comparison. A missing guests folder gives the same empty list as an empty one.
QStringList TestSync::guestFolders() const
{
    QDir dir(guests());
    return dir.exists() ? dir.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name) : QStringList();
}

// Gives one "event|guest|data folder" text for each start of the script, in order of the runs. A
// log that cannot be opened counts as no runs, since the script creates it on its first start.
// Skipping empty parts drops the piece after the last line break.
QStringList TestSync::runs() const
{
    QFile file(standIn.beside(u"runs.log"_s));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Sets the answer for the event address and any further routes; other paths get a 404. The event
// route is entered last, so it replaces an entry of the same path in extra.
void TestSync::serve(const std::string &answer, Routes extra, int status)
{
    Routes routes = std::move(extra);
    routes["/api/operator/event/gala"] = {status, server().with_base(answer), {}};
    // Only the locations and the event answer have "{base}" replaced. The bodies of the extra
    // routes are sent exactly as given.
    for (auto &[path, route] : routes)
        route.location = server().with_base(route.location);
    // The table is captured by value because the requests arrive after serve() has returned and
    // its local variable is gone.
    server().respond([routes](const Received &request, httplib::Response &response) {
        const auto found = routes.find(request.path);
        if (found == routes.end()) {
            response.status = 404;
            return;
        }
        response.status = found->second.status;
        if (!found->second.location.empty())
            response.set_header("Location", found->second.location);
        response.set_content(found->second.body, "application/octet-stream");
    });
}

Outcome TestSync::sync(const QString &python, const QString &script, const QString &identifier)
{
    return sync_run::run(identifier, python, script);
}

void TestSync::init()
{
    // Runs logged by an earlier test or row would otherwise be counted again. Before the first run
    // there is no log, and the failed removal is simply ignored.
    QFile::remove(standIn.beside(u"runs.log"_s));
    fixture.begin();
}

// QTest calls this after a failed test too, so the fixture is ended even when a check left the
// test function early.
void TestSync::cleanup()
{
    fixture.end();
}

// Each name is judged by both rules. The Windows rule only adds refusals: no row is refused for
// Posix and accepted for Windows.
void TestSync::plainFolderName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("plain");
    QTest::addColumn<bool>("plainOnWindows");
    QTest::newRow("word") << u"gala"_s << true << true;
    QTest::newRow("space and non-ASCII") << u"f\u00eate d'\u00e9t\u00e9 \U0001F600"_s << true << true;
    QTest::newRow("hidden") << u".hidden"_s << true << true;
    // Only "." and ".." are special under Posix. Windows refuses this name by its general rule
    // against a trailing dot, as with "Ana." below.
    QTest::newRow("three dots") << u"..."_s << true << false;
    QTest::newRow("space alone") << u" "_s << true << false;
    QTest::newRow("empty") << u""_s << false << false;
    QTest::newRow("dot") << u"."_s << false << false;
    QTest::newRow("dot dot") << u".."_s << false << false;
    QTest::newRow("slash") << u"a/b"_s << false << false;
    // The backslash and the colon are refused under the Posix rule too, although a Posix file
    // system would take them.
    QTest::newRow("backslash") << u"a\\b"_s << false << false;
    QTest::newRow("colon") << u"c:"_s << false << false;
    QTest::newRow("NUL inside") << with_nul_between(u"a"_s, u"b"_s) << false << false;
    QTest::newRow("dot dot then NUL") << with_nul_between(u".."_s, u"x"_s) << false << false;
    // Windows would cut these to another guest's name, or refuse them.
    QTest::newRow("trailing dot") << u"Ana."_s << true << false;
    QTest::newRow("trailing space") << u"Ana "_s << true << false;
    QTest::newRow("leading space and dot inside") << u" Ana.B"_s << true << true;
    // A device name is recognised in any letter case, by the part before the first dot without its
    // trailing spaces: "Aux .tar.gz" gives "Aux" and is refused. The whole part has to match, so
    // "CONSOLE" passes.
    QTest::newRow("device name") << u"CON"_s << true << false;
    QTest::newRow("device name, lower case, with extension") << u"nul.txt"_s << true << false;
    QTest::newRow("device name, spaces before the extension") << u"Aux .tar.gz"_s << true << false;
    QTest::newRow("numbered device names") << u"com1"_s << true << false;
    QTest::newRow("last numbered device") << u"LPT9.x"_s << true << false;
    QTest::newRow("device name inside a longer name") << u"CONSOLE"_s << true << true;
    QTest::newRow("port number 0") << u"COM0"_s << true << false;
    QTest::newRow("port number 0, lower case, with extension") << u"lpt0.log"_s << true << false;
    // The superscripts 1, 2 and 3 count as port digits, while superscript 4, U+2074, does not.
    QTest::newRow("superscript port number") << u"COM\u00B9"_s << true << false;
    QTest::newRow("superscript port numbers 2 and 3") << u"lpt\u00B2"_s << true << false;
    QTest::newRow("superscript 3 with extension") << u"Com\u00B3.txt"_s << true << false;
    QTest::newRow("superscript 4 is no port") << u"COM\u2074"_s << true << true;
    QTest::newRow("console input") << u"CONIN$"_s << true << false;
    QTest::newRow("console output, lower case, with extension") << u"conout$.txt"_s << true << false;
    QTest::newRow("console name without the dollar") << u"CONIN"_s << true << true;
    // A port has exactly one digit, so "LPT10" is an ordinary name.
    QTest::newRow("two-digit device number") << u"LPT10"_s << true << true;
    QTest::newRow("less than") << u"a<b"_s << true << false;
    QTest::newRow("greater than") << u"a>b"_s << true << false;
    QTest::newRow("double quote") << u"a\"b"_s << true << false;
    QTest::newRow("bar") << u"a|b"_s << true << false;
    QTest::newRow("question mark") << u"why?"_s << true << false;
    QTest::newRow("star") << u"a*"_s << true << false;
    QTest::newRow("tab") << u"a\tb"_s << true << false;
    // The last control character that is refused. The range ends below the space, so U+007F in the
    // next row is allowed.
    QTest::newRow("unit separator U+001F") << u"a\u001Fb"_s << true << false;
    QTest::newRow("U+007F is allowed") << u"a\u007Fb"_s << true << true;
}

void TestSync::plainFolderName()
{
    QFETCH(QString, name);
    QFETCH(bool, plain);
    QFETCH(bool, plainOnWindows);
    // The system is an argument and not taken from the build, so both rules can be checked on one
    // machine.
    QCOMPARE(remote_api::is_plain_folder_name(name, platform::Os::Posix), plain);
    QCOMPARE(remote_api::is_plain_folder_name(name, platform::Os::Windows), plainOnWindows);
}

void TestSync::switchedOffTouchesNothing()
{
    // The answer holds a usable guest, so a sync that ignored the switch would betray itself by a
    // request and by a data folder.
    serve(R"({"guests": [{"name": "Ana"}]})");
    remote_api::init_settings({server().base_url(), false});
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == false, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QVERIFY2(!QFileInfo::exists(data()), "the data folder was made");
    QCOMPARE(server().received().size(), size_t(0));
}

// The unusable identifiers are refused without a word, except those with a NUL, which are
// reported. In the expected line the NUL appears as a backslash and a zero, so the output itself
// holds no NUL.
void TestSync::eventIdentifierNotPlainTouchesNothing_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QByteArray>("out");
    QTest::newRow("empty") << u""_s << QByteArray();
    QTest::newRow("dot") << u"."_s << QByteArray();
    QTest::newRow("dot dot") << u".."_s << QByteArray();
    QTest::newRow("slash") << u"gala/x"_s << QByteArray();
    QTest::newRow("backslash") << u"gala\\x"_s << QByteArray();
    QTest::newRow("colon") << u"gala:x"_s << QByteArray();
    // The part before the NUL names another event, so the refusal is said.
    QTest::newRow("dot dot then NUL") << with_nul_between(u".."_s, u"gala"_s)
                                      << QByteArray("Event not synchronised: the event identifier \"..\\0gala\" holds a "
                                                     "NUL character, which no folder name can hold\n");
    QTest::newRow("NUL inside") << with_nul_between(u"ga"_s, u"la"_s)
                                << QByteArray("Event not synchronised: the event identifier \"ga\\0la\" holds a NUL "
                                               "character, which no folder name can hold\n");
}

// The identifier is judged before anything else happens: the result is false, no request is sent
// and not even the data folder is made.
void TestSync::eventIdentifierNotPlainTouchesNothing()
{
    QFETCH(QString, identifier);
    QFETCH(QByteArray, out);
    serve("{}");
    const Outcome outcome = sync(standIn.path(), u"create_embedding.py"_s, identifier);
    QVERIFY2(outcome.result == false, outcome.error.c_str());
    QCOMPARE(QByteArray::fromStdString(outcome.out), out);
    QVERIFY2(!QFileInfo::exists(data()), "the data folder was made");
    QCOMPARE(server().received().size(), size_t(0));
}

// The identifier has to stay a single path segment. Characters that a segment may hold pass
// unchanged, and the others are percent-encoded byte by byte.
void TestSync::eventIdentifierInTheAddress_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QByteArray>("path");
    QTest::newRow("slug unchanged") << u"summer-gala_2024.v2~x"_s << QByteArray("/api/operator/event/summer-gala_2024.v2~x");
    QTest::newRow("segment characters unchanged") << u"a@b!$&'()*+,;="_s << QByteArray("/api/operator/event/a@b!$&'()*+,;=");
    QTest::newRow("space") << u"a b"_s << QByteArray("/api/operator/event/a%20b");
    // Left bare, the question mark would begin a query and the hash sign a fragment, and the
    // server would see the event "gala". The equals sign needs no escape.
    QTest::newRow("query and fragment stay in the segment") << u"gala?x=1#y"_s << QByteArray("/api/operator/event/gala%3Fx=1%23y");
    // A percent sign is always escaped, so the server decodes the identifier itself:
    // "a%41" sent unchanged would name the event "aA".
    QTest::newRow("percent") << u"100%25"_s << QByteArray("/api/operator/event/100%2525");
    QTest::newRow("valid escape") << u"a%41"_s << QByteArray("/api/operator/event/a%2541");
    QTest::newRow("lone percent") << u"100%"_s << QByteArray("/api/operator/event/100%25");
    // U+00EA is C3 AA in UTF-8, and each byte gets its own escape.
    QTest::newRow("non-ASCII as UTF-8") << u"f\u00eate"_s << QByteArray("/api/operator/event/f%C3%AAte");
}

void TestSync::eventIdentifierInTheAddress()
{
    QFETCH(QString, identifier);
    QFETCH(QByteArray, path);
    // No answer is set up and the outcome is ignored, because only the requested path matters
    // here.
    sync({}, {}, identifier);
    const std::vector<std::string> requested = server().requested_paths();
    // Checked first so that the index below is valid; it also shows that the failed exchange is
    // not repeated.
    QCOMPARE(requested.size(), size_t(1));
    QCOMPARE(requested[0], path.toStdString());
}

void TestSync::failedDetailExchangeMakesNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");
    QTest::newRow("404") << 404 << QByteArray("{}")
                         << u"Remote event sync failed: HTTP status 404 from {base}/api/operator/event/gala\n"_s;
    QTest::newRow("500") << 500 << QByteArray("{}")
                         << u"Remote event sync failed: HTTP status 500 from {base}/api/operator/event/gala\n"_s;
    // "{reason}" stays in the expected line when it goes to failure_text_mismatch(), so the
    // parser's own wording is not written down here.
    QTest::newRow("not JSON") << 200 << QByteArray("{\"guests\": [") << u"Remote event sync failed: {reason}\n"_s;
    // The 5000 brackets are never closed, so the text is also incomplete. The line must name the
    // depth, which means that the limit of 512 stops the parser before it reaches the end.
    QTest::newRow("nested too deep") << 200 << QByteArray("{\"event\": ") + QByteArray(5000, '[')
                                     << u"Remote event sync failed: JSON nested deeper than 512 levels\n"_s;
}

void TestSync::failedDetailExchangeMakesNothing()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    serve(body.toStdString(), {}, status);
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == false, outcome.error.c_str());
    const QString mismatch = test_support::failure_text_mismatch(QString::fromStdString(outcome.out), server().with_base(line));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // The general folder tree is there even after a failed exchange, but the event's own folder
    // waits for an answer that can be parsed.
    QVERIFY2(QFileInfo(data(u"cache/events"_s)).isDir() && QFileInfo(data(u"logs"_s)).isDir(), "the data folder tree is missing");
    QVERIFY2(!QFileInfo::exists(event()), "the event folder was made");
    QCOMPARE(runs(), QStringList());
}

// An event value that is empty in the widest sense (absent, null, false, zero, empty text, list or
// object) gives a record built from the identifier. Other values are stored whatever their type,
// even a bare number or text.
void TestSync::eventRecord_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("record");

    // Shows the layout of the records: two spaces for each level and no line break at the end.
    const QByteArray fallback("{\n  \"slug\": \"gala\",\n  \"name\": \"gala\"\n}");
    QTest::newRow("absent") << QByteArray("{}") << fallback;
    QTest::newRow("null") << QByteArray(R"({"event": null})") << fallback;
    QTest::newRow("false") << QByteArray(R"({"event": false})") << fallback;
    QTest::newRow("zero") << QByteArray(R"({"event": 0})") << fallback;
    QTest::newRow("fractional zero") << QByteArray(R"({"event": -0.0})") << fallback;
    QTest::newRow("empty text") << QByteArray(R"({"event": ""})") << fallback;
    QTest::newRow("empty list") << QByteArray(R"({"event": []})") << fallback;
    QTest::newRow("empty object") << QByteArray(R"({"event": {}})") << fallback;
    QTest::newRow("text") << QByteArray(R"({"event": "Gala night"})") << QByteArray(R"("Gala night")");
    QTest::newRow("number") << QByteArray(R"({"event": 2.5})") << QByteArray("2.5");
    QTest::newRow("true") << QByteArray(R"({"event": true})") << QByteArray("true");
    // Empty lists and objects stay on one line even in the indented layout.
    QTest::newRow("list") << QByteArray(R"({"event": [1, {}]})") << QByteArray("[\n  1,\n  {}\n]");
    // Members keep the order of the answer, so "z" stays before "a", null is kept, and characters
    // outside ASCII are written as lower-case escapes, with a surrogate pair beyond U+FFFF.
    QTest::newRow("object as received")
        << QByteArray(R"({"event": {"slug": "gala", "name": "F\u00eate \ud83c\udf89", "when": null, "meta": {"z": 1, "a": []}}})")
        << QByteArray("{\n  \"slug\": \"gala\",\n  \"name\": \"F\\u00eate \\ud83c\\udf89\",\n  \"when\": null,\n"
                      "  \"meta\": {\n    \"z\": 1,\n    \"a\": []\n  }\n}");
}

void TestSync::eventRecord()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, record);
    serve(answer.toStdString());
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QCOMPARE(file_bytes(event(u"event.json"_s)), record);
}

// Narrower than the rule for "event": null, false and 0 are not taken as an empty guest list but
// fail the sync, as failuresPassToTheCaller_data() shows.
void TestSync::guestListMeaningNoGuests_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("absent") << QByteArray(R"({"event": {"slug": "gala"}})");
    QTest::newRow("empty list") << QByteArray(R"({"guests": []})");
    QTest::newRow("empty text") << QByteArray(R"({"guests": ""})");
    QTest::newRow("empty object") << QByteArray(R"({"guests": {}})");
}

// An event without guests is a success. Its three folders and its record are made all the same.
void TestSync::guestListMeaningNoGuests()
{
    QFETCH(QByteArray, answer);
    serve(answer.toStdString());
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    for (const QString &made : {u"guests"_s, u"matches"_s, u"uploads"_s})
        QVERIFY2(QFileInfo(event(made)).isDir(), qPrintable(made));
    QVERIFY(QFileInfo(event(u"event.json"_s)).isFile());
    QCOMPARE(guestFolders(), QStringList());
}

void TestSync::guestRecords()
{
    // A record holds exactly name, email, event and created_at, in that order whatever the order
    // of the answer. The member "extra" is dropped, a null email and the number 17 are kept as
    // they are, and a member that is absent becomes an empty text, as for Bo.
    serve(R"({"guests": [
        {"name": "Ana", "email": null, "created_at": "2024-05-01T10:00:00Z", "extra": 1},
        {"name": "Bo"},
        {"created_at": 17, "email": "c\u00e9@example.com", "name": "C\u00e9 \ud83d\ude00"}
    ]})");
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QCOMPARE(file_bytes(guests() + u"/Ana/guest.json"_s),
             QByteArray("{\n  \"name\": \"Ana\",\n  \"email\": null,\n  \"event\": \"gala\",\n"
                        "  \"created_at\": \"2024-05-01T10:00:00Z\"\n}"));
    QCOMPARE(file_bytes(guests() + u"/Bo/guest.json"_s),
             QByteArray("{\n  \"name\": \"Bo\",\n  \"email\": \"\",\n  \"event\": \"gala\",\n  \"created_at\": \"\"\n}"));
    // The folder carries the real characters of the name, while the record inside it has them
    // escaped.
    QCOMPARE(file_bytes(guests() + u"/C\u00e9 \U0001F600/guest.json"_s),
             QByteArray("{\n  \"name\": \"C\\u00e9 \\ud83d\\ude00\",\n  \"email\": \"c\\u00e9@example.com\",\n"
                        "  \"event\": \"gala\",\n  \"created_at\": 17\n}"));
}

void TestSync::guestsWithUnusableNamesSkipped()
{
    Routes routes;
    std::string list;
    for (const char *name : {"", ".", "..", "a/b", "a\\\\b", "c:", "..\\u0000x", "ok"}) {
        // The key is built before the new entry is counted, so the first route is /selfie/0, and
        // the address below takes the size minus one to match. "ok" is the eighth name and gets
        // /selfie/7.
        routes[std::string("/selfie/") + std::to_string(routes.size())] = {200, "jpeg", {}};
        list += std::string(list.empty() ? "" : ", ") + R"({"name": ")" + name + R"(", "selfieUrl": "{base}/selfie/)"
              + std::to_string(routes.size() - 1) + R"("})";
    }
    serve(R"({"guests": [)" + list + "]}", routes);
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    // As with event identifiers, only the name with a NUL is reported; the others are passed over
    // in silence.
    QCOMPARE(outcome.out, std::string("Guest skipped: the guest name \"..\\0x\" holds a NUL character, which no folder name "
                                "can hold\n"));
    QCOMPARE(guestFolders(), QStringList{u"ok"_s});
    // Names such as ".." lead out of the guests folder, so the level above the event is checked
    // for stray entries too.
    QCOMPARE(QDir(data(u"cache/events"_s)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{u"gala"_s});
    // Each guest had an address of its own, so this proves that no selfie was requested for a
    // skipped guest.
    QCOMPARE(server().requested_paths(), (std::vector<std::string>{"/api/operator/event/gala", "/selfie/7"}));
    QCOMPARE(runs(), QStringList{u"gala|ok|"_s + data().chopped(1)});
}

// Each row stops the sync at another step. The lists of present and absent paths show where: what
// comes before the failing step is on disk, what would follow it is not.
void TestSync::failuresPassToTheCaller_data()
{
    // Obstacles put in place before the sync: "file:" or "dir:" and a path in the data folder.
    QTest::addColumn<QStringList>("obstacles");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("withMissingInterpreter");
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QString>("reason");  // part of what the caller receives

    const QString galaFolder = u"cache/events/gala/"_s;
    // These folders are made before the answer's type is judged. An answer that is no object
    // therefore leaves them behind, but no event.json.
    const QStringList folders{galaFolder + u"guests"_s, galaFolder + u"matches"_s, galaFolder + u"uploads"_s};
    const QByteArray threeGuests(R"({"guests": [{"name": "A"}, {"name": "B"}, {"name": "C"}]})");

    // A plain file stands where the folder "state" belongs. "cache/events" comes before it and
    // exists afterwards; "logs" comes after it and does not.
    QTest::newRow("data folder tree") << QStringList{u"file:state"_s} << QByteArray("{}") << false
                                      << QStringList{u"cache/events"_s} << QStringList{u"logs"_s, galaFolder}
        << u"Cannot create folder %1: Not a directory"_s.arg(u"{data}/"_s + u"state"_s);
    QTest::newRow("answer is a list") << QStringList{} << QByteArray(R"([{"guests": []}])") << false << folders
                                      << QStringList{galaFolder + u"event.json"_s}
        << u"The answer for event gala is not a JSON object"_s;
    QTest::newRow("answer is a text") << QStringList{} << QByteArray(R"("gala")") << false << folders
                                      << QStringList{galaFolder + u"event.json"_s}
        << u"The answer for event gala is not a JSON object"_s;
    QTest::newRow("answer is null") << QStringList{} << QByteArray("null") << false << folders
                                    << QStringList{galaFolder + u"event.json"_s}
        << u"The answer for event gala is not a JSON object"_s;
    // The order within the event folder is guests, matches, uploads and then event.json, so only
    // guests exists when matches fails.
    QTest::newRow("matches folder") << QStringList{u"file:"_s + galaFolder + u"matches"_s} << QByteArray("{}") << false
                                    << QStringList{galaFolder + u"guests"_s} << QStringList{galaFolder + u"uploads"_s, galaFolder + u"event.json"_s}
        << u"Cannot create folder %1: Not a directory"_s.arg(u"{data}/"_s + galaFolder + u"matches"_s);
    // A folder in the place of the file makes the write fail. event.json is written before the
    // first guest is handled, so not even the folder for A appears.
    QTest::newRow("event.json") << QStringList{u"dir:"_s + galaFolder + u"event.json"_s} << threeGuests << false << folders
                                << QStringList{galaFolder + u"guests/A"_s}
        << u"Cannot write %1: "_s.arg(u"{data}/"_s + galaFolder + u"event.json"_s);
    // These differ from the empty values in guestListMeaningNoGuests_data(). An object with
    // members is refused while {} is accepted, and event.json has already been written by then.
    for (const char *value : {"null", "true", "false", "0", "3", "\"A\"", "{\"name\": \"A\"}"}) {
        QTest::addRow("guests is %s", value) << QStringList{} << QByteArray(R"({"guests": )") + value + "}" << false
                                             << QStringList{galaFolder + u"event.json"_s} << QStringList{galaFolder + u"guests/A"_s}
                                             << u"The answer for event gala has a \"guests\" member that is not a list"_s;
    }
    // The elements are judged one at a time, not in advance: A is complete before the bad second
    // element stops the sync, and C is never reached.
    for (const char *element : {"5", "\"B\"", "null", "[]", "{\"email\": \"b@x\"}", "{\"name\": 7}", "{\"name\": null}"}) {
        QTest::addRow("guest element %s", element)
            << QStringList{} << QByteArray(R"({"guests": [{"name": "A"}, )") + element + R"(, {"name": "C"}]})" << false
            << QStringList{galaFolder + u"guests/A/guest.json"_s} << QStringList{galaFolder + u"guests/C"_s}
            << u"The answer for event gala has a guest without a text \"name\""_s;
    }
    QTest::newRow("guest folder") << QStringList{u"file:"_s + galaFolder + u"guests/B"_s} << threeGuests << false
                                  << QStringList{galaFolder + u"guests/A/guest.json"_s} << QStringList{galaFolder + u"guests/C"_s}
        << u"Cannot create folder %1: Not a directory"_s.arg(u"{data}/"_s + galaFolder + u"guests/B"_s);
    QTest::newRow("guest.json") << QStringList{u"dir:"_s + galaFolder + u"guests/B/guest.json"_s} << threeGuests << false
                                << QStringList{galaFolder + u"guests/A/guest.json"_s} << QStringList{galaFolder + u"guests/C"_s}
        << u"Cannot write %1: "_s.arg(u"{data}/"_s + galaFolder + u"guests/B/guest.json"_s);
    // An interpreter that cannot be started ends the whole sync, so B gets no folder. A script
    // that starts and then fails does not, as secondSyncRewritesTheSameBytesAndFetchesNothing()
    // shows.
    QTest::newRow("embedding run cannot start")
        << QStringList{} << QByteArray(R"({"guests": [{"name": "A", "selfieUrl": "{base}/selfie/a"}, {"name": "B"}]})") << true
        << QStringList{galaFolder + u"guests/A/guest.json"_s, galaFolder + u"guests/A/selfie.jpg"_s}
        << QStringList{galaFolder + u"guests/A/embedding.npy"_s, galaFolder + u"guests/B"_s}
        << u"Cannot start the embedding script with "_s;
}

void TestSync::failuresPassToTheCaller()
{
    QFETCH(QStringList, obstacles);
    QFETCH(QByteArray, answer);
    QFETCH(bool, withMissingInterpreter);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(QString, reason);
    // The placeholder is replaced together with its slash because data() already ends in one.
    reason.replace(u"{data}/"_s, data());

    for (const QString &obstacle : obstacles) {
        // Takes everything after the first colon, so "dir:cache/x" gives "cache/x" below the data
        // folder.
        const QString path = data(obstacle.section(u':', 1));
        if (obstacle.startsWith(u"dir:"_s))
            QVERIFY(QDir().mkpath(path));
        else
            write_fixture(path, "in the way");
    }
    serve(answer.toStdString(), {{"/selfie/a", {200, "jpeg", {}}}});
    const QString python = withMissingInterpreter ? standIn.beside(u"no-such-interpreter"_s) : standIn.path();
    const Outcome outcome = sync(python);
    QVERIFY2(!outcome.result, "the failure did not reach the caller");
    // The rows hold only a part of the message, because some texts end in a reason that comes from
    // the system.
    QVERIFY2(outcome.error.find(reason.toStdString()) != std::string::npos, outcome.error.c_str());
    // These failures travel only in the outcome's error. Nothing is printed for them, unlike a
    // failed selfie download.
    QCOMPARE(outcome.out, std::string());
    for (const QString &path : present)
        QVERIFY2(QFileInfo::exists(data(path)), qPrintable(u"missing: "_s + path));
    for (const QString &path : absent)
        QVERIFY2(!QFileInfo::exists(data(path)), qPrintable(u"made: "_s + path));
    // Holds for the last row as well: its interpreter does not exist, so nothing could write the
    // log.
    QCOMPARE(runs(), QStringList());
}

void TestSync::selfieStep_data()
{
    QTest::addColumn<QByteArray>("guest");      // the first guest, "Ana"
    QTest::addColumn<QByteArray>("before");     // Ana's selfie before the sync
    QTest::addColumn<int>("status");            // the answer at {base}/selfie/ana
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<bool>("anaRuns");

    // Marks a file that does not exist, both before and after the sync. An empty array cannot
    // serve for that, because an empty selfie is a case of its own.
    const QByteArray none("<missing>");
    const QByteArray fetch(R"({"name": "Ana", "selfieUrl": "{base}/selfie/ana"})");
    QTest::newRow("fetched") << fetch << none << 200 << QByteArray("\xff\xd8 jpeg") << QString() << QByteArray("\xff\xd8 jpeg") << true;
    // An answer of 200 with no bytes still gives a selfie, which is an empty file, and the
    // embedding run follows.
    QTest::newRow("empty body, empty file") << fetch << none << 200 << QByteArray() << QString() << QByteArray() << true;
    QTest::newRow("404") << fetch << none << 404 << QByteArray("not here")
                         << u"Selfie download failed: Ana HTTP status 404 from {base}/selfie/ana\n"_s << none << false;
    QTest::newRow("500") << fetch << none << 500 << QByteArray()
                         << u"Selfie download failed: Ana HTTP status 500 from {base}/selfie/ana\n"_s << none << false;
    // selfieStep() points the redirect at a real file on this machine. Its content must not end up
    // as the selfie.
    QTest::newRow("redirect to a local file") << fetch << none << 302 << QByteArray()
                                              << u"Selfie download failed: Ana {reason}\n"_s
                                              << none << false;
    // A selfie that exists is never fetched again, not even from a new address. The run still
    // starts because there is no embedding yet.
    QTest::newRow("there already, address changed") << QByteArray(R"({"name": "Ana", "selfieUrl": "{base}/selfie/new"})")
                                                    << QByteArray("old") << 200 << QByteArray("new") << QString()
                                                    << QByteArray("old") << true;
    // Existence alone counts, so an empty selfie is not replaced either.
    QTest::newRow("there already, empty") << fetch << QByteArray() << 200 << QByteArray("new") << QString() << QByteArray() << true;
    QTest::newRow("no address, selfie there") << QByteArray(R"({"name": "Ana"})") << QByteArray("old") << 200 << QByteArray()
                                              << QString() << QByteArray("old") << true;
    // Empty values of any type mean that the guest has no selfie address. That is no failure, so
    // nothing is printed, fetched or run.
    for (const char *empty : {"null", "\"\"", "0", "false", "[]", "{}"}) {
        QTest::addRow("address %s, nothing there", empty)
            << QByteArray(R"({"name": "Ana", "selfieUrl": )") + empty + "}" << none << 200 << QByteArray() << QString() << none << false;
    }
    QTest::newRow("relative address") << QByteArray(R"({"name": "Ana", "selfieUrl": "/selfie/ana"})") << none << 200 << QByteArray()
                                      << u"Selfie download failed: Ana The address \"/selfie/ana\" is not a full address: it must begin with a "
                                         "scheme and \"://\", such as \"https://\"\n"_s << none << false;
    QTest::newRow("no scheme, sent nowhere") << QByteArray(R"({"name": "Ana", "selfieUrl": "{host}/selfie/ana"})") << none << 200
                                             << QByteArray("jpeg") << u"Selfie download failed: Ana The address \"{host}/selfie/ana\" is "
                                                                      "not a full address: it must begin with a scheme and \"://\", such "
                                                                      "as \"https://\"\n"_s << none << false;
    // A value that is neither empty nor a text is reported: 7 gives this line, while 0 in the loop
    // above passes silently as no address.
    QTest::newRow("address a number") << QByteArray(R"({"name": "Ana", "selfieUrl": 7})") << none << 200 << QByteArray()
                                      << u"Selfie download failed: Ana the selfie address is not a text\n"_s << none << false;
    QTest::newRow("address an object") << QByteArray(R"({"name": "Ana", "selfieUrl": {"url": "x"}})") << none << 200 << QByteArray()
                                       << u"Selfie download failed: Ana the selfie address is not a text\n"_s << none << false;
}

// Ana's selfie step in every variant; Bo, after her, is always handled.
void TestSync::selfieStep()
{
    QFETCH(QByteArray, guest);
    QFETCH(QByteArray, before);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);
    QFETCH(QByteArray, after);
    QFETCH(bool, anaRuns);

    const QString ana = guests() + u"/Ana/selfie.jpg"_s;
    // The marker leaves the file out, while an empty array writes an empty selfie.
    if (before != "<missing>")
        write_fixture(ana, before);
    const std::string answer = R"({"guests": [)" + guest.toStdString() + R"(, {"name": "Bo", "selfieUrl": "{base}/selfie/bo"}]})";
    // Lies outside the data folder and really exists, so a redirect that was followed would
    // succeed and show up as "local file" in Ana's selfie.
    const QString local = fixture.root(u"secret.jpg"_s);
    write_fixture(local, "local file");
    serve(answer, {{"/selfie/ana", {status, body.toStdString(), status == 302 ? "file://" + local.toStdString() : ""}},
                   {"/selfie/bo", {200, "bo", {}}}});

    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    const QString mismatch = test_support::failure_text_mismatch(QString::fromStdString(outcome.out), server().with_base(line));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(file_bytes(ana), after);
    // Bo comes after Ana, so his selfie and his run prove that no variant of Ana's step ends the
    // sync.
    QCOMPARE(file_bytes(guests() + u"/Bo/selfie.jpg"_s), QByteArray("bo"));
    const QString dataDir = data().chopped(1);
    QStringList expectedRuns;
    if (anaRuns)
        expectedRuns << u"gala|Ana|"_s + dataDir;
    expectedRuns << u"gala|Bo|"_s + dataDir;
    QCOMPARE(runs(), expectedRuns);
    // Ana's address is requested only if she has no selfie and her address is the full one. The
    // relative address "/selfie/ana" lacks "{base}" and so gives false, which means that no
    // request may be seen for it.
    const bool fetchesAna = before == "<missing>" && guest.contains("{base}/selfie/ana");
    std::vector<std::string> expectedPaths{"/api/operator/event/gala"};
    if (fetchesAna)
        expectedPaths.push_back("/selfie/ana");
    expectedPaths.push_back("/selfie/bo");
    // The complete list, in order: a redirect adds no second request, and the address without a
    // scheme causes none.
    QCOMPARE(server().requested_paths(), expectedPaths);
}

// The file system refuses more than a few bytes per file: the transfer succeeds,
// the write fails part-way, and no selfie may be left that would count as whole.
void TestSync::selfieWriteFailingPartWayLeavesNoFile()
{
    serve(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}, {"name": "Bo"}]})",
          {{"/selfie/ana", {200, std::string(100000, 'j'), {}}}});
    rlimit saved{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as saved, which lets the process raise
    // the soft one again. The 100,000 bytes of the selfie exceed 4096, while the small JSON
    // records fit.
    small.rlim_cur = 4096;
    // By default this signal ends the process when a write passes the limit. Once it is ignored,
    // the write returns an error instead, the "File too large" expected below.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &small) == 0);
    const Outcome outcome = sync(standIn.path());
    // Limit and signal are restored before the outcome is checked, because a failing check leaves
    // the function at once and the following tests would inherit both.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    QVERIFY2(outcome.result == true, outcome.error.c_str());
    const QString selfie = guests() + u"/Ana/selfie.jpg"_s;
    QCOMPARE(QString::fromStdString(outcome.out), u"Selfie download failed: Ana Cannot write %1: File too large\n"_s.arg(selfie));
    QVERIFY2(!QFileInfo::exists(selfie), "a partly written selfie was left behind");
    // Hidden files are listed too, so a temporary file left by the failed write would be found.
    QCOMPARE(QDir(guests() + u"/Ana"_s).entryList(QDir::Files | QDir::Hidden), QStringList{u"guest.json"_s});
    // Ana has no whole selfie and Bo has no address, so neither may reach the embedding step.
    QCOMPARE(runs(), QStringList());
    QVERIFY(QFileInfo(guests() + u"/Bo/guest.json"_s).isFile());
}

// A guest name from the server cannot start a line of its own on stdout.
void TestSync::failureLineStaysOneLine()
{
    // The escapes are sent as JSON, so the parsed name holds a real line feed and a carriage
    // return. Each becomes one space in the output, which is why two spaces stand before "HTTP" in
    // the expected line.
    serve(R"({"guests": [{"name": "Ana\nInjected line\r", "selfieUrl": "{base}/selfie/missing"}]})");
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(QString::fromStdString(outcome.out),
             server().with_base(u"Selfie download failed: Ana Injected line  HTTP status 404 from {base}/selfie/missing\n"_s));
}

void TestSync::noEmbeddingRunWithoutBothPaths_data()
{
    QTest::addColumn<bool>("withInterpreter");
    QTest::addColumn<QString>("script");
    QTest::newRow("no interpreter") << false << u"create_embedding.py"_s;
    QTest::newRow("no script") << true << u""_s;
    QTest::newRow("neither") << false << u""_s;
}

// The embedding step needs both the interpreter and the script. If either is empty it is left out
// silently, while the selfie is fetched as usual.
void TestSync::noEmbeddingRunWithoutBothPaths()
{
    QFETCH(bool, withInterpreter);
    QFETCH(QString, script);
    serve(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})", {{"/selfie/ana", {200, "jpeg", {}}}});
    const Outcome outcome = sync(withInterpreter ? standIn.path() : QString(), script);
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(file_bytes(guests() + u"/Ana/selfie.jpg"_s), QByteArray("jpeg"));
    QCOMPARE(runs(), QStringList());
}

// Two guests of one name are handled in turn in the same folder. The second record overwrites the
// first, but the selfie and the embedding of the first are already there, so /selfie/2 is not
// requested and no second run starts.
void TestSync::guestsSharingANameShareOneFolder()
{
    serve(R"({"guests": [
        {"name": "Ana", "email": "first@example.com", "selfieUrl": "{base}/selfie/1"},
        {"name": "Ana", "email": "second@example.com", "selfieUrl": "{base}/selfie/2"}
    ]})",
          {{"/selfie/1", {200, "first", {}}}, {"/selfie/2", {200, "second", {}}}});
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(guestFolders(), QStringList{u"Ana"_s});
    QVERIFY(file_bytes(guests() + u"/Ana/guest.json"_s).contains("second@example.com"));
    QCOMPARE(file_bytes(guests() + u"/Ana/selfie.jpg"_s), QByteArray("first"));
    QCOMPARE(server().requested_paths(), (std::vector<std::string>{"/api/operator/event/gala", "/selfie/1"}));
    QCOMPARE(runs(), QStringList{u"gala|Ana|"_s + data().chopped(1)});
}

void TestSync::secondSyncRewritesTheSameBytesAndFetchesNothing()
{
    // The third name contains "nothing", so the script exits with 3 and makes no embedding for
    // that guest, which leaves one step open for the second sync.
    serve(R"({"event": {"slug": "gala", "name": "Gala \u00e9t\u00e9"}, "guests": [
        {"name": "Ana", "email": null, "selfieUrl": "{base}/selfie/ana"},
        {"name": "Bo", "created_at": "2024-01-01", "selfieUrl": "{base}/selfie/bo"},
        {"name": "makes nothing", "selfieUrl": "{base}/selfie/n"}
    ]})",
          {{"/selfie/ana", {200, "ana", {}}}, {"/selfie/bo", {200, "bo", {}}}, {"/selfie/n", {200, "n", {}}}});
    const Outcome first = sync(standIn.path());
    QVERIFY2(first.result == true, first.error.c_str());
    // One request for the event and three for the selfies.
    QCOMPARE(server().received().size(), size_t(4));
    QCOMPARE(runs().size(), 3);
    // Taken before the two records are spoiled, so equality after the second sync proves that both
    // were rewritten with the same bytes.
    const test_support::FolderTree before = test_support::folder_tree(data(u"cache"_s));
    // Stale records are rewritten, not kept.
    write_fixture(event(u"event.json"_s), "stale");
    write_fixture(guests() + u"/Bo/guest.json"_s, "stale");

    const Outcome second = sync(standIn.path());
    QVERIFY2(second.result == true, second.error.c_str());
    // The failed run of the third guest prints nothing and does not spoil the result.
    QCOMPARE(second.out, std::string());
    QVERIFY2(test_support::folder_tree(data(u"cache"_s)) == before, "the second sync changed the cache");
    // Four from the first sync and one more for the event; the selfies are there already.
    QCOMPARE(server().received().size(), size_t(5));
    QCOMPARE(server().received().back().path, std::string("/api/operator/event/gala"));
    // Only the run that made no embedding is started again.
    const QStringList all = runs();
    // Three runs from the first sync and one more now. Ana and Bo have their embeddings and are
    // passed over.
    QCOMPARE(all.size(), 4);
    QCOMPARE(all.last(), u"gala|makes nothing|"_s + data().chopped(1));
}

// While the body arrives it goes to a hidden temporary file beside the selfie;
// a leftover of that kind counts as no selfie, and a fresh one, which another
// launcher may still be writing, is left alone.
void TestSync::selfieAppearsOnlyWhole()
{
    const QString ana = guests() + u"/Ana"_s;
    QVERIFY(QDir().mkpath(ana));
    // The name has the form of a real temporary file, and "dead" is valid hexadecimal. Only its
    // age, a moment, protects it from removal.
    write_fixture(ana + u"/.selfie.jpg-dead.part"_s, "cut off by a crash");
    // Filled during the second call of the provider below; it stays empty if the transfer never
    // gets that far.
    std::optional<QStringList> midway;
    server().respond([&](const Received &request, httplib::Response &response) {
        if (request.path != "/selfie/ana") {
            response.set_content(server().with_base(std::string(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})")), "application/json");
            return;
        }
        // The provider is called again until it reports the end: the first call sends "jpeg", the
        // second watches the folder and sends "jpeg" again, and the third finishes the body. The
        // counter lives in the lambda, which is why it is mutable.
        response.set_chunked_content_provider("image/jpeg", [&, calls = 0](size_t, httplib::DataSink &sink) mutable {
            // The second piece is sent only once the first has arrived on disk.
            if (++calls == 2) {
                // The deadline keeps the test from hanging if no temporary file appears. The loop
                // then ends and the count of files fails below.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                do {
                    midway = QDir(ana).entryList(QDir::Files | QDir::Hidden, QDir::Name);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                } while (midway->size() < 3 && std::chrono::steady_clock::now() < until);
            }
            if (calls <= 2)
                return sink.write("jpeg", 4);
            sink.done();
            return true;
        });
    });
    const Outcome outcome = sync(standIn.path());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(QString::fromStdString(outcome.out), QString());
    QCOMPARE(file_bytes(ana + u"/selfie.jpg"_s), QByteArray("jpegjpeg"));
    QVERIFY(midway.has_value());
    // Half-way: the leftover, the record and one new temporary file, no selfie.
    QStringList temporary = *midway;
    temporary.removeOne(u".selfie.jpg-dead.part"_s);
    temporary.removeOne(u"guest.json"_s);
    QCOMPARE(temporary.size(), 1);
    QVERIFY2(temporary[0].startsWith(u".selfie.jpg-"_s) && temporary[0].endsWith(u".part"_s), qPrintable(midway->join(u' ')));
    // The new temporary file is gone once the selfie is whole, while the fresh leftover is still
    // there.
    QCOMPARE(QDir(ana).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{u".selfie.jpg-dead.part"_s, u"embedding.npy"_s, u"guest.json"_s, u"selfie.jpg"_s}));
    QCOMPARE(runs(), QStringList{u"gala|Ana|"_s + data().chopped(1)});
}

// A crash leaves its temporary selfie behind; the next fetch of that guest's
// selfie removes it once nothing has written to it for twice the wait limit.
// Anything else stays.
void TestSync::staleTemporarySelfies_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("minutesOld");
    QTest::addColumn<bool>("asLink");
    QTest::addColumn<bool>("selfieThere");
    QTest::addColumn<bool>("removed");
    // Ten minutes lie beyond the age at which a leftover is removed; 59 seconds, two rows further
    // down, do not reach it.
    QTest::newRow("left by a crash") << u".selfie.jpg-9f3c2a.part"_s << 10 << false << false << true;
    QTest::newRow("written a moment ago") << u".selfie.jpg-9f3c2a.part"_s << 0 << false << false << false;
    QTest::newRow("written 59 s ago") << u".selfie.jpg-9f3c2a.part"_s << -59 << false << false << false;
    // The clean-up belongs to the fetch. A selfie that exists is not fetched, so even an old
    // leftover stays.
    QTest::newRow("selfie there, nothing fetched") << u".selfie.jpg-9f3c2a.part"_s << 10 << false << true << false;
    // From here on the age would allow removal, but the name or the kind of entry does not fit.
    // The middle part has to be lower-case hexadecimal, and 17 digits are too many.
    QTest::newRow("not hexadecimal") << u".selfie.jpg-notes.part"_s << 10 << false << false << false;
    QTest::newRow("17 digits") << u".selfie.jpg-123456789abcdef01.part"_s << 10 << false << false << false;
    QTest::newRow("upper-case digits") << u".selfie.jpg-9F3C.part"_s << 10 << false << false << false;
    QTest::newRow("another file's") << u".guest.json-9f3c.part"_s << 10 << false << false << false;
    QTest::newRow("a link of that name") << u".selfie.jpg-9f3c.part"_s << 10 << true << false << false;
}

void TestSync::staleTemporarySelfies()
{
    QFETCH(QString, name);
    QFETCH(int, minutesOld);
    QFETCH(bool, asLink);
    QFETCH(bool, selfieThere);
    QFETCH(bool, removed);
    const QString ana = guests() + u"/Ana"_s;
    QVERIFY(QDir().mkpath(ana));
    const QString leftover = ana + u"/"_s + name;
    const QString target = data(u"outside.part"_s);
    // For a link the content goes to a file outside the guest's folder, which must survive as
    // well.
    write_fixture(asLink ? target : leftover, "cut off by a crash");
    if (asLink)
        QVERIFY(QFile::link(target, leftover));
    if (selfieThere)
        write_fixture(ana + u"/selfie.jpg"_s, "jpeg");
    // Minutes, or seconds when negative.
    const qint64 seconds = minutesOld >= 0 ? minutesOld * 60 : -minutesOld;
    QFile file(asLink ? target : leftover);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Set after the content is written, because a later write would make the file new again. For a
    // link it is the target that is aged.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-seconds), QFileDevice::FileModificationTime));
    file.close();
    server().respond([&](const Received &request, httplib::Response &response) {
        if (request.path == "/selfie/ana")
            response.set_content("jpegjpeg", "image/jpeg");
        else
            response.set_content(server().with_base(std::string(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})")), "application/json");
    });
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(QString::fromStdString(outcome.out), QString());
    // exists() follows a link and is false for one whose target is gone, so the link itself is
    // asked for too. Only when both are false was the entry removed.
    QCOMPARE(!QFileInfo(leftover).exists() && !QFileInfo(leftover).isSymLink(), removed);
    QVERIFY2(QFileInfo::exists(asLink ? target : ana + u"/selfie.jpg"_s), "the selfie or the link's target is gone");
    QCOMPARE(file_bytes(ana + u"/selfie.jpg"_s), QByteArray(selfieThere ? "jpeg" : "jpegjpeg"));
}

// Something else made "selfie.jpg" while the body arrived: it stays as it is.
void TestSync::selfieMadeMeanwhileIsNotReplaced()
{
    const QString selfie = guests() + u"/Ana/selfie.jpg"_s;
    server().respond([&](const Received &request, httplib::Response &response) {
        if (request.path != "/selfie/ana") {
            response.set_content(server().with_base(std::string(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})")), "application/json");
            return;
        }
        // Written while the request is being answered. The sync has already found no selfie by
        // then, or it would not have asked for one, so only the final step can notice the new
        // file.
        write_fixture(selfie, "made meanwhile");
        response.set_content("fetched", "image/jpeg");
    });
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    // The clash is reported like a failed download, and the sync as a whole still succeeds.
    QCOMPARE(QString::fromStdString(outcome.out),
             u"Selfie download failed: Ana Cannot write %1: a file of that name exists\n"_s.arg(selfie));
    QCOMPARE(file_bytes(selfie), QByteArray("made meanwhile"));
    // The temporary file with the fetched bytes must not remain beside the selfie that was kept.
    QCOMPARE(QDir(guests() + u"/Ana"_s).entryList(QDir::Files | QDir::Hidden, QDir::Name),
             (QStringList{u"guest.json"_s, u"selfie.jpg"_s}));
}

// A selfie of the largest size allowed arrives whole without being held in memory.
void TestSync::selfieAtItsLimitIsStreamed()
{
    constexpr size_t PIECE = 1 << 20;
    // Whole pieces only: the body reaches the limit exactly as long as the limit is a multiple of
    // 1 MiB, since the division drops any remainder.
    constexpr size_t PIECES = remote_api::MAX_SELFIE_BYTES / PIECE;
    const std::string piece(PIECE, 'j');
    server().respond([&](const Received &request, httplib::Response &response) {
        if (request.path != "/selfie/ana") {
            response.set_content(server().with_base(std::string(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})")), "application/json");
            return;
        }
        // The same piece is sent again and again, so the server, whose handler runs in this
        // process and counts towards its memory, does not hold the body either. The offset says
        // how much has been sent, and min() keeps the last write within the announced length.
        response.set_content_provider(PIECE * PIECES, "image/jpeg", [&](size_t offset, size_t, httplib::DataSink &sink) {
            return sink.write(piece.data(), std::min(PIECE, PIECE * PIECES - offset));
        });
    });
    // A peak never falls, so the difference between the two readings is what the sync added to it.
    const double before = test_support::peak_resident_mib();
    const Outcome outcome = sync();
    const double after = test_support::peak_resident_mib();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(QString::fromStdString(outcome.out), QString());
    QCOMPARE(QFileInfo(guests() + u"/Ana/selfie.jpg"_s).size(), qint64(PIECE * PIECES));
    const long grownMiB = static_cast<long>(after - before);
    // A body held in memory would raise the peak by about PIECES MiB; the allowance of 32 covers
    // buffers.
    QVERIFY2(grownMiB < 32, qPrintable(u"the peak grew by %1 MiB"_s.arg(grownMiB)));
}

// The moc output is included at the end because it needs the full class definition, which exists
// only in this source file.
QTEST_APPLESS_MAIN(TestSync)
#include "test_sync.moc"
