/*
 * Checks how path texts are joined and split, how the program's folders follow from its
 * environment and kind of run, and how those folders are made on disk. The path rules take the
 * operating system as an argument and work on text alone, so Windows and POSIX rows both run on
 * either host. compute_locations turns a RunContext into a set of locations without touching
 * shared state. ensure_data_dirs takes no argument and works on what init_locations stored last,
 * so the tests of the folder tree call init_locations first.
 */
#include "base/paths.h"
#include "support/file_contents.h"
#include "support/test_startup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

using namespace Qt::StringLiterals;
using platform::Os;

// Lets Qt's variant type hold an Os, which is how the data tables carry it from addColumn to
// QFETCH. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(platform::Os)

namespace {

// Gives locations whose data folder is exactly the one passed in, since KESTRION_DATA_DIR
// overrides the other choices. The system and the kind of run keep the defaults of RunContext.
paths::Locations locationsFor(const QString &dataDir)
{
    paths::RunContext context;
    context.own_files_dir = u"/project"_s;
    context.environment = test_startup::environment({u"KESTRION_DATA_DIR="_s + dataDir});
    return paths::compute_locations(context);
}

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each
// row. A new test has to be a private slot to be found.
class TestPaths : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void joinAndDirectoryPart_data();
    void joinAndDirectoryPart();
    void locations_data();
    void locations();
    void derivedPathsFollowTheJoinRule_data();
    void derivedPathsFollowTheJoinRule();
    void interpreterPath();
    void longPathForm_data();
    void longPathForm();
    void textFromUtf8KeepsALeadingByteOrderMark();
    void linesToAFileKeepTheirBytes();
    void developmentRunFromTheBuildTree();
    void ensureDataDirsMakesTheTree();
    void ensureDataDirsStopsAtAFileNamedState();
};

// Each row gives one first part with two results: that part joined with the second, and the folder
// that holds it. Joining adds a separator only if the first part is not empty and does not already
// end in one.
void TestPaths::joinAndDirectoryPart_data()
{
    QTest::addColumn<Os>("os");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QString>("directoryOfFirst");

    QTest::newRow("posix plain") << Os::Posix << u"/a/b"_s << u"c"_s << u"/a/b/c"_s << u"/a"_s;
    // The folder of a path ending in a separator is the path without it: "/a/b/" gives "/a/b", not
    // "/a".
    QTest::newRow("posix trailing slash") << Os::Posix << u"/a/b/"_s << u"c"_s << u"/a/b/c"_s << u"/a/b"_s;
    QTest::newRow("posix root") << Os::Posix << u"/"_s << u"c"_s << u"/c"_s << u"/"_s;
    // A backslash is an ordinary character in a POSIX file name, so a slash is still added and no
    // folder part is found.
    QTest::newRow("posix backslash is no separator") << Os::Posix << u"a\\"_s << u"c"_s << u"a\\/c"_s << u""_s;
    QTest::newRow("empty first part") << Os::Posix << u""_s << u"cache"_s << u"cache"_s << u""_s;
    QTest::newRow("windows plain") << Os::Windows << u"C:\\a\\b"_s << u"c"_s << u"C:\\a\\b\\c"_s << u"C:\\a"_s;
    QTest::newRow("windows forward slash ends") << Os::Windows << u"D:/data/"_s << u"cache"_s << u"D:/data/cache"_s << u"D:/data"_s;
    QTest::newRow("windows backslash ends") << Os::Windows << u"D:\\data\\"_s << u"cache"_s << u"D:\\data\\cache"_s << u"D:\\data"_s;
    // Both slashes count as separators on Windows, but the one that joining adds is a backslash,
    // whatever the first part uses. The folder part keeps the slash of the drive root, because
    // "D:" alone would mean the current folder on that drive.
    QTest::newRow("windows mixed") << Os::Windows << u"D:/data"_s << u"cache"_s << u"D:/data\\cache"_s << u"D:/"_s;
    QTest::newRow("windows drive root") << Os::Windows << u"C:\\"_s << u"x"_s << u"C:\\x"_s << u"C:\\"_s;
    // Server and share together form a root, so the path is its own folder and is never cut back
    // to the server name.
    QTest::newRow("windows share root") << Os::Windows << u"\\\\srv\\share"_s << u"x"_s << u"\\\\srv\\share\\x"_s
                                         << u"\\\\srv\\share"_s;
    QTest::newRow("windows share root, separator ends") << Os::Windows << u"\\\\srv\\share\\"_s << u"x"_s
                                                          << u"\\\\srv\\share\\x"_s << u"\\\\srv\\share\\"_s;
    // Going up from a folder directly below the share ends at the root with its separator kept, as
    // with a drive root.
    QTest::newRow("windows folder on a share") << Os::Windows << u"\\\\srv\\share\\a"_s << u"x"_s
                                                 << u"\\\\srv\\share\\a\\x"_s << u"\\\\srv\\share\\"_s;
    QTest::newRow("windows share with forward slashes") << Os::Windows << u"//srv/share/a/b"_s << u"x"_s
                                                          << u"//srv/share/a/b\\x"_s << u"//srv/share/a"_s;
    QTest::newRow("posix double slash is no share") << Os::Posix << u"//srv/share"_s << u"x"_s << u"//srv/share/x"_s
                                                      << u"//srv"_s;
    QTest::newRow("windows relative") << Os::Windows << u"Kestrion"_s << u"cache"_s << u"Kestrion\\cache"_s << u""_s;
}

