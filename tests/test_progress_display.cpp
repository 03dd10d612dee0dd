#include "base/status_file.h"
#include "base/worker_log.h"
#include "gui/log_mirror.h"
#include "support/file_contents.h"
#include "support/peak_memory.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace Qt::StringLiterals;

namespace {

QString writeFile(const QTemporaryDir &dir, const QByteArray &bytes, const QString &name = u"worker.log"_s)
{
    const QString path = dir.filePath(name);
    test_support::write_file(path, bytes);
    return path;
}

// Enough numbered lines that the view can scroll.
QString lines(int count, const QString &word = u"line"_s)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += u"%1 %2\n"_s.arg(word).arg(i);
    return text;
}

// The view as the window shows it: on screen, read-only, with a scroll bar.
struct LogView {
    QPlainTextEdit view;

    LogView()
    {
        view.setReadOnly(true);
        view.resize(480, 180);
        view.show();
    }

    bool atEnd() const
    {
        const QScrollBar *bar = view.verticalScrollBar();
        return bar->value() == bar->maximum();
    }
};

// The view fed from a real worker log in a temporary folder, tick by tick.
struct MirroredLog {
    QTemporaryDir dir;
    QString path = dir.filePath(u"worker.log"_s);
    LogView log;
    worker_log::WorkerLogText last_log_text;

    explicit MirroredLog(worker_log::ViewLimits limits = worker_log::ViewLimits())
        : last_log_text(limits)
    {
        if (!dir.isValid())
            qFatal("no temporary folder");
    }

    bool tick(const QByteArray &bytes, bool viewHoldsLastLogText = true)
    {
        writeFile(dir, bytes);
        return log_mirror::mirror_worker_log(&log.view, last_log_text, path, viewHoldsLastLogText);
    }

    bool tick(const QString &text, bool viewHoldsLastLogText = true)
    {
        return tick(text.toUtf8(), viewHoldsLastLogText);
    }
};

} // namespace

class TestProgressDisplay : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void workerLog_data();
    void workerLog();
    void missingOrUnreadableFilesGiveNothing();
    void growthAddsOnlyTheTailAndEqualsFullReplacement_data();
    void growthAddsOnlyTheTailAndEqualsFullReplacement();
    void firstLogFillsAnEmptyViewWhole();
    void growingForHoursKeepsNoUndoHistory();
    void unchangedTextLeavesTheViewAlone();
    void otherChangesReplaceTheWholeView_data();
    void otherChangesReplaceTheWholeView();
    void tickAfterTickEqualsAWholeRead_data();
    void tickAfterTickEqualsAWholeRead();
    void onlyRegularFilesAreRead_data();
    void onlyRegularFilesAreRead();
    void viewLimits_data();
    void viewLimits();
    void productLimitHoldsOneLongLine();
    void endlessLineIsNeverReadWhole();
};

void TestProgressDisplay::workerLog_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("text");

    const QString twoLines = u"first\nsecond\n"_s;
    QTest::newRow("LF") << "first\nsecond\n"_ba << true << twoLines;
    QTest::newRow("CR LF equals LF") << "first\r\nsecond\r\n"_ba << true << twoLines;
    QTest::newRow("lone CR equals LF") << "first\rsecond\r"_ba << true << twoLines;
    QTest::newRow("mixed line ends") << "a\r\nb\rc\nd"_ba << true << u"a\nb\nc\nd"_s;
    QTest::newRow("CR CR LF is two line ends") << "a\r\r\nb"_ba << true << u"a\n\nb"_s;
    QTest::newRow("LF CR is two line ends") << "a\n\rb"_ba << true << u"a\n\nb"_s;
    QTest::newRow("empty file") << QByteArray() << true << QString();
    QTest::newRow("BOM stays") << "\xEF\xBB\xBFstart\r\n"_ba << true << QChar(0xFEFF) + u"start\n"_s;
    QTest::newRow("BOM only") << "\xEF\xBB\xBF"_ba << true << QString(QChar(0xFEFF));
    QTest::newRow("two, three and four bytes")
        << "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"_ba << true << u"caf\u00E9 \u20AC \U0001F600"_s;
    QTest::newRow("highest code point") << "\xF4\x8F\xBF\xBF"_ba << true << u"\U0010FFFF"_s;
    QTest::newRow("NUL byte") << QByteArray("a\0b", 3) << true << QStringView(u"a\0b", 3).toString();

    QTest::newRow("overlong NUL") << "a\xC0\x80"_ba << false << QString();
    QTest::newRow("overlong two bytes") << "\xC1\xBF"_ba << false << QString();
    QTest::newRow("overlong three bytes") << "\xE0\x9F\xBF"_ba << false << QString();
    QTest::newRow("overlong four bytes") << "\xF0\x8F\xBF\xBF"_ba << false << QString();
    QTest::newRow("high surrogate") << "\xED\xA0\x80"_ba << false << QString();
    QTest::newRow("low surrogate") << "\xED\xBF\xBF"_ba << false << QString();
    QTest::newRow("beyond U+10FFFF") << "\xF4\x90\x80\x80"_ba << false << QString();
    QTest::newRow("lead byte F5") << "\xF5\x80\x80\x80"_ba << false << QString();
    QTest::newRow("byte FF") << "ok\xFF"_ba << false << QString();
    QTest::newRow("five-byte form") << "\xF8\x88\x80\x80\x80"_ba << false << QString();
    QTest::newRow("stray continuation byte") << "line\x80\n"_ba << false << QString();
    QTest::newRow("continuation missing mid-text") << "caf\xC3" "e\n"_ba << false << QString();
    QTest::newRow("cut off after two of four") << "line\n\xF0\x9F"_ba << false << QString();
    QTest::newRow("cut off after three of four") << "line\n\xF0\x9F\x98"_ba << false << QString();
    QTest::newRow("cut off after one of two") << "line\n\xC3"_ba << false << QString();
    QTest::newRow("cut off before CR LF") << "line\xE2\x82\r\n"_ba << false << QString();
}

