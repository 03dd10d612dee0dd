/*
 * Drives the launcher window through its start button and checks what a press leaves behind: the
 * status label, the activity log, the files in the data folder, the text on stderr or stdout, and
 * the worker process. init() gives each run a fresh project folder; a test that needs a window
 * then opens it offline or against a local web server, puts the photo folder into its label and
 * presses. A recording interpreter stands where the launcher looks for its interpreter, so a
 * started worker leaves a record file with its arguments, environment and working folder. Together
 * the tests pin the order of a start: check event and folder, synchronise, write the watch file,
 * start the worker.
 */
#include "base/launcher_settings.h"
#include "base/worker_scripts.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/file_contents.h"
#include "support/folder_dialog.h"
#include "support/local_server.h"
#include "support/painted.h"
#include "support/processes.h"
#include "support/recording_interpreter.h"
#include "support/stream_capture.h"
#include "support/test_startup.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace Qt::StringLiterals;
using test_support::file_bytes;
using test_support::StreamCapture;
using test_support::write_fixture;

// Qt Test runs the private slots as tests, in the order declared here. The helpers below them are
// not slots, so they are not run as tests.
class TestStartAI : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before every test function and again before every row of a data table, so no row sees
    // files or a window left by another.
    void init();
    // A slot whose name ends in _data fills the table for the test of the same name and is not a
    // test itself.
    void watchFileText_data();
    void watchFileText();
    void refusals_data();
    void refusals();
    void startWithWebCallsOff();
    void folderTextReachesTheWorkerUnchanged();
    void failureInsideTheSynchronisation();
    void failureLineWithLineEndsFromOutside();
    void watchFileThatCannotBeWritten();
    void workerThatCannotBeStarted();
    void secondStartRunsAnotherWorker();
    void dataFolderOf300Characters();
    void folderDialog();

private:
    void startWindow();
    // A window whose web calls go to server, with the recording interpreter in place.
    [[nodiscard]] bool startWindowAgainst(const test_support::LocalServer &server, const QString &dataFolder);
    // findChild goes by object name and gives null when there is none; the callers use the pointer
    // unchecked, so renaming a widget in the launcher means renaming it here too.
    QLabel *label(const QString &name) { return window->findChild<QLabel *>(name); }
    QString logText() { return window->findChild<ActivityLog *>(u"logView"_s)->toPlainText(); }
    void pressStart() { window->findChild<QPushButton *>(u"startBtn"_s)->click(); }
    // The record of the next worker start, taken away so the next start writes afresh.
    std::optional<recording_interpreter::Record> takeWorkerRecord();
    // The path lies under this test's own project folder, which is how its workers are told apart
    // from other processes.
    QString interpreter() const { return platform::interpreter_path(platform::HOST, project->path()); }
    [[nodiscard]] bool installInterpreter() const { return recording_interpreter::install(interpreter()); }
    bool noWorkerStarted() const;

    // Declared before window on purpose to be kept: members are destroyed in reverse order, so the
    // window goes before the folder it works in is deleted.
    std::unique_ptr<QTemporaryDir> project;
    std::unique_ptr<EventLauncher> window;
    QString data;
    QString record;
    QString photos;
};

void TestStartAI::init()
{
    // The old window must go first, because assigning the new project below deletes the previous
    // temporary folder with everything in it.
    window.reset();
    project = std::make_unique<QTemporaryDir>();
    data = project->filePath(u"data"_s);
    record = project->filePath(u"record.json"_s);
    // Child processes inherit this variable, which is how the recording interpreter learns where
    // to write. It must be set anew for each test, as the project folder changes.
    qputenv("KESTRION_RECORD_FILE", record.toUtf8());
    photos = project->filePath(u"photos"_s);
    QVERIFY(QDir().mkpath(photos));
    // This cached event folder is what gives an offline window the event gala; refusals() removes
    // it to get a window without an event.
    QVERIFY(QDir().mkpath(data + u"/cache/events/gala"_s));
}

