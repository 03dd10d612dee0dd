/*
 * Checks how worker_scripts launches its children, with run_embedding waiting for the child and
 * start_ai_worker returning at once. A recording program stands in for the Python interpreter and
 * writes the arguments, environment and working folder it was given to a file, which the tests
 * read back and compare. Settings for the recorder travel through environment variables, so each
 * must be set before the launch. init() prepares every test row, and cleanup() ends the workers
 * and unsets the per-test variables, even after a failed check.
 */
#include "base/paths.h"
#include "base/worker_scripts.h"
#include "support/processes.h"
#include "support/recording_interpreter.h"
#include "support/stream_capture.h"
#include "support/test_startup.h"
#include "support/working_folder.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>
#include <stdexcept>

using namespace Qt::StringLiterals;
using test_support::StreamCapture;

namespace {

using recording_interpreter::Record;

// Resolves symbolic links, so that two spellings of one folder compare equal, for instance when
// the temporary folder is reached through a link.
QString canonical(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

class TestWorkerScripts : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void argumentsArriveOneByOne_data();
    void argumentsArriveOneByOne();
    void environmentAndWorkingFolder_data();
    void environmentAndWorkingFolder();
    void embeddingRunWaitsAndIgnoresTheExitStatus();
    void workerStartDoesNotWaitAndWorkersLiveOn();
    void childStreamsAreTheLaunchers();
    void missingInterpreterThrows_data();
    void missingInterpreterThrows();

private:
    // Sets the locations for a data folder and returns DATA_DIR.
    QString useDataFolder(const QString &dataDir);
    // Starts the AI worker; only such a child stays until the test ends.
    qint64 startWorker(const QString &event, const QString &folder);
    // Starts the AI worker and waits until the child has written its record;
    // none when it never came.
    std::optional<Record> startWorkerAndRecord(const QString &event, const QString &folder);

    QTemporaryDir tmp;
    QString interpreter;  // a copy of the recorder inside a folder with a space
    QString script;
    QString recordFile;
    QString stopFile;
    // Filled in init() and reset in cleanup(), so each test row enters the folder anew. Declared
    // after tmp, so it is also destroyed before the temporary folder is deleted.
    std::optional<test_support::WorkingFolder> launcherWork;
    QList<qint64> startedWorkers;
};

QString TestWorkerScripts::useDataFolder(const QString &dataDir)
{
    test_startup::useDataFolder(dataDir, tmp.filePath(u"project dir"_s));
    return paths::locations().DATA_DIR;
}

qint64 TestWorkerScripts::startWorker(const QString &event, const QString &folder)
{
    // The child gets its environment at launch, so the variable is needed for this one call only.
    // Left set, it would also reach a later run_embedding, whose child would then stay for the
    // stop file while the test waits for that child.
    qputenv("KESTRION_RECORD_STOP_FILE", stopFile.toUtf8());
    const qint64 pid = worker_scripts::start_ai_worker(interpreter, script, event, folder);
    qunsetenv("KESTRION_RECORD_STOP_FILE");
    startedWorkers << pid;
    return pid;
}

std::optional<Record> TestWorkerScripts::startWorkerAndRecord(const QString &event, const QString &folder)
{
    startWorker(event, folder);
    return recording_interpreter::wait_for(recordFile, 30000);
}

void TestWorkerScripts::init()
{
    QVERIFY(tmp.isValid());
    QVERIFY(QDir().mkpath(tmp.filePath(u"project dir/venv dir/bin"_s)));
    QVERIFY(QDir().mkpath(tmp.filePath(u"launcher work"_s)));
    interpreter = tmp.filePath(u"project dir/venv dir/bin/python"_s);
    QVERIFY(recording_interpreter::install(interpreter));
    script = tmp.filePath(u"project dir/ai_worker.py"_s);
    recordFile = tmp.filePath(u"record.json"_s);
    stopFile = tmp.filePath(u"stop"_s);
    // tmp lives as long as the test object, so files from the previous row are still there: an old
    // record would pass for a new one, and an old stop file would tell new workers to end.
    QFile::remove(recordFile);
    QFile::remove(stopFile);
    qputenv("KESTRION_RECORD_FILE", recordFile.toUtf8());
    useDataFolder(tmp.filePath(u"data ü"_s));

    // The launcher's own working folder, which children must inherit.
    launcherWork.emplace(tmp.filePath(u"launcher work"_s));
    QVERIFY(launcherWork->isEntered());
}

void TestWorkerScripts::cleanup()
{
    QFile stop(stopFile);
    QVERIFY(stop.open(QIODevice::WriteOnly));
    stop.close();
    for (const qint64 pid : std::as_const(startedWorkers))
        test_support::stop_process(pid);
    startedWorkers.clear();
    // Unset here rather than in the tests, because a failed QVERIFY returns from a test at once
    // and its settings would leak into the next row.
    for (const char *name : {"KESTRION_RECORD_DELAY_MS", "KESTRION_RECORD_GO_FILE", "KESTRION_RECORD_EXIT",
                             "KESTRION_DATA_DIR", "KESTRION_TEST_MARK"})
        qunsetenv(name);
    launcherWork.reset();
}

void TestWorkerScripts::argumentsArriveOneByOne_data()
{
    QTest::addColumn<QString>("text");

    // The rows hold text that a joined command line or a shell could change: two spaces in a row,
    // quotes, operators, %PATH% or $HOME.
    QTest::newRow("spaces") << u"summer gala  2024 "_s;
    QTest::newRow("double quotes") << u"say \"cheese\""_s;
    QTest::newRow("single quotes") << u"it's 'here'"_s;
    QTest::newRow("ampersand and pipe") << u"a&b | c && d"_s;
    QTest::newRow("percent") << u"%PATH% 100%"_s;
    QTest::newRow("shell characters") << u"$HOME `id` ; * ? > <"_s;
    QTest::newRow("backslashes before a quote") << u"D:\\Fotos\\\" x\\\\"_s;
    QTest::newRow("non-ASCII") << u"Bühne Ωmega 東京 😀"_s;
    // An empty text must arrive as an argument of its own; if it were dropped, the list would have
    // two entries instead of three.
    QTest::newRow("empty") << QString();
}

void TestWorkerScripts::argumentsArriveOneByOne()
{
    QFETCH(QString, text);
    const QString second = text + u" second"_s;

    worker_scripts::run_embedding(interpreter, script, text, second);
    QCOMPARE(recording_interpreter::read(recordFile).arguments, (QStringList{script, text, second}));

    // The first record has to go, or the wait for the worker's record could end on this old file.
    QVERIFY(QFile::remove(recordFile));
    const std::optional<Record> worker = startWorkerAndRecord(text, second);
    QVERIFY2(worker, "the worker wrote no record");
    QCOMPARE(worker->arguments, (QStringList{script, text, second}));
}

void TestWorkerScripts::environmentAndWorkingFolder_data()
{
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<bool>("launcherHasTheVariable");

    QTest::newRow("replaces the launcher's value") << u"data ü"_s << true;
    QTest::newRow("added when the launcher has none") << u"data ü"_s << false;
    QTest::newRow("empty data folder stays set") << QString() << true;
}

void TestWorkerScripts::environmentAndWorkingFolder()
{
    QFETCH(QString, dataDir);
    QFETCH(bool, launcherHasTheVariable);

    // An empty name is passed on as it is, since filePath() would turn it into a path that is not
    // empty. The expected value is read back from the locations, not built here.
    const QString expected = useDataFolder(dataDir.isEmpty() ? dataDir : tmp.filePath(dataDir));
    if (launcherHasTheVariable)
        qputenv("KESTRION_DATA_DIR", "/somewhere/else");
    qputenv("KESTRION_TEST_MARK", "copied from the launcher");

    worker_scripts::run_embedding(interpreter, script, u"e"_s, u"g"_s);
    const Record embedding = recording_interpreter::read(recordFile);
    QVERIFY(QFile::remove(recordFile));
    const std::optional<Record> worker = startWorkerAndRecord(u"e"_s, u"f"_s);
    QVERIFY2(worker, "the worker wrote no record");

    for (const Record &record : {embedding, *worker}) {
        // A missing variable would also read as empty text, so value() alone could not tell it
        // from one that is set but empty.
        QVERIFY2(record.environment.contains(u"KESTRION_DATA_DIR"_s), "the data folder variable is missing");
        QCOMPARE(record.environment.value(u"KESTRION_DATA_DIR"_s).toString(), expected);
        QCOMPARE(record.environment.value(u"KESTRION_TEST_MARK"_s).toString(), u"copied from the launcher"_s);
        QCOMPARE(record.environment.value(u"KESTRION_RECORD_FILE"_s).toString(), recordFile);
        QCOMPARE(canonical(record.working_folder), canonical(QDir::currentPath()));
    }
}

void TestWorkerScripts::embeddingRunWaitsAndIgnoresTheExitStatus()
{
    // The child only writes its record after a pause and then fails.
    qputenv("KESTRION_RECORD_DELAY_MS", "400");
    // run_embedding must return normally although the child exits with 3; an exception would fail
    // the test.
    qputenv("KESTRION_RECORD_EXIT", "3");

    worker_scripts::run_embedding(interpreter, script, u"gala"_s, u"Ann"_s);

    // The record is looked for at once, without waiting: a call that returned before the 400 ms
    // pause was over would find no file.
    QVERIFY2(QFile::exists(recordFile), "run_embedding returned before the child ended");
    QCOMPARE(recording_interpreter::read(recordFile).arguments, (QStringList{script, u"gala"_s, u"Ann"_s}));
}

void TestWorkerScripts::workerStartDoesNotWaitAndWorkersLiveOn()
{
    // The child records only after this test creates the go file, which a
    // start that waited for the child would never let it do.
    const QString goFile = tmp.filePath(u"go"_s);
    qputenv("KESTRION_RECORD_GO_FILE", goFile.toUtf8());

    const qint64 first = startWorker(u"gala"_s, u"/photos"_s);
    QVERIFY(first > 0);
    QVERIFY(!QFile::exists(recordFile));
    QFile go(goFile);
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    const std::optional<Record> record = recording_interpreter::wait_for(recordFile, 30000);
    QVERIFY2(record, "the child wrote no record");
    QVERIFY2(record->go_seen, "the child never saw the go file");

    // A further start runs beside the first, which lives on after its handle is gone.
    QVERIFY(QFile::remove(recordFile));
    // The go file still exists, so this child need not wait for it. The first worker still runs,
    // so its process number cannot be given out again and the two must differ.
    const qint64 second = startWorker(u"gala"_s, u"/photos"_s);
    QVERIFY(second != first);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordFile), 30000);
    QVERIFY2(test_support::process_alive(first), "the first worker ended");
    QVERIFY2(test_support::process_alive(second), "the second worker ended");
}

