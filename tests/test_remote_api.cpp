#include "remote_api.h"

#include "failure_line.h"
#include "local_server.h"
#include "paths.h"
#include "stream_capture.h"
#include "test_startup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using remote_api::Exchange;
using test_support::LocalServer;
using test_support::Received;

Q_DECLARE_METATYPE(remote_api::Exchange)

enum class Call { EventList, GuestReset, MatchUpload, StatusUpdate };
Q_DECLARE_METATYPE(Call)

namespace {

void useBase(const QString &base, bool enabled = true)
{
    remote_api::init_settings({base, enabled});
}

bool hasHeader(const Received &request, const char *name)
{
    return request.headers.find(name) != request.headers.end();
}

std::string header(const Received &request, const char *name)
{
    const auto found = request.headers.find(name);
    return found == request.headers.end() ? std::string() : found->second;
}

void answer(httplib::Response &response, int status, const std::string &body)
{
    response.status = status;
    response.set_content(body, "application/json");
}

void redirect(httplib::Response &response, int status, const std::string &location)
{
    response.status = status;
    response.set_header("Location", location);
}

} // namespace

class TestRemoteApi : public QObject
{
    Q_OBJECT

private:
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
    void silentServerEndsTheEventListAfterItsLimit();
};

QStringList TestRemoteApi::invoke(Call call)
{
    const auto text = [](bool ok) { return QStringList{ok ? u"true"_s : u"false"_s}; };
    switch (call) {
    case Call::EventList: return remote_api::fetch_remote_events();
    case Call::GuestReset: return text(remote_api::remove_remote_guest_matches(u"gala"_s, u"Zo\u00eb"_s));
    case Call::MatchUpload: return text(remote_api::upload_match(u"gala"_s, u"Zo\u00eb"_s, photo));
    case Call::StatusUpdate: return text(remote_api::update_remote_status(u"gala"_s, 12, 3, 40));
    }
    return {};
}

QString TestRemoteApi::captured(Call call, QStringList *result)
{
    QStringList got;
    const std::string out = test_support::capture_stdout([&] { got = invoke(call); });
    if (result)
        *result = got;
    return QString::fromStdString(out);
}

void TestRemoteApi::initTestCase()
{
    QVERIFY(folder.isValid());
    QVERIFY(QDir(folder.path()).mkpath(u"photos"_s));
    photo = folder.filePath(u"photos/match 1.jpg"_s);
    QFile file(photo);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\xff\xd8\x00\r\n\x1a jpeg", 11));
}

void TestRemoteApi::init()
{
    useBase(u"http://127.0.0.1:1"_s);
}

void TestRemoteApi::settingsFromEnvironment_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("enabled");

    const QString fallback = remote_api::default_web_app_url();
    QTest::newRow("nothing set") << QStringList{} << fallback << true;
    QTest::newRow("url kept") << QStringList{u"KESTRION_WEB_URL=http://h:8/app"_s} << u"http://h:8/app"_s << true;
    QTest::newRow("every trailing slash removed") << QStringList{u"KESTRION_WEB_URL=http://h///"_s} << u"http://h"_s << true;
    QTest::newRow("empty url stays empty") << QStringList{u"KESTRION_WEB_URL="_s} << u""_s << true;
    QTest::newRow("slash alone gives empty") << QStringList{u"KESTRION_WEB_URL=/"_s} << u""_s << true;
    QTest::newRow("inner slashes and spaces kept") << QStringList{u"KESTRION_WEB_URL= http://h/a/ "_s} << u" http://h/a/ "_s << true;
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
    const remote_api::Settings s = remote_api::settings_from_environment(test_startup::environment(entries));
    QCOMPARE(s.WEB_APP_URL, url);
    QCOMPARE(s.REMOTE_ENABLED, enabled);
    QVERIFY(remote_api::default_web_app_url().startsWith(u"https://"_s));
}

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
    QCOMPARE(remote_api::rules(exchange).wait_limit.count(), seconds);
    QCOMPARE(QString::fromUtf8(remote_api::rules(exchange).failure_context), context);
}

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
    const QString unreadable = u"Remote events fetch failed: {reason}\n"_s;

    QTest::newRow("list kept as sent") << 200 << QByteArray(R"({"events": ["b", "A", "b", "f\u00eate"], "x": 1})")
                                       << QStringList{u"b"_s, u"A"_s, u"b"_s, u"f\u00eate"_s} << none;
    QTest::newRow("empty list") << 200 << QByteArray(R"({"events": []})") << QStringList{} << none;
    QTest::newRow("no events member") << 200 << QByteArray(R"({"other": [1]})") << QStringList{} << none;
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
    QTest::newRow("list with a number") << 200 << QByteArray(R"({"events": ["a", 1]})") << QStringList{} << notTexts;
    QTest::newRow("list with an object") << 200 << QByteArray(R"({"events": [{"slug": "a"}]})") << QStringList{} << notTexts;
    QTest::newRow("list with null") << 200 << QByteArray(R"({"events": ["a", null]})") << QStringList{} << notTexts;
    QTest::newRow("nested too deep") << 200 << QByteArray(R"({"events": [], "x": )") + QByteArray(100000, '[')
                                     << QStringList{} << u"Remote events fetch failed: JSON nested deeper than 512 levels\n"_s;
}