void TestStartAI::startWindow()
{
    // The startup settings are made before the window is built, so that its constructor already
    // works with this test's folders.
    test_startup::startOffline(data, project->path());
    window = std::make_unique<EventLauncher>();
}

// Returns false, with no window built, when the interpreter cannot be installed. The window
// pointer is then still null, so a caller has to stop there, as QVERIFY does.
bool TestStartAI::startWindowAgainst(const test_support::LocalServer &server, const QString &dataFolder)
{
    if (!installInterpreter())
        return false;
    test_startup::start(test_startup::environment({u"KESTRION_DATA_DIR="_s + dataFolder,
                                                   u"KESTRION_WEB_URL="_s + server.base_url()}),
                        project->path());
    window = std::make_unique<EventLauncher>();
    return true;
}

std::optional<recording_interpreter::Record> TestStartAI::takeWorkerRecord()
{
    // The worker is not waited for: its record comes when it comes.
    const std::optional<recording_interpreter::Record> taken = recording_interpreter::wait_for(record, 10000);
    // Without this, the next wait would find the old record at once and take it for a new worker,
    // and noWorkerStarted() would report a start that did not happen.
    QFile::remove(record);
    return taken;
}

// The press starts the worker before it returns, so a worker it started is
// running now or has already ended, after writing its record: looking in that
// order leaves no moment between.
bool TestStartAI::noWorkerStarted() const
{
    return test_support::processes_running(interpreter()).isEmpty() && !QFile::exists(record);
}

void TestStartAI::watchFileText_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("windows folder") << u"D:\\Fotos\\Bühne"_s << QByteArray(R"({"folder": "D:/Fotos/B\u00fchne"})");
    QTest::newRow("posix folder") << u"/home/ana/photos"_s << QByteArray(R"({"folder": "/home/ana/photos"})");
    // The emoji lies above U+FFFF, so it is written as the two UTF-16 halves d83d and de00. The
    // quote and the tab get their short escapes.
    QTest::newRow("quote, tab and emoji")
        << u"C:\\a\"b\tc😀"_s << QByteArray(R"({"folder": "C:/a\"b\tc\ud83d\ude00"})");
    // JSON asks for an escape only below U+0020; DEL is escaped as well, which keeps the file to
    // printable ASCII.
    QTest::newRow("control character and DEL") << u"x\u0001\u007f"_s << QByteArray(R"({"folder": "x\u0001\u007f"})");
}

void TestStartAI::watchFileText()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, text);
    QCOMPARE(QByteArray::fromStdString(launcher_settings::watch_file_text(folder)), text);
}

void TestStartAI::refusals_data()
{
    QTest::addColumn<bool>("haveEvent");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("statusText");
    // With both missing, the event is named: it is checked before the folder.
    QTest::newRow("no event and no folder") << false << QString() << u"No event selected"_s;
    QTest::newRow("no event, folder chosen") << false << u"photos"_s << u"No event selected"_s;
    QTest::newRow("no folder chosen yet") << true << QString() << u"Select photo folder"_s;
    // No folder called gone is ever made, so a path in the label is not enough; the folder has to
    // exist when the button is pressed.
    QTest::newRow("folder deleted after the choice") << true << u"gone"_s << u"Select photo folder"_s;
}

void TestStartAI::refusals()
{
    QFETCH(bool, haveEvent);
    QFETCH(QString, folder);
    // Done before the window is built, so the window finds no event to offer.
    if (!haveEvent)
        QVERIFY(QDir(data + u"/cache/events/gala"_s).removeRecursively());
    // Installed although no worker is expected: without an interpreter no worker could start in
    // any case, and the last check would prove nothing.
    QVERIFY(installInterpreter());
    startWindow();
    if (!folder.isEmpty())
        label(u"folderLabel"_s)->setText(project->filePath(folder));
    const QString logBefore = logText();

    pressStart();
    QTEST(label(u"status"_s)->text(), "statusText");
    // A refused press leaves the log alone, while an accepted one replaces its text, as
    // startWithWebCallsOff() shows.
    QCOMPARE(logText(), logBefore);
    QVERIFY(!QFileInfo::exists(data + u"/state/watch_folder.json"_s));
    QVERIFY2(noWorkerStarted(), "a worker was started");
}