void TestPaths::joinAndDirectoryPart()
{
    QFETCH(Os, os);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QString, joined);
    QFETCH(QString, directoryOfFirst);
    QCOMPARE(platform::join(os, first, second), joined);
    QCOMPARE(platform::directory_part(os, first), directoryOfFirst);
}

// The columns up to env are input for the context; the other four are the expected locations,
// which the test reads by column name.
void TestPaths::locations_data()
{
    QTest::addColumn<Os>("os");
    QTest::addColumn<bool>("packaged");
    QTest::addColumn<QString>("executable");
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<QString>("scriptDir");
    QTest::addColumn<QString>("projectDir");
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<QString>("eventsDir");

    const QString exe = u"C:\\Program Files\\Kestrion\\bin\\kestrion.exe"_s;
    const QString binDir = u"C:\\Program Files\\Kestrion\\bin"_s;
    const QString project = u"C:\\Program Files\\Kestrion"_s;

    QTest::newRow("windows packaged, LOCALAPPDATA set")
        << Os::Windows << true << exe << QStringList{u"LOCALAPPDATA=C:\\Users\\ana\\AppData\\Local"_s}
        << binDir << project << u"C:\\Users\\ana\\AppData\\Local\\Kestrion"_s
        << u"C:\\Users\\ana\\AppData\\Local\\Kestrion\\cache\\events"_s;
    // Without LOCALAPPDATA the data folder goes into the project folder, which is itself named
    // Kestrion here, hence the name twice.
    QTest::newRow("windows packaged, LOCALAPPDATA not set")
        << Os::Windows << true << exe << QStringList{}
        << binDir << project << u"C:\\Program Files\\Kestrion\\Kestrion"_s
        << u"C:\\Program Files\\Kestrion\\Kestrion\\cache\\events"_s;
    // An empty value is still used as the base. Joining it with Kestrion adds no separator, so the
    // result is a relative path.
    QTest::newRow("windows packaged, LOCALAPPDATA empty")
        << Os::Windows << true << exe << QStringList{u"LOCALAPPDATA="_s}
        << binDir << project << u"Kestrion"_s << u"Kestrion\\cache\\events"_s;
    // The project folder is the parent of the program's folder, and a root is its own parent, so
    // both are "E:\" here.
    QTest::newRow("windows packaged in a drive root")
        << Os::Windows << true << u"E:\\kestrion.exe"_s << QStringList{}
        << u"E:\\"_s << u"E:\\"_s << u"E:\\Kestrion"_s << u"E:\\Kestrion\\cache\\events"_s;
    QTest::newRow("windows packaged in a share root")
        << Os::Windows << true << u"\\\\srv\\share\\kestrion.exe"_s << QStringList{}
        << u"\\\\srv\\share\\"_s << u"\\\\srv\\share\\"_s << u"\\\\srv\\share\\Kestrion"_s
        << u"\\\\srv\\share\\Kestrion\\cache\\events"_s;
    // KESTRION_DATA_DIR wins over LOCALAPPDATA and its text is kept as given. "D:/data/" already
    // ends in a separator, so cache follows directly, and only events gets a backslash:
    // "D:/data/cache\events".
    QTest::newRow("windows data folder with forward slashes and trailing separator")
        << Os::Windows << true << exe << QStringList{u"KESTRION_DATA_DIR=D:/data/"_s, u"LOCALAPPDATA=C:\\L"_s}
        << binDir << project << u"D:/data/"_s << u"D:/data/cache\\events"_s;
    // LOCALAPPDATA counts on POSIX as well; what matters is the packaged run, not the system.
    QTest::newRow("posix packaged, LOCALAPPDATA set")
        << Os::Posix << true << u"/opt/kestrion/bin/kestrion"_s << QStringList{u"LOCALAPPDATA=/home/ana/.local"_s}
        << u"/opt/kestrion/bin"_s << u"/opt/kestrion"_s << u"/home/ana/.local/Kestrion"_s
        << u"/home/ana/.local/Kestrion/cache/events"_s;
    QTest::newRow("posix packaged in the root folder")
        << Os::Posix << true << u"/kestrion"_s << QStringList{}
        << u"/"_s << u"/"_s << u"/Kestrion"_s << u"/Kestrion/cache/events"_s;
    // In a development run the script, project and data folders are all the folder of the
    // program's own files, and the executable's path plays no part.
    QTest::newRow("development run ignores LOCALAPPDATA")
        << Os::Posix << false << u"/src/build/kestrion"_s << QStringList{u"LOCALAPPDATA=/home/ana/.local"_s}
        << u"/src"_s << u"/src"_s << u"/src"_s << u"/src/cache/events"_s;
    QTest::newRow("development run, data folder set")
        << Os::Posix << false << u"/src/build/kestrion"_s << QStringList{u"KESTRION_DATA_DIR=/var/k//"_s}
        << u"/src"_s << u"/src"_s << u"/var/k//"_s << u"/var/k//cache/events"_s;
    // Set but empty is not the same as not set: the data folder is the empty text and the folders
    // below it become relative, with no fallback to LOCALAPPDATA or the project folder.
    QTest::newRow("data folder set but empty")
        << Os::Windows << true << exe << QStringList{u"KESTRION_DATA_DIR="_s}
        << binDir << project << u""_s << u"cache\\events"_s;
}

