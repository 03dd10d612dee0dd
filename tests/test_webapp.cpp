#include "support/names_that_fold.h"
#include "support/server_thread.h"
#include "webapp/event_store.h"
#include "webapp/jpeg.h"
#include "webapp/web_app.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;
using nlohmann::json;

namespace {

const std::string GALA = "harbour-lights-gala";
const std::string RUN = "spring-fun-run";

QString qstring(const std::string &text)
{
    return QString::fromStdString(text);
}

httplib::MultipartFormData field(const std::string &name, const std::string &value)
{
    return {name, value, "", ""};
}

httplib::MultipartFormData upload(const std::string &name, const std::string &bytes, const std::string &file_name)
{
    return {name, bytes, file_name, "image/jpeg"};
}

// The path part of an absolute http address.
std::string path_of(const std::string &url)
{
    return url.substr(url.find('/', url.find("://") + 3));
}

bool decodes_as_jpeg(const std::string &bytes)
{
    QImage image;
    return image.loadFromData(reinterpret_cast<const uchar *>(bytes.data()), static_cast<int>(bytes.size()), "JPEG")
        && !image.isNull();
}

} // namespace

// QCOMPARE cannot print JSON values; this shows both sides as JSON text.
#define COMPARE_JSON(actual, expected)                                                                            \
    QVERIFY2(json(actual) == json(expected),                                                                      \
             qPrintable(qstring(json(actual).dump()) + u" differs from "_s + qstring(json(expected).dump())))

Q_DECLARE_METATYPE(httplib::MultipartFormDataItems)

class TestWebApp : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void eventListAndDetailFormats();
    void selfieUrlUsesTheAddressReached_data();
    void selfieUrlUsesTheAddressReached();
    void registrationAddsAGuest();
    void registrationRefusals_data();
    void registrationRefusals();
    void namesThatFoldAreOneGuest_data();
    void namesThatFoldAreOneGuest();
    void eventIdentifiersThatFoldAreRefused();
    void statusUpdateShowsOnTheDashboard();
    void statusRefusals_data();
    void statusRefusals();
    void matchUploadIsStoredUnderTheServersName();
    void matchRefusals_data();
    void matchRefusals();
    void resetGuestRemovesOnlyThatGuestsMatches();
    void resetRefusals_data();
    void resetRefusals();
    void oversizeBodyIsRefused();
    void unknownAddressesAreRefused_data();
    void unknownAddressesAreRefused();
    void dataOutlivesTheServerAndIsNotSeededAgain();
    void samplePhotosAreGroupPhotographs();
    void programPrintsItsBaseUrlFirst();

private:
    [[nodiscard]] bool startServer(webapp::WebAppOptions options = {});
    void stopServer();
    std::unique_ptr<httplib::Client> client() const;
    json getJson(const std::string &path) const;
    std::string dashboard(const std::string &event) const;
    std::size_t guestCount(const std::string &event) const;
    // Checks a refusal: its status and a short JSON error.
    // These say whether their checks held; a failed check is already recorded.
    [[nodiscard]] bool refusedWith(const httplib::Result &result, int status) const;
    [[nodiscard]] bool matchPosted(const std::string &guest, const std::string &bytes, const std::string &file_name) const;

    std::unique_ptr<QTemporaryDir> tmp;
    std::filesystem::path dataDir;
    std::unique_ptr<webapp::WebApp> app;
    std::unique_ptr<httplib::Server> server;
    std::optional<test_support::ServerThread> serving;
    int port = 0;
};

bool TestWebApp::startServer(webapp::WebAppOptions options)
{
    app = std::make_unique<webapp::WebApp>(dataDir, options);
    app->seed_if_empty();
    server = std::make_unique<httplib::Server>();
    app->register_routes(*server);
    try {
        serving.emplace(*server);
    } catch (const std::runtime_error &) {
        return false;
    }
    port = serving->port();
    return true;
}

void TestWebApp::stopServer()
{
    serving.reset();
    server.reset();
    app.reset();
}

