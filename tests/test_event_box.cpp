// The event list as the operator sees it: the window's box and the activity
// log after start-up, and a start that ends when the cache cannot be listed.

#include "gui/activity_log.h"
#include "gui/launcher.h"

#include "support/folder_tree.h"
#include "support/local_server.h"
#include "support/stream_capture.h"
#include "support/test_startup.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using test_support::LocalServer;
using test_support::Received;

namespace {

// Reads the texts in index order and keeps repeats, so comparing the result with a list checks
// order and duplicates as well as names.
QStringList entries(const QComboBox &box)
{
    QStringList texts;
    for (int i = 0; i < box.count(); ++i)
        texts << box.itemText(i);
    return texts;
}

} // namespace

// The start-up rows build the window inside the test process. The cache failure ends the whole
// program, so that case runs the built binary as a child and judges it by exit code and standard
// error.
class TestEventBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void listAtStartUp_data();
    void listAtStartUp();
    void programEndsWhenTheCacheCannotBeListed();
};

// Cache entries are strings for make_entries: "dir:NAME", "file:NAME", "link:NAME>TARGET" and
// "broken:NAME". The log column lists every line expected, in order.
void TestEventBox::listAtStartUp_data()
{
    QTest::addColumn<QStringList>("cache");
    QTest::addColumn<QByteArray>("web");     // the event-list answer; empty: web calls switched off
    QTest::addColumn<QStringList>("listed");
    QTest::addColumn<QStringList>("log");

    const QStringList noEvents{u"No events found"_s};
    const QStringList noEventsLog{u"No events found locally or on the web app"_s};
    const QStringList loadedOne{u"Loaded 1 event(s)"_s};

    QTest::newRow("nothing, web off") << QStringList{} << QByteArray() << noEvents << noEventsLog;
    QTest::newRow("nothing, empty web list") << QStringList{} << QByteArray(R"({"events": []})") << noEvents << noEventsLog;
    // The two threes count different things: the answer holds three entries (beta twice), and the
    // union of alpha, beta and delta has three names. The plain file gamma adds nothing.
    QTest::newRow("cache and web joined")
        << QStringList{u"dir:alpha"_s, u"dir:beta"_s, u"file:gamma"_s} << QByteArray(R"({"events": ["beta", "delta", "beta"]})")
        << QStringList{u"alpha"_s, u"beta"_s, u"delta"_s}
        << QStringList{u"Fetched 3 events from web app"_s, u"Loaded 3 event(s)"_s};
    QTest::newRow("one web entry") << QStringList{} << QByteArray(R"({"events": ["solo"]})") << QStringList{u"solo"_s}
                                   << QStringList{u"Fetched 1 events from web app"_s, u"Loaded 1 event(s)"_s};
    QTest::newRow("case kept apart") << QStringList{u"dir:Gala"_s} << QByteArray(R"({"events": ["gala"]})")
                                     << QStringList{u"Gala"_s, u"gala"_s}
                                     << QStringList{u"Fetched 1 events from web app"_s, u"Loaded 2 event(s)"_s};
    // At the sixth character '1' sorts before '2', so event10 comes before event2; a numeric sort
    // would swap them.
    QTest::newRow("digits as characters") << QStringList{u"dir:event2"_s, u"dir:event10"_s} << QByteArray()
                                          << QStringList{u"event10"_s, u"event2"_s} << QStringList{u"Loaded 2 event(s)"_s};
    QTest::newRow("prefix first") << QStringList{u"dir:abc"_s, u"dir:a"_s, u"dir:ab"_s} << QByteArray()
                                  << QStringList{u"a"_s, u"ab"_s, u"abc"_s} << QStringList{u"Loaded 3 event(s)"_s};
    QTest::newRow("hidden folder") << QStringList{u"dir:.hidden"_s, u"dir:alpha"_s} << QByteArray()
                                   << QStringList{u".hidden"_s, u"alpha"_s} << QStringList{u"Loaded 2 event(s)"_s};
    QTest::newRow("links to folders count, broken links not")
        << QStringList{u"dir:real"_s, u"link:linked>real"_s, u"broken:dangling"_s, u"file:plain"_s, u"link:tofile>plain"_s}
        << QByteArray() << QStringList{u"linked"_s, u"real"_s} << QStringList{u"Loaded 2 event(s)"_s};
    // The box looks the same as with an empty cache, so the log line is what tells a real folder
    // of this name from the placeholder.
    QTest::newRow("the placeholder text as a name") << QStringList{u"dir:No events found"_s} << QByteArray()
                                                    << noEvents << loadedOne;
    // In UTF-16 the emoji is the pair D83D DE00, which as units would sort before U+E000. By code
    // point it is U+1F600 and comes last. The raw string passes the escapes on to the JSON parser
    // unchanged.
    QTest::newRow("code point order, not UTF-16 units")
        << QStringList{} << QByteArray(R"({"events": ["\ud83d\ude00", "\uffff", "\ue000", "z", "\u00e9", "Z"]})")
        << QStringList{u"Z"_s, u"z"_s, u"\u00e9"_s, u"\ue000"_s, u"\uffff"_s, u"\U0001F600"_s}
        << QStringList{u"Fetched 6 events from web app"_s, u"Loaded 6 event(s)"_s};
    // An identifier no folder can be named after would never show in the box.
    QTest::newRow("identifier of 10 million characters left out")
        << QStringList{u"dir:a"_s} << "{\"events\": [\"" + QByteArray(10000000, 'x') + "\", \"gala\"]}"
        << QStringList{u"a"_s, u"gala"_s} << QStringList{u"Fetched 1 events from web app"_s, u"Loaded 2 event(s)"_s};
    // The body is not JSON although the status is 200. The expected log has no fetch line, just
    // the count for the cache.
    QTest::newRow("failed exchange: cache alone") << QStringList{u"dir:a"_s} << QByteArray("<html>") << QStringList{u"a"_s}
                                                  << loadedOne;
    // These are valid JSON with an "events" value that is not a list of strings. One wrong element
    // discards the whole list: with ["x", 1] the name x must not appear either.
    for (const char *shape : {"null", "5", "\"gala\"", "{\"a\": \"b\"}", "[\"x\", 1]", "[null]"}) {
        QTest::addRow("events is %s: cache alone", shape)
            << QStringList{u"dir:a"_s} << QByteArray(R"({"events": )") + shape + "}" << QStringList{u"a"_s} << loadedOne;
    }
}

