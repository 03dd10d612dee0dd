/*
 * Runs the program's web calls against small servers on this machine and checks both ends: the
 * request that arrived, and the result and failure line the caller got. A typical test points the
 * calls at a server with useBase, runs one through captured, which wraps invoke, and then reads
 * the requests the server recorded. The base address is state of the whole process, so init resets
 * it before each row. The timing test goes around these helpers: it calls the HTTP client
 * directly, with a one-second limit, against a server that sends its answer in timed pieces.
 */
#include "base/remote_api.h"

#include "base/http_client.h"
#include "base/launcher_log.h"
#include "base/paths.h"
#include "base/web_address.h"
#include "support/failure_line.h"
#include "support/local_server.h"
#include "support/socket_server.h"
#include "support/stream_capture.h"
#include "support/test_startup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <optional>

namespace {

#ifdef _WIN32
// Wine's ntdll.dll exports wine_get_version and a real Windows has no such export, so finding the
// name is enough. The module handle is only borrowed from the running process and must not be
// freed.
bool under_wine()
{
    const HMODULE system = ::GetModuleHandleW(L"ntdll.dll");
    return system && ::GetProcAddress(system, "wine_get_version") != nullptr;
}
#else
// A constant elsewhere, so the tests can ask without an #ifdef of their own.
bool under_wine()
{
    return false;
}
#endif

} // namespace

using namespace Qt::StringLiterals;
using remote_api::Exchange;
using test_support::LocalServer;
using test_support::Received;

// QFETCH takes row values out of QVariant, which needs the type declared to Qt. The macro must
// stand outside every namespace.
Q_DECLARE_METATYPE(remote_api::Exchange)

enum class Call { EventList, GuestReset, MatchUpload, StatusUpdate };
Q_DECLARE_METATYPE(Call)

namespace {

// Replaces the settings for the whole process, and they stay until the next call. With enabled
// false the web calls return without sending anything.
void useBase(const QString &base, bool enabled = true)
{
    remote_api::init_settings({base, enabled});
}

// Tells an absent header from an empty one, which header() below cannot: it gives an empty text
// for both.
bool hasHeader(const Received &request, const char *name)
{
    return request.headers.find(name) != request.headers.end();
}

std::string header(const Received &request, const char *name)
{
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

// The type is application/json even for rows whose body is not JSON, so such an answer can only be
// refused for its body or its status.
void answer(httplib::Response &response, int status, const std::string &body)
{
    response.status = status;
    response.set_content(body, "application/json");
}

// The location may be a bare path such as "/moved/here", which the client resolves against the
// address it asked, or a full address with its own scheme.
void redirect(httplib::Response &response, int status, const std::string &location)
{
    response.status = status;
    response.set_header("Location", location);
}

// An HTTP server on 127.0.0.1 that takes one request at a time, reading a
// request body in slow pieces if told so, and sends its answer piece by piece,
// each after its pause: the shapes of a slow or stalled peer.
class DripServer
{
public:
    // The pause comes before the bytes: {600, "ab"} stays silent for 600 ms and then sends two
    // bytes.
    struct Piece {
        int pause_ms;
        std::string bytes;
    };
    // Slows down only the body. The pause is made before each read of at most this many bytes; the
    // request's head is read without pauses.
    struct SlowReading {
        size_t piece = 0;  // 0: the request is read at once
        int pause_ms = 0;
    };

    // Members are initialised in the order of their declaration, so the answer and the reading
    // pace are in place before the server, declared last, starts to use them.
    DripServer(std::vector<Piece> answer, SlowReading reading) : answer(std::move(answer)), reading(reading) {}

    // The path is only there to make a full address: the server answers any request alike.
    std::string url() const { return server.url("/drip"); }
    // Counts over all connections and is never set back, so one object suits one exchange with a
    // body.
    size_t body_bytes_read() const { return body_read; }

private:
    // Serves one connection: the whole request is read first, then the pieces go out in order. A
    // request that breaks off gets no answer at all.
    void answer_one(const test_support::SocketServer &socket, int connection)
    {
        if (!read_request(socket, connection))
            return;
        for (const Piece &piece : answer) {
            socket.pause(piece.pause_ms);
            // Asked after the pause, because the server may have been told to stop in the
            // meantime.
            if (socket.stopping() || !socket.send_all(connection, piece.bytes))
                return;
        }
        // Holds the connection open until the client is done with it.
        char ignored[256];
        // Whatever still arrives is thrown away. The loop ends when the client closes, which makes
        // recv return 0, on an error, or when waiting for data gives up.
        while (socket.wait_readable(connection) && ::recv(connection, ignored, sizeof ignored, 0) > 0) {
        }
    }

    // Returns true once the head and as many body bytes as it announces have arrived, and false if
    // the connection ends or the wait is given up before that.
    bool read_request(const test_support::SocketServer &socket, int connection)
    {
        std::string head;
        char buffer[65536];
        // One byte at a time, so that reading stops exactly behind the blank line. A larger read
        // could swallow the start of the body, which would then be missing from the count below.
        while (head.find("\r\n\r\n") == std::string::npos) {
            if (!socket.wait_readable(connection))
                return false;
            const auto got = ::recv(connection, buffer, 1, 0);
            if (got <= 0)
                return false;
            head.append(buffer, 1);
        }
        const size_t length_at = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the carriage return behind
        // the digits. Without the header the length is 0, so a GET is complete with its head.
        const size_t length = length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + 16));
        while (body_read < length) {
            if (reading.piece)
                socket.pause(reading.pause_ms);
            if (!socket.wait_readable(connection))
                return false;
            // Never asks for more than the announced rest, since recv would otherwise wait for
            // bytes that do not come. A slow reading piece must not be larger than the buffer of
            // 65536 bytes.
            const size_t want = std::min(length - body_read, reading.piece ? reading.piece : sizeof buffer);
            const auto got = ::recv(connection, buffer, static_cast<int>(want), 0);
            if (got <= 0)
                return false;
            body_read += static_cast<size_t>(got);
        }
        return true;
    }

    std::vector<Piece> answer;
    SlowReading reading;
    // Written while the server handles the connection and read by the test afterwards, hence
    // atomic.
    std::atomic<size_t> body_read = 0;
    // Last: it ends before the members its answers use.
    test_support::SocketServer server{
        [this](const test_support::SocketServer &socket, int connection) { answer_one(socket, connection); },
        [](int listener) {
            // A small window: the sender learns of each slow read as it happens.
            const int small = 4096;
            ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&small), sizeof small);
        }};
};

} // namespace

// Lets one column of the timing table hold a whole scripted answer.
Q_DECLARE_METATYPE(std::vector<DripServer::Piece>)

class TestRemoteApi : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests of the run and removed at its end. What one test writes is still there
    // for the next, so file names must not clash by accident.
    QTemporaryDir folder;
    QString photo;  // a small file for the match upload

    // Runs one web call with its usual arguments; the result is the event list,
    // or "true"/"false" for the other calls.
    QStringList invoke(Call call);
    QString captured(Call call, QStringList *result = nullptr);

