// The window as people see it, on a real X server (tests/run_under_xvfb.sh):
// the real program's screenshot, and the window's texts at its fixed size.

#include "gui/fitting_label.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/file_contents.h"
#include "support/test_startup.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <algorithm>

#include <sys/inotify.h>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace Qt::StringLiterals;

namespace {

// QRect takes x, y, width and height, so the window covers columns 200 to 679 and rows 200 to 819.
// The screenshot test checks place and size; the tests that build the window in this process check
// only the size.
const QRect WINDOW_GEOMETRY(200, 200, 480, 620);

const QByteArray WORKER_LOG =
    "2025-06-14 18:02:11 Worker started for event harbour-lights-gala on folder /srv/photos/gala\n"
    "2025-06-14 18:02:11 Loaded 24 guest embedding(s)\n"
    "2025-06-14 18:02:14 Processed DSC_0101.jpg: no match\n"
    "2025-06-14 18:02:15 Match: DSC_0102.jpg shows Ana Lima\n"
    "2025-06-14 18:02:16 Match: DSC_0103.jpg shows Tomas Berg\n";

// A data folder as an operator's would look mid-event: two cached events,
// the worker's counters and its log.
bool makeSampleData(const QString &dataDir)
{
    QDir data(dataDir);
    if (!data.mkpath(u"cache/events/harbour-lights-gala/guests"_s) || !data.mkpath(u"cache/events/spring-fun-run/guests"_s))
        return false;
    // These counters come back as label texts in textsFitAtTheFixedSize (128, 17 and 24), so
    // change both places together.
    test_support::write_fixture(data.filePath(u"state/ai_status.json"_s), R"({"processed": 128, "matches": 17, "guests": 24})");
    test_support::write_fixture(data.filePath(u"logs/worker.log"_s), WORKER_LOG);
    return true;
}

// The part of the screen that is not the black root window.
QRect paintedArea(const QImage &screen)
{
    // RGB32 stores each pixel as one 32-bit value, which lets the loop read a scan line as an
    // array of QRgb.
    const QImage image = screen.convertToFormat(QImage::Format_RGB32);
    // The edges start inside out, so the first painted pixel sets all four. If none is found,
    // right stays -1 and the result is a null rectangle.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // The mask drops the top byte, which holds no colour in this format; without it a
            // black pixel would not compare equal to 0.
            if ((line[x] & 0xffffffu) == 0)
                continue;
            left = std::min(left, x);
            right = std::max(right, x);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
        }
    }
    // The two-corner constructor counts both corners as inside: left 200 and right 679 give a
    // width of 480.
    return right < 0 ? QRect() : QRect(QPoint(left, top), QPoint(right, bottom));
}

QImage grabScreen()
{
    // Window id 0 stands for the whole screen, so pixel positions in the image can be compared
    // with WINDOW_GEOMETRY directly.
    return QGuiApplication::primaryScreen()->grabWindow(0).toImage();
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    // The 0 for only_if_exists has the server create an unknown name instead of answering with
    // none. The call waits for the server's reply.
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(qstrlen(name)), name), nullptr);
    const xcb_atom_t result = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    // The caller owns xcb replies, which are freed with free(); a null reply is fine here.
    std::free(reply);
    return result;
}

// Asks every top-level window with this title to close, as a desktop's close
// button does (WM_DELETE_WINDOW); returns how many were asked.
int closeWindowsTitled(const QByteArray &title)
{
    // This is a connection of its own, apart from the one Qt holds; the null name takes the
    // display from DISPLAY.
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection)) {
        // A connection that failed must still be disconnected to release its memory.
        xcb_disconnect(connection);
        return 0;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t protocols = atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom(connection, "WM_DELETE_WINDOW");
    int asked = 0;
    // Only direct children of the root are listed. That finds application windows because no
    // window manager has put them inside frames of its own.
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    // The list points into the reply, so tree may be freed only after the loop.
    const xcb_window_t *children = tree ? xcb_query_tree_children(tree) : nullptr;
    for (int i = 0; tree && i < xcb_query_tree_children_length(tree); ++i) {
        // The length of 256 counts 4-byte units, so up to 1024 bytes of the title are read.
        xcb_get_property_reply_t *name = xcb_get_property_reply(
            connection,
            xcb_get_property(connection, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr);
        // The property value has no terminating NUL and lies inside the reply, so it is copied by
        // length and compared before the reply is freed.
        const bool titled = name
            && QByteArray(static_cast<const char *>(xcb_get_property_value(name)),
                          xcb_get_property_value_length(name)) == title;
        std::free(name);
        if (!titled)
            continue;
        // A close request is a client message of type WM_PROTOCOLS whose first data word is
        // WM_DELETE_WINDOW and whose second is a timestamp. Format 32 says that the data is made
        // of 32-bit words.
        xcb_client_message_event_t message = {};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = children[i];
        message.type = protocols;
        message.data.data32[0] = deleteWindow;
        message.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the server delivers the event to the client that created the
        // window, whatever events that client selected.
        xcb_send_event(connection, 0, children[i], XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&message));
        ++asked;
    }
    std::free(tree);
    // Requests wait in a local buffer, so they are pushed out before the connection is closed.
    xcb_flush(connection);
    xcb_disconnect(connection);
    return asked;
}