void TestWebApp::init()
{
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    dataDir = std::filesystem::path(tmp->filePath(u"web data"_s).toStdString());
    QVERIFY2(startServer(), "the stand-in web application did not start");
}

void TestWebApp::cleanup()
{
    stopServer();
    tmp.reset();
}

std::unique_ptr<httplib::Client> TestWebApp::client() const
{
    auto made = std::make_unique<httplib::Client>("127.0.0.1", port);
    made->set_connection_timeout(5);
    made->set_read_timeout(10);
    made->set_write_timeout(10);
    return made;
}

json TestWebApp::getJson(const std::string &path) const
{
    const httplib::Result result = client()->Get(path.c_str());
    if (!result || result->status != 200)
        throw std::runtime_error("GET " + path + " failed");
    return json::parse(result->body);
}

std::string TestWebApp::dashboard(const std::string &event) const
{
    const httplib::Result result = client()->Get(("/event/" + event).c_str());
    return result && result->status == 200 ? result->body : std::string();
}

std::size_t TestWebApp::guestCount(const std::string &event) const
{
    return getJson("/api/operator/event/" + event).at("guests").size();
}

bool TestWebApp::refusedWith(const httplib::Result &result, int status) const
{
    [&] {
        QVERIFY2(result, "no answer");
        QVERIFY2(result->status == status, qPrintable(u"status %1: %2"_s.arg(result->status).arg(qstring(result->body))));
        QCOMPARE(qstring(result->get_header_value("Content-Type")), u"application/json"_s);
        const json body = json::parse(result->body, nullptr, false);
        QVERIFY2(body.is_object() && body.contains("error") && body["error"].is_string(), result->body.c_str());
    }();
    return !QTest::currentTestFailed();
}

bool TestWebApp::matchPosted(const std::string &guest, const std::string &bytes, const std::string &file_name) const
{
    const httplib::Result result = client()->Post(
        "/api/operator/match", {field("event", GALA), field("guest", guest), upload("file", bytes, file_name)});
    [&] {
        QVERIFY(result);
        QCOMPARE(result->status, 200);
    }();
    return !QTest::currentTestFailed();
}

void TestWebApp::eventListAndDetailFormats()
{
    const httplib::Result list = client()->Get("/api/operator/events");
    QVERIFY(list);
    QCOMPARE(list->status, 200);
    QCOMPARE(qstring(list->get_header_value("Content-Type")), u"application/json"_s);
    const json events = json::parse(list->body).at("events");
    COMPARE_JSON(events, json::array({GALA, RUN}));

    const QRegularExpression slug(u"^[a-z0-9]+(-[a-z0-9]+)*$"_s);
    const QRegularExpression folderUnsafe(u"[/\\\\:*?\"<>|]|^\\.\\.?$"_s);
    for (const json &id : events) {
        QVERIFY2(slug.match(qstring(id.get<std::string>())).hasMatch(), id.dump().c_str());
        const json detail = getJson("/api/operator/event/" + id.get<std::string>());
        COMPARE_JSON(detail.at("event").at("slug"), id);
        QVERIFY(detail.at("event").at("name").is_string());
        QVERIFY(!detail.at("guests").empty());
        for (const json &guest : detail.at("guests")) {
            for (const char *member : {"name", "email", "created_at", "selfieUrl"})
                QVERIFY2(guest.at(member).is_string(), member);
            QVERIFY(!folderUnsafe.match(qstring(guest["name"])).hasMatch());
            const std::string url = guest["selfieUrl"];
            QVERIFY2(url.starts_with("http://127.0.0.1:" + std::to_string(port) + "/"), url.c_str());
            const httplib::Result selfie = client()->Get(path_of(url).c_str());
            QVERIFY(selfie);
            QCOMPARE(selfie->status, 200);
            QCOMPARE(qstring(selfie->get_header_value("Content-Type")), u"image/jpeg"_s);
            QVERIFY2(decodes_as_jpeg(selfie->body), url.c_str());
        }
    }
}