private Q_SLOTS:
    void initTestCase();
    void init();
    void settingsFromEnvironment_data();
    void settingsFromEnvironment();
    void exchangeRules_data();
    void exchangeRules();
    void webCallsSwitchedOff();
    void eventListAnswers_data();
    void eventListAnswers();
    void postAnswers_data();
    void postAnswers();
    void postBodiesAsSent_data();
    void postBodiesAsSent();
    void uploadSendsThePartsInOrder_data();
    void uploadSendsThePartsInOrder();
    void uploadWithoutReadableFileSendsNothing_data();
    void uploadWithoutReadableFileSendsNothing();
    void redirectsFollowed_data();
    void redirectsFollowed();
    void redirectsThatMustFail_data();
    void redirectsThatMustFail();
    void noCookieOrCredentialCarriedOver();
    void unusableAddresses_data();
    void unusableAddresses();
    void selfSignedCertificateRefused();
    void certificatesRefusedBySystemServers_data();
    void certificatesRefusedBySystemServers();
    void failureLinesAlsoGoToTheLauncherLog();
    void launcherLogThatCannotBeWrittenIsSaidOnce();
    void silentServerEndsTheEventListAfterItsLimit();
    void waitLimits_data();
    void waitLimits();
    void addressWithoutSchemeSendsNothing_data();
    void addressWithoutSchemeSendsNothing();
    void printableAddress_data();
    void printableAddress();
    void passwordNeverPrinted();
    void answerLongerThanTheLimit_data();
    void answerLongerThanTheLimit();
};

// The arguments here and the bodies expected in postBodiesAsSent_data belong together: 12, 3 and
// 40 come back there as processed, matches and guests. Change both at once.
QStringList TestRemoteApi::invoke(Call call)
{
    // Wraps a plain yes or no in a list, so that all calls share one result type and one test can
    // run any of them.
    const auto text = [](bool ok) { return QStringList{ok ? u"true"_s : u"false"_s}; };
    switch (call) {
    case Call::EventList: return remote_api::fetch_remote_events();
    case Call::GuestReset: return text(remote_api::remove_remote_guest_matches(u"gala"_s, u"Zo\u00eb"_s));
    case Call::MatchUpload: return text(remote_api::upload_match(u"gala"_s, u"Zo\u00eb"_s, photo));
    case Call::StatusUpdate: return text(remote_api::update_remote_status(u"gala"_s, 12, 3, 40));
    }
    // Reached only for a value that is none of the enumerators. The switch has no default, so a
    // compiler can warn when a new call lacks its case.
    return {};
}

// Returns what the call wrote to standard output, decoded as UTF-8; an empty text means that no
// failure line was printed. The call's own result is handed over only if the caller gives a place
// for it.
QString TestRemoteApi::captured(Call call, QStringList *result)
{
    QStringList got;
    const std::string out = test_support::capture_stdout([&] { got = invoke(call); });
    if (result)
        *result = got;
    return QString::fromStdString(out);
}

// Runs once, before the first test. The photo must exist by then, because invoke uploads it in
// many of the later rows.
void TestRemoteApi::initTestCase()
{
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath(u"photos"_s));
    photo = folder.filePath(u"photos/match 1.jpg"_s);
    QFile file(photo);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The length is given because of the NUL: without it the array would end after two bytes. The
    // line break and the 0x1a byte would show any handling of the file as text.
    file.write(QByteArray("\xff\xd8\x00\r\n\x1a jpeg", 11));
}

// Runs before every test function and every row. A test that forgets to set its own base address
// ends at this machine instead of at the program's default address.
void TestRemoteApi::init()
{
    useBase(u"http://127.0.0.1:1"_s);
}

void TestRemoteApi::settingsFromEnvironment_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("enabled");

    // Taken from the program itself, so the rows stay right when the default address changes.
    const QString fallback = web_address::default_base_address();
    QTest::newRow("nothing set") << QStringList{} << fallback << true;
    QTest::newRow("url kept") << QStringList{u"KESTRION_WEB_URL=http://h:8/app"_s} << u"http://h:8/app"_s << true;
    QTest::newRow("every trailing slash removed") << QStringList{u"KESTRION_WEB_URL=http://h///"_s} << u"http://h"_s << true;
    // Set to nothing is not the same as not set: the default address does not step in.
    QTest::newRow("empty url stays empty") << QStringList{u"KESTRION_WEB_URL="_s} << u""_s << true;
    QTest::newRow("slash alone gives empty") << QStringList{u"KESTRION_WEB_URL=/"_s} << u""_s << true;
    // The last slash has a space behind it, so it is not a trailing one, and the spaces themselves
    // are not trimmed.
    QTest::newRow("inner slashes and spaces kept") << QStringList{u"KESTRION_WEB_URL= http://h/a/ "_s} << u" http://h/a/ "_s << true;
    // Only the exact text "0" switches the calls off. The rows below show that an added space, a
    // second zero, an empty value or "false" leaves them on.
    QTest::newRow("sync 0 switches off") << QStringList{u"KESTRION_REMOTE_SYNC=0"_s} << fallback << false;
    QTest::newRow("sync 1") << QStringList{u"KESTRION_REMOTE_SYNC=1"_s} << fallback << true;
    QTest::newRow("sync empty") << QStringList{u"KESTRION_REMOTE_SYNC="_s} << fallback << true;
    QTest::newRow("sync with space") << QStringList{u"KESTRION_REMOTE_SYNC=0 "_s} << fallback << true;
    QTest::newRow("sync 00") << QStringList{u"KESTRION_REMOTE_SYNC=00"_s} << fallback << true;
    QTest::newRow("sync false") << QStringList{u"KESTRION_REMOTE_SYNC=false"_s} << fallback << true;
}

void TestRemoteApi::settingsFromEnvironment()
{
    QFETCH(QStringList, entries);
    QFETCH(QString, url);
    QFETCH(bool, enabled);
    // Reads an environment built from the row, not the one of the running process, so the
    // variables of the machine do not matter.
    const remote_api::Settings settings = remote_api::settings_from_environment(test_startup::environment(entries));
    QCOMPARE(settings.WEB_APP_URL, url);
    QCOMPARE(settings.REMOTE_ENABLED, enabled);
    QVERIFY(web_address::default_base_address().startsWith(u"https://"_s));
}

// Event detail and selfie download have no entry in Call, so this table is the only place here
// that checks them.
void TestRemoteApi::exchangeRules_data()
{
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("context");
    QTest::newRow("event list") << Exchange::EventList << 10 << u"Remote events fetch failed:"_s;
    QTest::newRow("event detail") << Exchange::EventDetail << 20 << u"Remote event sync failed:"_s;
    QTest::newRow("guest reset") << Exchange::GuestReset << 20 << u"Remote guest reset failed:"_s;
    QTest::newRow("match upload") << Exchange::MatchUpload << 60 << u"Remote match upload failed:"_s;
    QTest::newRow("status update") << Exchange::StatusUpdate << 10 << u"Remote status update failed:"_s;
    QTest::newRow("selfie download") << Exchange::SelfieDownload << 30 << u"Selfie download failed:"_s;
}

// Only the event list's limit is waited for for real (below); the others are read here.
void TestRemoteApi::exchangeRules()
{
    QFETCH(Exchange, exchange);
    QFETCH(int, seconds);
    QFETCH(QString, context);
    // count() gives the number in the duration's own unit, so this also holds the limit to being
    // kept in whole seconds.
    QCOMPARE(remote_api::rules(exchange).wait_limit.count(), seconds);
    QCOMPARE(QString::fromUtf8(remote_api::rules(exchange).failure_context), context);
}