// Counts the times any process closed the file after only reading it.
class ReadsOf
{
public:
    // Non-blocking reads let count() stop once the queue is empty instead of hanging.
    // Close-on-exec keeps the descriptor out of the program the test starts.
    explicit ReadsOf(const QString &path) : descriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // The watch follows the file that exists now, not its name: a new file moved over the path
        // would not be counted.
        watching = descriptor >= 0 && ::inotify_add_watch(descriptor, QFile::encodeName(path).constData(), IN_CLOSE_NOWRITE) >= 0;
    }
    // A copy would close the same descriptor a second time.
    ReadsOf(const ReadsOf &) = delete;
    ReadsOf &operator=(const ReadsOf &) = delete;
    ~ReadsOf()
    {
        if (descriptor >= 0)
            ::close(descriptor);
    }

    bool isWatching() const { return watching; }

    // Drains the queued events into a running total, so it can be polled: two events now and one
    // later return 2, then 3. The total runs from construction, not from the last call.
    int count()
    {
        // The buffer is read through inotify_event pointers, so it needs that type's alignment.
        alignas(inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(descriptor, buffer, sizeof buffer)) > 0;) {
            for (qsizetype at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                closes += (event->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
                // Events vary in size: a fixed header, then len bytes of name. Stepping by the
                // header alone would land inside a name whenever there is one.
                at += qsizetype(sizeof(inotify_event)) + qsizetype(event->len);
            }
        }
        return closes;
    }

private:
    int descriptor;
    bool watching = false;
    int closes = 0;
};

} // namespace

// Qt Test runs the slots in the order declared, after initTestCase has filled dataDir. The copying
// test builds a data folder of its own, because it needs a known single event.
class TestWindowOnX : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void realProgramScreenshot();
    void textsFitAtTheFixedSize();
    void longTextsKeepTheWindowShape_data();
    void longTextsKeepTheWindowShape();
    void fallbackAddressCanBeCopied();

private:
    QTemporaryDir dataDir;
};

void TestWindowOnX::initTestCase()
{
    QVERIFY(makeSampleData(dataDir.path()));
}

