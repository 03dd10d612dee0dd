/*
 * Gives two readers, one for a worker's log text and one for status counters, the same paths and
 * checks that they agree on what can be read. One test tries a missing path and a folder. The
 * other walks a table of file kinds, builds each kind in a fresh temporary folder, and reads it
 * through both functions and through the text holder's refresh.
 */
#include "base/status_file.h"
#include "base/worker_log.h"
#include "support/file_contents.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace Qt::StringLiterals;

// What the refresh's two readers share: only regular files are read, and a
// missing or unreadable file gives nothing.
class TestProgressDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingOrUnreadableFilesGiveNothing();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
};

void TestProgressDisplay::missingOrUnreadableFilesGiveNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(QDir(dir.path()).mkdir(u"folder"_s));
    QVERIFY2(!worker_log::read_worker_log(dir.filePath(u"worker.log"_s)), "a missing log gave text");
    QVERIFY2(!worker_log::read_worker_log(dir.filePath(u"folder"_s)), "a folder gave text");
    QVERIFY2(!status_file::read_status(dir.filePath(u"ai_status.json"_s)), "a missing file gave counters");
    QVERIFY2(!status_file::read_status(dir.filePath(u"folder"_s)), "a folder gave counters");
}

void TestProgressDisplay::onlyRegularFilesAreRead_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("read");

    QTest::newRow("regular file") << u"file"_s << true;
    QTest::newRow("folder") << u"folder"_s << false;
    // Links, FIFOs and devices as POSIX systems have them.
#ifdef Q_OS_UNIX
    QTest::newRow("link to a regular file") << u"link to file"_s << true;
    QTest::newRow("FIFO without a writer") << u"fifo"_s << false;
    QTest::newRow("link to a FIFO") << u"link to fifo"_s << false;
    QTest::newRow("link to /dev/zero") << u"/dev/zero"_s << false;
    QTest::newRow("link to /dev/urandom") << u"/dev/urandom"_s << false;
    QTest::newRow("link to /dev/null") << u"/dev/null"_s << false;
#endif
}

void TestProgressDisplay::onlyRegularFilesAreRead()
{
    QFETCH(QString, kind);
    QFETCH(bool, read);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(u"target"_s);
    const QString path = dir.filePath(u"read"_s);
    // Valid JSON with one counter, so the status reader accepts the same bytes that the log reader
    // takes as plain text.
    const QByteArray content = R"({"processed": 3})"_ba;
    // "link to file" also matches here: it makes the target now and the link to it below, while
    // "file" makes the target and renames it to the path read.
    if (kind.contains(u"file"_s))
        test_support::write_file(target, content);
#ifdef Q_OS_UNIX
    // The owner may read this FIFO, so a refusal comes from its kind, not from its permissions.
    if (kind.contains(u"fifo"_s))
        QVERIFY(::mkfifo(QFile::encodeName(target).constData(), 0600) == 0);
#endif
    if (kind == u"folder"_s)
        QVERIFY(QDir(dir.path()).mkdir(u"read"_s));
    else if (kind.startsWith(u"link"_s))
        QVERIFY(QFile::link(target, path));
    else if (kind.startsWith(u'/'))
        QVERIFY(QFile::link(kind, path));
    else
        QVERIFY(QFile::rename(target, path));

    // A read that waited on the FIFO, or read the device without end, never returns.
    QCOMPARE(worker_log::read_worker_log(path).has_value(), read);
    QCOMPARE(status_file::read_status(path).has_value(), read);
    worker_log::WorkerLogText last_log_text;
    // On a holder that has read nothing yet, a refused refresh returns false and leaves the text
    // empty.
    QCOMPARE(last_log_text.refresh(path), read);
    QCOMPARE(last_log_text.text(), read ? QString::fromUtf8(content) : QString());
}

// Q_OBJECT stands in a .cpp file, so the generated .moc must be included after the class.
QTEST_MAIN(TestProgressDisplay)
#include "test_progress_display.moc"