void TestPaths::locations()
{
    QFETCH(Os, os);
    QFETCH(bool, packaged);
    QFETCH(QString, executable);
    QFETCH(QStringList, env);

    paths::RunContext context;
    context.os = os;
    context.packaged = packaged;
    context.executable_path = executable;
    // Shows up only in the development rows; the packaged rows expect folders taken from the
    // executable's path.
    context.own_files_dir = u"/src"_s;
    context.environment = test_startup::environment(env);
    const paths::Locations l = paths::compute_locations(context);

    QCOMPARE(l.IS_FROZEN, packaged);
    // QTEST compares with the column of that name in the current row, so these four need no
    // QFETCH.
    QTEST(l.SCRIPT_DIR, "scriptDir");
    QTEST(l.PROJECT_DIR, "projectDir");
    QTEST(l.DATA_DIR, "dataDir");
    QTEST(l.EVENTS_DIR, "eventsDir");
}

void TestPaths::derivedPathsFollowTheJoinRule_data()
{
    QTest::addColumn<Os>("os");
    QTest::addColumn<QString>("dataDir");
    QTest::addColumn<QStringList>("expected"); // cache, events, state, status, watch, logs, worker log

    QTest::newRow("posix") << Os::Posix << u"/d"_s
        << QStringList{u"/d/cache"_s, u"/d/cache/events"_s, u"/d/state"_s, u"/d/state/ai_status.json"_s,
                       u"/d/state/watch_folder.json"_s, u"/d/logs"_s, u"/d/logs/worker.log"_s};
    // The results equal those of the row above, so a trailing separator is not doubled.
    QTest::newRow("posix trailing separator") << Os::Posix << u"/d/"_s
        << QStringList{u"/d/cache"_s, u"/d/cache/events"_s, u"/d/state"_s, u"/d/state/ai_status.json"_s,
                       u"/d/state/watch_folder.json"_s, u"/d/logs"_s, u"/d/logs/worker.log"_s};
    QTest::newRow("empty") << Os::Posix << u""_s
        << QStringList{u"cache"_s, u"cache/events"_s, u"state"_s, u"state/ai_status.json"_s,
                       u"state/watch_folder.json"_s, u"logs"_s, u"logs/worker.log"_s};
    QTest::newRow("windows") << Os::Windows << u"C:\\d\\"_s
        << QStringList{u"C:\\d\\cache"_s, u"C:\\d\\cache\\events"_s, u"C:\\d\\state"_s,
                       u"C:\\d\\state\\ai_status.json"_s, u"C:\\d\\state\\watch_folder.json"_s,
                       u"C:\\d\\logs"_s, u"C:\\d\\logs\\worker.log"_s};
}

