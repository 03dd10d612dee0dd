/*
 * Checks the launcher window in two ways. Some tests build an EventLauncher in this process after
 * test_startup::startOffline and look its widgets up by layout position or object name; the others
 * run the built program as a child process and judge it by its exit, its error output and the
 * folders it leaves behind. In both, the folders under the data directory, cache/events, state and
 * logs, show how far start-up got.
 */
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/test_startup.h"
#include "support/working_folder.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace {

// What a screen reader meets, top to bottom: the kind of each widget and its text.
QStringList describeLayout(const QWidget &window)
{
    // Rows follow layout index, so comparing the whole list also catches a missing, extra or moved
    // widget. A spacer or nested layout has no widget; the casts then give null and the row reads
    // "other".
    QStringList rows;
    QLayout *layout = window.layout();
    for (int i = 0; i < layout->count(); ++i) {
        QWidget *w = layout->itemAt(i)->widget();
        if (auto *label = qobject_cast<QLabel *>(w))
            rows << u"label: "_s + label->text();
        else if (auto *button = qobject_cast<QPushButton *>(w))
            rows << u"button: "_s + button->text();
        else if (auto *box = qobject_cast<QComboBox *>(w))
            rows << u"combo: "_s + box->currentText();
        else if (auto *edit = qobject_cast<ActivityLog *>(w))
            rows << u"log: "_s + edit->toPlainText();
        else
            rows << u"other"_s;
    }
    return rows;
}

// The real program, as a child, with its data in the given folder.
void startProgram(QProcess &program, const QString &dataDir)
{
    // Setting a process environment replaces the inherited one, so the variable is added to a full
    // copy.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"KESTRION_DATA_DIR"_s, dataDir);
    program.setProcessEnvironment(env);
    // This returns without waiting for the child, so callers must wait before judging the result.
    program.start(QString::fromUtf8(KESTRION_BINARY), {});
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void widgetsTextsAndOrder();
    void dataFolderLine_data();
    void dataFolderLine();
    void appendLogAddsLinesInOrder();
    void closingEndsTheEventLoopWithZero();
    void programEndsWhenTheDataTreeCannotBeMade();
    void programStartsWithAWritableDataFolder();

private:
    // One folder serves all the tests that use it, so what one leaves there is still present for
    // the next. It goes when the test object is destroyed.
    QTemporaryDir dataDir;
};

void TestWindow::widgetsTextsAndOrder()
{
    test_startup::startOffline(dataDir.path(), dataDir.path());
    EventLauncher window;

    // The parentheses keep the commas inside the braces from splitting the macro's arguments.
    QCOMPARE(describeLayout(window), (QStringList{
        u"label: KESTRION"_s,
        u"label: Select Event"_s,
        u"combo: No events found"_s,
        u"button: Open Registration Page"_s,
        u"button: Open Event Dashboard"_s,
        u"label: Select Photo Folder"_s,
        u"label: No folder selected"_s,
        u"button: Browse Folder"_s,
        u"button: Start AI"_s,
        u"label: Data Folder: "_s + dataDir.path(),
        u"label: Processed Photos: 0"_s,
        u"label: Matches Found: 0"_s,
        u"label: Guests Loaded: 0"_s,
        u"label: Activity Log"_s,
        u"log: No events found locally or on the web app"_s,
    }));
    QCOMPARE(window.windowTitle(), u"Kestrion"_s);
    // The project's own icon, drawn for each size the title and task bars ask for.
    QCOMPARE(window.windowIcon().availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}, {256, 256}}));
    QCOMPARE(window.geometry(), QRect(200, 200, 480, 620));
    QVERIFY(!window.isVisible());
    QCOMPARE(window.findChild<QLabel *>(u"title"_s)->styleSheet(), u"font-size:22px;font-weight:bold"_s);
    // The log must ignore the keyboard. If it took input, Return and Backspace would cancel out
    // but "typed" would remain, so the comparison would fail.
    auto *log = window.findChild<ActivityLog *>(u"logView"_s);
    const QString shown = log->toPlainText();
    QTest::keyClicks(log, u"typed"_s);
    QTest::keyClick(log, Qt::Key_Return);
    QTest::keyClick(log, Qt::Key_Backspace);
    QCOMPARE(log->toPlainText(), shown);
    QCOMPARE(log->minimumHeight(), 180);
    QVERIFY(!window.findChild<QComboBox *>(u"eventBox"_s)->isEditable());
    // The captions name the list and the log for a screen reader.
    QLayout *layout = window.layout();
    // The positions are those of the list above: 1 and 2 are "Select Event" and its combo, 13 and
    // 14 the "Activity Log" caption and the log. A widget inserted earlier shifts them.
    QCOMPARE(qobject_cast<QLabel *>(layout->itemAt(1)->widget())->buddy(), layout->itemAt(2)->widget());
    QCOMPARE(qobject_cast<QLabel *>(layout->itemAt(13)->widget())->buddy(), layout->itemAt(14)->widget());
    auto *timer = window.findChild<QTimer *>();
    QVERIFY(timer && timer->isActive());
    QCOMPARE(timer->interval(), 1000);
    QVERIFY(!timer->isSingleShot());
    for (const QString &folder : {u"cache/events"_s, u"state"_s, u"logs"_s})
        QVERIFY2(QFileInfo(dataDir.filePath(folder)).isDir(), qPrintable(folder));
}