void TestProgressDisplay::workerLog()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QString, text);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::optional<QString> read = worker_log::read_worker_log(writeFile(dir, bytes));
    QCOMPARE(read.has_value(), valid);
    if (valid)
        QCOMPARE(*read, text);
}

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

void TestProgressDisplay::growthAddsOnlyTheTailAndEqualsFullReplacement_data()
{
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("text");

    const QString base = lines(300);
    QTest::newRow("lines added") << base << base + lines(100, u"more"_s);
    QTest::newRow("tail without a line end") << base << base + u"more"_s;
    QTest::newRow("only a line end added") << base + u"last"_s << base + u"last\n"_s;
    QTest::newRow("unfinished line continued") << base + u"proc"_s << base + u"processed\nnext"_s;
    QTest::newRow("old ends in an empty line") << base + u"\n"_s << base + u"\nafter\n"_s;
    QTest::newRow("empty lines added") << base << base + u"\n\n\n"_s;
    QTest::newRow("BOM and characters beyond U+FFFF")
        << QChar(0xFEFF) + base << QChar(0xFEFF) + base + u"\U0001F600 caf\u00E9\n"_s;
}

void TestProgressDisplay::growthAddsOnlyTheTailAndEqualsFullReplacement()
{
    QFETCH(QString, old);
    QFETCH(QString, text);

    MirroredLog grown;
    grown.tick(old);
    QSignalSpy changes(grown.log.view.document(), &QTextDocument::contentsChange);
    QVERIFY(grown.tick(text));

    for (const QList<QVariant> &change : std::as_const(changes)) {
        QVERIFY2(change.at(0).toInt() >= old.size() && change.at(1).toInt() == 0,
                 qPrintable(u"changed at %1, removing %2"_s.arg(change.at(0).toInt()).arg(change.at(1).toInt())));
    }

    LogView replaced;
    replaced.view.setPlainText(text);
    QCOMPARE(grown.log.view.toPlainText(), replaced.view.toPlainText());
    QCOMPARE(grown.log.view.toPlainText(), text);
    QCOMPARE(grown.last_log_text.text(), text);
    QVERIFY(grown.log.view.verticalScrollBar()->maximum() > 0);
    QVERIFY2(grown.log.atEnd(), "not scrolled to the end");
    QCoreApplication::processEvents();
    QVERIFY2(grown.log.atEnd(), "not at the end once laid out");
}

void TestProgressDisplay::firstLogFillsAnEmptyViewWhole()
{
    // A log left from an earlier run fills the empty view in one replacement,
    // which is the faster way to the same text and scroll position.
    MirroredLog mirrored;
    const QString text = lines(300);
    QVERIFY(mirrored.tick(text));
    QCOMPARE(mirrored.log.view.toPlainText(), text);
    QVERIFY(mirrored.log.view.verticalScrollBar()->maximum() > 0);
    QVERIFY2(mirrored.log.atEnd(), "not scrolled to the end");
}

void TestProgressDisplay::growingForHoursKeepsNoUndoHistory()
{
    MirroredLog mirrored;
    QString text;
    for (int tick = 0; tick < 20; ++tick) {
        text += lines(10, u"tick%1"_s.arg(tick));
        QVERIFY(mirrored.tick(text));
    }
    QCOMPARE(mirrored.log.view.toPlainText(), text);
    QCOMPARE(mirrored.log.view.document()->availableUndoSteps(), 0);
}