void TestPaths::derivedPathsFollowTheJoinRule()
{
    QFETCH(Os, os);
    QFETCH(QString, dataDir);
    QFETCH(QStringList, expected);
    paths::RunContext context;
    context.os = os;
    context.own_files_dir = u"/p"_s;
    context.environment = test_startup::environment({u"KESTRION_DATA_DIR="_s + dataDir});
    const paths::Locations l = paths::compute_locations(context);
    // The order has to match the expected column, as the lists are compared place by place.
    const QStringList actual{l.CACHE_DIR, l.EVENTS_DIR, l.STATE_DIR, l.STATUS_FILE,
                             l.WATCH_FILE, l.LOGS_DIR, l.WORKER_LOG_FILE};
    QCOMPARE(actual, expected);
}

void TestPaths::interpreterPath()
{
    QCOMPARE(platform::interpreter_path(Os::Windows, u"C:\\K"_s), u"C:\\K\\venv\\Scripts\\python.exe"_s);
    QCOMPARE(platform::interpreter_path(Os::Posix, u"/opt/k"_s), u"/opt/k/venv/bin/python"_s);
}

void TestPaths::longPathForm_data()
{
    QTest::addColumn<Os>("os");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("form");

    // The folder name of 300 characters alone takes the path past the limit.
    const QString deep = u"C:\\Users\\Ana\\AppData\\Local\\Kestrion\\"_s + QString(300, u'd') + u"\\state"_s;
    QTest::newRow("drive") << Os::Windows << u"C:\\data\\state"_s << u"\\\\?\\C:\\data\\state"_s;
    QTest::newRow("past 260 characters") << Os::Windows << deep << u"\\\\?\\"_s + deep;
    QTest::newRow("forward slashes") << Os::Windows << u"D:/data/cache"_s << u"\\\\?\\D:\\data\\cache"_s;
    QTest::newRow("drive root") << Os::Windows << u"C:\\"_s << u"\\\\?\\C:\\"_s;
    QTest::newRow("share") << Os::Windows << u"\\\\server\\share\\data"_s << u"\\\\?\\UNC\\server\\share\\data"_s;
    QTest::newRow("share in forward slashes") << Os::Windows << u"//server/share/data"_s
                                              << u"\\\\?\\UNC\\server\\share\\data"_s;
    // A path already in the long form comes back unchanged; a second prefix would spoil it.
    QTest::newRow("long form already") << Os::Windows << u"\\\\?\\C:\\data"_s << u"\\\\?\\C:\\data"_s;
    QTest::newRow("long share form already") << Os::Windows << u"\\\\?\\UNC\\s\\x"_s << u"\\\\?\\UNC\\s\\x"_s;
    QTest::newRow("device path") << Os::Windows << u"\\\\.\\pipe\\x"_s << u"\\\\.\\pipe\\x"_s;
    QTest::newRow("relative") << Os::Windows << u"data\\state"_s << u"data\\state"_s;
    // "C:data" means data in the current folder of drive C, so despite the drive letter it is not
    // a full path and gets no prefix.
    QTest::newRow("drive-relative") << Os::Windows << u"C:data"_s << u"C:data"_s;
    QTest::newRow("posix") << Os::Posix << u"/home/ana/data"_s << u"/home/ana/data"_s;
    QTest::newRow("posix, double slash") << Os::Posix << u"//server/share"_s << u"//server/share"_s;
}