void TestWorkerScripts::childStreamsAreTheLaunchers()
{
    {
        StreamCapture out(StreamCapture::Stream::Out);
        StreamCapture err(StreamCapture::Stream::Err);
        worker_scripts::run_embedding(interpreter, script, u"e"_s, u"g"_s);
        out.stop();
        err.stop();
        QVERIFY2(out.bytes().contains("hello on stdout"), out.bytes().constData());
        QVERIFY2(err.bytes().contains("hello on stderr"), err.bytes().constData());
    }

    QVERIFY(QFile::remove(recordFile));
    StreamCapture out(StreamCapture::Stream::Out);
    StreamCapture err(StreamCapture::Stream::Err);
    startWorker(u"e"_s, u"f"_s);
    // Capturing ends right after the start, as the child keeps the streams it was launched with.
    // start_ai_worker does not wait, so the bytes are examined only once the record file has
    // appeared.
    out.stop();
    err.stop();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(recordFile), 30000);
    QVERIFY2(out.bytes().contains("hello on stdout"), "the worker's stdout is not the launcher's");
    QVERIFY2(err.bytes().contains("hello on stderr"), "the worker's stderr is not the launcher's");
}

void TestWorkerScripts::missingInterpreterThrows_data()
{
    QTest::addColumn<bool>("worker");

    QTest::newRow("embedding run") << false;
    QTest::newRow("AI worker") << true;
}

void TestWorkerScripts::missingInterpreterThrows()
{
    QFETCH(bool, worker);
    // init() creates "venv dir", not "venv", so neither the program nor its folder exists.
    const QString missing = tmp.filePath(u"project dir/venv/bin/no-python"_s);

    try {
        if (worker)
            worker_scripts::start_ai_worker(missing, script, u"e"_s, u"f"_s);
        else
            worker_scripts::run_embedding(missing, script, u"e"_s, u"g"_s);
        QFAIL("no exception for a missing interpreter");
    } catch (const std::runtime_error &error) {
        QVERIFY2(QString::fromUtf8(error.what()).contains(missing), error.what());
    }
}

QTEST_GUILESS_MAIN(TestWorkerScripts)
#include "test_worker_scripts.moc"