void TestStartAI::startWithWebCallsOff()
{
    QVERIFY(installInterpreter());
    startWindow();
    label(u"folderLabel"_s)->setText(photos);
    // Put in the log to show that the press clears it: the text compared below starts with the
    // synchronisation line.
    window->appendLog(u"Selected photo folder: "_s + photos);
    // An old worker log, planted so that its absence after the press shows that the start removed
    // it.
    write_fixture(data + u"/logs/worker.log"_s, "an earlier run\n");

    pressStart();
    // With web calls off the synchronisation does not succeed, yet the start goes on to the
    // worker. Only an error thrown out of a step ends it.
    QCOMPARE(logText(), u"Syncing event gala from web app...\nSync skipped or failed\nWorker started for gala"_s);
    QCOMPARE(label(u"status"_s)->text(), u"Status: AI Running"_s);
    QVERIFY(!QFileInfo::exists(data + u"/logs/worker.log"_s));
    // photos goes into the expected text unescaped, which matches only while the temporary path
    // holds nothing that watch_file_text() would change, such as a backslash or a non-ASCII
    // letter.
    QCOMPARE(file_bytes(data + u"/state/watch_folder.json"_s), R"({"folder": ")" + photos.toUtf8() + R"("})");

    const std::optional<recording_interpreter::Record> worker = takeWorkerRecord();
    QVERIFY2(worker, "no worker started");
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into more macro arguments.
    QCOMPARE(worker->arguments, (QStringList{worker_scripts::ai_worker_script_path(), u"gala"_s, photos}));
    QCOMPARE(worker->environment.value(u"KESTRION_DATA_DIR"_s).toString(), data);
    // The worker runs in the launcher's own current folder, not in the project or data folder.
    QCOMPARE(worker->working_folder, QDir::currentPath());
}

void TestStartAI::folderTextReachesTheWorkerUnchanged()
{
    QVERIFY(installInterpreter());
    // A space, a backslash and a non-ASCII letter, each of which could be changed on the way to a
    // command line. On POSIX systems the backslash is an ordinary character of the name.
    const QString folder = project->filePath(u"day one\\Bühne"_s);
    QVERIFY(QDir().mkpath(folder));
    startWindow();
    label(u"folderLabel"_s)->setText(folder);

    pressStart();
    const std::optional<recording_interpreter::Record> worker = takeWorkerRecord();
    QVERIFY2(worker, "no worker started");
    QCOMPARE(worker->arguments.last(), folder);
    const QByteArray watched = QByteArray::fromStdString(launcher_settings::watch_file_text(folder));
    // Checks the ending by hand, so that the comparison below does not rest on watch_file_text()
    // alone. The worker gets the backslash as typed, the file gets a slash.
    QVERIFY(watched.endsWith(R"(day one/B\u00fchne"})"));
    QCOMPARE(file_bytes(data + u"/state/watch_folder.json"_s), watched);
}

