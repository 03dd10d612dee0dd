// The event list as the base library makes it: the cache's folders with web
// calls off, and their union with the web list in code-point order with its
// account.

#include "base/event_list.h"
#include "base/remote_api.h"

#include "support/folder_tree.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Qt::StringLiterals;

// One pair of functions goes through the disk with load(); the other hands two plain lists to
// joined(), so order, duplicates and account lines are checked without files or a server.
class TestEventList : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void localEventNames_data();
    void localEventNames();
    void joined_data();
    void joined();
};

void TestEventList::localEventNames_data()
{
    QTest::addColumn<QStringList>("cache");  // entries as test_support::make_entries takes them
    QTest::addColumn<QStringList>("names");

    QTest::newRow("empty cache") << QStringList{} << QStringList{};
    QTest::newRow("folders, hidden ones too") << QStringList{u"dir:beta"_s, u"dir:.hidden"_s, u"dir:alpha"_s}
                                              << QStringList{u".hidden"_s, u"alpha"_s, u"beta"_s};
    // A leading dot makes no difference: .keep is left out for being a file, as .hidden above is
    // kept for being a folder.
    QTest::newRow("plain files left out") << QStringList{u"dir:gala"_s, u"file:gamma"_s, u"file:.keep"_s}
                                          << QStringList{u"gala"_s};
    // Nested folders are made on disk, but just the top one, gala, is an event name.
    QTest::newRow("not recursive") << QStringList{u"dir:gala/guests/Ana"_s} << QStringList{u"gala"_s};
    // Links as POSIX systems have them.
#ifdef Q_OS_UNIX
    QTest::newRow("a link to a folder counts, a broken link and a link to a file not")
        << QStringList{u"dir:real"_s, u"link:linked>real"_s, u"broken:dangling"_s, u"file:plain"_s, u"link:tofile>plain"_s}
        << QStringList{u"linked"_s, u"real"_s};
#endif
}

// Each row gets a fresh temporary folder, so no entries carry over between rows.
void TestEventList::localEventNames()
{
    QFETCH(QStringList, cache);
    QFETCH(QStringList, names);

    QTemporaryDir data;
    QVERIFY(data.isValid());
    const QString events = data.filePath(u"cache/events"_s);
    test_support::make_entries(events, cache);
    // Set before load(), with web calls switched off, so the names can come from the cache alone.
    remote_api::init_settings({u"http://127.0.0.1:1"_s, false});
    QCOMPARE(event_list::load(events).names, names);
}

void TestEventList::joined_data()
{
    QTest::addColumn<QStringList>("local");
    QTest::addColumn<QStringList>("web");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QStringList>("account");

    const QStringList none;
    QTest::newRow("nothing") << none << none << none << QStringList{u"No events found locally or on the web app"_s};
    // The local names are handed in unsorted on purpose: joined() has to sort them itself and may
    // not rely on its caller.
    QTest::newRow("cache alone") << QStringList{u"b"_s, u"a"_s} << none << QStringList{u"a"_s, u"b"_s}
                                 << QStringList{u"Loaded 2 event(s)"_s};
    QTest::newRow("the fetch line counts every web entry, the load line each name once")
        << QStringList{u"alpha"_s, u"beta"_s} << QStringList{u"beta"_s, u"delta"_s, u"beta"_s}
        << QStringList{u"alpha"_s, u"beta"_s, u"delta"_s}
        << QStringList{u"Fetched 3 events from web app"_s, u"Loaded 3 event(s)"_s};
    QTest::newRow("one web entry, words unchanged") << none << QStringList{u"solo"_s} << QStringList{u"solo"_s}
                                                    << QStringList{u"Fetched 1 events from web app"_s, u"Loaded 1 event(s)"_s};
    // G is U+0047 and g is U+0067, so the capital sorts first although it comes from the web list.
    QTest::newRow("case kept apart, upper case first") << QStringList{u"gala"_s} << QStringList{u"Gala"_s}
                                                       << QStringList{u"Gala"_s, u"gala"_s}
                                                       << QStringList{u"Fetched 1 events from web app"_s, u"Loaded 2 event(s)"_s};
    // event1 is a prefix of event10 and precedes it; event10 precedes event2 because '1' is below
    // '2'.
    QTest::newRow("digits as characters, a prefix first")
        << QStringList{u"event2"_s, u"event10"_s, u"event1"_s} << none
        << QStringList{u"event1"_s, u"event10"_s, u"event2"_s} << QStringList{u"Loaded 3 event(s)"_s};
    // Four names stay distinct. The decomposed é starts with a plain e (U+0065) and so sorts
    // before g, while the composed one is U+00E9 and sorts last. The trailing space makes "gala "
    // longer than "gala", hence after it.
    QTest::newRow("no trimming or normalisation")
        << QStringList{u"gala "_s, u"e\u0301"_s} << QStringList{u"gala"_s, u"\u00e9"_s}
        << QStringList{u"e\u0301"_s, u"gala"_s, u"gala "_s, u"\u00e9"_s}
        << QStringList{u"Fetched 2 events from web app"_s, u"Loaded 4 event(s)"_s};
    // The emoji's first UTF-16 unit, D83D, is below E000, so comparing units would put it second
    // instead of last.
    QTest::newRow("code point order, not UTF-16 units")
        << QStringList{u"\U0001F600"_s, u"\uffff"_s} << QStringList{u"\ue000"_s, u"z"_s}
        << QStringList{u"z"_s, u"\ue000"_s, u"\uffff"_s, u"\U0001F600"_s}
        << QStringList{u"Fetched 2 events from web app"_s, u"Loaded 4 event(s)"_s};
    QTest::newRow("the placeholder's text is a name like any other")
        << QStringList{u"No events found"_s} << none << QStringList{u"No events found"_s}
        << QStringList{u"Loaded 1 event(s)"_s};
}

void TestEventList::joined()
{
    QFETCH(QStringList, local);
    QFETCH(QStringList, web);
    QFETCH(QStringList, names);
    QFETCH(QStringList, account);

    const event_list::EventList list = event_list::joined(local, web);
    // Compared as lists, so a wrong order or a repeated name fails as well as a missing one.
    QCOMPARE(list.names, names);
    QCOMPARE(list.account, account);
}

// No widget or event loop is used here, so the tests run without an application object.
QTEST_APPLESS_MAIN(TestEventList)
#include "test_event_list.moc"