void TestWebApp::selfieUrlUsesTheAddressReached_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("expectedBase");

    // PORT stands for the port of the row's own server.
    QTest::newRow("host name") << u"localhost:PORT"_s << u"http://localhost:PORT/"_s;
    QTest::newRow("IPv6 literal") << u"[::1]:PORT"_s << u"http://[::1]:PORT/"_s;
    QTest::newRow("hostile host header") << u"evil.example/\"><script>"_s << u"http://127.0.0.1:PORT/"_s;
}

void TestWebApp::selfieUrlUsesTheAddressReached()
{
    QFETCH(QString, host);
    QFETCH(QString, expectedBase);

    host.replace(u"PORT"_s, QString::number(port));
    expectedBase.replace(u"PORT"_s, QString::number(port));
    const httplib::Result result =
        client()->Get(("/api/operator/event/" + GALA).c_str(), {{"Host", host.toStdString()}});
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const std::string url = json::parse(result->body)["guests"][0]["selfieUrl"];
    QVERIFY2(qstring(url).startsWith(expectedBase), url.c_str());
}

void TestWebApp::registrationAddsAGuest()
{
    const httplib::Result form = client()->Get(("/register?event=" + RUN).c_str());
    QVERIFY(form);
    QCOMPARE(form->status, 200);
    for (const char *part : {"<form method=\"post\" action=\"/register?event=spring-fun-run\"",
                             "enctype=\"multipart/form-data\"", "name=\"name\"", "name=\"email\"",
                             "type=\"file\" name=\"selfie\" accept=\"image/*\" capture=\"user\"",
                             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"})
        QVERIFY2(form->body.find(part) != std::string::npos, part);

    const std::string selfie = webapp::face_jpeg(42);
    const std::string name = "Zo\xC3\xAB & Jerry's";
    const httplib::Result result = client()->Post(
        ("/register?event=" + RUN).c_str(),
        {field("name", "  " + name + " "), field("email", "o'neil&co@example.org"),
         upload("selfie", selfie, "../../../evil.jpg")});
    QVERIFY(result);
    QCOMPARE(result->status, 201);

    const json guest = getJson("/api/operator/event/" + RUN)["guests"].back();
    COMPARE_JSON(guest["name"], json(name));
    COMPARE_JSON(guest["email"], json("o'neil&co@example.org"));
    const httplib::Result stored = client()->Get(path_of(guest["selfieUrl"]).c_str());
    QVERIFY(stored);
    QVERIFY2(stored->body == selfie, "the selfie served differs from the one uploaded");

    const std::string page = dashboard(RUN);
    QVERIFY2(page.find("Zo\xC3\xAB &amp; Jerry&#39;s") != std::string::npos, "the name is not escaped");
    QVERIFY2(page.find(name) == std::string::npos, "the raw name reached the page");
    QVERIFY(page.find("o&#39;neil&amp;co@example.org") != std::string::npos);

    // Only names the server chose are on disk, and all of them inside the data folder.
    QDirIterator files(tmp->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        QVERIFY2(!file.endsWith(u"evil.jpg"_s), qPrintable(file));
        QVERIFY2(file.startsWith(qstring(dataDir.string())), qPrintable(file));
    }
}

void TestWebApp::registrationRefusals_data()
{
    QTest::addColumn<QString>("event");
    QTest::addColumn<httplib::MultipartFormDataItems>("form");
    QTest::addColumn<int>("status");
    // A word of the sentence that says what to fix; none where no form can be shown.
    QTest::addColumn<QString>("advice");

    const std::string jpeg = webapp::face_jpeg(7);
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, '\0');
    auto form = [&](const std::string &name, const std::string &email, const std::string &selfie,
                    const std::string &file_name = "me.jpg") {
        return httplib::MultipartFormDataItems{field("name", name), field("email", email),
                                               upload("selfie", selfie, file_name)};
    };
    const QString run = qstring(RUN);
    QTest::newRow("name missing") << run
        << httplib::MultipartFormDataItems{field("email", "a@b.org"), upload("selfie", jpeg, "me.jpg")} << 400
        << u"type your name"_s;
    QTest::newRow("name only spaces") << run << form("   ", "a@b.org", jpeg) << 400 << u"type your name"_s;
    QTest::newRow("name with a slash") << run << form("a/b", "a@b.org", jpeg) << 400 << u"characters"_s;
    QTest::newRow("name with a backslash") << run << form("a\\b", "a@b.org", jpeg) << 400 << u"characters"_s;
    QTest::newRow("name with a colon") << run << form("C:x", "a@b.org", jpeg) << 400 << u"characters"_s;
    QTest::newRow("name is ..") << run << form("..", "a@b.org", jpeg) << 400 << u"two dots"_s;
    QTest::newRow("name is a Windows device") << run << form("Con", "a@b.org", jpeg) << 400 << u"reserved"_s;
    QTest::newRow("name is a console device") << run << form("conin$", "a@b.org", jpeg) << 400 << u"reserved"_s;
    QTest::newRow("name is port 0 with an extension") << run << form("COM0.txt", "a@b.org", jpeg) << 400
        << u"reserved"_s;
    QTest::newRow("name is a port with a superscript number") << run << form("Lpt\u00b2", "a@b.org", jpeg) << 400
        << u"reserved"_s;
    QTest::newRow("name ends with a dot") << run << form("Ann.", "a@b.org", jpeg) << 400 << u"end with a dot"_s;
    QTest::newRow("name with a line feed") << run << form("Ann\nBob", "a@b.org", jpeg) << 400 << u"line breaks"_s;
    QTest::newRow("name not UTF-8") << run << form("Ann \xC3", "a@b.org", jpeg) << 400 << u"cannot be read"_s;
    QTest::newRow("name taken, other case") << run << form("dana LEE", "a@b.org", jpeg) << 409
        << u"already registered"_s;
    QTest::newRow("email missing") << run
        << httplib::MultipartFormDataItems{field("name", "Ann"), upload("selfie", jpeg, "me.jpg")} << 400
        << u"type your e-mail"_s;
    QTest::newRow("email without @") << run << form("Ann", "ann.example.org", jpeg) << 400 << u"one @"_s;
    QTest::newRow("selfie field missing") << run
        << httplib::MultipartFormDataItems{field("name", "Ann"), field("email", "a@b.org")} << 400
        << u"choose a selfie"_s;
    QTest::newRow("selfie not chosen") << run << form("Ann", "a@b.org", "", "") << 400 << u"choose a selfie"_s;
    QTest::newRow("selfie empty") << run << form("Ann", "a@b.org", "") << 400 << u"is empty"_s;
    QTest::newRow("selfie a GIF") << run << form("Ann", "a@b.org", "GIF89a not a jpeg") << 400 << u"JPEG"_s;
    QTest::newRow("selfie a PNG") << run << form("Ann", "a@b.org", png, "me.png") << 400 << u"JPEG"_s;
    QTest::newRow("text file named .jpg") << run << form("Ann", "a@b.org", "just some text\n") << 400 << u"JPEG"_s;
    QTest::newRow("unknown event") << u"no-such-event"_s << form("Ann", "a@b.org", jpeg) << 404 << QString();
    QTest::newRow("no event") << QString() << form("Ann", "a@b.org", jpeg) << 400 << QString();
}

void TestWebApp::registrationRefusals()
{
    QFETCH(QString, event);
    QFETCH(httplib::MultipartFormDataItems, form);
    QFETCH(int, status);
    QFETCH(QString, advice);

    const std::string path = event.isNull() ? "/register" : "/register?event=" + event.toStdString();
    const httplib::Result result = client()->Post(path.c_str(), form);
    QCOMPARE(guestCount(RUN), std::size_t(2));
    if (advice.isNull()) {
        QVERIFY(refusedWith(result, status));
        return;
    }
    QVERIFY2(result, "no answer");
    QCOMPARE(result->status, status);
    QCOMPARE(qstring(result->get_header_value("Content-Type")), u"text/html; charset=utf-8"_s);
    const QString page = qstring(result->body);
    QVERIFY2(page.contains(u"<form method=\"post\" action=\"/register?event=spring-fun-run\""_s), qPrintable(page));

    // One plain sentence, shown above the form.
    static const QRegularExpression problem(u"<p id=\"problem\" class=\"problem\" role=\"alert\">([^<]+)</p>"_s);
    const QRegularExpressionMatch shown = problem.match(page);
    QVERIFY2(shown.hasMatch(), qPrintable(page));
    const QString sentence = shown.captured(1);
    QVERIFY2(sentence.contains(advice) && sentence.endsWith(u'.'), qPrintable(sentence));
    QVERIFY2(sentence.count(u". "_s) == 0, qPrintable(u"more than one sentence: "_s + sentence));

    // What the guest typed is in the fields again, escaped.
    for (const httplib::MultipartFormData &item : form) {
        if (item.name == "selfie")
            continue;
        const QString value = u"name=\""_s + qstring(item.name) + u'"';
        const qsizetype at = page.indexOf(value);
        QVERIFY2(at >= 0, qPrintable(value));
        const QString escaped = qstring(item.content).toHtmlEscaped().replace(u'\'', u"&#39;"_s);
        QVERIFY2(page.indexOf(u"value=\""_s + escaped + u'"', at) > at, qPrintable(qstring(item.name + ": " + item.content)));
    }
}

void TestWebApp::namesThatFoldAreOneGuest_data()
{
    test_support::add_names_that_fold_columns();
}

// One folder per name on the operator's machine: a name that folds to a taken
// one is refused, in every script; names that only look alike are two guests.
void TestWebApp::namesThatFoldAreOneGuest()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameInWebApp);
    // The seeded events, which the server started for this test has written.
    webapp::EventStore store(dataDir);
    const std::string jpeg = webapp::face_jpeg(9);
    store.add_guest(RUN, first.toStdString(), "first@example.org", jpeg);
    std::optional<int> refusal;
    try {
        store.add_guest(RUN, second.toStdString(), "second@example.org", jpeg);
    } catch (const webapp::RequestError &error) {
        refusal = error.status;
    }
    QCOMPARE(refusal, sameInWebApp ? std::optional<int>(409) : std::nullopt);
}

