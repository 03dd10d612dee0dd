// Installs the build into a temporary prefix and runs the installed program,
// which must take itself for a packaged run with the prefix as its project folder.

#include "base/paths.h"
#include "base/platform.h"
#include "support/file_contents.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

namespace {

// Runs a command to its end; the message holds its output when it failed.
bool runToEnd(const QString &program, const QStringList &arguments, QString &message)
{
    // Fills the message on success as well as on failure, so a caller can hand it to QVERIFY2
    // without asking again.
    QProcess process;
    // Error output joins standard output here, so the single readAll below picks up both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    const bool ended = process.waitForFinished(120000);
    message = program + u' ' + arguments.join(u' ') + u":\n"_s + QString::fromLocal8Bit(process.readAll());
    // All three parts count. A program that could not start or ran past the two minutes shows up
    // only in the first, since exit status and code then still hold their defaults. An exit code
    // means something only after a normal exit, so a crash has to be ruled out before it is read.
    return ended && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

// One installation serves all the tests. Qt Test runs initTestCase once before them and cleanup
// after each test function and each data row, so what a row leaves in the prefix has to go before
// the next one looks.
class TestPackagedRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void layout();
    void virtualEnvironmentStep();
    void dataFolder_data();
    void dataFolder();
    void cleanup();

private:
    // Holds the installation for the life of the test object and deletes it at the end.
    QTemporaryDir prefix;
    // Full path of the installed program, set by initTestCase and used by layout and dataFolder.
    QString installed;
};

// Runs CMake's install step on the finished build. A failed check here makes Qt Test skip the
// other tests, which have nothing to look at without an installation.
void TestPackagedRun::initTestCase()
{
    QVERIFY(prefix.isValid());
    QStringList arguments{u"--install"_s, QString::fromUtf8(KESTRION_BUILD_DIR), u"--prefix"_s, prefix.path()};
    const QString config = QString::fromUtf8(KESTRION_BUILD_CONFIG);
    // An empty configuration name is left out, since --config needs a value after it.
    if (!config.isEmpty())
        arguments << u"--config"_s << config;
    QString message;
    QVERIFY2(runToEnd(QString::fromUtf8(KESTRION_CMAKE_COMMAND), arguments, message), qPrintable(message));
    installed = prefix.filePath(u"bin/"_s + QString::fromUtf8(KESTRION_EXECUTABLE_NAME));
}

void TestPackagedRun::layout()
{
    QVERIFY2(QFileInfo(installed).isExecutable(), qPrintable(installed));
    for (const QString &script : {u"ai_worker.py"_s, u"create_embedding.py"_s})
        QVERIFY2(QFileInfo(prefix.filePath(script)).isFile(), qPrintable(script + u" is not in the prefix"_s));
    // Beside the installed program it would make every packaged run a development run.
    const QString buildMarker = QString::fromUtf8(KESTRION_BUILD_DIR) + u"/"_s + QString::fromUtf8(paths::BUILD_TREE_MARKER);
    // The marker has to exist in the build tree first; otherwise its absence from the prefix would
    // prove nothing, for instance after a change of its name.
    QVERIFY2(QFileInfo::exists(buildMarker), qPrintable(buildMarker));
    QVERIFY2(!QFileInfo::exists(prefix.filePath(u"bin/"_s + QString::fromUtf8(paths::BUILD_TREE_MARKER))),
             "the build tree's marker was installed");
}

// The README's one step for the interpreter gives the path the program runs.
void TestPackagedRun::virtualEnvironmentStep()
{
    QString message;
    QVERIFY2(runToEnd(u"python3"_s, {u"-m"_s, u"venv"_s, prefix.filePath(u"venv"_s)}, message), qPrintable(message));
    // The path comes from the program's own function, not from a literal, so the test fails if
    // venv and the program disagree about the layout.
    const QString python = platform::interpreter_path(platform::HOST, prefix.path());
    QVERIFY2(QFileInfo(python).isExecutable(), qPrintable(python));
}

void TestPackagedRun::dataFolder_data()
{
    // %ROOT% is a fresh folder for the row, %PREFIX% the install prefix;
    // the program's working folder is %ROOT%/cwd.
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QString>("expected");
    // Folders that a wrong choice of data folder would have created. In the row with an empty
    // LOCALAPPDATA, %PREFIX%/Kestrion stands here because empty must not be treated like not set.
    QTest::addColumn<QStringList>("untouched");
    QTest::newRow("LOCALAPPDATA set")
        << QStringList{u"LOCALAPPDATA=%ROOT%/local"_s} << u"%ROOT%/local/Kestrion"_s
        << QStringList{u"%PREFIX%/Kestrion"_s, u"%PREFIX%/cache"_s};
    QTest::newRow("LOCALAPPDATA not set")
        << QStringList{} << u"%PREFIX%/Kestrion"_s << QStringList{u"%PREFIX%/cache"_s};
    QTest::newRow("LOCALAPPDATA empty: relative to the working folder")
        << QStringList{u"LOCALAPPDATA="_s} << u"%ROOT%/cwd/Kestrion"_s << QStringList{u"%PREFIX%/Kestrion"_s};
    QTest::newRow("KESTRION_DATA_DIR wins")
        << QStringList{u"LOCALAPPDATA=%ROOT%/local"_s, u"KESTRION_DATA_DIR=%ROOT%/data"_s} << u"%ROOT%/data"_s
        << QStringList{u"%ROOT%/local/Kestrion"_s, u"%PREFIX%/Kestrion"_s};
}

void TestPackagedRun::dataFolder()
{
    QFETCH(QStringList, environment);
    QFETCH(QString, expected);
    QFETCH(QStringList, untouched);

    QTemporaryDir root;
    QVERIFY(QDir(root.path()).mkpath(u"cwd"_s));
    // Takes its text by value because replace changes the string in place.
    const auto place = [&](QString text) {
        return text.replace(u"%ROOT%"_s, root.path()).replace(u"%PREFIX%"_s, prefix.path());
    };

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Both variables are dropped from the inherited environment first, so a value set on the
    // machine running the tests cannot decide a row that leaves them unset.
    env.remove(u"LOCALAPPDATA"_s);
    env.remove(u"KESTRION_DATA_DIR"_s);
    // Qt's offscreen platform lets the window open without a display.
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"KESTRION_REMOTE_SYNC"_s, u"0"_s);
    for (const QString &entry : environment) {
        // Splits at the first equals sign, so a value may contain more of them. "LOCALAPPDATA="
        // gives the name and an empty value, which keeps the variable set but empty.
        const qsizetype eq = entry.indexOf(u'=');
        env.insert(entry.left(eq), place(entry.mid(eq + 1)));
    }

