// The whole road as an operator walks it: the real window against the
// stand-in web application on 127.0.0.1, with the real stand-in scripts run
// by a real interpreter.

#include "base/worker_scripts.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/file_contents.h"
#include "support/folder_dialog.h"
#include "support/processes.h"
#include "support/server_thread.h"
#include "support/stream_capture.h"
#include "support/test_startup.h"
#include "webapp/web_app.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <optional>

using namespace Qt::StringLiterals;
using test_support::file_bytes;

namespace {

const QString EVENT = u"harbour-lights-gala"_s;

QList<QByteArray> commandLine(qint64 pid)
{
    QList<QByteArray> args = file_bytes(u"/proc/%1/cmdline"_s.arg(pid)).split('\0');
    args.removeLast();
    return args;
}

QByteArray environmentValue(qint64 pid, const QByteArray &name)
{
    for (const QByteArray &entry : file_bytes(u"/proc/%1/environ"_s.arg(pid)).split('\0')) {
        if (entry.startsWith(name + '='))
            return entry.mid(name.size() + 1);
    }
    return {};
}

// The stand-in web application, serving its own data folder on its own thread,
// and counting what it is asked for.
class StandInWebApp
{
public:
    explicit StandInWebApp(const std::filesystem::path &data) : app(data)
    {
        app.register_routes(server);
        server.set_logger([this](const httplib::Request &request, const httplib::Response &) {
            const std::lock_guard lock(mutex);
            paths.push_back(request.path);
        });
        serving.emplace(server);
    }
    QString url() const { return u"http://127.0.0.1:%1"_s.arg(serving->port()); }
    std::vector<std::string> requested() const
    {
        const std::lock_guard lock(mutex);
        return paths;
    }

private:
    webapp::WebApp app;
    httplib::Server server;
    mutable std::mutex mutex;
    std::vector<std::string> paths;
    std::optional<test_support::ServerThread> serving; // last: it stops before what the answers use
};

} // namespace

class TestOperatorRoad : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void chooseStartAndWatch();

private:
    QTemporaryDir root;
    QString project;
    QString data;
    QString photos;
    std::unique_ptr<StandInWebApp> web;
};

void TestOperatorRoad::initTestCase()
{
    const std::filesystem::path webData = root.filePath(u"web"_s).toStdString();
    {
        webapp::WebApp seeding(webData);
        QVERIFY(seeding.seed_if_empty());
    }
    // Two guests the stand-in would not register itself: one whose selfie is
    // gone, one whose name must never become a folder.
    const std::filesystem::path guestsFile = webData / "events" / EVENT.toStdString() / "guests.json";
    std::ifstream in(guestsFile);
    nlohmann::json guests = nlohmann::json::parse(in);
    in.close();
    const std::string someSelfie = guests[0]["selfie"];
    guests.push_back({{"name", "Nina Nophoto"}, {"email", "nina@example.org"}, {"created_at", "2026-12-01"},
                      {"selfie", "lost.jpg"}});
    guests.push_back({{"name", "../escape"}, {"email", ""}, {"created_at", ""}, {"selfie", someSelfie}});
    std::ofstream(guestsFile) << guests.dump(2);
    web = std::make_unique<StandInWebApp>(webData);

    project = root.filePath(u"project"_s);
    data = root.filePath(u"data"_s);
    photos = root.filePath(u"photos"_s);
    webapp::write_sample_photos(photos.toStdString());
    const QString sources = QString::fromUtf8(KESTRION_TEST_SOURCE_DIR) + u"/.."_s;
    QVERIFY(QDir().mkpath(project + u"/venv/bin"_s));
    for (const QString &script : {u"ai_worker.py"_s, u"create_embedding.py"_s})
        QVERIFY(QFile::copy(sources + u'/' + script, project + u'/' + script));
    // The matcher's package with its converted networks, as a packaged run has it beside the scripts.
    QVERIFY(QFile::link(QFileInfo(sources + u"/face_matcher"_s).canonicalFilePath(), project + u"/face_matcher"_s));
    // An interpreter with NumPy and OpenCV, itself rather than a wrapper that may stand on PATH in its place.
    QProcess ask;
    ask.start(QString::fromUtf8(KESTRION_WORKER_PYTHON), {u"-c"_s, u"import sys; print(sys.executable)"_s});
    QVERIFY(ask.waitForFinished(30000));
    const QString python = QString::fromUtf8(ask.readAllStandardOutput()).trimmed();
    QVERIFY2(QFileInfo(python).isExecutable(), qPrintable(python));
    QVERIFY(QFile::link(python, project + u"/venv/bin/python"_s));

    test_startup::start(test_startup::environment({u"KESTRION_DATA_DIR="_s + data,
                                                   u"KESTRION_WEB_URL="_s + web->url(),
                                                   u"KESTRION_REMOTE_SYNC=1"_s}),
                        project);
}

void TestOperatorRoad::cleanupTestCase()
{
    // The launcher leaves its workers running; the test does not.
    for (const qint64 pid : test_support::processes_running(project + u"/ai_worker.py"_s))
        test_support::stop_process(pid);
}