void TestWebApp::eventIdentifiersThatFoldAreRefused()
{
    // Folders of names that no file system takes for one.
    for (const auto &[folderName, slug] : {std::pair{"first", "Case-Event"}, std::pair{"second", "case-event"}}) {
        const std::filesystem::path folder = dataDir / "events" / folderName;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "event.json") << json{{"slug", slug}, {"name", slug}}.dump();
    }
    try {
        webapp::EventStore store(dataDir);
        QFAIL("two events that one folder would hold were loaded");
    } catch (const std::runtime_error &error) {
        QCOMPARE(qstring(error.what()), u"the event identifiers \"Case-Event\" and \"case-event\" differ only in letter case, "
                                  "and one folder would hold both events"_s);
    }
}

void TestWebApp::statusUpdateShowsOnTheDashboard()
{
    QVERIFY(dashboard(GALA).find("No progress posted yet.") != std::string::npos);
    const json body{{"event", GALA}, {"processed", 17}, {"matches", 4}, {"guests", 3}};
    const httplib::Result result = client()->Post("/api/operator/status", body.dump(), "application/json");
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    const std::string page = dashboard(GALA);
    QVERIFY2(page.find("Processed: 17 &middot; Matches: 4 &middot; Guests: 3") != std::string::npos, page.c_str());
    QVERIFY(dashboard(RUN).find("No progress posted yet.") != std::string::npos);
}