void TestWindowOnX::realProgramScreenshot()
{
    // The child starts from the full environment because it needs settings such as DISPLAY; only
    // the data folder and the sync switch are set on top.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"KESTRION_DATA_DIR"_s, dataDir.path());
    env.insert(u"KESTRION_REMOTE_SYNC"_s, u"0"_s);
    // Each refresh tick reads the status file once, after the log. A tick runs
    // only once the event loop has painted what the tick before it showed, so
    // the second read proves the first refresh is on the screen.
    ReadsOf statusReads(dataDir.filePath(u"state/ai_status.json"_s));
    // Without a working watch the count would stay at 0 and the wait below would run out with a
    // misleading failure.
    QVERIFY(statusReads.isWatching());
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(QString::fromUtf8(KESTRION_BINARY), {});
    QVERIFY2(program.waitForStarted(30000), qPrintable(program.errorString()));

    // With no window manager the window lands exactly at its geometry.
    QTRY_COMPARE_WITH_TIMEOUT(paintedArea(grabScreen()), WINDOW_GEOMETRY, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(statusReads.count() >= 2, 30000);
    // Taken while the window is still open; the checks and the save further down work on this
    // image after the program has ended.
    const QImage screen = grabScreen();
    QVERIFY2(program.state() == QProcess::Running, "the program ended on its own");

    // Closing the window ends the program with exit code 0.
    QCOMPARE(closeWindowsTitled("Kestrion"), 1);
    // A failing QVERIFY2 returns from the function at once, so the result is kept and a hanging
    // program is killed first.
    const bool ended = program.waitForFinished(10000);
    if (!ended)
        program.kill();
    QVERIFY2(ended, "the program went on after its window was closed");
    // The exit code means something only after a normal exit, so this is checked before it.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    QCOMPARE(paintedArea(screen), WINDOW_GEOMETRY);
    const QString path = QString::fromUtf8(KESTRION_SCREENSHOT);
    QVERIFY2(screen.copy(WINDOW_GEOMETRY).save(path, "PNG"), qPrintable(path));
    qInfo("Screenshot: %s", qPrintable(path));
}

void TestWindowOnX::textsFitAtTheFixedSize()
{
    test_startup::startOffline(dataDir.path(), dataDir.path());
    EventLauncher window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *processed = window.findChild<QLabel *>(u"processed"_s);
    // The counter may arrive after the window is shown. The wait ensures that the checks below
    // measure the filled labels.
    QTRY_COMPARE_WITH_TIMEOUT(processed->text(), u"Processed Photos: 128"_s, 5000);

    // Texts that did not fit would have pushed the window past its size.
    QCOMPARE(window.size(), WINDOW_GEOMETRY.size());

    QLayout *layout = window.layout();
    for (int i = 0; i < layout->count(); ++i) {
        // Spacers and nested layouts have no widget; the null pointer fails each cast below and
        // the item is skipped.
        QWidget *w = layout->itemAt(i)->widget();
        QString text;
        if (auto *label = qobject_cast<QLabel *>(w))
            text = label->text();
        else if (auto *button = qobject_cast<QPushButton *>(w))
            text = button->text();
        else if (auto *box = qobject_cast<QComboBox *>(w))
            text = box->currentText();
        else
            continue;
        const QString what = u"\""_s + text + u"\" "_s;
        QVERIFY2(w->isVisible(), qPrintable(what + u"is hidden"_s));
        // A widget's geometry is relative to its parent, so it is held against rect(), which
        // starts at 0,0, and not against the window's place on the screen.
        QVERIFY2(window.rect().contains(w->geometry()), qPrintable(what + u"lies outside the window"_s));
        QVERIFY2(w->width() >= w->sizeHint().width() && w->height() >= w->sizeHint().height(),
                 qPrintable(what + u"is cut to %1x%2 of %3x%4"_s.arg(w->width()).arg(w->height())
                                       .arg(w->sizeHint().width()).arg(w->sizeHint().height())));
    }
    QCOMPARE(window.findChild<QLabel *>(u"matches"_s)->text(), u"Matches Found: 17"_s);
    QCOMPARE(window.findChild<QLabel *>(u"guests"_s)->text(), u"Guests Loaded: 24"_s);

    auto *log = window.findChild<ActivityLog *>(u"logView"_s);
    QVERIFY(log->isVisible());
    QVERIFY(window.rect().contains(log->geometry()));
    QVERIFY2(log->height() >= 180, qPrintable(u"the log is %1 pixels high"_s.arg(log->height())));
    QVERIFY(log->toPlainText().contains(u"Match: DSC_0103.jpg shows Tomas Berg"_s));
}

void TestWindowOnX::longTextsKeepTheWindowShape_data()
{
    QTest::addColumn<QString>("widgetName");
    QTest::addColumn<QString>("text");

    const QString address = u"https://kestrion.example/register?event=harbour-lights-gala-"_s + QString(60, u'x');
    // Forty names of 19 characters, 39 slashes and the 12-character prefix make a path of 811
    // characters.
    const QString folder = u"/srv/photos/"_s + QStringList(40, u"harbour-lights-gala"_s).join(u'/');
    QTest::newRow("fallback address") << u"status"_s << u"Open this URL: "_s + address;
    QTest::newRow("long data folder") << u"status"_s << u"Data Folder: "_s + folder;
    QTest::newRow("long photo folder") << u"folderLabel"_s << folder;
    QTest::newRow("300-digit counter") << u"processed"_s << u"Processed Photos: "_s + QString(300, u'9');
    QTest::newRow("300-digit matches") << u"matches"_s << u"Matches Found: 1"_s + QString(299, u'0');
    QTest::newRow("5,000-character event name") << u"eventBox"_s << u"gala-"_s + QString(4995, u'e');
}

// Whatever a label holds, the window keeps its geometry, every caption shows
// whole, and the label keeps its exact text for screen readers and copying.
void TestWindowOnX::longTextsKeepTheWindowShape()
{
    QFETCH(QString, widgetName);
    QFETCH(QString, text);
    test_startup::startOffline(dataDir.path(), dataDir.path());
    EventLauncher window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    if (auto *box = window.findChild<QComboBox *>(widgetName)) {
        box->addItem(text);
        box->setCurrentText(text);
        // Unless the box is editable, setCurrentText only selects an entry that exists, hence the
        // addItem first; this confirms that the selection took hold.
        QCOMPARE(box->currentText(), text);
        QCOMPARE(box->toolTip(), text);
    } else {
        window.findChild<QLabel *>(widgetName)->setText(text);
    }
    // Setting a text only schedules a new layout. It is forced here and pending events are
    // handled, so the sizes below are those after the change.
    window.layout()->activate();
    QCoreApplication::processEvents();
    QCOMPARE(window.geometry().size(), WINDOW_GEOMETRY.size());

    for (QPushButton *button : window.findChildren<QPushButton *>()) {
        QVERIFY2(window.rect().contains(button->geometry()), qPrintable(button->text() + u" lies outside"_s));
        QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(button->text() + u" is cut"_s));
    }

    // The event name row names a combo box, so this finds nothing and the row ends here. The rest
    // concerns only labels that shorten what they paint.
    auto *label = window.findChild<FittingLabel *>(widgetName);
    if (!label)
        return;
    QCOMPARE(label->text(), text);
    QVERIFY(window.rect().contains(label->geometry()));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(label);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), text);

    // Painted cut in the middle: the start and the end of the text stay in view.
    const QString shown = label->shownText();
    QVERIFY2(shown != text, "the long text was painted whole");
    QVERIFY2(label->fontMetrics().horizontalAdvance(shown) <= label->contentsRect().width(),
             qPrintable(u"painted text overflows: "_s + shown));
    // The ellipsis is a single UTF-16 unit, so cut + 1 skips exactly it. With "Open…gala", cut is
    // 4, the head is "Open" and the tail "gala".
    const qsizetype cut = shown.indexOf(u'\u2026');
    QVERIFY2(cut > 0, qPrintable(shown));
    QVERIFY(text.startsWith(shown.left(cut)));
    QVERIFY(text.endsWith(shown.mid(cut + 1)));

    const QPoint inside = label->rect().center();
    // The event is sent straight to the label, so no mouse has to hover; the same event is used
    // again for the short text.
    QHelpEvent help(QEvent::ToolTip, inside, label->mapToGlobal(inside));
    QCoreApplication::sendEvent(label, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), text);

    // A text that fits again is painted whole, with no tooltip.
    label->setText(u"Short"_s);
    QCOMPARE(label->shownText(), u"Short"_s);
    QCoreApplication::sendEvent(label, &help);
    QTRY_VERIFY(!QToolTip::isVisible());
}

