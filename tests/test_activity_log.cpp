/*
 * Drives the activity log view through a real worker log file and checks its text, wrapping,
 * scrolling, selection, copying, painting and accessibility. Most tests build a ShownLog, whose
 * tick() writes the file and refreshes the log text; the view follows that text, and the test then
 * asks the view what it shows. A QPlainTextEdit given the same steps serves as the model for how
 * lines are joined and counted. The last test goes through the whole launcher window instead,
 * where updateDashboard() takes the place of tick().
 */
#include "base/worker_log.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/file_contents.h"
#include "support/painted.h"
#include "support/test_startup.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace Qt::StringLiterals;

namespace {

QByteArray numberedLines(int count, const QByteArray &end = "\n")
{
    QByteArray lines;
    for (int i = 0; i < count; ++i)
        lines += "line " + QByteArray::number(i) + end;
    return lines;
}

// The activity log on screen, fed from a real worker log tick by tick.
struct ShownLog {
    // The order of these members matters: path is made from dir, and view is given last_log_text.
    // Destruction runs the other way, so the view goes before the text it was given.
    QTemporaryDir dir;
    QString path = dir.filePath(u"worker.log"_s);
    worker_log::WorkerLogText last_log_text;
    ActivityLog view{last_log_text};

    explicit ShownLog(QSize size = QSize(320, 200))
    {
        // qFatal and not QVERIFY, which would only return from this constructor and let the test
        // go on with a broken view.
        if (!dir.isValid())
            qFatal("no temporary folder");
        view.resize(size);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view))
            qFatal("the view never showed");
    }

    // Writes bytes as the whole log, not as an addition to it. The result tells whether the log
    // text changed, so the same bytes twice give true and then false.
    bool tick(const QByteArray &bytes)
    {
        test_support::write_file(path, bytes);
        return last_log_text.refresh(path);
    }

    QScrollBar *bar() const { return view.verticalScrollBar(); }
    // Also true when everything fits and the maximum is 0, so a test that means real scrolling
    // checks the maximum first.
    bool atEnd() const { return bar()->value() == bar()->maximum(); }

    QPoint pointOf(qint64 position) const { return view.characterRect(position).center(); }
};

// The interface a screen reader meets for object, found from the top of tree.
QAccessibleInterface *findInTree(QAccessibleInterface *tree, const std::function<bool(QAccessibleInterface *)> &wanted)
{
    if (tree == nullptr)
        return nullptr;
    if (wanted(tree))
        return tree;
    // Depth first, a node before its children; the first match ends the search.
    for (int i = 0; i < tree->childCount(); ++i) {
        if (QAccessibleInterface *found = findInTree(tree->child(i), wanted))
            return found;
    }
    return nullptr;
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row with a fresh ShownLog.
class TestActivityLog : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void linesAsAPlainTextEditShowsThem_data();
    void linesAsAPlainTextEditShowsThem();
    void replacementShowsTheEndAndUnchangedKeepsThePlace();
    void clearingEmptiesTheShownText();
    void longLinesWrapAndEveryRowIsReached_data();
    void longLinesWrapAndEveryRowIsReached();
    void manyLinesScrollByTheBar();
    void theBarOnScreenFollowsEveryChange();
    void selectAllThenCopyGivesTheTextExactly_data();
    void selectAllThenCopyGivesTheTextExactly();
    void selectWithMouseAndKeyboard();
    void paintsWithTheFontOfAPlainTextEdit();
    void scriptsThatNeedShapingAreShaped();
    void readThroughAccessibilityInTheWindow();
};