void TestProgressDisplay::unchangedTextLeavesTheViewAlone()
{
    const QString text = lines(300);
    MirroredLog mirrored;
    mirrored.tick(text);
    QScrollBar *bar = mirrored.log.view.verticalScrollBar();
    bar->setValue(40);
    mirrored.log.view.appendPlainText(u"Selected photo folder: /photos"_s);
    bar->setValue(40);
    QSignalSpy changes(mirrored.log.view.document(), &QTextDocument::contentsChange);

    QVERIFY(!mirrored.tick(text, false));
    QCOMPARE(changes.size(), 0);
    QCOMPARE(bar->value(), 40);
    QVERIFY2(mirrored.log.view.toPlainText().endsWith(u"\nSelected photo folder: /photos"_s),
             "the launcher's line went");
}

void TestProgressDisplay::otherChangesReplaceTheWholeView_data()
{
    QTest::addColumn<QString>("old");
    QTest::addColumn<QString>("launcherLine");
    QTest::addColumn<QString>("text");

    const QString base = lines(300);
    QTest::newRow("view appended to, then the log grew")
        << base << u"Selected photo folder: /photos"_s << base + u"more\n"_s;
    QTest::newRow("changed in the middle") << base << QString() << lines(150) + u"changed\n"_s + lines(300).mid(1000);
    QTest::newRow("log started afresh") << base << QString() << lines(20, u"new"_s);
    QTest::newRow("log emptied") << base << QString() << QString();
    QTest::newRow("old text without its last line end") << base << QString() << base.chopped(1) + u"x"_s;
}

void TestProgressDisplay::otherChangesReplaceTheWholeView()
{
    QFETCH(QString, old);
    QFETCH(QString, launcherLine);
    QFETCH(QString, text);

    MirroredLog mirrored;
    mirrored.tick(old);
    if (!launcherLine.isEmpty())
        mirrored.log.view.appendPlainText(launcherLine);
    mirrored.log.view.verticalScrollBar()->setValue(0);

    QVERIFY(mirrored.tick(text, launcherLine.isEmpty()));
    QCOMPARE(mirrored.log.view.toPlainText(), text);
    QCOMPARE(mirrored.last_log_text.text(), text);
    QVERIFY2(mirrored.log.atEnd(), "not scrolled to the end");
}

void TestProgressDisplay::tickAfterTickEqualsAWholeRead_data()
{
    QTest::addColumn<QList<QByteArray>>("ticks");

    QTest::newRow("CR, then LF at the next tick") << QList<QByteArray>{"one\r", "one\r\ntwo\r", "one\r\ntwo\r\n"};
    QTest::newRow("CR, then more text") << QList<QByteArray>{"one\r", "one\rtwo"};
    QTest::newRow("CR LF after LF-only text") << QList<QByteArray>{"one\n", "one\n\r\n", "one\n\r\n\n"};
    QTest::newRow("character split at the old end")
        << QList<QByteArray>{"caf", "caf\xC3", "caf\xC3\xA9\n\xF0\x9F\x98", "caf\xC3\xA9\n\xF0\x9F\x98\x80"};
    QTest::newRow("invalid tail, then mended")
        << QList<QByteArray>{"ok\n", "ok\n\xFF", "ok\nfine\n"};
    QTest::newRow("byte-order mark at the start of a tail")
        << QList<QByteArray>{"\xEF\xBB\xBF", "\xEF\xBB\xBF" "a\n", "\xEF\xBB\xBF" "a\n\xEF\xBB\xBF"};
    QTest::newRow("shrinks") << QList<QByteArray>{"first\nsecond\n", "first\n", "first\nthird\n"};
    QTest::newRow("shrinks to the same text") << QList<QByteArray>{"line\r\n", "line\r", "line\r\nmore"};
    QTest::newRow("replaced by one of the same length")
        << QList<QByteArray>{"abc\ndef\n", "abc\nxyz\n", "uvw\nxyz\n"};
    QTest::newRow("line ends rewritten, same text") << QList<QByteArray>{"a\r\nb\r\n", "a\nb\n", "a\nb\nc"};
    QTest::newRow("emptied") << QList<QByteArray>{"a\n", QByteArray(), "b\n"};
}

void TestProgressDisplay::tickAfterTickEqualsAWholeRead()
{
    QFETCH(QList<QByteArray>, ticks);

    MirroredLog mirrored;
    QString shown;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        const bool changed = mirrored.tick(ticks[i]);
        const std::optional<QString> whole = worker_log::read_worker_log(mirrored.path);
        const QString at = u"at tick %1"_s.arg(i);
        QVERIFY2(changed == (whole && *whole != shown), qPrintable(at));
        if (changed)
            shown = *whole;
        QVERIFY2(mirrored.log.view.toPlainText() == shown, qPrintable(at));
        QVERIFY2(mirrored.last_log_text.text() == shown, qPrintable(at));
    }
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
    const QByteArray content = R"({"processed": 3})"_ba;
    if (kind.contains(u"file"_s))
        writeFile(dir, content, u"target"_s);