void TestRemoteApi::eventListAnswers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, events);
    QFETCH(QString, line);

    LocalServer server;
    server.respond([&](const Received &, httplib::Response &response) { answer(response, status, body.toStdString()); });
    useBase(server.base_url());
    QStringList result;
    const QString mismatch = test_support::failure_text_mismatch(captured(Call::EventList, &result), server.with_base(line));
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, events);

    const std::vector<Received> received = server.received();
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received[0].method, std::string("GET"));
    QCOMPARE(received[0].path, std::string("/api/operator/events"));
}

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
    QCOMPARE(captured(call, &result), server.with_base(line));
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
    const QProcessEnvironment env = test_startup::environment({u"KESTRION_WEB_URL="_s + server.base_url() + u"///"_s});
    useBase(remote_api::settings_from_environment(env).WEB_APP_URL);
    QCOMPARE(captured(call), QString());

    const std::vector<Received> received = server.received();
    QCOMPARE(received.size(), size_t(1));
    QCOMPARE(received[0].method, std::string("POST"));
    QCOMPARE(received[0].path, path.toStdString());
    QCOMPARE(received[0].body, body.toStdString());
    QCOMPARE(header(received[0], "Content-Type"), std::string("application/json"));
    QVERIFY2(!hasHeader(received[0], "Expect"), "curl's Expect: 100-continue was sent");
}

void TestRemoteApi::uploadSendsThePartsInOrder_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QByteArray>("fileName");
    QTest::newRow("file in a folder") << u"photos/match 1.jpg"_s << QByteArray("match 1.jpg");
    QTest::newRow("backslash also cuts") << u"photos/odd\\name.jpg"_s << QByteArray("name.jpg");
    QTest::newRow("not a jpeg, still image/jpeg") << u"photos/notes.txt"_s << QByteArray("notes.txt");
}

void TestRemoteApi::uploadSendsThePartsInOrder()
{
    QFETCH(QString, relative);
    QFETCH(QByteArray, fileName);

    const QString path = folder.filePath(relative);
    const QByteArray content = QByteArray("\xff\xd8\x00\r\n--boundary-like\r\n", 22) + QByteArray(200000, 'x');
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();

    LocalServer server;
    server.respond([](const Received &, httplib::Response &response) { response.status = 200; });
    useBase(server.base_url());
    QString out;
    bool ok = false;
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
    QCOMPARE(parts[0].file_name, std::string());
    QCOMPARE(parts[1].name, std::string("guest"));
    QCOMPARE(parts[1].content, std::string("Zo\xc3\xab"));
    QCOMPARE(parts[2].name, std::string("file"));
    QCOMPARE(parts[2].file_name, fileName.toStdString());
    QCOMPARE(parts[2].content_type, std::string("image/jpeg"));
    QVERIFY2(parts[2].content == content.toStdString(), "the file part is not the file, byte for byte");
}