void TestActivityLog::linesAsAPlainTextEditShowsThem_data()
{
    // Steps: "log:" writes the worker log and ticks, "line:" is the launcher's
    // line, "clear" is a start's clearing.
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("lines into an empty view") << QStringList{u"line:first"_s, u"line:second"_s};
    // An empty line put into an empty view leaves it empty, so "first" becomes line one and not
    // line two.
    QTest::newRow("an empty line into an empty view adds nothing") << QStringList{u"line:"_s, u"line:first"_s};
    QTest::newRow("a line after the log") << QStringList{u"log:done"_s, u"line:Selected photo folder: /p"_s};
    QTest::newRow("a line after a log that ends in a line end") << QStringList{u"log:done\n"_s, u"line:next"_s};
    QTest::newRow("an empty line after the log") << QStringList{u"log:done"_s, u"line:"_s, u"line:x"_s};
    // The changed log replaces the whole text, so "mine" is gone and only the two log lines
    // remain.
    QTest::newRow("a grown log drops the lines")
        << QStringList{u"log:one\n"_s, u"line:mine"_s, u"log:one\ntwo\n"_s};
    QTest::newRow("an unchanged log keeps them") << QStringList{u"log:one"_s, u"line:mine"_s, u"log:one"_s};
    QTest::newRow("an empty log keeps them") << QStringList{u"line:mine"_s, u"log:"_s};
    QTest::newRow("a line holding line ends") << QStringList{u"line:a\r\nb\rc\nd"_s, u"line:e"_s};
    // After the clearing, the same log text counts as a change again and replaces "a".
    QTest::newRow("cleared, then lines") << QStringList{u"log:one\n"_s, u"clear"_s, u"line:a"_s, u"log:one\n"_s};
    QTest::newRow("a log of line ends only") << QStringList{u"log:\r\n\n\r"_s, u"line:a"_s};
}

void TestActivityLog::linesAsAPlainTextEditShowsThem()
{
    QFETCH(QStringList, steps);

    ShownLog shown;
    // The model: it gets each step as well, and the two must agree after every step, not just at
    // the end.
    QPlainTextEdit edit;
    QString lastLogText;
    for (const QString &step : std::as_const(steps)) {
        if (step.startsWith(u"log:"_s)) {
            const QString text = step.mid(4);
            // A tick must report a change exactly when the text differs from the last one. An
            // empty log as the first one is therefore no change.
            if (shown.tick(text.toUtf8()) != (text != lastLogText))
                QFAIL(qPrintable(u"the tick on \"%1\" did what a change would not"_s.arg(step)));
            // Only on a change, since setPlainText would otherwise drop the lines appended since
            // the last log.
            if (text != lastLogText)
                edit.setPlainText(text);
            lastLogText = text;
        } else if (step.startsWith(u"line:"_s)) {
            shown.view.appendLine(step.mid(5));
            edit.appendPlainText(step.mid(5));
        } else {
            shown.view.clear();
            edit.clear();
            // Without this the model would take the same log after a clear for unchanged and keep
            // its old lines.
            lastLogText.clear();
        }
        // A carriage return that the edit still reports is compared as a line feed, the only line
        // end the view gives.
        QCOMPARE(shown.view.toPlainText(), edit.toPlainText().replace(u'\r', u'\n'));
        QCOMPARE(shown.view.lineCount(), qsizetype(edit.blockCount()));
        QCOMPARE(shown.view.characterCount(), shown.view.toPlainText().size());
    }
}

void TestActivityLog::replacementShowsTheEndAndUnchangedKeepsThePlace()
{
    ShownLog shown;
    QVERIFY(shown.tick(numberedLines(300)));
    QVERIFY(shown.bar()->maximum() > 0);
    QVERIFY2(shown.atEnd(), "the end does not show after the first tick");

    shown.bar()->setValue(40);
    shown.view.appendLine(u"Selected photo folder: /photos"_s);
    // The same 300 lines are no change, so both the scroll position and the appended line must
    // survive the tick.
    QVERIFY(!shown.tick(numberedLines(300)));
    QCOMPARE(shown.bar()->value(), 40);
    // The log ends in a line end, which leaves an empty last line. The appended line starts after
    // that one, hence the two line feeds.
    QVERIFY(shown.view.toPlainText().endsWith(u"line 299\n\nSelected photo folder: /photos"_s));

    // One line more is a change: the text is replaced, the appended line goes, and the view leaves
    // position 40 for the end.
    QVERIFY(shown.tick(numberedLines(301)));
    QVERIFY2(shown.atEnd(), "the end does not show after the log grew");
    QCOMPARE(shown.view.toPlainText(), QString::fromUtf8(numberedLines(301)));

    // Moved to the top first, so that the replacement cannot find the view at the end already.
    shown.bar()->setValue(0);
    QVERIFY(shown.tick("started again\n"));
    QCOMPARE(shown.view.toPlainText(), u"started again\n"_s);
    QVERIFY(shown.atEnd());
}