void TestStartAI::failureInsideTheSynchronisation()
{
    // The answer's guest list is null: the synchronisation writes the event
    // record, then fails.
    test_support::LocalServer server;
    server.respond([](const test_support::Received &, httplib::Response &response) {
        response.set_content(R"({"event": {"slug": "gala"}, "guests": null})", "application/json");
    });
    QVERIFY(startWindowAgainst(server, data));
    window->findChild<QComboBox *>(u"eventBox"_s)->setCurrentText(u"gala"_s);
    label(u"folderLabel"_s)->setText(photos);
    // Planted to show that a start which fails in the synchronisation never gets as far as the
    // watch file: the same bytes must be there afterwards.
    write_fixture(data + u"/state/watch_folder.json"_s, R"({"folder": "/earlier"})");
    write_fixture(data + u"/logs/worker.log"_s, "an earlier run\n");

    // Opened after the window is up, so that it holds only what the press writes.
    StreamCapture errors(StreamCapture::Stream::Err);
    pressStart();
    QVERIFY2(QString::fromUtf8(errors.bytes()).contains(u"guests"_s), qPrintable(QString::fromUtf8(errors.bytes())));
    // The window says that the start failed and why, with the line stderr has.
    QCOMPARE(logText(), u"Syncing event gala from web app...\n"_s + QString::fromUtf8(errors.bytes()).trimmed());
    QCOMPARE(label(u"status"_s)->text(), u"Status: Start failed, see the activity log"_s);
    QVERIFY(!QFileInfo::exists(data + u"/logs/worker.log"_s));
    // The record written before the failure stays; a failed synchronisation is not rolled back.
    QVERIFY(QFileInfo(data + u"/cache/events/gala/event.json"_s).isFile());
    QCOMPARE(file_bytes(data + u"/state/watch_folder.json"_s), QByteArray(R"({"folder": "/earlier"})"));
    QVERIFY2(noWorkerStarted(), "a worker was started");
}

// The event identifier comes from the server and lands in the failure text:
// its CR and LF cannot start a line that looks like one of the launcher's own.
void TestStartAI::failureLineWithLineEndsFromOutside()
{
    if (platform::HOST == platform::Os::Windows)
        QSKIP("on Windows a name with a line end is never a folder name, so no failure text carries one");
    test_support::LocalServer server;
    server.respond([](const test_support::Received &request, httplib::Response &response) {
        // The doubled backslashes leave \r\n as JSON escapes in the answer, so the launcher's
        // parser turns them into a real CR and LF. Other paths get the answer with the null guest
        // list.
        if (request.path == "/api/operator/events")
            response.set_content("{\"events\": [\"gala\\r\\nError forged\"]}", "application/json");
        else
            response.set_content(R"({"guests": null})", "application/json");
    });
    QVERIFY(startWindowAgainst(server, data));
    window->findChild<QComboBox *>(u"eventBox"_s)->setCurrentText(u"gala\r\nError forged"_s);
    label(u"folderLabel"_s)->setText(photos);

    StreamCapture errors(StreamCapture::Stream::Err);
    pressStart();
    // CR and LF each become one space, hence the two spaces after gala.
    const QByteArray line = "Error: The answer for event gala  Error forged has a \"guests\" member that is not a list";
    QCOMPARE(errors.bytes(), line + '\n');
    QCOMPARE(logText(), u"Syncing event gala  Error forged from web app...\n"_s + QString::fromUtf8(line));
    // The first 20 bytes hold the time. Comparing all the rest shows that the file has this one
    // line and no second one. A bare LF is right here because the test is skipped on Windows.
    QCOMPARE(file_bytes(data + u"/logs/launcher.log"_s).mid(20), line + '\n');
}