#ifdef Q_OS_UNIX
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
    LogView log;
    log.view.setPlainText(u"Loaded 1 event(s)"_s);
    worker_log::WorkerLogText last_log_text;
    QCOMPARE(log_mirror::mirror_worker_log(&log.view, last_log_text, path, false), read);
    QCOMPARE(log.view.toPlainText(), read ? QString::fromUtf8(content) : u"Loaded 1 event(s)"_s);
}

void TestProgressDisplay::viewLimits_data()
{
    QTest::addColumn<QList<QByteArray>>("ticks");
    QTest::addColumn<QList<bool>>("shown");

    const QByteArray ten(10, 'x');
    const QByteArray eleven(11, 'x');
    QTest::newRow("line at the limit") << QList<QByteArray>{ten + "\n" + ten} << QList<bool>{true};
    QTest::newRow("line one beyond") << QList<QByteArray>{"ok\n" + eleven + "\nok"} << QList<bool>{false};
    QTest::newRow("line with CR LF at the limit") << QList<QByteArray>{ten + "\r\n"} << QList<bool>{true};
    QTest::newRow("characters beyond U+FFFF count twice")
        << QList<QByteArray>{QByteArray("\xF0\x9F\x98\x80").repeated(5), QByteArray("\xF0\x9F\x98\x80").repeated(5) + "x"}
        << QList<bool>{true, false};
    QTest::newRow("line growing past the limit across ticks")
        << QList<QByteArray>{"12345", "1234567890", "12345678901", "1234567890\n1"}
        << QList<bool>{true, true, false, true};
    QTest::newRow("total at the limit, then beyond")
        << QList<QByteArray>{QByteArray("123456789\n").repeated(4), QByteArray("123456789\n").repeated(4) + "x"}
        << QList<bool>{true, false};
}

void TestProgressDisplay::viewLimits()
{
    QFETCH(QList<QByteArray>, ticks);
    QFETCH(QList<bool>, shown);

    MirroredLog mirrored(worker_log::ViewLimits{10, 40});
    mirrored.log.view.setPlainText(u"Loaded 1 event(s)"_s);
    bool holds = false;
    QString last = u"Loaded 1 event(s)"_s;
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        const QString at = u"at tick %1"_s.arg(i);
        QVERIFY2(mirrored.tick(ticks[i], holds) == shown[i], qPrintable(at));
        if (shown[i])
            last = *worker_log::decode_worker_log(ticks[i]);
        holds = holds || shown[i];
        QVERIFY2(mirrored.log.view.toPlainText() == last, qPrintable(at));
    }
}

void TestProgressDisplay::productLimitHoldsOneLongLine()
{
    // The reader alone: a view laying out a line this long needs gigabytes.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const worker_log::ViewLimits limits;
    const QString path = writeFile(dir, QByteArray(limits.longest_line, 'x'));
    worker_log::WorkerLogText atLimit;
    const std::optional<worker_log::WorkerLogChange> change = atLimit.read(path, false);
    QVERIFY2(change && change->text.size() == limits.longest_line, "a line at the limit was refused");

    writeFile(dir, QByteArray(limits.longest_line + 1, 'x'));
    worker_log::WorkerLogText beyond;
    QVERIFY2(!beyond.read(path, false), "a line beyond the limit was read");
}

void TestProgressDisplay::endlessLineIsNeverReadWhole()
{
    // A sparse gigabyte of NUL bytes is one line; read whole and decoded it
    // would take three gigabytes.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = writeFile(dir, "start\n");
    QFile sparse(path);
    QVERIFY(sparse.resize(qint64(1) << 30));
    MirroredLog mirrored(worker_log::ViewLimits{1000, 1'000'000});
    mirrored.log.view.setPlainText(u"Loaded 1 event(s)"_s);
    test_support::reset_peak_memory();
    QVERIFY(!log_mirror::mirror_worker_log(&mirrored.log.view, mirrored.last_log_text, path, false));
    const double peak = test_support::peak_resident_mib();
    QVERIFY2(peak < 512, qPrintable(u"held %1 MiB"_s.arg(peak)));
    QCOMPARE(mirrored.log.view.toPlainText(), u"Loaded 1 event(s)"_s);
}

QTEST_MAIN(TestProgressDisplay)
#include "test_progress_display.moc"