void TestOperatorRoad::chooseStartAndWatch()
{
    EventLauncher window;
    auto *events = window.findChild<QComboBox *>(u"eventBox"_s);
    auto *log = window.findChild<ActivityLog *>(u"logView"_s);
    QCOMPARE(log->toPlainText(), u"Fetched 2 events from web app\nLoaded 2 event(s)"_s);
    events->setCurrentIndex(events->findText(EVENT));
    QCOMPARE(events->currentText(), EVENT);

    QVERIFY(folder_dialog::pressAndAnswer(window.findChild<QPushButton *>(u"browseBtn"_s), true, photos));
    QCOMPARE(window.findChild<QLabel *>(u"folderLabel"_s)->text(), photos);

    const std::string printed = test_support::capture_stdout([&] {
        window.findChild<QPushButton *>(u"startBtn"_s)->click();
    });
    // The embedding runs print to the same stream; the failure line is one line of its own.
    const QStringList lines = QString::fromStdString(printed).split(u'\n');
    const auto failureLine = [](const QStringList &all) {
        return std::count_if(all.begin(), all.end(), [](const QString &line) {
            return line.startsWith(u"Selfie download failed: Nina Nophoto HTTP status 500 from http://127.0.0.1:"_s);
        });
    };
    QVERIFY2(failureLine(lines) == 1, printed.c_str());
    QCOMPARE(log->toPlainText(),
             u"Syncing event %1 from web app...\nSync complete\nWorker started for %1"_s.arg(EVENT));
    QCOMPARE(window.findChild<QLabel *>(u"status"_s)->text(), u"Status: AI Running"_s);

    // The event cache: every guest with its record, selfie and embedding; the
    // guest without a selfie has only a record; the bad name made nothing.
    const QString eventDir = data + u"/cache/events/"_s + EVENT;
    QVERIFY(QFileInfo(eventDir + u"/event.json"_s).isFile());
    QVERIFY(QFileInfo(eventDir + u"/matches"_s).isDir());
    QVERIFY(QFileInfo(eventDir + u"/uploads"_s).isDir());
    const QStringList guestFolders = QDir(eventDir + u"/guests"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY(guestFolders.contains(u"Nina Nophoto"_s));
    QVERIFY(!QFileInfo::exists(data + u"/cache/events/escape"_s));
    QVERIFY(!QFileInfo::exists(data + u"/cache/escape"_s));
    QMap<QString, QDateTime> embeddingTimes;
    for (const QString &guest : guestFolders) {
        const QString folder = eventDir + u"/guests/"_s + guest;
        QVERIFY2(QFileInfo(folder + u"/guest.json"_s).isFile(), qPrintable(guest));
        const bool hasSelfie = guest != u"Nina Nophoto"_s;
        QCOMPARE(QFileInfo::exists(folder + u"/selfie.jpg"_s), hasSelfie);
        QCOMPARE(QFileInfo::exists(folder + u"/embedding.npy"_s), hasSelfie);
        if (hasSelfie)
            embeddingTimes.insert(guest, QFileInfo(folder + u"/embedding.npy"_s).lastModified());
    }
    QVERIFY(embeddingTimes.size() >= 2);
    QCOMPARE(file_bytes(data + u"/state/watch_folder.json"_s), R"({"folder": ")" + photos.toUtf8() + R"("})");

    // The worker: its command line and environment as the launcher gave them.
    const QString workerScript = worker_scripts::ai_worker_script_path();
    QTRY_COMPARE_WITH_TIMEOUT(test_support::processes_running(workerScript).size(), 1, 10000);
    const qint64 worker = test_support::processes_running(workerScript).first();
    QCOMPARE(commandLine(worker).mid(1), (QList<QByteArray>{workerScript.toUtf8(), EVENT.toUtf8(), photos.toUtf8()}));
    QCOMPARE(environmentValue(worker, "KESTRION_DATA_DIR"), data.toUtf8());

    // The next ticks: the counters of the status file and the worker log, mirrored.
    const QString guestsLoaded = u"Guests Loaded: %1"_s.arg(embeddingTimes.size());
    QTRY_COMPARE_WITH_TIMEOUT(window.findChild<QLabel *>(u"guests"_s)->text(), guestsLoaded, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel *>(u"matches"_s)->text() != u"Matches Found: 0"_s, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(log->toPlainText(), QString::fromUtf8(file_bytes(data + u"/logs/worker.log"_s)), 20000);
    QVERIFY(log->toPlainText().contains(u"IMG_"_s));

    // A second start downloads and embeds nothing that is already there.
    const std::size_t requestsBefore = web->requested().size();
    const std::string printedAgain = test_support::capture_stdout([&] {
        window.findChild<QPushButton *>(u"startBtn"_s)->click();
    });
    std::vector<std::string> requests = web->requested();
    requests.erase(requests.begin(), requests.begin() + static_cast<long>(requestsBefore));
    QCOMPARE(requests.size(), std::size_t(2));
    QCOMPARE(requests[0], "/api/operator/event/" + EVENT.toStdString());
    QCOMPARE(requests[1], "/selfies/" + EVENT.toStdString() + "/lost.jpg");
    QVERIFY2(failureLine(QString::fromStdString(printedAgain).split(u'\n')) == 1, printedAgain.c_str());
    QVERIFY2(!QString::fromStdString(printedAgain).contains(u"create_embedding"_s), printedAgain.c_str());
    for (auto it = embeddingTimes.cbegin(); it != embeddingTimes.cend(); ++it)
        QCOMPARE(QFileInfo(eventDir + u"/guests/"_s + it.key() + u"/embedding.npy"_s).lastModified(), it.value());
    QTRY_COMPARE_WITH_TIMEOUT(test_support::processes_running(workerScript).size(), 2, 10000);
}

QTEST_MAIN(TestOperatorRoad)
#include "test_operator_road.moc"