void TestActivityLog::clearingEmptiesTheShownText()
{
    ShownLog shown;
    QVERIFY(shown.tick("old run\n"));
    shown.view.appendLine(u"Selected photo folder: /photos"_s);
    shown.view.clear();
    QCOMPARE(shown.view.toPlainText(), QString());
    // Clearing the view empties the log text it was given as well. That is why the unchanged file
    // counts as new at the next refresh.
    QVERIFY(shown.last_log_text.isEmpty());
    // A log that could not be deleted comes back at the next tick.
    QVERIFY(shown.last_log_text.refresh(shown.path));
    QCOMPARE(shown.view.toPlainText(), u"old run\n"_s);
}

void TestActivityLog::longLinesWrapAndEveryRowIsReached_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<bool>("wrapsAtSpaces");

    QByteArray spaced;
    // Adds 80 characters at a time, so it stops at 63 words, 5040 characters.
    while (spaced.size() < 5000)
        spaced += QByteArray(79, 'w') + ' ';
    QTest::newRow("no space") << QByteArray(5000, 'x') << false;
    // Words wider than the view wrap inside.
    QTest::newRow("a space every 80 characters") << spaced << false;
    // wrapsAtSpaces is true only here: each word fits in a row, so a row has no reason to end
    // inside one.
    QTest::newRow("short words") << QByteArray("face 0.87 J\xC3\xBCrgen ").repeated(300) << true;
    // Positions count UTF-16 units: one for the first character and two for the second, so 700
    // repeats make 2100 positions from 4900 bytes.
    QTest::newRow("wide characters") << QByteArray("\xE6\xBC\xA2\xF0\x9F\x98\x80").repeated(700) << false;
    QTest::newRow("NUL bytes") << QByteArray(3000, '\0') << false;
    // 2001 characters that belong to one visible letter, so the text offers no ordinary place to
    // break.
    QTest::newRow("marks on one letter") << "e" + QByteArray("\xCC\x81").repeated(2000) << false;
    QTest::newRow("a million characters") << QByteArray(1'000'000, 'y') << false;
}

void TestActivityLog::longLinesWrapAndEveryRowIsReached()
{
    QFETCH(QByteArray, log);
    QFETCH(bool, wrapsAtSpaces);

    ShownLog shown;
    // The short line after the long one shows that the end is reached past all the wrapped rows.
    QVERIFY(shown.tick(log + "\nlast line"));
    const QString text = shown.view.toPlainText();
    QCOMPARE(text, QString::fromUtf8(log + "\nlast line"));
    const qint64 count = shown.view.characterCount();
    QVERIFY2(shown.atEnd(), "the end does not show");
    const QRect viewport = shown.view.viewport()->rect();
    QVERIFY2(viewport.contains(shown.view.characterRect(count - 1)), "the last character is not on screen");

    // The rows from the first on, as a reader walks them, hold the whole text
    // without a gap, none wider than the view.
    shown.bar()->setValue(0);
    QVERIFY(viewport.contains(shown.view.characterRect(0)));
    // Enough to walk the whole text of each row of the table but the million characters, where
    // only the first 6000 positions are checked to keep the test short.
    const qint64 walked = std::min<qint64>(count, 6000);
    int rows = 0;
    for (qint64 position = 0; position < walked; ++rows) {
        const auto [start, end] = shown.view.rowAround(position);
        // rowAround must give a row that starts just where the last one ended; a gap or an overlap
        // fails here.
        QCOMPARE(start, position);
        // Only an empty line may give an empty row. Any other would leave position where it is and
        // the loop would never end.
        QVERIFY2(end > start || text.at(position) == u'\n', qPrintable(u"an empty row at %1"_s.arg(position)));
        // A row that ends before the end of the text and not at a line feed was wrapped. The space
        // it wrapped at stays at its end, so the character before the break must be that space.
        if (wrapsAtSpaces && end < count && text.at(end) != u'\n')
            QVERIFY2(text.at(end - 1) == u' ', qPrintable(u"a row ends inside a word at %1"_s.arg(end)));
        // characterRect is checked against the viewport, so the row has to be scrolled into view
        // before it is measured.
        shown.view.scrollToPosition(start);
        const QRect first = shown.view.characterRect(start);
        QVERIFY2(viewport.contains(first), qPrintable(u"the row at %1 is not reached"_s.arg(start)));
        if (end > start) {
            const QRect last = shown.view.characterRect(end - 1);
            QVERIFY2(last.right() <= viewport.right(), qPrintable(u"the row at %1 is wider than the view"_s.arg(start)));
        }
        // A line feed belongs to no row and is stepped over: with 5000 letters the last row ends
        // at 5000 and the next starts at 5001. At a wrap nothing is skipped.
        position = end < count && text.at(end) == u'\n' ? end + 1 : end;
    }
    QVERIFY2(rows > 1, "the line did not wrap");
}