void TestStartAI::watchFileThatCannotBeWritten()
{
    QVERIFY(installInterpreter());
    startWindow();
    label(u"folderLabel"_s)->setText(photos);
    // Removed only after the window is built, so that the press meets a missing folder when it
    // comes to the watch file.
    QVERIFY(QDir(data + u"/state"_s).removeRecursively());

    StreamCapture errors(StreamCapture::Stream::Err);
    pressStart();
    QVERIFY2(QString::fromUtf8(errors.bytes()).contains(u"watch_folder.json"_s), qPrintable(QString::fromUtf8(errors.bytes())));
    // The same line, after its time, where an operator without a console finds it.
    QFile launcherLog(data + u"/logs/launcher.log"_s);
    QVERIFY(launcherLog.open(QIODevice::ReadOnly));
    const QString logged = QString::fromUtf8(launcherLog.readAll());
    const QString line = QString::fromUtf8(errors.bytes()).trimmed();
    QVERIFY2(line.startsWith(u"Error: "_s), qPrintable(line));
    // The file ends its lines in the way of the platform, while the captured text was trimmed, so
    // the line end is added back.
    QCOMPARE(logged.mid(20), line + QString::fromLatin1(platform::line_end(platform::HOST)));
    QCOMPARE(logText(), u"Syncing event gala from web app...\nSync skipped or failed\n"_s + line);
    QCOMPARE(label(u"status"_s)->text(), u"Status: Start failed, see the activity log"_s);
    QVERIFY2(noWorkerStarted(), "a worker was started");
    // A failed start must not leave the button disabled, or the operator could not try again.
    QVERIFY(window->findChild<QPushButton *>(u"startBtn"_s)->isEnabled());
}

void TestStartAI::workerThatCannotBeStarted()
{
    startWindow(); // no interpreter in the project folder
    label(u"folderLabel"_s)->setText(photos);
    // On the screen, as an operator without a console meets the failure.
    window->show();
    // Painting needs a window that is really on the screen; the pixel count at the end relies on
    // this.
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    StreamCapture errors(StreamCapture::Stream::Err);
    pressStart();
    const QString line = QString::fromUtf8(errors.bytes()).trimmed();
    QVERIFY2(line.startsWith(u"Error: Cannot start the AI worker with "_s + worker_scripts::interpreter_path()), qPrintable(line));
    // The watch file is written before the worker is started, so it names the new folder even
    // though no worker runs.
    QCOMPARE(file_bytes(data + u"/state/watch_folder.json"_s), R"({"folder": ")" + photos.toUtf8() + R"("})");
    QCOMPARE(logText(), u"Syncing event gala from web app...\nSync skipped or failed\n"_s + line);
    QCOMPARE(label(u"status"_s)->text(), u"Status: Start failed, see the activity log"_s);
    // Three lines of text, not an empty box.
    const int inked = painted::pixels_other_than_background(window->findChild<ActivityLog *>(u"logView"_s)->viewport());
    QVERIFY2(inked > 150, qPrintable(u"%1 pixels of text in the activity log"_s.arg(inked)));
}

void TestStartAI::secondStartRunsAnotherWorker()
{
    QVERIFY(installInterpreter());
    startWindow();
    label(u"folderLabel"_s)->setText(photos);
    pressStart();
    // Takes the first record away, so the second one can only come from the second press.
    const std::optional<recording_interpreter::Record> first = takeWorkerRecord();
    QVERIFY2(first, "no first worker started");
    pressStart();
    const std::optional<recording_interpreter::Record> second = takeWorkerRecord();
    QVERIFY2(second, "no second worker started");
    QCOMPARE(second->arguments, first->arguments);
    // One run's lines, not two: the second press cleared those of the first.
    QCOMPARE(logText(), u"Syncing event gala from web app...\nSync skipped or failed\nWorker started for gala"_s);
}