void TestWindowOnX::fallbackAddressCanBeCopied()
{
    // With no program on PATH and no browser named, Qt finds no browser to start.
    const QByteArray path = qgetenv("PATH");
    // qgetenv gives a null array for an unset variable and an empty one for a variable set to
    // nothing. The guard below uses this to leave unset variables unset.
    const QByteArray browser = qgetenv("BROWSER");
    const QByteArray defaultBrowser = qgetenv("DEFAULT_BROWSER");
    QTemporaryDir emptyPath;
    qputenv("PATH", QFile::encodeName(emptyPath.path()));
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    // The guard also runs when a failing check returns early, so the changed environment does not
    // outlast this test. Declared after emptyPath, it restores PATH before that folder is removed.
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", path);
        if (!browser.isNull())
            qputenv("BROWSER", browser);
        if (!defaultBrowser.isNull())
            qputenv("DEFAULT_BROWSER", defaultBrowser);
    });

    QTemporaryDir data;
    // The one cached event, gala, is the name expected at the end of the address below.
    QVERIFY(QDir(data.path()).mkpath(u"cache/events/gala"_s));
    test_startup::start(test_startup::environment({u"KESTRION_DATA_DIR="_s + data.path(),
                                                   u"KESTRION_WEB_URL=https://kestrion.example"_s,
                                                   u"KESTRION_REMOTE_SYNC=0"_s}),
                        data.path());
    EventLauncher window;
    window.show();
    window.activateWindow();
    // Key presses and focus need an active window, so the test waits for that before it goes on.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    window.findChild<QPushButton *>(u"openRegisterBtn"_s)->click();
    const QString address = u"https://kestrion.example/register?event=gala"_s;
    auto *status = window.findChild<QLabel *>(u"status"_s);
    QCOMPARE(status->text(), u"Open this URL: "_s + address);

    QClipboard *clipboard = QGuiApplication::clipboard();
    // Emptied first, so that a text left from before cannot make the last check pass.
    clipboard->clear();
    status->setFocus();
    QTRY_VERIFY(status->hasFocus());
    QTest::keyClick(status, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(status->selectedText(), status->text());
    QTest::keyClick(status, Qt::Key_C, Qt::ControlModifier);
    // The clipboard is polled, since the copied text may not be there as soon as the key event
    // returns.
    QTRY_COMPARE(clipboard->text(), u"Open this URL: "_s + address);
}

QTEST_MAIN(TestWindowOnX)
#include "test_window_on_x.moc"
