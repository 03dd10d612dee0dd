#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/test_startup.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace Qt::StringLiterals;

// Stands in for the default browser: records every address it is asked to open.
class Browser : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

class TestWebPages : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void pagesOpenInTheBrowser_data();
    void pagesOpenInTheBrowser();
    void noEventChosen_data();
    void noEventChosen();
    void addressShownWhenNoBrowserStarts_data();
    void addressShownWhenNoBrowserStarts();
    void identifierGoesIntoTheAddressUnchanged();

private:
    // A window whose event cache holds the given events, the first one chosen.
    std::unique_ptr<EventLauncher> windowWith(const QStringList &events, const QString &webUrl);
    QPushButton *button(EventLauncher &window, const QString &name)
    {
        return window.findChild<QPushButton *>(name);
    }
    QString statusText(EventLauncher &window) { return window.findChild<QLabel *>(u"status"_s)->text(); }
    QString logText(EventLauncher &window) { return window.findChild<ActivityLog *>(u"logView"_s)->toPlainText(); }

    std::unique_ptr<QTemporaryDir> data;
    Browser browser;
};

void TestWebPages::init()
{
    data = std::make_unique<QTemporaryDir>();
    browser.opened.clear();
    QDesktopServices::setUrlHandler(u"http"_s, &browser, "open");
    QDesktopServices::setUrlHandler(u"https"_s, &browser, "open");
}

void TestWebPages::cleanup()
{
    QDesktopServices::unsetUrlHandler(u"http"_s);
    QDesktopServices::unsetUrlHandler(u"https"_s);
}

std::unique_ptr<EventLauncher> TestWebPages::windowWith(const QStringList &events, const QString &webUrl)
{
    for (const QString &event : events)
        QDir().mkpath(data->filePath(u"cache/events/"_s + event));
    test_startup::start(test_startup::environment({u"KESTRION_DATA_DIR="_s + data->path(),
                                                   u"KESTRION_WEB_URL="_s + webUrl,
                                                   u"KESTRION_REMOTE_SYNC=0"_s}),
                        data->path());
    return std::make_unique<EventLauncher>();
}

void TestWebPages::pagesOpenInTheBrowser_data()
{
    QTest::addColumn<QString>("buttonName");
    QTest::addColumn<QString>("webUrl");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("statusText");
    QTest::addColumn<QString>("logLine");

    QTest::newRow("registration")
        << u"openRegisterBtn"_s << u"https://kestrion.test"_s << u"https://kestrion.test/register?event=gala"_s
        << u"Status: Registration page opened"_s << u"Opened registration page for gala"_s;
    QTest::newRow("dashboard")
        << u"openDashboardBtn"_s << u"https://kestrion.test"_s << u"https://kestrion.test/event/gala"_s
        << u"Status: Event dashboard opened"_s << u"Opened event dashboard for gala"_s;
    QTest::newRow("base ending in a slash keeps it")
        << u"openDashboardBtn"_s << u"http://127.0.0.1:8080/"_s << u"http://127.0.0.1:8080//event/gala"_s
        << u"Status: Event dashboard opened"_s << u"Opened event dashboard for gala"_s;
}

void TestWebPages::pagesOpenInTheBrowser()
{
    QFETCH(QString, buttonName);
    QFETCH(QString, webUrl);
    QFETCH(QString, address);
    QFETCH(QString, logLine);
    // Web calls are off in every window here: the pages open all the same.
    auto window = windowWith({u"gala"_s}, webUrl);
    const QString logBefore = logText(*window);

    button(*window, buttonName)->click();
    QCOMPARE(browser.opened.size(), 1);
    QCOMPARE(browser.opened.first().toString(), address);
    QTEST(statusText(*window), "statusText");
    QCOMPARE(logText(*window), logBefore + u'\n' + logLine);

    // Each press opens the page again and logs again.
    button(*window, buttonName)->click();
    QCOMPARE(browser.opened.size(), 2);
    QCOMPARE(logText(*window), logBefore + u'\n' + logLine + u'\n' + logLine);
}

void TestWebPages::noEventChosen_data()
{
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QString>("buttonName");
    QTest::newRow("empty list, registration") << QStringList{} << u"openRegisterBtn"_s;
    QTest::newRow("empty list, dashboard") << QStringList{} << u"openDashboardBtn"_s;
    QTest::newRow("an event named like the placeholder") << QStringList{u"No events found"_s} << u"openRegisterBtn"_s;
}

void TestWebPages::noEventChosen()
{
    QFETCH(QStringList, events);
    QFETCH(QString, buttonName);
    auto window = windowWith(events, u"https://kestrion.test"_s);
    QCOMPARE(window->findChild<QComboBox *>(u"eventBox"_s)->currentText(), u"No events found"_s);
    const QString logBefore = logText(*window);

    button(*window, buttonName)->click();
    QCOMPARE(statusText(*window), u"No event selected"_s);
    QVERIFY(browser.opened.isEmpty());
    QCOMPARE(logText(*window), logBefore);
}

void TestWebPages::addressShownWhenNoBrowserStarts_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("shown");
    QTest::newRow("base kept untrimmed") << u"https://kestrion.test/"_s << u"https://kestrion.test//register?event=gala"_s;
    QTest::newRow("password shown as ***") << u"https://ana:s3cr:et@kestrion.test"_s
                                           << u"https://ana:***@kestrion.test/register?event=gala"_s;
    QTest::newRow("user name alone kept") << u"https://ana@kestrion.test"_s << u"https://ana@kestrion.test/register?event=gala"_s;
}

void TestWebPages::addressShownWhenNoBrowserStarts()
{
    QFETCH(QString, base);
    QFETCH(QString, shown);
    // Without a handler the offscreen platform starts no browser.
    cleanup();
    auto window = windowWith({u"gala"_s}, base);
    const QString logBefore = logText(*window);

    button(*window, u"openRegisterBtn"_s)->click();
    QCOMPARE(statusText(*window), u"Open this URL: "_s + shown);
    QCOMPARE(logText(*window), logBefore);
}

void TestWebPages::identifierGoesIntoTheAddressUnchanged()
{
    auto window = windowWith({u"summer gala&party"_s}, u"http://127.0.0.1:9"_s);
    button(*window, u"openRegisterBtn"_s)->click();
    QCOMPARE(browser.opened.size(), 1);
    const QUrl &url = browser.opened.first();
    QCOMPARE(url.toString(), u"http://127.0.0.1:9/register?event=summer gala&party"_s);
    // What the browser is handed: the space percent-encoded, the ampersand as typed.
    QCOMPARE(url.toEncoded(), "http://127.0.0.1:9/register?event=summer%20gala&party");
    QCOMPARE(statusText(*window), u"Status: Registration page opened"_s);
}

QTEST_MAIN(TestWebPages)
#include "test_web_pages.moc"
