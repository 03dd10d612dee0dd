// Names that one file system takes for one folder and another tells apart:
// the rule for each platform through its parameter, then the file system and
// the synchronisation of the platform this test runs on (under Wine, Wine's
// own lookup, which folds as Windows does).

#include "base/paths.h"
#include "base/platform.h"
#include "base/remote_api.h"
#include "support/file_contents.h"
#include "support/local_server.h"
#include "support/names_that_fold.h"
#include "support/sync_fixture.h"
#include "support/sync_run.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <optional>

using namespace Qt::StringLiterals;
using platform::Os;
using sync_run::Outcome;
using test_support::file_bytes;
using test_support::LocalServer;
using test_support::write_fixture;

namespace {

constexpr bool HOST_FOLDS = platform::HOST == Os::Windows;

std::string quoted(const QString &name)
{
    return '"' + name.toStdString() + '"';
}

} // namespace

class TestFolderNames : public QObject
{
    Q_OBJECT

private:
    test_support::SyncFixture fixture;

    LocalServer &server() const { return fixture.server(); }
    QString events() const { return fixture.data(u"cache/events"_s); }
    QString guests() const { return events() + u"/gala/guests"_s; }
    QStringList entries(const QString &folder) const
    {
        return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name);
    }
    void serve(const std::string &answer) const { fixture.serve_event(answer); }

private Q_SLOTS:
    void init();
    void cleanup();
    void keysOnEachPlatform_data();
    void keysOnEachPlatform();
    void folderNamesOnEachPlatform();
#ifdef Q_OS_WIN
    void keysAgreeWithTheSystemForEveryUnit();
#endif
    void fileSystemOfThisHost_data();
    void fileSystemOfThisHost();
    void guestsOfOneAnswer_data();
    void guestsOfOneAnswer();
    void guestFolderUnderAnotherSpelling();
    void eventFolderUnderAnotherSpelling();
    void namesWindowsKeepsForDevices();
};

void TestFolderNames::init()
{
    fixture.begin();
}

void TestFolderNames::cleanup()
{
    fixture.end();
}

void TestFolderNames::keysOnEachPlatform_data()
{
    test_support::add_names_that_fold_columns();
}

void TestFolderNames::keysOnEachPlatform()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameOnWindows);
    QCOMPARE(platform::folder_name_key(Os::Windows, first) == platform::folder_name_key(Os::Windows, second),
             sameOnWindows);
    QCOMPARE(platform::folder_name_key(Os::Posix, first) == platform::folder_name_key(Os::Posix, second), false);
}

void TestFolderNames::folderNamesOnEachPlatform()
{
    platform::FolderNames windows(Os::Windows, {u"Ana"_s, u"\u00c9mile"_s});
    QCOMPARE(windows.other_spelling(u"ANA"_s), std::optional<QString>(u"Ana"_s));
    QCOMPARE(windows.other_spelling(u"Ana"_s), std::nullopt);
    QCOMPARE(windows.other_spelling(u"\u00e9MILE"_s), std::optional<QString>(u"\u00c9mile"_s));
    QCOMPARE(windows.other_spelling(u"Bo"_s), std::nullopt);
    windows.add(u"Bo"_s);
    QCOMPARE(windows.other_spelling(u"bO"_s), std::optional<QString>(u"Bo"_s));
    // A listing that shows two spellings of one key: each opens its own entry.
    platform::FolderNames both(Os::Windows, {u"Ana"_s, u"ana"_s});
    QCOMPARE(both.other_spelling(u"ana"_s), std::nullopt);
    QCOMPARE(both.other_spelling(u"ANA"_s), std::optional<QString>(u"Ana"_s));

    platform::FolderNames posix(Os::Posix, {u"Ana"_s});
    posix.add(u"Bo"_s);
    QCOMPARE(posix.other_spelling(u"ANA"_s), std::nullopt);
    QCOMPARE(posix.other_spelling(u"bo"_s), std::nullopt);
}