    QProcess program;
    program.setProcessEnvironment(env);
    // The row with an empty LOCALAPPDATA expects its folder relative to this one.
    program.setWorkingDirectory(root.filePath(u"cwd"_s));
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(installed, {});
    QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));

    const QString dataDir = place(expected);
    // The program stays open, so the test polls for a folder instead of waiting for an exit. The
    // logs folder is made after the cache and state folders, so once it is there the others can be
    // checked without a wait.
    QTRY_VERIFY2_WITH_TIMEOUT(test_support::is_folder(dataDir + u"/logs"_s), qPrintable(dataDir + u"/logs never appeared"_s), 30000);
    // The state is noted before the kill and judged after it, so a failed check does not leave the
    // function with the program still running.
    const bool running = program.state() == QProcess::Running;
    program.kill();
    program.waitForFinished(10000);
    QVERIFY2(running, "the installed program ended on its own");

    for (const QString &folder : {u"cache/events"_s, u"state"_s, u"logs"_s})
        QVERIFY2(test_support::is_folder(dataDir + u'/' + folder), qPrintable(dataDir + u'/' + folder));
    for (const QString &other : untouched)
        QVERIFY2(!QFileInfo::exists(place(other)), qPrintable(place(other) + u" was created"_s));
}

// The row without LOCALAPPDATA creates this folder in the shared prefix, and the rows after it
// require that it does not exist. Where there is no such folder, the removal does nothing.
void TestPackagedRun::cleanup()
{
    QDir(prefix.filePath(u"Kestrion"_s)).removeRecursively();
}

QTEST_GUILESS_MAIN(TestPackagedRun)
#include "test_packaged_run.moc"