void TestRemoteApi::uploadWithoutReadableFileSendsNothing_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing file") << u"photos/missing.jpg"_s << u"No such file or directory"_s;
    QTest::newRow("a folder") << u"photos"_s << u"file to open is a directory"_s;
}

void TestRemoteApi::uploadWithoutReadableFileSendsNothing()
{
    QFETCH(QString, relative);
    QFETCH(QString, reason);

    LocalServer server;
    useBase(server.base_url());
    const QString path = folder.filePath(relative);
    bool ok = true;
    const std::string out = test_support::capture_stdout([&] { ok = remote_api::upload_match(u"gala"_s, u"g"_s, path); });
    QCOMPARE(QString::fromStdString(out), u"Remote match upload failed: Cannot read %1: %2\n"_s.arg(path, reason));
    QVERIFY(!ok);
    QCOMPARE(server.received().size(), size_t(0));
}

void TestRemoteApi::redirectsFollowed_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("secondMethod");
    QTest::addColumn<bool>("bodyKept");

    QTest::newRow("event list, 301") << Call::EventList << 301 << QByteArray("GET") << false;
    QTest::newRow("reset, 302 becomes GET") << Call::GuestReset << 302 << QByteArray("GET") << false;
    QTest::newRow("reset, 303 becomes GET") << Call::GuestReset << 303 << QByteArray("GET") << false;
    QTest::newRow("reset, 307 keeps POST") << Call::GuestReset << 307 << QByteArray("POST") << true;
    QTest::newRow("reset, 308 keeps POST") << Call::GuestReset << 308 << QByteArray("POST") << true;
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
    QCOMPARE(received.size(), size_t(2));
    QCOMPARE(received[1].path, std::string("/moved/here"));
    QCOMPARE(received[1].method, secondMethod.toStdString());
    if (bodyKept) {
        QCOMPARE(received[1].body, received[0].body);
        QCOMPARE(received[1].parts.size(), received[0].parts.size());
        for (size_t i = 0; i < received[0].parts.size(); ++i)
            QCOMPARE(received[1].parts[i].content, received[0].parts[i].content);
    } else {
        QCOMPARE(received[1].body, std::string());
    }
}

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

    const QString refused = u"http://127.0.0.1:%1"_s.arg(test_support::refused_port());
    QTest::newRow("refused: event list") << refused << Call::EventList << u"Remote events fetch failed: {reason}\n"_s;
    QTest::newRow("refused: reset") << refused << Call::GuestReset << u"Remote guest reset failed: {reason}\n"_s;
    QTest::newRow("refused: upload") << refused << Call::MatchUpload << u"Remote match upload failed: {reason}\n"_s;
    QTest::newRow("refused: status") << refused << Call::StatusUpdate << u"Remote status update failed: {reason}\n"_s;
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
    QCOMPARE(result, call == Call::EventList ? QStringList() : QStringList{u"false"_s});
}

void TestRemoteApi::selfSignedCertificateRefused()
{
    LocalServer server(LocalServer::Scheme::HttpsSelfSigned);
    server.respond([](const Received &, httplib::Response &response) { answer(response, 200, R"({"events": ["x"]})"); });
    useBase(server.base_url());
    QStringList result;
    const QString mismatch =
        test_support::failure_text_mismatch(captured(Call::EventList, &result), u"Remote events fetch failed: {reason}\n"_s);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, QStringList());
    QCOMPARE(server.received().size(), size_t(0));
}

void TestRemoteApi::silentServerEndsTheEventListAfterItsLimit()
{
    test_support::SilentServer silent;
    useBase(u"http://127.0.0.1:%1"_s.arg(silent.port()));
    QElapsedTimer clock;
    clock.start();
    QStringList result;
    const QString out = captured(Call::EventList, &result);
    const qint64 waited = clock.elapsed();
    const QString mismatch = test_support::failure_text_mismatch(out, u"Remote events fetch failed: {reason}\n"_s);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QCOMPARE(result, QStringList());
    // The 10-second limit, not the 20 or 60 of other exchanges, and not forever.
    QVERIFY2(waited >= 10000 && waited < 12000, qPrintable(QString::number(waited)));
}

QTEST_APPLESS_MAIN(TestRemoteApi)
#include "test_remote_api.moc"