// The base address leads to a running server, so the empty request list at the end comes from the
// switch and not from a dead address. Being switched off is no failure either: nothing is printed,
// and the result is the empty list or "false".
void TestRemoteApi::webCallsSwitchedOff()
{
    LocalServer server;
    useBase(server.base_url(), false);
    for (const Call call : {Call::EventList, Call::GuestReset, Call::MatchUpload, Call::StatusUpdate}) {
        QStringList result;
        QCOMPARE(captured(call, &result), QString());
        QCOMPARE(result, call == Call::EventList ? QStringList() : QStringList{u"false"_s});
    }
    QCOMPARE(server.received().size(), size_t(0));
}

// Each row gives an answer, the events that must come out of it and the text that must be printed.
// An empty line means that the call stays silent.
void TestRemoteApi::eventListAnswers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("line");

    const QString none;
    const QString notObject = u"Remote events fetch failed: the answer is not a JSON object\n"_s;
    const QString notList = u"Remote events fetch failed: the answer's \"events\" member is not a list\n"_s;
    const QString notTexts = u"Remote events fetch failed: the answer's \"events\" list holds an entry that is not a text\n"_s;
    // {reason} takes the place of words this table does not settle, which is why the test compares
    // through failure_text_mismatch and not with QCOMPARE.
    const QString unreadable = u"Remote events fetch failed: {reason}\n"_s;

    QTest::newRow("list kept as sent") << 200 << QByteArray(R"({"events": ["b", "A", "b", "f\u00eate"], "x": 1})")
                                       << QStringList{u"b"_s, u"A"_s, u"b"_s, u"f\u00eate"_s} << none;
    QTest::newRow("empty list") << 200 << QByteArray(R"({"events": []})") << QStringList{} << none;
    // A missing member means no events and is no failure, while a member that is null, as in a row
    // below, is one.
    QTest::newRow("no events member") << 200 << QByteArray(R"({"other": [1]})") << QStringList{} << none;
    // The body holds a usable list on purpose of the check: the status decides before the body
    // counts.
    QTest::newRow("status 404") << 404 << QByteArray(R"({"events": ["x"]})") << QStringList{}
                                << u"Remote events fetch failed: HTTP status 404 from {base}/api/operator/events\n"_s;
    QTest::newRow("status 500") << 500 << QByteArray("oops") << QStringList{}
                                << u"Remote events fetch failed: HTTP status 500 from {base}/api/operator/events\n"_s;
    QTest::newRow("not JSON") << 200 << QByteArray("<html>") << QStringList{} << unreadable;
    QTest::newRow("empty body") << 200 << QByteArray() << QStringList{} << unreadable;
    QTest::newRow("answer is a list") << 200 << QByteArray(R"(["a"])") << QStringList{} << notObject;
    QTest::newRow("answer is a text") << 200 << QByteArray(R"("a")") << QStringList{} << notObject;
    QTest::newRow("answer is null") << 200 << QByteArray("null") << QStringList{} << notObject;
    QTest::newRow("events null") << 200 << QByteArray(R"({"events": null})") << QStringList{} << notList;
    QTest::newRow("events a number") << 200 << QByteArray(R"({"events": 3})") << QStringList{} << notList;
    QTest::newRow("events a text") << 200 << QByteArray(R"({"events": "gala"})") << QStringList{} << notList;
    QTest::newRow("events an object") << 200 << QByteArray(R"({"events": {"a": "b"}})") << QStringList{} << notList;
    // One entry of the wrong type spoils the whole list, so "a" is not kept. Entries that are
    // texts but cannot be folder names, further down, are left out one by one.
    QTest::newRow("list with a number") << 200 << QByteArray(R"({"events": ["a", 1]})") << QStringList{} << notTexts;
    QTest::newRow("list with an object") << 200 << QByteArray(R"({"events": [{"slug": "a"}]})") << QStringList{} << notTexts;
    QTest::newRow("list with null") << 200 << QByteArray(R"({"events": ["a", null]})") << QStringList{} << notTexts;
    const QString tooLong = u"Remote events fetch failed: an event identifier of %1 characters is left out: no folder name "
                             "can be longer than 255\n"_s;
    // 255 is still allowed; the next row shows that 256 is the first length refused.
    QTest::newRow("identifier of 255 kept") << 200 << "{\"events\": [\"" + QByteArray(255, 'k') + "\"]}"
                                            << QStringList{QString(255, u'k')} << none;
    QTest::newRow("identifier of 256 left out, the others kept")
        << 200 << "{\"events\": [\"a\", \"" + QByteArray(256, 'x') + "\", \"b\"]}" << QStringList{u"a"_s, u"b"_s}
        << tooLong.arg(256);
    // Each of these characters takes two UTF-16 units and four UTF-8 bytes. The 256 in the message
    // is therefore neither the 128 characters nor the 512 bytes, but the length of the QString.
    QTest::newRow("128 characters beyond U+FFFF, 256 UTF-16 units")
        << 200 << "{\"events\": [\"" + u"\U0001F600"_s.repeated(128).toUtf8() + "\"]}" << QStringList{} << tooLong.arg(256);
    // Each entry left out gets its own line, which names the length and does not repeat the
    // million characters.
    QTest::newRow("two of a million characters")
        << 200 << "{\"events\": [\"" + QByteArray(1000000, 'x') + "\", \"gala\", \"" + QByteArray(1000000, 'y') + "\"]}"
        << QStringList{u"gala"_s} << tooLong.arg(1000000) + tooLong.arg(1000000);
    // The worker would be started on "ga", another event.
    QTest::newRow("identifier with a NUL left out, the others kept")
        << 200 << QByteArray(R"({"events": ["a", "ga\u0000la", "b"]})") << QStringList{u"a"_s, u"b"_s}
        << u"Remote events fetch failed: the event identifier \"ga\\0la\" is left out: it holds a NUL character, "
           "which no folder name can hold\n"_s;
    // Every bracket is closed again, so this is correct JSON and can only be refused for its
    // depth.
    const QByteArray deep = QByteArray(100000, '[') + QByteArray(100000, ']');
    QTest::newRow("events nested too deep") << 200 << "{\"events\": [" + deep + "]}" << QStringList{}
                                            << u"Remote events fetch failed: JSON nested deeper than 512 levels\n"_s;
    // Of the answer only "events" is read; the rest need only be JSON.
    QTest::newRow("100,000 levels in another member") << 200 << "{\"x\": " + deep + ", \"events\": [\"gala\"]}"
                                                      << QStringList{u"gala"_s} << none;
    // The events come first and are complete, yet the brackets behind them are never closed. The
    // answer as a whole is then not JSON, and nothing of it is used.
    QTest::newRow("another member deep and cut off") << 200 << QByteArray(R"({"events": [], "x": )") + QByteArray(100000, '[')
                                                     << QStringList{} << unreadable;
    // Half a surrogate pair, once in a value and once in a member's name. Neither is part of
    // "events", so neither matters.
    QTest::newRow("lone surrogate escape in another member")
        << 200 << QByteArray(R"({"note": "\ud800", "events": ["gala"], "\udc00": 1})") << QStringList{u"gala"_s} << none;
    // Here the broken text is in the list itself, so "gala" is lost as well. The backslash has 23
    // bytes before it: 20 up to the quote that opens the second entry, that quote, and "ga".
    QTest::newRow("lone surrogate escape in an identifier")
        << 200 << QByteArray(R"({"events": ["gala", "ga\ud800"]})") << QStringList{}
        << u"Remote events fetch failed: a text with the lone surrogate escape \\ud800 after 23 bytes, which stands for no character\n"_s;
    // The given length of 34 carries the bytes behind the NUL along. Without it the array would
    // end at the 20 bytes of a correct answer, and the row would test nothing.
    QTest::newRow("NUL after the answer") << 200 << QByteArray("{\"events\": [\"gala\"]}\0 not JSON {{{", 34)
                                          << QStringList{}
                                          << u"Remote events fetch failed: a NUL byte after 20 bytes: JSON text never holds one\n"_s;
}