void TestWebApp::statusRefusals_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("not JSON") << u"processed=1"_s << 400;
    QTest::newRow("empty body") << QString() << 400;
    QTest::newRow("array") << u"[\"harbour-lights-gala\", 1, 2, 3]"_s << 400;
    QTest::newRow("event missing") << u"{\"processed\": 1, \"matches\": 0, \"guests\": 3}"_s << 400;
    QTest::newRow("event not text")
        << u"{\"event\": 5, \"processed\": 1, \"matches\": 0, \"guests\": 3}"_s << 400;
    QTest::newRow("counter missing") << u"{\"event\": \"harbour-lights-gala\", \"processed\": 1, \"matches\": 0}"_s
                                     << 400;
    QTest::newRow("counter as text")
        << u"{\"event\": \"harbour-lights-gala\", \"processed\": \"1\", \"matches\": 0, \"guests\": 3}"_s << 400;
    QTest::newRow("counter negative")
        << u"{\"event\": \"harbour-lights-gala\", \"processed\": -1, \"matches\": 0, \"guests\": 3}"_s << 400;
    QTest::newRow("counter fractional")
        << u"{\"event\": \"harbour-lights-gala\", \"processed\": 1.5, \"matches\": 0, \"guests\": 3}"_s << 400;
    QTest::newRow("counter too large")
        << u"{\"event\": \"harbour-lights-gala\", \"processed\": 18446744073709551615, \"matches\": 0, "
           "\"guests\": 3}"_s
        << 400;
    QTest::newRow("unknown event")
        << u"{\"event\": \"no-such-event\", \"processed\": 1, \"matches\": 0, \"guests\": 3}"_s << 404;
}