#ifdef Q_OS_WIN
// The system compares names as its file systems do: each unit of the Basic
// Multilingual Plane is the same as its key, and different from the other
// case forms whose keys differ.
void TestFolderNames::keysAgreeWithTheSystemForEveryUnit()
{
    QStringList mismatches;
    for (char32_t unit = 0; unit < 0x10000 && mismatches.size() < 20; ++unit) {
        if (QChar::isSurrogate(unit))
            continue;
        const QString name(QChar(static_cast<char16_t>(unit)));
        const QString key = platform::folder_name_key(Os::Windows, name);
        for (const char32_t other : {char32_t(key[0].unicode()), QChar::toUpper(unit), QChar::toLower(unit)}) {
            if (other >= 0x10000)
                continue;
            const QString otherName(QChar(static_cast<char16_t>(other)));
            const bool same = ::CompareStringOrdinal(reinterpret_cast<const wchar_t *>(name.utf16()), 1,
                                                     reinterpret_cast<const wchar_t *>(otherName.utf16()), 1, TRUE)
                == CSTR_EQUAL;
            if (same != (key == platform::folder_name_key(Os::Windows, otherName)))
                mismatches << u"U+%1 and U+%2"_s.arg(uint(unit), 4, 16, QChar(u'0')).arg(uint(other), 4, 16, QChar(u'0'));
        }
    }
    QVERIFY2(mismatches.isEmpty(), qPrintable(u"the system compares otherwise: "_s + mismatches.join(u", "_s)));
}
#endif

void TestFolderNames::fileSystemOfThisHost_data()
{
    test_support::add_names_that_fold_columns();
}

// A folder made under the first name is found under the second exactly when
// the platform's rule folds the two together.
void TestFolderNames::fileSystemOfThisHost()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameOnWindows);
    QVERIFY(QDir(fixture.root()).mkdir(first));
    QCOMPARE(QFileInfo::exists(fixture.root(second)), HOST_FOLDS && sameOnWindows);
    QCOMPARE(entries(fixture.root()), QStringList{first});
}

void TestFolderNames::guestsOfOneAnswer_data()
{
    test_support::add_names_that_fold_columns();
}

// Where the two names fold together the second guest is skipped with a line
// naming both, and nothing of the first guest's folder is touched.
void TestFolderNames::guestsOfOneAnswer()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, sameOnWindows);
    serve("{\"guests\": [{\"name\": " + quoted(first) + R"(, "email": "first@example.com", "selfieUrl": "{base}/selfie/1"},
                         {"name": )" + quoted(second) + R"(, "email": "second@example.com", "selfieUrl": "{base}/selfie/2"}]})");
    const Outcome outcome = sync_run::run(u"gala"_s);
    QVERIFY2(outcome.result == true, outcome.error.c_str());

    const QString firstFolder = guests() + u'/' + first + u'/';
    QVERIFY(file_bytes(firstFolder + u"guest.json"_s).contains("first@example.com"));
    QCOMPARE(file_bytes(firstFolder + u"selfie.jpg"_s), QByteArray("jpeg 1"));
    if (HOST_FOLDS && sameOnWindows) {
        QCOMPARE(QString::fromStdString(outcome.out),
                 u"Guest skipped: \"%1\" would share the folder of the guest \"%2\": this file system ignores letter case\n"_s
                     .arg(second, first));
        QCOMPARE(entries(guests()), QStringList{first});
        QCOMPARE(server().requested_paths(), (std::vector<std::string>{"/api/operator/event/gala", "/selfie/1"}));
    } else {
        QCOMPARE(outcome.out, std::string());
        QCOMPARE(entries(guests()).size(), 2);
        const QString secondFolder = guests() + u'/' + second + u'/';
        QVERIFY(file_bytes(secondFolder + u"guest.json"_s).contains("second@example.com"));
        QCOMPARE(file_bytes(secondFolder + u"selfie.jpg"_s), QByteArray("jpeg 2"));
    }
}