void TestRemoteApi::eventListAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);
    QFETCH(QString, line);

    LocalServer server;
    // The responder holds references to the row's variables. They are declared before the server
    // and so outlive it.
    server.respond([&](const Received &, httplib::Response &response) { answer(response, status, body.toStdString()); });
    useBase(server.base_url());
    QStringList result;
    // The server's port is known only now, so with_base puts its address in place of {base}.
    const QString mismatch = test_support::failure_text_mismatch(captured(Call::EventList, &result), server.with_base(line));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, events);

    const std::vector<Received> received = server.received();
    // Exactly one request, in the failing rows too: no answer makes the call try again.
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received[0].method, std::string("GET"));
    QCOMPARE(received[0].path, std::string("/api/operator/events"));
}

// Builds twelve rows, three calls with four answers each. For these calls the status alone
// decides; a body that is empty or not JSON does no harm.
void TestRemoteApi::postAnswers_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("line");

    const struct {
        const char *name;
        Call call;
        const char *context;
        const char *path;
    } calls[] = {
        {"reset", Call::GuestReset, "Remote guest reset failed:", "/api/operator/reset-guest"},
        {"upload", Call::MatchUpload, "Remote match upload failed:", "/api/operator/match"},
        {"status", Call::StatusUpdate, "Remote status update failed:", "/api/operator/status"},
    };
    for (const auto &c : calls) {
        // Two gaps are filled at different times: %1 by arg in the rows below, {base} by the test
        // once its server runs. The reset row for 404 becomes "Remote guest reset failed: HTTP
        // status 404 from {base}/api/operator/reset-guest".
        const QString failed = QString::fromUtf8(c.context) + u" HTTP status %1 from {base}"_s + QString::fromUtf8(c.path) + u"\n"_s;
        QTest::addRow("%s: 200, empty body", c.name) << c.call << 200 << QByteArray() << QString();
        QTest::addRow("%s: 201, body not JSON", c.name) << c.call << 201 << QByteArray("<html>") << QString();
        QTest::addRow("%s: 404", c.name) << c.call << 404 << QByteArray("{}") << failed.arg(404);
        QTest::addRow("%s: 500", c.name) << c.call << 500 << QByteArray() << failed.arg(500);
    }
}

void TestRemoteApi::postAnswers()
{
    QFETCH(Call, call);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, line);

    LocalServer server;
    server.respond([&](const Received &, httplib::Response &response) { answer(response, status, body.toStdString()); });
    useBase(server.base_url());
    QStringList result;
    // These lines have no {reason}, so they are compared letter for letter.
    QCOMPARE(captured(call, &result), server.with_base(line));
    // The expected result follows from the line: a call that prints nothing must have returned
    // true, and one that prints a failure must have returned false.
    QCOMPARE(result, QStringList{line.isEmpty() ? u"true"_s : u"false"_s});
    QCOMPARE(server.received().size(), size_t(1));
}

void TestRemoteApi::postBodiesAsSent_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("guest reset") << Call::GuestReset << QByteArray("/api/operator/reset-guest")
                                 << QByteArray(R"({"event":"gala","guest":"Zo\u00eb"})");
    QTest::newRow("status update") << Call::StatusUpdate << QByteArray("/api/operator/status")
                                   << QByteArray(R"({"event":"gala","processed":12,"matches":3,"guests":40})");
}

void TestRemoteApi::postBodiesAsSent()
{
    QFETCH(Call, call);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, body);

    LocalServer server;
    server.respond([](const Received &, httplib::Response &response) { response.status = 200; });
    // Three slashes at the end go through the same reading of the environment as in the program.
    // If one survived, the path below would start with more than one slash.
    const QProcessEnvironment env = test_startup::environment({u"KESTRION_WEB_URL="_s + server.base_url() + u"///"_s});
    useBase(remote_api::settings_from_environment(env).WEB_APP_URL);
    QCOMPARE(captured(call), QString());

    const std::vector<Received> received = server.received();
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received[0].method, std::string("POST"));
    QCOMPARE(received[0].path, path.toStdString());
    QCOMPARE(received[0].body, body.toStdString());
    QCOMPARE(header(received[0], "Content-Type"), std::string("application/json"));
    // With that header a client holds the body back until the server gives an interim answer or a
    // wait runs out.
    QVERIFY2(!hasHeader(received[0], "Expect"), "curl's Expect: 100-continue was sent");
}

// The name sent is what follows the last slash or backslash. On POSIX systems "odd\name.jpg" is
// the name of a single file and still arrives as "name.jpg".
void TestRemoteApi::uploadSendsThePartsInOrder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QByteArray>("fileName");
    QTest::newRow("file in a folder") << u"photos/match 1.jpg"_s << QByteArray("match 1.jpg");
    QTest::newRow("backslash also cuts") << u"photos/odd\\name.jpg"_s << QByteArray("name.jpg");
    // The type is the same for every upload and does not follow from the file's name or content.
    QTest::newRow("not a jpeg, still image/jpeg") << u"photos/notes.txt"_s << QByteArray("notes.txt");
}

void TestRemoteApi::uploadSendsThePartsInOrder()
{
    QFETCH(QString, relative);
    QFETCH(QByteArray, fileName);

    // The first row writes over the photo that invoke uploads, so the later tests send this larger
    // file.
    const QString path = folder.filePath(relative);
    // The 22 bytes hold a NUL, line breaks and a line that looks like a multipart boundary, each
    // of which could cut the part short if it were handled as text.
    const QByteArray content = QByteArray("\xff\xd8\x00\r\n--boundary-like\r\n", 22) + QByteArray(200000, 'x');
    // On Windows the backslash names a folder on the way.
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    // Closing writes out what is still buffered. The upload opens the file by its path and would
    // otherwise find it incomplete.
    file.close();

    LocalServer server;
    server.respond([](const Received &, httplib::Response &response) { response.status = 200; });
    useBase(server.base_url());
    QString out;
    bool ok = false;
    // Called directly and not through captured, because invoke knows only the one photo.
    out = QString::fromStdString(test_support::capture_stdout([&] { ok = remote_api::upload_match(u"gala"_s, u"Zo\u00eb"_s, path); }));
    QCOMPARE(out, QString());
    QVERIFY(ok);

    const std::vector<Received> received = server.received();
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received[0].path, std::string("/api/operator/match"));
    QVERIFY2(!hasHeader(received[0], "Expect"), "curl's Expect: 100-continue was sent");
    const auto &parts = received[0].parts;
    QCOMPARE(parts.size(), size_t(3));
    QCOMPARE(parts[0].name, std::string("event"));
    QCOMPARE(parts[0].content, std::string("gala"));
    // A file name on a text part would make a server treat it as a file.
    QCOMPARE(parts[0].file_name, std::string());
    QCOMPARE(parts[1].name, std::string("guest"));
    // The form carries the name as the UTF-8 bytes c3 ab, where the JSON bodies carry an escape.
    QCOMPARE(parts[1].content, std::string("Zo\xc3\xab"));
    QCOMPARE(parts[2].name, std::string("file"));
    QCOMPARE(parts[2].file_name, fileName.toStdString());
    QCOMPARE(parts[2].content_type, std::string("image/jpeg"));
    // On a mismatch this prints the short message and not 200 KB of content.
    QVERIFY2(parts[2].content == content.toStdString(), "the file part is not the file, byte for byte");
}