void TestWindow::dataFolderLine_data()
{
    QTest::addColumn<QString>("relativeDataDir");
    QTest::addColumn<QString>("line");
    // The label must show the path as given, without cleaning "./data//" to "data".
    QTest::newRow("unnormalised") << u"./data//"_s << u"Data Folder: ./data//"_s;
    QTest::newRow("empty") << u""_s << u"Data Folder: "_s;
}

void TestWindow::dataFolderLine()
{
    QFETCH(QString, relativeDataDir);
    QTemporaryDir cwd;
    // Declared after cwd, so it is destroyed before the temporary folder is removed.
    const test_support::WorkingFolder inCwd(cwd.path());
    QVERIFY(inCwd.isEntered());
    test_startup::startOffline(relativeDataDir, cwd.path());
    {
        EventLauncher window;
        // QTEST compares with the "line" column of the current row.
        QTEST(window.findChild<QLabel *>(u"status"_s)->text(), "line");
    }
    // A relative data folder lies under the working folder.
    QVERIFY(QFileInfo(cwd.path() + u'/' + relativeDataDir + u"/cache/events"_s).isDir());
}

void TestWindow::appendLogAddsLinesInOrder()
{
    test_startup::startOffline(dataDir.path(), dataDir.path());
    EventLauncher window;
    auto *log = window.findChild<ActivityLog *>(u"logView"_s);
    // Drops the lines written during start-up, so only the three appended below are counted.
    log->clear();
    window.appendLog(u"first"_s);
    window.appendLog(u"second"_s);
    // A line end from outside (an event identifier) starts no line of its own.
    window.appendLog(u"third\r\nError: forged\n"_s);
    // Each line-end character becomes one space: "\r\n" leaves two after "third", and the final
    // "\n" leaves one at the end.
    QCOMPARE(log->toPlainText(), u"first\nsecond\nthird  Error: forged "_s);
    QCOMPARE(log->lineCount(), 3);
}

void TestWindow::closingEndsTheEventLoopWithZero()
{
    test_startup::startOffline(dataDir.path(), dataDir.path());
    EventLauncher window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Queued before exec, which blocks; the close runs once the loop is turning, and closing the
    // last window ends it.
    QTimer::singleShot(0, &window, &QWidget::close);
    QCOMPARE(QApplication::exec(), 0);
}

void TestWindow::programEndsWhenTheDataTreeCannotBeMade()
{
    QTemporaryDir data;
    // A plain file named state occupies the path where the program needs a folder, so creating
    // that folder fails.
    QFile state(data.filePath(u"state"_s));
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.close();

    QProcess program;
    startProgram(program, data.path());
    QVERIFY(program.waitForFinished(30000));
    // The exit code means something only after a normal exit, so a crash is ruled out first.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY(program.exitCode() != 0);
    const QString errors = QString::fromUtf8(program.readAllStandardError());
    QVERIFY2(errors.contains(platform::join(platform::HOST, data.path(), u"state"_s)), qPrintable(errors));
    // Folders are made in the order cache/events, state, logs, and the first failure stops the
    // rest: the one before state exists, the one after does not.
    QVERIFY(QFileInfo(data.filePath(u"cache/events"_s)).isDir());
    QVERIFY(!QFileInfo::exists(data.filePath(u"logs"_s)));
}

void TestWindow::programStartsWithAWritableDataFolder()
{
    QTemporaryDir data;
    QProcess program;
    startProgram(program, data.path());
    QVERIFY(program.waitForStarted(30000));
    // logs is the last folder made, so its appearance means the tree is complete.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(data.filePath(u"logs"_s)).isDir(), 30000);
    // Still running once the window is built: nothing ended start-up.
    QVERIFY(!program.waitForFinished(1500));
    // The program would run on until closed, so it is killed, then waited for so that it has let
    // go of the data folder before that is removed.
    program.kill();
    program.waitForFinished(5000);
}

// Supplies main with a QApplication, which widgets need. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestWindow)
#include "test_window.moc"