void TestWebApp::statusRefusals()
{
    QFETCH(QString, body);
    QFETCH(int, status);

    QVERIFY(refusedWith(client()->Post("/api/operator/status", body.toStdString(), "application/json"), status));
    QVERIFY(dashboard(GALA).find("No progress posted yet.") != std::string::npos);
}

void TestWebApp::matchUploadIsStoredUnderTheServersName()
{
    const std::string photo = webapp::face_jpeg(1);
    QVERIFY(matchPosted("Ada Brook", photo, "..\\..\\photos/IMG 1.jpg"));

    const std::string page = dashboard(GALA);
    const QRegularExpression image(u"<img src=\"(/matches/harbour-lights-gala/[0-9a-f]{24}\\.jpg)\""_s);
    const QRegularExpressionMatch found = image.match(qstring(page));
    QVERIFY2(found.hasMatch(), page.c_str());
    QVERIFY(page.find("<figcaption>IMG 1.jpg</figcaption>") != std::string::npos);
    const httplib::Result served = client()->Get(found.captured(1).toStdString().c_str());
    QVERIFY(served);
    QCOMPARE(served->status, 200);
    QVERIFY(served->body == photo);

    const auto stored = dataDir / "events" / GALA / "matches" / found.captured(1).section(u'/', -1).toStdString();
    QVERIFY2(std::filesystem::exists(stored), stored.string().c_str());
    QDirIterator files(tmp->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        QVERIFY(!files.next().endsWith(u"IMG 1.jpg"_s));
}

void TestWebApp::matchRefusals_data()
{
    QTest::addColumn<httplib::MultipartFormDataItems>("form");
    QTest::addColumn<int>("status");

    const std::string jpeg = webapp::face_jpeg(1);
    QTest::newRow("unknown event") << httplib::MultipartFormDataItems{
        field("event", "no-such-event"), field("guest", "Ada Brook"), upload("file", jpeg, "a.jpg")} << 404;
    QTest::newRow("unknown guest") << httplib::MultipartFormDataItems{
        field("event", GALA), field("guest", "Nobody"), upload("file", jpeg, "a.jpg")} << 404;
    QTest::newRow("event missing") << httplib::MultipartFormDataItems{
        field("guest", "Ada Brook"), upload("file", jpeg, "a.jpg")} << 400;
    QTest::newRow("guest missing") << httplib::MultipartFormDataItems{
        field("event", GALA), upload("file", jpeg, "a.jpg")} << 400;
    QTest::newRow("file missing") << httplib::MultipartFormDataItems{
        field("event", GALA), field("guest", "Ada Brook")} << 400;
    QTest::newRow("file empty") << httplib::MultipartFormDataItems{
        field("event", GALA), field("guest", "Ada Brook"), upload("file", "", "a.jpg")} << 400;
}

void TestWebApp::matchRefusals()
{
    QFETCH(httplib::MultipartFormDataItems, form);
    QFETCH(int, status);

    QVERIFY(refusedWith(client()->Post("/api/operator/match", form), status));
    QVERIFY(dashboard(GALA).find("/matches/") == std::string::npos);
}

void TestWebApp::resetGuestRemovesOnlyThatGuestsMatches()
{
    QVERIFY(matchPosted("Ada Brook", webapp::face_jpeg(1), "one.jpg"));
    QVERIFY(matchPosted("Ada Brook", webapp::face_jpeg(1), "two.jpg"));
    QVERIFY(matchPosted("Bella Okafor", webapp::face_jpeg(2), "three.jpg"));

    const json body{{"event", GALA}, {"guest", "Ada Brook"}};
    const httplib::Result result = client()->Post("/api/operator/reset-guest", body.dump(), "application/json");
    QVERIFY(result);
    QCOMPARE(result->status, 200);
    COMPARE_JSON(json::parse(result->body)["removed"], json(2));

    const std::string page = dashboard(GALA);
    QVERIFY(page.find("one.jpg") == std::string::npos);
    QVERIFY(page.find("two.jpg") == std::string::npos);
    QVERIFY(page.find("three.jpg") != std::string::npos);
    const auto matches = dataDir / "events" / GALA / "matches";
    QCOMPARE(std::distance(std::filesystem::directory_iterator(matches), std::filesystem::directory_iterator()), 1);
}

void TestWebApp::resetRefusals_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("not JSON") << u"event=harbour-lights-gala"_s << 400;
    QTest::newRow("guest missing") << u"{\"event\": \"harbour-lights-gala\"}"_s << 400;
    QTest::newRow("guest not text") << u"{\"event\": \"harbour-lights-gala\", \"guest\": [\"Ada Brook\"]}"_s << 400;
    QTest::newRow("guest null") << u"{\"event\": \"harbour-lights-gala\", \"guest\": null}"_s << 400;
    QTest::newRow("unknown guest") << u"{\"event\": \"harbour-lights-gala\", \"guest\": \"Nobody\"}"_s << 404;
    QTest::newRow("unknown event") << u"{\"event\": \"no-such-event\", \"guest\": \"Ada Brook\"}"_s << 404;
}