void TestRemoteApi::uploadWithoutReadableFileSendsNothing_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("reason");
    const QString notRegular = u"not a regular file"_s;
    // The system's own words on POSIX systems; the test replaces them on Windows.
    QTest::newRow("missing file") << u"photos/missing.jpg"_s << u"No such file or directory"_s;
    QTest::newRow("a folder") << u"photos"_s << notRegular;
#ifndef _WIN32
    // Opened without waiting for a writer that never comes.
    QTest::newRow("a FIFO") << u"photos/fifo.jpg"_s << notRegular;
#endif
}

void TestRemoteApi::uploadWithoutReadableFileSendsNothing()
{
    QFETCH(QString, relative);
    QFETCH(QString, reason);

    LocalServer server;
    useBase(server.base_url());
    const QString path = folder.filePath(relative);
#ifndef _WIN32
    // Made only for its own row, and inside the test, since the folder has to exist first.
    if (path.endsWith(u"fifo.jpg"_s) && !QFileInfo::exists(path))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
    // Windows words the reason itself, in the user's language.
    if (platform::HOST == platform::Os::Windows && reason != u"not a regular file"_s) {
        QFile unreadable(path);
        // Opening the same path with QFile must fail too, or there would be no error text to
        // expect.
        QVERIFY(!unreadable.open(QIODevice::ReadOnly));
        reason = unreadable.errorString();
    }
    // Starts as true, so that the check for false below proves that the call returned false.
    bool ok = true;
    const std::string out = test_support::capture_stdout([&] { ok = remote_api::upload_match(u"gala"_s, u"g"_s, path); });
    const QString mismatch = test_support::failure_text_mismatch(
        QString::fromStdString(out), u"Remote match upload failed: Cannot read %1: %2\n"_s.arg(path, reason));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY(!ok);
    // The server is running and would have recorded a request, so none means that the file was
    // refused before anything was sent.
    QCOMPARE(server.received().size(), size_t(0));
}

void TestRemoteApi::redirectsFollowed_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("secondMethod");
    QTest::addColumn<bool>("bodyKept");

    // bodyKept is false for this row because a GET has no body to keep.
    QTest::newRow("event list, 301") << Call::EventList << 301 << QByteArray("GET") << false;
    // After 302 and 303 a POST turns into a GET without its body, while 307 and 308 demand the
    // same method and body again.
    QTest::newRow("reset, 302 becomes GET") << Call::GuestReset << 302 << QByteArray("GET") << false;
    QTest::newRow("reset, 303 becomes GET") << Call::GuestReset << 303 << QByteArray("GET") << false;
    QTest::newRow("reset, 307 keeps POST") << Call::GuestReset << 307 << QByteArray("POST") << true;
    QTest::newRow("reset, 308 keeps POST") << Call::GuestReset << 308 << QByteArray("POST") << true;
    // The file has been sent once by then and must be read again from its start for the second
    // request.
    QTest::newRow("upload, 307 sends the file again") << Call::MatchUpload << 307 << QByteArray("POST") << true;
}

void TestRemoteApi::redirectsFollowed()
{
    QFETCH(Call, call);
    QFETCH(int, status);
    QFETCH(QByteArray, secondMethod);
    QFETCH(bool, bodyKept);

    LocalServer server;
    server.respond([&](const Received &request, httplib::Response &response) {
        // One answer does for all calls: the event list reads the body, the others look only at
        // the status.
        if (request.path == "/moved/here")
            answer(response, 200, R"({"events": ["moved"]})");
        else
            redirect(response, status, "/moved/here");
    });
    useBase(server.base_url());
    QStringList result;
    QCOMPARE(captured(call, &result), QString());
    QCOMPARE(result, call == Call::EventList ? QStringList{u"moved"_s} : QStringList{u"true"_s});

    const std::vector<Received> received = server.received();
    // The first request got the redirect, the second the answer. More would mean a repeated call,
    // fewer that the redirect was not followed.
    QCOMPARE(received.size(), size_t(2));
    QCOMPARE(received[1].path, std::string("/moved/here"));
    QCOMPARE(received[1].method, secondMethod.toStdString());
    if (bodyKept) {
        QCOMPARE(received[1].body, received[0].body);
        // The numbers of parts are compared first, so the loop below cannot reach past the end of
        // the shorter list.
        QCOMPARE(received[1].parts.size(), received[0].parts.size());
        for (size_t i = 0; i < received[0].parts.size(); ++i)
            QCOMPARE(received[1].parts[i].content, received[0].parts[i].content);
    } else {
        QCOMPARE(received[1].body, std::string());
    }
}

// The last column counts what the server sees: 1 when the redirect is refused, 2 when it is
// followed to an address that answers 404.
void TestRemoteApi::redirectsThatMustFail_data()
{
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("requests");

    const QString stopped = u"Remote events fetch failed: {reason}\n"_s;
    QTest::newRow("to a local file") << QByteArray("file://{file}") << stopped << 1;
    QTest::newRow("to ftp") << QByteArray("ftp://127.0.0.1/events.json") << stopped << 1;
    QTest::newRow("final answer counts") << QByteArray("/gone")
                                         << u"Remote events fetch failed: HTTP status 404 from {base}/gone\n"_s << 2;
    // The address redirects to itself. 31 requests are the first one and 30 redirects followed,
    // after which the client gives up.
    QTest::newRow("endless") << QByteArray("/api/operator/events") << stopped << 31;
}

void TestRemoteApi::redirectsThatMustFail()
{
    QFETCH(QByteArray, location);
    QFETCH(QString, line);
    QFETCH(int, requests);

    // A local file the server would like us to read instead of its answer.
    const QString local = folder.filePath(u"events.json"_s);
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // A correct event list: if the redirect to the file were followed, its entry would turn up in
    // the result and fail the test.
    file.write(R"({"events": ["from-a-local-file"]})");
    file.close();
    const std::string target = QString::fromUtf8(location).replace(u"{file}"_s, local).toStdString();

    LocalServer server;
    server.respond([&](const Received &request, httplib::Response &response) {
        if (request.path == "/gone")
            response.status = 404;
        else
            redirect(response, 302, target);
    });
    useBase(server.base_url());
    QStringList result;
    const QString mismatch = test_support::failure_text_mismatch(captured(Call::EventList, &result), server.with_base(line));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, QStringList());
    QCOMPARE(server.received().size(), size_t(requests));
}