void TestPaths::longPathForm()
{
    QFETCH(Os, os);
    QFETCH(QString, path);
    QFETCH(QString, form);
    QCOMPARE(platform::long_path_form(os, path), form);
}

void TestPaths::textFromUtf8KeepsALeadingByteOrderMark()
{
    // Qt's own UTF-8 decoding drops a leading byte order mark, which would change a name that
    // starts with one. The letter after the escapes is not a hexadecimal digit, so it does not
    // become part of the last one.
    QCOMPARE(platform::from_utf8("\xEF\xBB\xBFgala"), u"\uFEFFgala"_s);
    QCOMPARE(platform::from_utf8("f\xC3\xAAte"), u"f\u00eate"_s);
    // A name made of the mark alone has to survive the way to a file system path and back.
    QCOMPARE(platform::from_fs_path(platform::to_fs_path(u"\uFEFF"_s)), u"\uFEFF"_s);
}

// A file or a pipe gets the UTF-8 bytes as they are (a console gets UTF-16).
void TestPaths::linesToAFileKeepTheirBytes()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(u"lines.txt"_s);
    // Binary mode keeps the C library from turning the line feed into two bytes on Windows, which
    // would break the comparison of bytes below.
    std::FILE *file = std::fopen(path.toLocal8Bit().constData(), "wb");
    QVERIFY(file);
    platform::write_line(file, "D\xC3\xA4tei");
    // Closing writes out what is still buffered, so it has to come before the file is read back.
    std::fclose(file);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("D\xC3\xA4tei\n"));
}

void TestPaths::developmentRunFromTheBuildTree()
{
    // The test programs live below the build tree but not in its top folder,
    // where only the launcher itself counts as a development run.
    const paths::RunContext context = paths::running_context(QProcessEnvironment::systemEnvironment());
    QVERIFY2(context.packaged, qPrintable(context.executable_path));
    QVERIFY(QDir::isAbsolutePath(context.executable_path));
}

void TestPaths::ensureDataDirsMakesTheTree()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Neither "new" nor "data" exists yet, so the missing parent folders have to be made too.
    const QString data = dir.filePath(u"new/data"_s);
    // Replaces the locations of the whole process, so each test that makes folders sets its own
    // before the call.
    paths::init_locations(locationsFor(data));

    QCOMPARE(paths::ensure_data_dirs(), data);
    for (const QString &folder : {u"cache"_s, u"cache/events"_s, u"state"_s, u"logs"_s})
        QVERIFY2(test_support::is_folder(data + u'/' + folder), qPrintable(folder));

    // A complete tree is left as it is.
    QFile marker(data + u"/state/keep.txt"_s);
    // Puts a file into the finished tree; the second call must succeed and leave the file there.
    QVERIFY(marker.open(QIODevice::WriteOnly));
    marker.close();
    QCOMPARE(paths::ensure_data_dirs(), data);
    QVERIFY(marker.exists());
}

void TestPaths::ensureDataDirsStopsAtAFileNamedState()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A plain file takes the name that the state folder needs, so making the tree has to fail
    // partway.
    QFile state(dir.filePath(u"state"_s));
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.close();
    paths::init_locations(locationsFor(dir.path()));

    try {
        paths::ensure_data_dirs();
        QFAIL("ensure_data_dirs succeeded although \"state\" is a file");
    } catch (const std::runtime_error &error) {
        // The message has to name the path that could not be made, written with the host's
        // separator as the program joins it.
        QVERIFY2(QString::fromUtf8(error.what()).contains(platform::join(platform::HOST, dir.path(), u"state"_s)),
                 error.what());
    }
    // What was made before the failure stays, and nothing after it is tried: cache and events come
    // before state, logs after it.
    QVERIFY(test_support::is_folder(dir.filePath(u"cache/events"_s)));
    QVERIFY(!QFileInfo::exists(dir.filePath(u"logs"_s)));
}

// No window is opened here, so an application object without a GUI is enough and no display is
// needed.
QTEST_GUILESS_MAIN(TestPaths)
#include "test_paths.moc"