void TestWebApp::resetRefusals()
{
    QFETCH(QString, body);
    QFETCH(int, status);

    QVERIFY(matchPosted("Ada Brook", webapp::face_jpeg(1), "kept.jpg"));
    QVERIFY(refusedWith(client()->Post("/api/operator/reset-guest", body.toStdString(), "application/json"), status));
    QVERIFY(dashboard(GALA).find("kept.jpg") != std::string::npos);
}

void TestWebApp::oversizeBodyIsRefused()
{
    stopServer();
    QVERIFY2(startServer({64 * 1024}), "the stand-in web application did not start");

    const std::string big(100 * 1024, 'x');
    QVERIFY(refusedWith(client()->Post("/api/operator/status", big, "application/json"), 413));
    QVERIFY(refusedWith(client()->Post("/api/operator/match", {field("event", GALA), field("guest", "Ada Brook"),
                                                          upload("file", big, "big.jpg")}),
                  413));
    QCOMPARE(getJson("/api/operator/events")["events"].size(), std::size_t(2));
}

void TestWebApp::unknownAddressesAreRefused_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("unknown event detail") << u"/api/operator/event/no-such-event"_s;
    QTest::newRow("event detail without an event") << u"/api/operator/event/"_s;
    QTest::newRow("unknown dashboard") << u"/event/no-such-event"_s;
    QTest::newRow("registration of an unknown event") << u"/register?event=no-such-event"_s;
    QTest::newRow("unknown path") << u"/api/operator/nothing"_s;
    QTest::newRow("selfie not listed") << u"/selfies/harbour-lights-gala/000000000000000000000000.jpg"_s;
    QTest::newRow("selfie path climbing out") << u"/selfies/harbour-lights-gala/..%2F..%2Fevent.json"_s;
    QTest::newRow("match not listed") << u"/matches/harbour-lights-gala/guests.json"_s;
}