// On Windows every path past 260 characters must reach the system in its long
// form; Wine does not enforce the limit, but it does take the form, so the run
// shows that every file and folder is made and read through it.
void TestStartAI::dataFolderOf300Characters()
{
    test_support::LocalServer server;
    const std::string selfie = server.url("/selfie/");
    // selfie is captured by copy because it is declared after server and so destroyed before it;
    // the handler must not refer to a string that is gone.
    server.respond([selfie](const test_support::Received &request, httplib::Response &response) {
        if (request.path == "/api/operator/events")
            response.set_content(R"({"events": ["gala"]})", "application/json");
        else if (request.path == "/api/operator/event/gala")
            response.set_content(R"({"event": {"slug": "gala"}, "guests": [{"name": "Ana", "selfieUrl": ")" + selfie
                                     + R"(ana"}, {"name": "Bo", "selfieUrl": ")" + selfie + R"(bo"}]})",
                                 "application/json");
        else if (request.path == "/selfie/ana")
            response.set_content("jpeg", "image/jpeg");
        else
            response.status = 404;
    });
    QString longData = project->filePath(u"data"_s);
    // Adds folders of at most 60 letters, each with its slash, and shortens the last to land on
    // 300. From 30 characters it goes 91, 152, 213, 274; then 299 - 274 = 25 letters and a slash
    // make 300. One single long name would break the usual limit of 255 for a name.
    while (longData.size() < 300)
        longData += u'/' + QString(std::min<qsizetype>(60, 299 - longData.size()), u'd');
    // Fails if the temporary path was already longer than 300, when the loop adds nothing.
    QCOMPARE(longData.size(), qsizetype(300));
    QVERIFY(startWindowAgainst(server, longData));
    QCOMPARE(window->findChild<QComboBox *>(u"eventBox"_s)->currentText(), u"gala"_s);
    write_fixture(longData + u"/state/ai_status.json"_s, R"({"processed": 4, "matches": 1, "guests": 2})");
    // Called directly, so the label can be read at once.
    window->updateDashboard();
    QCOMPARE(label(u"processed"_s)->text(), u"Processed Photos: 4"_s);
    label(u"folderLabel"_s)->setText(photos);

    const std::string out = test_support::capture_stdout([&] { pressStart(); });
    const QString failure = u"Selfie download failed: Bo HTTP status 404 from "_s + QString::fromStdString(selfie) + u"bo"_s;
    // The embedding run of Ana's selfie says hello on the same stream.
    QVERIFY2(QString::fromStdString(out).split(u'\n').contains(failure), out.c_str());
    // Bo's selfie gets a 404, yet the start carries on: one failed download is reported and does
    // not stop the worker.
    QVERIFY2(logText().endsWith(u"Worker started for gala"_s), qPrintable(logText()));
    const QString guest = longData + u"/cache/events/gala/guests/Ana/"_s;
    QCOMPARE(file_bytes(guest + u"selfie.jpg"_s), QByteArray("jpeg"));
    QVERIFY(file_bytes(guest + u"guest.json"_s).contains("\"name\": \"Ana\""));
    QVERIFY(file_bytes(longData + u"/cache/events/gala/event.json"_s).contains("\"slug\": \"gala\""));
    QCOMPARE(file_bytes(longData + u"/state/watch_folder.json"_s), R"({"folder": ")" + photos.toUtf8() + R"("})");
    QVERIFY(file_bytes(longData + u"/logs/launcher.log"_s).contains(failure.toUtf8()));
    // Waits for the worker to end, because the project folder it uses is deleted when the next
    // test begins or the test object is destroyed.
    QTRY_VERIFY(test_support::processes_running(interpreter()).isEmpty());
}

void TestStartAI::folderDialog()
{
    startWindow();
    auto *browse = window->findChild<QPushButton *>(u"browseBtn"_s);
    const QString logBefore = logText();

    QVERIFY(folder_dialog::pressAndAnswer(browse, true, photos));
    QCOMPARE(label(u"folderLabel"_s)->text(), photos);
    QCOMPARE(logText(), logBefore + u"\nSelected photo folder: "_s + photos);

    // A cancelled dialog must keep the earlier choice and add nothing to the log.
    QVERIFY(folder_dialog::pressAndAnswer(browse, false));
    QCOMPARE(label(u"folderLabel"_s)->text(), photos);
    QCOMPARE(logText(), logBefore + u"\nSelected photo folder: "_s + photos);
}

// The moc output is included below because the class with Q_OBJECT is defined in a source file,
// not in a header.
QTEST_MAIN(TestStartAI)
#include "test_start_ai.moc"