// Another person's folder from an earlier synchronisation keeps its record,
// selfie and embedding; none of them is taken for the new spelling.
void TestFolderNames::guestFolderUnderAnotherSpelling()
{
    const QString earlier = guests() + u"/Ana/"_s;
    write_fixture(earlier + u"guest.json"_s, "the other Ana");
    write_fixture(earlier + u"selfie.jpg"_s, "her selfie");
    write_fixture(earlier + u"embedding.npy"_s, "her embedding");
    serve(R"({"guests": [{"name": "ana", "email": "ana@example.com", "selfieUrl": "{base}/selfie/ana"}, {"name": "Bo"}]})");
    const Outcome outcome = sync_run::run(u"gala"_s);
    QVERIFY2(outcome.result == true, outcome.error.c_str());

    QCOMPARE(file_bytes(earlier + u"guest.json"_s), QByteArray("the other Ana"));
    QCOMPARE(file_bytes(earlier + u"selfie.jpg"_s), QByteArray("her selfie"));
    QCOMPARE(file_bytes(earlier + u"embedding.npy"_s), QByteArray("her embedding"));
    if (HOST_FOLDS) {
        QCOMPARE(outcome.out, std::string("Guest skipped: \"ana\" would share the folder of the guest \"Ana\": this file system "
                                    "ignores letter case\n"));
        QCOMPARE(entries(guests()), (QStringList{u"Ana"_s, u"Bo"_s}));
        QCOMPARE(server().requested_paths(), std::vector<std::string>{"/api/operator/event/gala"});
    } else {
        QCOMPARE(outcome.out, std::string());
        QCOMPARE(entries(guests()), (QStringList{u"Ana"_s, u"Bo"_s, u"ana"_s}));
        QCOMPARE(file_bytes(guests() + u"/ana/selfie.jpg"_s), QByteArray("jpeg ana"));
    }
}

// Refused before anything is asked for or written: the other event's record stays.
void TestFolderNames::eventFolderUnderAnotherSpelling()
{
    write_fixture(events() + u"/Case-Event/event.json"_s, "the other event");
    serve(R"({"event": {"slug": "case-event"}, "guests": [{"name": "Ana"}]})");
    const Outcome outcome = sync_run::run(u"case-event"_s);
    QCOMPARE(file_bytes(events() + u"/Case-Event/event.json"_s), QByteArray("the other event"));
    if (HOST_FOLDS) {
        QVERIFY2(outcome.result == false, outcome.error.c_str());
        QCOMPARE(outcome.out, std::string("Event not synchronised: \"case-event\" would share the folder of the event "
                                    "\"Case-Event\": this file system ignores letter case\n"));
        QCOMPARE(entries(events()), QStringList{u"Case-Event"_s});
        QCOMPARE(entries(events() + u"/Case-Event"_s), QStringList{u"event.json"_s});
        QCOMPARE(server().received().size(), size_t(0));
    } else {
        QVERIFY2(outcome.result == true, outcome.error.c_str());
        QCOMPARE(outcome.out, std::string());
        QCOMPARE(entries(events()), (QStringList{u"Case-Event"_s, u"case-event"_s}));
    }
}

// On Windows these open a device (CONIN$ ended a whole start) or are kept for
// one (COM¹, which Wine makes as a folder): such guests are skipped there.
void TestFolderNames::namesWindowsKeepsForDevices()
{
    serve(R"({"guests": [{"name": "CONIN$"}, {"name": "conout$.txt"}, {"name": "COM\u00b9"}, {"name": "lpt0"},
                         {"name": "Ana"}]})");
    const Outcome outcome = sync_run::run(u"gala"_s);
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    const QStringList all{u"Ana"_s, u"COM\u00b9"_s, u"CONIN$"_s, u"conout$.txt"_s, u"lpt0"_s};
    QCOMPARE(entries(guests()), HOST_FOLDS ? QStringList{u"Ana"_s} : all);
}

QTEST_GUILESS_MAIN(TestFolderNames)
#include "test_folder_names.moc"