void TestWebApp::unknownAddressesAreRefused()
{
    QFETCH(QString, path);
    QVERIFY(refusedWith(client()->Get(path.toStdString().c_str()), 404));
}

void TestWebApp::dataOutlivesTheServerAndIsNotSeededAgain()
{
    const httplib::Result added = client()->Post(
        ("/register?event=" + GALA).c_str(),
        {field("name", "Fay Moss"), field("email", "fay@example.org"), upload("selfie", webapp::face_jpeg(8), "f.jpg")});
    QVERIFY(added);
    QCOMPARE(added->status, 201);
    const json before = getJson("/api/operator/event/" + GALA);

    stopServer();
    QVERIFY2(startServer(), "the stand-in web application did not start");
    QVERIFY2(!app->seed_if_empty(), "a folder with events was seeded again");
    const json after = getJson("/api/operator/event/" + GALA);
    QCOMPARE(after["guests"].size(), std::size_t(4));
    COMPARE_JSON(after["guests"].back()["name"], json("Fay Moss"));
    const httplib::Result selfie = client()->Get(path_of(after["guests"].back()["selfieUrl"]).c_str());
    QVERIFY(selfie && selfie->body == webapp::face_jpeg(8));
    COMPARE_JSON(after["event"], before["event"]);
}

void TestWebApp::samplePhotosAreGroupPhotographs()
{
    const std::filesystem::path folder = dataDir.parent_path() / "photos";
    webapp::write_sample_photos(folder);

    std::vector<std::string> selfies;
    const json gala = getJson("/api/operator/event/" + GALA);
    for (const json &guest : gala["guests"])
        selfies.push_back(client()->Get(path_of(guest["selfieUrl"]).c_str())->body);
    std::size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string photo{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        QImage image;
        QVERIFY2(image.loadFromData(reinterpret_cast<const uchar *>(photo.data()), static_cast<int>(photo.size()), "JPEG"),
                 entry.path().string().c_str());
        // Event photographs, not copies of the selfies: the worker has to find the faces.
        QVERIFY2(image.width() >= 1920, entry.path().string().c_str());
        QVERIFY(std::find(selfies.begin(), selfies.end(), photo) == selfies.end());
        ++count;
    }
    QCOMPARE(count, std::size_t(4));
}

void TestWebApp::programPrintsItsBaseUrlFirst()
{
    QProcess program;
    program.start(QStringLiteral(KESTRION_WEBAPP),
                  {u"--data"_s, tmp->filePath(u"program data"_s), u"--port"_s, u"0"_s});
    QVERIFY2(program.waitForStarted(10000), qPrintable(program.errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(program.canReadLine(), 20000);
    const QString firstLine = QString::fromUtf8(program.readLine()).trimmed();
    const QRegularExpressionMatch url = QRegularExpression(u"^http://127\\.0\\.0\\.1:(\\d+)$"_s).match(firstLine);
    QVERIFY2(url.hasMatch(), qPrintable(firstLine));

    httplib::Client c("127.0.0.1", url.captured(1).toInt());
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    const httplib::Result events = c.Get("/api/operator/events");
    program.kill();
    program.waitForFinished(10000);
    QVERIFY(events);
    COMPARE_JSON(json::parse(events->body)["events"], json::array({GALA, RUN}));
}

QTEST_GUILESS_MAIN(TestWebApp)
#include "test_webapp.moc"