// The constructor fills both box and log, so the cache, the server's answer and the settings have
// to be in place before the window is made. No event loop runs between construction and the
// checks.
void TestEventBox::listAtStartUp()
{
    QFETCH(QStringList, cache);
    QFETCH(QByteArray, web);
    QFETCH(QStringList, listed);
    QFETCH(QStringList, log);

    QTemporaryDir data;
    test_support::make_entries(data.filePath(u"cache/events"_s), cache);
    LocalServer server;
    // Gives the same answer whatever path is asked for; the number of requests is checked at the
    // end.
    server.respond([&](const Received &, httplib::Response &response) {
        response.status = 200;
        response.set_content(web.toStdString(), "application/json");
    });
    test_startup::start(test_startup::environment({u"KESTRION_DATA_DIR="_s + data.path(),
                                                   u"KESTRION_WEB_URL="_s + server.base_url(),
                                                   u"KESTRION_REMOTE_SYNC="_s + (web.isEmpty() ? u"0"_s : u"1"_s)}),
                        data.path());

    std::unique_ptr<EventLauncher> window;
    test_support::capture_stdout([&] { window = std::make_unique<EventLauncher>(); });
    const auto *box = window->findChild<QComboBox *>(u"eventBox"_s);
    QCOMPARE(entries(*box), listed);
    // The first entry is selected from the start, also when it is the placeholder.
    QCOMPARE(box->currentIndex(), 0);
    // The whole text is compared line by line, so an extra line, or even a trailing line break,
    // fails the row.
    QCOMPARE(window->findChild<ActivityLog *>(u"logView"_s)->toPlainText().split(u'\n'), log);
    // The web list is asked for at every start while web calls are on, and never while they are off.
    QCOMPARE(server.received().size(), size_t(web.isEmpty() ? 0 : 1));
}

void TestEventBox::programEndsWhenTheCacheCannotBeListed()
{
    QTemporaryDir data;
    const QString events = data.filePath(u"cache/events"_s);
    // Made in advance because the child may run as another user, who has no write permission in
    // the data folder and could not add them.
    for (const QString &folder : {events, data.filePath(u"state"_s), data.filePath(u"logs"_s)})
        QVERIFY(QDir().mkpath(folder));
    // Folders on the way can be passed, the cache itself cannot be read.
    for (const QString &folder : {data.path(), data.filePath(u"cache"_s)})
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther
                                                  | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup));
    // Mode 0311: nobody has the read bit that listing needs, while the execute bits still let a
    // process pass through.
    QVERIFY(QFile::setPermissions(events, QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther));

    // Permissions do not hold for root: the program then runs as nobody, from a
    // copy that nobody can reach wherever the build tree lies.
    QTemporaryDir bin;
    const QString binary = bin.filePath(u"kestrion"_s);
    QVERIFY(QFile::copy(QString::fromUtf8(KESTRION_BINARY), binary));
    const auto everyoneRuns = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    // QTemporaryDir makes its folder for the owner alone, so another user could not reach the copy
    // without this.
    QVERIFY(QFile::setPermissions(bin.path(), everyoneRuns));
    QVERIFY(QFile::setPermissions(binary, everyoneRuns));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"KESTRION_DATA_DIR"_s, data.path());
    env.insert(u"KESTRION_REMOTE_SYNC"_s, u"0"_s);
    program.setProcessEnvironment(env);
    // Runs in the child between fork and exec. Groups go first and the user last, because after
    // setuid the process no longer has the right to change its groups. Exit code 99 marks a failed
    // switch.
    program.setChildProcessModifier([] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(99);
    });
    program.start(binary, {});
    // Also false when the program could not be started at all.
    QVERIFY(program.waitForFinished(30000));
    // Readable again before the checks below, each of which can leave the function, so that the
    // temporary folder can be listed and removed.
    QFile::setPermissions(events, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    // A crash is excluded above; here 99 is ruled out too, since it means the program itself never
    // ran.
    QVERIFY2(program.exitCode() != 0 && program.exitCode() != 99, qPrintable(errors));
    // Both the path and the system's reason are required, so a start that fails over something
    // else does not pass.
    QVERIFY2(errors.contains(events) && errors.contains(u"Permission denied"_s), qPrintable(errors));
}

QTEST_MAIN(TestEventBox)
#include "test_event_box.moc"