// Calls made one after another must not remember anything. Every answer sets a cookie for all
// paths, and the event list runs again at the end, when each kind of call has already received
// one.
void TestRemoteApi::noCookieOrCredentialCarriedOver()
{
    LocalServer server;
    server.respond([](const Received &request, httplib::Response &response) {
        response.set_header("Set-Cookie", "session=secret; Path=/");
        if (request.path == "/api/operator/events")
            redirect(response, 302, "/list");
        else
            answer(response, 200, R"({"events": []})");
    });
    useBase(server.base_url());
    for (const Call call : {Call::EventList, Call::GuestReset, Call::MatchUpload, Call::StatusUpdate, Call::EventList})
        QCOMPARE(captured(call), QString());

    const std::vector<Received> received = server.received();
    // Five calls, but both event lists are redirected once and count double: 2 + 1 + 1 + 1 + 2 =
    // 7.
    QCOMPARE(received.size(), size_t(7));
    for (const Received &request : received) {
        QVERIFY2(!hasHeader(request, "Cookie"), request.path.c_str());
        QVERIFY2(!hasHeader(request, "Authorization"), request.path.c_str());
    }
}

void TestRemoteApi::unusableAddresses_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<Call>("call");
    QTest::addColumn<QString>("line");

    // Asked for while the table is built, so the four rows that use it share one port.
    const QString refused = u"http://127.0.0.1:%1"_s.arg(test_support::refused_port());
    QTest::newRow("refused: event list") << refused << Call::EventList << u"Remote events fetch failed: {reason}\n"_s;
    QTest::newRow("refused: reset") << refused << Call::GuestReset << u"Remote guest reset failed: {reason}\n"_s;
    QTest::newRow("refused: upload") << refused << Call::MatchUpload << u"Remote match upload failed: {reason}\n"_s;
    QTest::newRow("refused: status") << refused << Call::StatusUpdate << u"Remote status update failed: {reason}\n"_s;
    // The address is then only the path "/api/operator/events", with neither a scheme nor a host.
    QTest::newRow("empty base") << u""_s << Call::EventList << u"Remote events fetch failed: {reason}\n"_s;
    QTest::newRow("unknown scheme") << u"gopher://127.0.0.1"_s << Call::StatusUpdate
                                    << u"Remote status update failed: {reason}\n"_s;
}

void TestRemoteApi::unusableAddresses()
{
    QFETCH(QString, base);
    QFETCH(Call, call);
    QFETCH(QString, line);
    useBase(base);
    QStringList result;
    const QString mismatch = test_support::failure_text_mismatch(captured(call, &result), line);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // A failed event list is an empty list, so a caller can tell it from a list without events
    // only by the line printed.
    QCOMPARE(result, call == Call::EventList ? QStringList() : QStringList{u"false"_s});
}

void TestRemoteApi::selfSignedCertificateRefused()
{
#ifndef KESTRION_TEST_TLS_SERVER
    QSKIP("the Windows test build has no HTTPS server; Schannel's check needs a real Windows");
#endif
    LocalServer server(LocalServer::Scheme::HttpsSelfSigned);
    // The answer would give one event, so an empty result shows that it was never accepted.
    server.respond([](const Received &, httplib::Response &response) { answer(response, 200, R"({"events": ["x"]})"); });
    useBase(server.base_url());
    QStringList result;
    const QString mismatch =
        test_support::failure_text_mismatch(captured(Call::EventList, &result), u"Remote events fetch failed: {reason}\n"_s);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, QStringList());
    // The certificate is checked while the connection is set up, before any request is sent; the
    // server has therefore nothing to record.
    QCOMPARE(server.received().size(), size_t(0));
}

// Each row names an environment variable that holds the address of a server with that fault in its
// certificate.
void TestRemoteApi::certificatesRefusedBySystemServers_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::newRow("self-signed") << QByteArray("KESTRION_TLS_SELF_SIGNED");
    QTest::newRow("another host name") << QByteArray("KESTRION_TLS_WRONG_HOST");
    QTest::newRow("expired") << QByteArray("KESTRION_TLS_EXPIRED");
}

// Servers of tests/tls_servers.sh, which the Windows pass runs beside Wine:
// the system's own check (Schannel on Windows) must refuse each certificate.
void TestRemoteApi::certificatesRefusedBySystemServers()
{
    QFETCH(QByteArray, variable);
    const QString address = qEnvironmentVariable(variable.constData());
    // An unset variable and an empty one both skip the row.
    if (address.isEmpty())
        QSKIP("no server of tests/tls_servers.sh: the Windows pass runs these rows");
    useBase(address);
    QStringList result;
    const QString line = captured(Call::EventList, &result);
    // Wine's Schannel accepts all three (curl's own check of the same DLL
    // refuses them): only a real Windows shows the check.
    if (under_wine())
        QEXPECT_FAIL("", "Wine's Schannel accepts certificates that Windows refuses", Abort);
    // The check that the expected failure above refers to: under Wine it must fail, and Abort then
    // ends the row here. If it passed, the row would be reported as an unexpected pass.
    QCOMPARE(result, QStringList());
    QVERIFY2(line.startsWith(u"Remote events fetch failed: "_s), qPrintable(line));
}

// The operator of a program without standard streams reads the same lines there.
void TestRemoteApi::failureLinesAlsoGoToTheLauncherLog()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    test_startup::useDataFolder(data.path(), data.path());
    paths::ensure_data_dirs();
    // The locations belong to the whole process. The guard resets them even when a check leaves
    // the function early, and it runs before the temporary folder, declared first, is removed.
    const auto forgetLocations = qScopeGuard([] { paths::init_locations({}); });
    const QString log = platform::join(platform::HOST, paths::locations().LOGS_DIR, u"launcher.log"_s);
    // Shows that the two failures below create the log themselves.
    QVERIFY(!QFileInfo::exists(log));

    useBase(u"http://127.0.0.1:%1"_s.arg(test_support::refused_port()));
    const QString first = captured(Call::EventList);
    const QString second = captured(Call::StatusUpdate);
    QVERIFY(first.startsWith(u"Remote events fetch failed: "_s));
    QVERIFY(second.startsWith(u"Remote status update failed: "_s));

    QFile file(log);
    // Opened without text mode, so that the line ends of the platform are seen as they are in the
    // file.
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    const QString end = QString::fromLatin1(platform::line_end(platform::HOST));
    const QStringList lines = text.split(end);
    // Two lines, each with its line end, split into three pieces, the last of them empty. This
    // also shows that the second line was added and did not replace the first.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.last(), QString());
    const QRegularExpression time(u"^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "_s);
    for (int i = 0; i < 2; ++i) {
        // Takes off the line break, which the pieces of the log have already lost in the split.
        const QString stdoutLine = (i == 0 ? first : second).chopped(1);
        QVERIFY2(time.match(lines[i]).hasMatch(), qPrintable(lines[i]));
        // The time in front takes 20 characters: ten for the date, a space, eight for the time and
        // another space. What follows must be the printed line itself.
        QCOMPARE(lines[i].mid(20), stdoutLine);
    }
}