void TestActivityLog::manyLinesScrollByTheBar()
{
    ShownLog shown;
    // Each "\r\n" must count as one line end, or the line numbers below would be off.
    QVERIFY(shown.tick(numberedLines(200'000, "\r\n")));
    QVERIFY(shown.atEnd());
    // One row a line, so the bar counts lines.
    shown.bar()->setValue(123'456);
    // A point a little inside the top left corner, so that it falls on the first visible row and
    // not on the margin.
    const qint64 topLeft = shown.view.positionAt(QPoint(8, 8));
    // The range leaves out the line end, so the text compares without a trailing line feed.
    const auto [start, end] = shown.view.paragraphAround(topLeft);
    QCOMPARE(shown.view.textRange(start, end), u"line 123456"_s);
    // The line end after the last line opens one more, empty line.
    QCOMPARE(shown.view.lineCount(), qsizetype(200'001));
}

// The bar repaints only when its picture changes, so what the screen shows of
// it is checked against a fresh picture after each kind of change: growth by
// less than a pixel of the slider and by more, a replacement with a short log
// and a long one, and the operator's own scrolling.
void TestActivityLog::theBarOnScreenFollowsEveryChange()
{
    ShownLog shown;
    QByteArray log = numberedLines(100'000);
    const auto onScreenAsPainted = [&](const char *step) {
        // Lets the pending repaints happen, since the screen would otherwise still show the state
        // before the change.
        QCoreApplication::processEvents();
        QScrollBar *bar = shown.bar();
        // A log that fits shows no bar.
        if (!bar->isVisible())
            return bar->maximum() == 0;
        // The bar's place is mapped to the view, because the grab below takes the view's window
        // and counts from its corner.
        const QRect place(bar->mapTo(&shown.view, QPoint(0, 0)), bar->size());
        const QImage screen = shown.view.screen()
                                  ->grabWindow(shown.view.winId(), place.x(), place.y(), place.width(), place.height())
                                  .toImage()
                                  .convertToFormat(QImage::Format_RGB32);
        // grab() has the bar paint itself anew, whatever the screen shows. Both pictures get the
        // same format, so that the comparison is one of pixels.
        const QImage fresh = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (screen != fresh)
            qWarning("%s: the bar on screen is not the bar as it is (value %d of %d)", step, bar->value(), bar->maximum());
        return screen == fresh;
    };
    QVERIFY(shown.tick(log));
    QVERIFY(onScreenAsPainted("first tick"));
    // One line on top of 100,000 moves the slider by less than a pixel, the case where a needed
    // repaint is most easily missed.
    for (int step = 0; step < 5; ++step) {
        log += "one line more\n";
        QVERIFY(shown.tick(log));
        QVERIFY(onScreenAsPainted("grown by a line"));
    }
    // The other extreme: the log doubles in one tick, so the slider's size changes visibly.
    log += numberedLines(100'000);
    QVERIFY(shown.tick(log));
    QVERIFY(onScreenAsPainted("doubled"));
    QVERIFY(shown.tick(numberedLines(30)));
    QVERIFY(onScreenAsPainted("replaced by 30 lines"));
    QVERIFY(shown.tick(numberedLines(3)));
    QVERIFY(onScreenAsPainted("replaced by 3 lines"));
    QVERIFY(shown.tick(log));
    QVERIFY(onScreenAsPainted("replaced by the long log"));
    // Neighbouring values at both ends, which may give the same picture, and long jumps between
    // them, which may not.
    for (const int value : {0, 1, 2, 100'000, shown.bar()->maximum() - 1, shown.bar()->maximum()}) {
        shown.bar()->setValue(value);
        QVERIFY(onScreenAsPainted("scrolled"));
    }
    QTest::keyClick(&shown.view, Qt::Key_Home, Qt::ControlModifier);
    QVERIFY(onScreenAsPainted("Ctrl+Home"));
}

void TestActivityLog::selectAllThenCopyGivesTheTextExactly_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("text");

    QTest::newRow("line ends become LF") << "a\r\nb\rc\n"_ba << QString() << u"a\nb\nc\n"_s;
    // The literal is split before "break" because "b" is a hex digit and would be read as part of
    // the escape \xA0.
    QTest::newRow("characters a plain-text edit changes stay")
        << "no\xC2\xA0" "break\xE2\x80\xA8sep\xE2\x80\xA9para"_ba << QString()
        << u"no\u00A0break\u2028sep\u2029para"_s;
    // The length is given because the array would otherwise end at the NUL: 3 bytes of mark, 4 of
    // the wide character, then space, "a", NUL and "b" make 11.
    QTest::newRow("byte-order mark, four bytes and NUL")
        << QByteArray("\xEF\xBB\xBF\xF0\x9F\x98\x80 a\0b", 11) << QString()
        << QChar(0xFEFF) + u"\U0001F600 a"_s + QChar(0) + u"b"_s;
    QTest::newRow("the launcher's line after the log") << "log\n"_ba << u"Selected photo folder: /p"_s
                                                        << u"log\n\nSelected photo folder: /p"_s;
    // The view wraps this line into many rows, and none of those breaks may turn up in the copied
    // text.
    QTest::newRow("a line longer than a piece")
        << QByteArray(2500, 'x') + "\n" << QString() << QString(2500, u'x') + u"\n"_s;
}

void TestActivityLog::selectAllThenCopyGivesTheTextExactly()
{
    QFETCH(QByteArray, log);
    QFETCH(QString, line);
    QFETCH(QString, text);

    ShownLog shown;
    QVERIFY(shown.tick(log));
    if (!line.isEmpty())
        shown.view.appendLine(line);
    // So that a copy that does nothing cannot pass with text left over from an earlier row.
    QApplication::clipboard()->clear();
    shown.view.setFocus();
    QTest::keyClick(&shown.view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(&shown.view, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QApplication::clipboard()->text(), text);
    QCOMPARE(shown.view.toPlainText(), text);
}

void TestActivityLog::selectWithMouseAndKeyboard()
{
    ShownLog shown;
    // The "\r\n" takes one position: "beta" starts at 6, "gamma" at 11, the first line ends at 16,
    // "second" starts at 17, and the text has 29 characters.
    QVERIFY(shown.tick("alpha beta gamma\r\nsecond line\r\n"));
    shown.bar()->setValue(0);
    QWidget *viewport = shown.view.viewport();
    // From the middle of "b" to the middle of "g": a press lands before the
    // nearer edge of a character.
    QTest::mousePress(viewport, Qt::LeftButton, {}, shown.view.characterRect(6).topLeft() + QPoint(1, 2));
    // One pixel into "g" its left edge is the nearer one, so the selection ends at 11 and leaves
    // the "g" out.
    QTest::mouseMove(viewport, shown.view.characterRect(11).topLeft() + QPoint(1, 2));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, shown.view.characterRect(11).topLeft() + QPoint(1, 2));
    QCOMPARE(shown.view.selectedText(), u"beta "_s);
    QCOMPARE(shown.view.selection(), std::make_pair(qint64(6), qint64(11)));

    // Shift keeps the anchor at 6 while the cursor moves: to 12 here, to 16 with End, and to 28
    // with Down, since the second line is shorter and the cursor stops at its end.
    QTest::keyClick(&shown.view, Qt::Key_Right, Qt::ShiftModifier);
    QCOMPARE(shown.view.selectedText(), u"beta g"_s);
    QTest::keyClick(&shown.view, Qt::Key_End, Qt::ShiftModifier);
    QCOMPARE(shown.view.selectedText(), u"beta gamma"_s);
    QTest::keyClick(&shown.view, Qt::Key_Down, Qt::ShiftModifier);
    QCOMPARE(shown.view.selectedText(), u"beta gamma\nsecond line"_s);
    QTest::keyClick(&shown.view, Qt::Key_Left);
    QCOMPARE(shown.view.selectedText(), QString());
    // Left drops the selection and steps back from the cursor at 28, rather than jumping to the
    // selection's start at 6.
    QCOMPARE(shown.view.cursorPosition(), qint64(27));

    // Position 19 is the "c" of "second"; a double click anywhere in a word takes the word without
    // the space after it.
    QTest::mouseDClick(viewport, Qt::LeftButton, {}, shown.pointOf(19));
    QCOMPARE(shown.view.selectedText(), u"second"_s);
    QTest::keyClick(&shown.view, Qt::Key_Home, Qt::ControlModifier);
    QCOMPARE(shown.view.cursorPosition(), qint64(0));
    // Selects from 0 to 29, the last line end included.
    QTest::keyClick(&shown.view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(shown.view.selectedText(), u"alpha beta gamma\nsecond line\n"_s);
    // Typing changes nothing: the log is read-only.
    QTest::keyClicks(&shown.view, u"x\b"_s);
    QCOMPARE(shown.view.toPlainText(), u"alpha beta gamma\nsecond line\n"_s);
}

void TestActivityLog::paintsWithTheFontOfAPlainTextEdit()
{
    ShownLog shown;
    QPlainTextEdit edit;
    QCOMPARE(shown.view.font(), edit.font());
    QVERIFY(shown.tick("Match: DSC_0103.jpg shows Tomas Berg\n"));
    // Counts pixels instead of comparing a picture, so it shows that text was painted without
    // tying the test to one font's shapes.
    const int inked = painted::pixels_other_than_background(shown.view.viewport());
    QVERIFY2(inked > 50, qPrintable(u"%1 pixels of text"_s.arg(inked)));
}

// Rows of Latin letters skip shaping; a name in a script that needs it, here
// an Arabic one whose letters join, takes the width of its shaped glyphs, not
// of its letters one by one.
void TestActivityLog::scriptsThatNeedShapingAreShaped()
{
    const QString name = u"\u0645\u062D\u0645\u062F \u0639\u0628\u062F\u0627\u0644\u0644\u0647"_s;
    ShownLog shown;
    QVERIFY(shown.tick(name.toUtf8() + '\n'));
    const QFontMetricsF metrics(shown.view.font());
    // The width the name would have if each letter were drawn alone, unjoined.
    qreal letters = 0;
    for (const QChar letter : name)
        letters += metrics.horizontalAdvance(letter);
    const qreal shaped = metrics.horizontalAdvance(name);
    // Guards the check below: with a font that gives both widths alike, a row of the shaped width
    // would prove nothing.
    QVERIFY2(std::abs(letters - shaped) > 2, "the name looks the same unshaped");
    QRect row;
    // Joins the rectangles of all characters, so the order in which a right-to-left script lays
    // them out does not matter. The last position is the line end.
    for (qint64 position = 0; position <= name.size(); ++position)
        row |= shown.view.characterRect(position);
    // The rectangles are whole pixels and the font metrics are fractions, hence the 2 pixels of
    // tolerance.
    QVERIFY2(std::abs(row.width() - shaped) <= 2,
             qPrintable(u"row %1 px, shaped %2 px, letters %3 px"_s.arg(row.width()).arg(shaped).arg(letters)));
}

void TestActivityLog::readThroughAccessibilityInTheWindow()
{
    QTemporaryDir data;
    QVERIFY(data.isValid());
    // Must come before the window and before the log path is used, since it sets the locations
    // that both rely on.
    test_startup::startOffline(data.path(), data.path());
    EventLauncher window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *view = window.findChild<ActivityLog *>(u"logView"_s);
    test_support::write_file(paths::locations().WORKER_LOG_FILE, numberedLines(60, "\r\n"));
    window.updateDashboard();
    const QString text = QString::fromUtf8(numberedLines(60));
    QCOMPARE(view->toPlainText(), text);

    // Searched from the window down, as a screen reader would arrive; asking for the view's
    // interface directly would not show that it can be reached.
    QAccessibleInterface *log = findInTree(QAccessible::queryAccessibleInterface(&window),
                                           [view](QAccessibleInterface *node) { return node->object() == view; });
    QVERIFY2(log != nullptr, "the activity log is not in the window's accessibility tree");
    QCOMPARE(log->role(), QAccessible::EditableText);
    QVERIFY(log->state().readOnly);
    QVERIFY(log->state().multiLine);
    QCOMPARE(log->text(QAccessible::Name), u"Activity Log"_s);

    QAccessibleTextInterface *reading = log->textInterface();
    QVERIFY(reading != nullptr);
    QCOMPARE(reading->characterCount(), int(text.size()));
    QCOMPARE(reading->text(0, reading->characterCount()), text);
    int start = 0;
    int end = 0;
    QCOMPARE(reading->textAtOffset(8, QAccessible::LineBoundary, &start, &end), u"line 1\n"_s);
    QCOMPARE(std::make_pair(start, end), std::make_pair(7, 14));
    QCOMPARE(reading->textAtOffset(9, QAccessible::WordBoundary, &start, &end), u"line"_s);
    // "After" means the paragraph following the one that holds offset 0.
    QCOMPARE(reading->textAfterOffset(0, QAccessible::ParagraphBoundary, &start, &end), u"line 1\n"_s);
    reading->setCursorPosition(10);
    QCOMPARE(view->cursorPosition(), qint64(10));
    QCOMPARE(reading->cursorPosition(), 10);
    // The first argument is the index of the selection, not a position. The end, 13, is exclusive
    // and leaves out the line end.
    reading->setSelection(0, 7, 13);
    QCOMPARE(view->selectedText(), u"line 1"_s);
    QCOMPARE(reading->selectionCount(), 1);

    // Its value and its scroll bar's are the scroll position, at the end after the tick.
    QScrollBar *bar = view->verticalScrollBar();
    QAccessibleValueInterface *scrolled = log->valueInterface();
    QVERIFY(scrolled != nullptr);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(scrolled->maximumValue().toInt(), bar->maximum());
    // The orientation is asked for because a horizontal bar would have the same role.
    QAccessibleInterface *barNode = findInTree(log, [](QAccessibleInterface *node) {
        return node->role() == QAccessible::ScrollBar && node->object() != nullptr
            && static_cast<QScrollBar *>(node->object())->orientation() == Qt::Vertical;
    });
    QVERIFY2(barNode != nullptr && barNode->valueInterface() != nullptr, "no vertical scroll bar under the log");
    QCOMPARE(barNode->valueInterface()->maximumValue().toInt(), bar->maximum());
    // Moving the cursor scrolls it into view, which takes the bar from the end to 0 and readies
    // the check below.
    reading->setCursorPosition(0);
    QCOMPARE(barNode->valueInterface()->currentValue().toInt(), 0);
    // This update meets an unchanged file. The one after the write finds a 61st line, and both
    // accessible values must follow the view to the new end.
    window.updateDashboard();
    test_support::write_file(paths::locations().WORKER_LOG_FILE, numberedLines(61, "\r\n"));
    window.updateDashboard();
    QCOMPARE(barNode->valueInterface()->currentValue().toInt(), bar->maximum());
    QCOMPARE(scrolled->currentValue().toInt(), bar->maximum());
}

// Supplies a main() with the application object that widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestActivityLog)
#include "test_activity_log.moc"