// A lost line is never lost silently: stderr says once that the log cannot
// be written, and again only after the log took a line in between.
void TestRemoteApi::launcherLogThatCannotBeWrittenIsSaidOnce()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    test_startup::useDataFolder(data.path(), data.path());
    paths::ensure_data_dirs();
    const auto forgetLocations = qScopeGuard([] { paths::init_locations({}); });
    useBase(u"http://127.0.0.1:%1"_s.arg(test_support::refused_port()));
    // A line that goes in first, so that the next failure is the first of its stretch.
    QVERIFY(!captured(Call::EventList).isEmpty());
    const QString log = platform::join(platform::HOST, paths::locations().LOGS_DIR, u"launcher.log"_s);
    // The file must go first, because a folder cannot be made under a name that is taken.
    QVERIFY(QFile::remove(log));
    // A folder where the log would be: no file can be opened there.
    QVERIFY(QDir().mkdir(log));

    // Begins only now, so that nothing printed during the preparation is counted. It takes stderr
    // alone, while captured goes on collecting stdout inside it.
    test_support::StreamCapture errors(test_support::StreamCapture::Stream::Err);
    const QString first = captured(Call::EventList);
    const QString second = captured(Call::StatusUpdate);
    // The capture is ended before its bytes are read and before any check can fail.
    errors.stop();
    QVERIFY(first.startsWith(u"Remote events fetch failed: "_s));
    QVERIFY(second.startsWith(u"Remote status update failed: "_s));
    const QStringList notices = QString::fromUtf8(errors.bytes()).split(u'\n', Qt::SkipEmptyParts);
    // Both calls fail to write the log, but only the first of them says so.
    QCOMPARE(notices.size(), 1);
    // The reason in the middle is worded by the system, so only the beginning and the end are
    // compared.
    QVERIFY2(notices[0].startsWith(u"Cannot write "_s + log + u": "_s), qPrintable(notices[0]));
    QVERIFY2(notices[0].endsWith(u"; failure lines go only to the standard streams"_s), qPrintable(notices[0]));
}

// Waits for a limit in real time, so this test alone takes more than ten seconds.
void TestRemoteApi::silentServerEndsTheEventListAfterItsLimit()
{
    test_support::SilentServer silent;
    useBase(u"http://127.0.0.1:%1"_s.arg(silent.port()));
    QElapsedTimer clock;
    clock.start();
    QStringList result;
    const QString out = captured(Call::EventList, &result);
    // Read at once, so that the time spent on the checks does not count.
    const qint64 waited = clock.elapsed();
    const QString mismatch = test_support::failure_text_mismatch(out, u"Remote events fetch failed: {reason}\n"_s);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, QStringList());
    // The 10-second limit, not the 20 or 60 of other exchanges, and not forever.
    QVERIFY2(waited >= 10000 && waited < 12000, qPrintable(QString::number(waited)));
}

// The rule of every exchange, with a limit of N = 1 s: the connection set-up
// gets N, and then the exchange fails only once no byte has moved for N.
void TestRemoteApi::waitLimits_data()
{
    QTest::addColumn<std::vector<DripServer::Piece>>("answer");
    QTest::addColumn<int>("uploadBytes");    // a match upload of this size, or a GET
    QTest::addColumn<QByteArray>("body");    // received on success
    QTest::addColumn<QString>("failure");    // or the failure's description
    QTest::addColumn<int>("failsAfterMs");   // when it fails, about this long after the start

    // The "1 s" is the limit that the test sets, so the two must change together.
    const QString noData = u"The wait for data ran out: no byte moved in either direction for 1 s"_s;
    // Announces ten bytes, so the client keeps waiting until all ten have come.
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    // Five pauses of 600 ms make 3 s in all, yet no gap reaches 1 s. A limit on the whole exchange
    // would cut this off.
    QTest::newRow("body dripped every 0.6 N for 3 N")
        << std::vector<DripServer::Piece>{{0, head}, {600, "ab"}, {600, "cd"}, {600, "ef"}, {600, "gh"}, {600, "ij"}}
        << 0 << QByteArray("abcdefghij") << QString() << 0;
    // The pieces join to "Content-Length: 2" and the body "ok". Four pauses make 2.4 s in which
    // hardly a line is completed, so it is bytes that count as progress and not lines.
    QTest::newRow("head dripped a part of a line every 0.6 N")
        << std::vector<DripServer::Piece>{{0, "HTTP/1.1 200 OK\r\nContent-Le"}, {600, "ngt"}, {600, "h: "}, {600, "2\r\n"},
                                          {600, "\r\nok"}}
        << 0 << QByteArray("ok") << QString() << 0;
    // Five of the ten bytes arrive at once, then comes silence: the failure is due 1 s after them,
    // half a second before the rest would be sent.
    QTest::newRow("pause of 1.5 N mid-body")
        << std::vector<DripServer::Piece>{{0, head + "abcde"}, {1500, "fghij"}} << 0 << QByteArray() << noData << 1000;
    QTest::newRow("pause of 1.5 N before the head")
        << std::vector<DripServer::Piece>{{1500, head + "abcdefghij"}} << 0 << QByteArray() << noData << 1000;
    // More than 100000 bytes selects the slow reader. At 16384 bytes for each pause of 300 ms it
    // needs at least ten reads, about 3 s, before it answers.
    QTest::newRow("slow upload that keeps moving")
        << std::vector<DripServer::Piece>{{0, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}} << 160000
        << QByteArray("ok") << QString() << 0;
    // These 1000 bytes are read at once, so the limit runs from the end of the upload.
    QTest::newRow("upload, then a pause of 1.5 N before the answer")
        << std::vector<DripServer::Piece>{{1500, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}} << 1000
        << QByteArray() << noData << 1000;
}

void TestRemoteApi::waitLimits()
{
    QFETCH(std::vector<DripServer::Piece>, answer);
    QFETCH(int, uploadBytes);
    QFETCH(QByteArray, body);
    QFETCH(QString, failure);
    QFETCH(int, failsAfterMs);

    // The slow reader takes 16 KB every 0.3 N: the upload lasts longer than 2 N.
    DripServer server(answer, uploadBytes > 100000 ? DripServer::SlowReading{16384, 300} : DripServer::SlowReading{});
    // Built by hand, because the limits of the program's own exchanges start at ten seconds.
    http_client::Request request;
    request.url = server.url();
    request.wait_limit = std::chrono::seconds(1);
    const QString upload = folder.filePath(u"upload.jpg"_s);
    // With 0 no file part is set, and the request stays a GET.
    if (uploadBytes > 0) {
        QFile file(upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(uploadBytes, 'u'));
        file.close();
        request.file_part = http_client::FilePart{"file", upload, "upload.jpg", "image/jpeg"};
    }
    QElapsedTimer clock;
    clock.start();
    QString failed;
    http_client::Response response;
    // A failure is thrown, not returned. On success the text stays empty, so one comparison below
    // covers both outcomes.
    try {
        response = http_client::perform(request);
    } catch (const http_client::Failure &error) {
        failed = QString::fromUtf8(error.what());
    }
    const qint64 took = clock.elapsed();
    // A body waiting in the send buffer moves as the system tells of the bytes
    // the peer acknowledged: Linux does, and Windows from 10 version 1703 on,
    // but Wine's sockets do not tell yet.
    if (under_wine())
        QEXPECT_FAIL("slow upload that keeps moving", "Wine tells no acknowledged bytes (SIO_TCP_INFO)", Abort);
    QCOMPARE(failed, failure);
    if (failure.isEmpty()) {
        // Only a finished exchange has a body to compare.
        QCOMPARE(QByteArray::fromStdString(response.body), body);
        // Checks the row itself: one that ends within 2 s could also pass under a limit on the
        // total time and would prove nothing.
        QVERIFY2(took > 2000, qPrintable(u"the exchange took only %1 ms: the case waits too little"_s.arg(took)));
    } else {
        // For a limit of 1000 ms the failure must come before 1450 ms. That is earlier than the
        // end of the 1500 ms pause, so it was the limit that ended the wait and not the server.
        QVERIFY2(took >= failsAfterMs && took < failsAfterMs + 450, qPrintable(QString::number(took)));
    }
    // More than the file's size, because the count includes the boundaries and headers of the form
    // around it.
    if (uploadBytes > 0 && failure.isEmpty())
        QCOMPARE(server.body_bytes_read() > size_t(uploadBytes), true);
}

void TestRemoteApi::addressWithoutSchemeSendsNothing_data()
{
    QTest::addColumn<QString>("prefix");  // put in front of "127.0.0.1:PORT"
    QTest::newRow("host and port") << u""_s;
    QTest::newRow("a name curl would take for a scheme") << u"localhost@"_s;
    QTest::newRow("scheme-relative") << u"//"_s;
    QTest::newRow("scheme without slashes") << u"http:"_s;
    // This one does contain "://", but a scheme has to begin with a letter.
    QTest::newRow("digit first") << u"1http://"_s;
}

// curl would guess "http://"; an address must name its scheme to be used.
void TestRemoteApi::addressWithoutSchemeSendsNothing()
{
    QFETCH(QString, prefix);
    LocalServer server;
    server.respond([](const Received &, httplib::Response &response) { answer(response, 200, R"({"events": ["x"]})"); });
    // {host} becomes the address of a running server, so a guessed scheme would reach it and show
    // up in the request list.
    const QString base = prefix + server.with_base(u"{host}"_s);
    useBase(base);
    QStringList result;
    QCOMPARE(captured(Call::EventList, &result),
             u"Remote events fetch failed: The address \"%1/api/operator/events\" is not a full address: it must begin "
             "with a scheme and \"://\", such as \"https://\"\n"_s.arg(base));
    QCOMPARE(result, QStringList());
    QCOMPARE(server.received().size(), size_t(0));
}

// Only a password in front of the host is masked; the rest of the address stays readable.
void TestRemoteApi::printableAddress_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("shown");
    // The colon and the "@" stand behind the first slash and belong to the query, so nothing is
    // hidden.
    QTest::newRow("no user") << u"https://h:8/a?b=c:d@e"_s << u"https://h:8/a?b=c:d@e"_s;
    QTest::newRow("user and password") << u"http://ana:secret@h/p"_s << u"http://ana:***@h/p"_s;
    // The user ends at the first colon and the password at the last "@" before the path. Stopping
    // at the first "@" would print "c", the end of the password.
    QTest::newRow("password with colon and at") << u"http://ana:s:e@c@h:8/p"_s << u"http://ana:***@h:8/p"_s;
    QTest::newRow("user alone") << u"http://ana@h/p"_s << u"http://ana@h/p"_s;
    // Masked as well, so the text does not give away that the password is empty.
    QTest::newRow("empty password") << u"http://ana:@h"_s << u"http://ana:***@h"_s;
    QTest::newRow("at in the path only") << u"http://h/p:q@r"_s << u"http://h/p:q@r"_s;
    // Without a path the host ends at the question mark, and the "@" behind it counts for nothing.
    QTest::newRow("at in the query only") << u"http://h?u=a:b@c"_s << u"http://h?u=a:b@c"_s;
    // Works without a scheme too, which matters because the line about an incomplete address
    // repeats that address.
    QTest::newRow("without scheme") << u"ana:secret@h/p"_s << u"ana:***@h/p"_s;
    QTest::newRow("empty") << u""_s << u""_s;
}

void TestRemoteApi::printableAddress()
{
    QFETCH(QString, address);
    QFETCH(QString, shown);
    QCOMPARE(http_client::printable_address(address), shown);
}

// A redirect may name a password: it is never sent, and the failure line masks it.
void TestRemoteApi::passwordNeverPrinted()
{
    LocalServer server;
    // Leads back to the same server, which can then record whether the user and password were
    // sent.
    const std::string target = server.with_base(std::string("http://ana:secret@{host}/gone"));
    server.respond([target](const Received &request, httplib::Response &response) {
        if (request.path == "/api/operator/status")
            redirect(response, 302, target);
        else
            response.status = 404;
    });
    useBase(server.base_url());
    const QString out = captured(Call::StatusUpdate);
    // The line names the address that gave the last answer, not the one first asked, and this is
    // how a redirect's password could come to be printed.
    QCOMPARE(out, server.with_base(u"Remote status update failed: HTTP status 404 from http://ana:***@{host}/gone\n"_s));
    const std::vector<Received> received = server.received();
    // The redirect was followed in spite of the password in it; only the credentials were left
    // out.
    QCOMPARE(received.size(), size_t(2));
    for (const Received &request : received)
        QVERIFY2(!hasHeader(request, "Authorization"), request.path.c_str());
}

// The limit must hold both when the answer tells its size beforehand and when it does not.
void TestRemoteApi::answerLongerThanTheLimit_data()
{
    QTest::addColumn<bool>("announced");  // the head names a length beyond the limit
    QTest::newRow("chunked, never ending") << false;
    QTest::newRow("Content-Length of 100 GB") << true;
}

// An endless answer is cut at the limit, never held whole.
void TestRemoteApi::answerLongerThanTheLimit()
{
    QFETCH(bool, announced);
    LocalServer server;
    // 65536 spaces, of which 1024 pieces make exactly the limit of 67108864 bytes. Spaces may
    // stand before any JSON value, so the answer is refused for its length and not for its
    // content.
    const std::string piece(1 << 16, ' ');
    server.respond([announced, piece](const Received &, httplib::Response &response) {
        // Called after the responder has returned: everything by value.
        const auto provide = [piece](size_t, httplib::DataSink &sink) { return sink.write(piece.data(), piece.size()); };
        // The number is widened to size_t before the shift, since 100 << 30 does not fit into an
        // int. The provider ignores the offset, as every piece is the same.
        if (announced)
            response.set_content_provider(size_t(100) << 30, "application/json",
                                          [provide](size_t offset, size_t, httplib::DataSink &sink) { return provide(offset, sink); });
        else
            response.set_chunked_content_provider("application/json", provide);
    });
    useBase(server.base_url());
    QStringList result;
    // Both rows expect the same line, whether or not the length was announced.
    QCOMPARE(captured(Call::EventList, &result),
             u"Remote events fetch failed: The answer is longer than the limit of 67108864 bytes\n"_s);
    QCOMPARE(result, QStringList());
}

// Makes a main function without an application object. The generated .moc follows because the
// class with Q_OBJECT is declared in this .cpp file.
QTEST_APPLESS_MAIN(TestRemoteApi)
#include "test_remote_api.moc"
