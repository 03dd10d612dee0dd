// What the launcher does with hostile input from outside: names the file
// system may refuse or misread, huge and deeply nested answers, numbers no
// machine type holds, and worker logs far larger than a real run writes.
// Every case also checks that nothing was written outside the data folder.

#include "base/json_text.h"
#include "base/paths.h"
#include "base/remote_api.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/failure_line.h"
#include "support/file_contents.h"
#include "support/hostile_names.h"
#include "support/local_server.h"
#include "support/stream_capture.h"
#include "support/sync_fixture.h"
#include "support/sync_run.h"
#include "support/test_startup.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <functional>

using namespace Qt::StringLiterals;
using sync_run::Outcome;
using test_support::file_bytes;
using test_support::write_fixture;
using test_support::LocalServer;
using test_support::with_nul_between;

namespace {

// Stand-in for the worker interpreter: makes the embedding where the guest's
// folder is, so an embedding file proves the name reached it as one argument.
const char *const STAND_IN_INTERPRETER = R"(#!/bin/sh
: > "$KESTRION_DATA_DIR/cache/events/$2/guests/$3/embedding.npy"
)";

// What a case leads to.
enum class Fate { Made, Skipped, Refused, Throws };

// What is put at a name the launcher writes, before it writes there.
enum class Plant { LinkToFile, LinkToFolder, DanglingLink, Fifo };

// The step that writes at the planted name.
enum class Step { Sync, Window, Start, FailureLine };

// Gives the text as a JSON string with its quotes, so guestNames() can put any name, a line feed
// or a NUL included, into an answer it builds by hand without spoiling the JSON around it.
std::string quoted(const QString &text)
{
    return json_text::string_value(text);
}

// Tells whether the bytes stay below 0x80, as the launcher's records must even when a name holds
// other letters. An empty array passes too, so the callers go on to parse what they checked.
bool isAscii(const QByteArray &bytes)
{
    // The cast matters where char is signed: the byte 0xC3 would otherwise compare as -61 and pass
    // for ASCII.
    for (const char c : bytes) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

// Containers nested depth levels deep, each opened as "[" or as {"a": .
QByteArray nested(int depth, bool objects, bool closed)
{
    // A depth of 2 gives "[[" for lists and {"a": {"a": for objects. Without closing, the text
    // ends there, in the middle of the structure.
    QByteArray text = (objects ? QByteArray(R"({"a": )") : QByteArray("[")).repeated(depth);
    // Only the closing bracket is repeated. The innermost object needs a value after its colon, so
    // null is added once: depth 2 closes as {"a": {"a": null}}. The innermost list may stay empty
    // and gets nothing.
    if (closed)
        text += (objects ? QByteArray("null") : QByteArray()) + (objects ? QByteArray("}") : QByteArray("]")).repeated(depth);
    return text;
}

} // namespace

// These let the enums be columns of a test table, which carries its values through Qt's meta-type
// system. The macro specialises a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Fate)
Q_DECLARE_METATYPE(Plant)
Q_DECLARE_METATYPE(Step)

class TestHostileInputs : public QObject
{
    Q_OBJECT

private:
    // Declared before the fixture, so it is built first and destroyed last. sync() hands its path
    // to the synchronisation as the interpreter for embeddings.
    const test_support::StandInInterpreter standIn{STAND_IN_INTERPRETER};
    // The root holds the data folder, two levels down, and nothing else.
    test_support::SyncFixture fixture{u"outer/inner/data"_s};

    LocalServer &server() const { return fixture.server(); }
    // With no argument this is the data folder with a slash at its end. Callers rely on that
    // slash: writtenOutsideTheDataFolder() chops it off, and the planted-name messages put a
    // relative path straight after it.
    QString data(const QString &relative = {}) const { return fixture.data(relative); }
    QString inMemory;  // where a file system in memory is mounted, if anywhere
    void putRootInMemory();
    // Ends in a slash, so a guest's name can be appended directly. It serves cases that
    // synchronise the event "gala"; eventNames() builds its own paths from the identifier.
    QString guests() const { return data(u"cache/events/gala/guests/"_s); }
    QStringList entries(const QString &folder) const;
    QStringList writtenOutsideTheDataFolder() const;

    // The bytes go over by length, so an answer with a NUL inside arrives whole. "{base}" in an
    // answer stands for the local server's address, which is how selfie requests come back to it.
    void serve(const QByteArray &answer) const { fixture.serve_event(answer.toStdString()); }
    Outcome sync(const QString &identifier = u"gala"_s, bool withEmbeddings = true);

private Q_SLOTS:
    // Qt Test finds these slots by name. A slot ending in _data fills the table for the slot of
    // the same name without the suffix, and init() and cleanup() run around every row, so no row
    // sees another's files.
    void init();
    void cleanup();
    void guestNames_data();
    void guestNames();
    void eventNames_data();
    void eventNames();
    void namesDifferingOnlyInCase();
    void plantedNamesRefused_data();
    void plantedNamesRefused();
    void linkAtTheDataFolderIsFollowed_data();
    void linkAtTheDataFolderIsFollowed();
    void hugeAnswers_data();
    void hugeAnswers();
    void unreadableAnswers_data();
    void unreadableAnswers();
    void ignoredMembersAreReadPast_data();
    void ignoredMembersAreReadPast();
    void numbersInTheRecords_data();
    void numbersInTheRecords();
    void hostileStatusFile_data();
    void hostileStatusFile();
    void hugeWorkerLog_data();
    void hugeWorkerLog();
};

QStringList TestHostileInputs::entries(const QString &folder) const
{
    // Hidden makes ".Ana" show up, and System makes FIFOs and links to nowhere show up; without
    // them a stray entry could go unnoticed. A folder that does not exist gives an empty list, the
    // same as an empty folder.
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

// Everything under the root but the data folder and the two folders above it.
QStringList TestHostileInputs::writtenOutsideTheDataFolder() const
{
    // The listing gives paths without a slash at the end, so the slash must go before the two can
    // be compared as text.
    const QString dataFolder = data().chopped(1);
    QStringList outside;
    // The walk calls itself, which a lambda held in auto cannot do by its own name; hence
    // std::function, captured by reference.
    const std::function<void(const QString &)> visit = [&](const QString &folder) {
        const QFileInfoList found =
            QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : found) {
            const QString path = entry.filePath();
            if (path == dataFolder)
                continue;
            // The slash after the path keeps a sibling from passing as a parent: with the data
            // folder at outer/inner/data, "outer" is entered, but a stray "out" is reported. A
            // link standing where a parent folder should be is reported as well, not entered.
            if (dataFolder.startsWith(path + u'/') && entry.isDir() && !entry.isSymLink())
                visit(path);
            else
                outside << path;
        }
    };
    visit(fixture.root());
    return outside;
}

Outcome TestHostileInputs::sync(const QString &identifier, bool withEmbeddings)
{
    return sync_run::run(identifier, withEmbeddings ? standIn.path() : QString(), u"create_embedding.py"_s);
}

void TestHostileInputs::init()
{
    fixture.begin();
}

void TestHostileInputs::cleanup()
{
    // The list is taken first, because the unmount and the end of the fixture take away the files
    // it looks at. The verdict comes last: QVERIFY2 returns from the function on failure, and
    // placed earlier it would leave the mount and the fixture behind for the next row.
    const QStringList outside = writtenOutsideTheDataFolder();
    // MNT_DETACH takes the file system out of the tree at once, even if something still holds a
    // file open in it. A failed unmount is a warning and does not fail the row.
    if (!inMemory.isEmpty() && ::umount2(QFile::encodeName(inMemory).constData(), MNT_DETACH) != 0)
        qWarning("cannot unmount %s: %s", qPrintable(inMemory), std::strerror(errno));
    // Emptied so that the next row, which may stay on disk, does not try to unmount this folder
    // again.
    inMemory.clear();
    fixture.end();
    QVERIFY2(outside.isEmpty(), qPrintable(u"written outside the data folder: "_s + outside.join(u", "_s)));
}

// A hundred thousand folders cost a disk's journal far more than the launcher,
// the more so on a machine busy with other work; in memory (as root, which CI
// is) the time goes to the synchronisation, and the removal is one unmount.
void TestHostileInputs::putRootInMemory()
{
    // Mounting needs root's rights. Each early return leaves inMemory empty, so cleanup() unmounts
    // nothing and the case runs on disk, slower but with the same checks.
    if (::geteuid() != 0) {
        qInfo("not root: the data folder stays on disk");
        return;
    }
    // The mount hides whatever the root already held, so this has to happen before the
    // synchronisation writes its first file. The size is an upper limit; tmpfs takes memory as
    // files are written.
    if (::mount("tmpfs", QFile::encodeName(fixture.root()).constData(), "tmpfs", 0, "size=2g,mode=0700") != 0) {
        qInfo("no tmpfs (%s): the data folder stays on disk", std::strerror(errno));
        return;
    }
    // Set only once the mount has succeeded, since cleanup() takes a non-empty path as a mount to
    // undo.
    inMemory = fixture.root();
}

void TestHostileInputs::guestNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Fate>("fate");
    QTest::addColumn<QString>("reason");  // what the caller receives for Throws, the line on stdout for Skipped

    const QString a300 = QString(300, u'a');
    // The %1 stays open here and is filled in guestNames() with the full path of the guest's
    // folder.
    const QString tooLong = u"Cannot create folder %1: File name too long"_s;
    // A folder of exactly that name, its record, selfie and embedding, on this
    // POSIX host. Windows refuses control characters and reserved device names
    // as folder names: there the folder cannot be made and the sync throws.
    QTest::newRow("control characters") << u"a\u0001b\u001f\u007f\tc"_s << Fate::Made << QString();
    // An empty reason in the Made rows goes unused: that branch expects stdout to be empty in any
    // case.
    QTest::newRow("line feed and carriage return") << u"Ana\nBo\r"_s << Fate::Made << QString();
    QTest::newRow("escape sequence") << u"\u001b[31mred\u001b[0m"_s << Fate::Made << QString();
    QTest::newRow("three dots") << u"..."_s << Fate::Made << QString();
    QTest::newRow("dot dot with a space") << u".. "_s << Fate::Made << QString();
    QTest::newRow("leading and trailing spaces kept") << u"  Ana  "_s << Fate::Made << QString();
    QTest::newRow("trailing dot kept") << u"Ana."_s << Fate::Made << QString();
    QTest::newRow("leading dot, a hidden folder") << u".Ana"_s << Fate::Made << QString();
    QTest::newRow("CON") << u"CON"_s << Fate::Made << QString();
    QTest::newRow("NUL") << u"NUL"_s << Fate::Made << QString();
    QTest::newRow("COM1") << u"COM1"_s << Fate::Made << QString();
    QTest::newRow("con.txt") << u"con.txt"_s << Fate::Made << QString();
    QTest::newRow("255 bytes") << QString(255, u'a') << Fate::Made << QString();
    QTest::newRow("127 two-byte letters and one more, 255 bytes") << QString(127, u'\u00e9') + u"x"_s << Fate::Made
                                                                  << QString();
    // Each of these two characters is a surrogate pair in the QString and four bytes in UTF-8, so
    // the name tests both the conversion to a file name and the escapes in the record.
    QTest::newRow("characters beyond U+FFFF") << u"\U0001F600 \U00010348"_s << Fate::Made << QString();
    // Never a folder name: the guest is skipped and the sync goes on.
    const QString nul = u"Guest skipped: the guest name \"%1\" holds a NUL character, which no folder name can hold\n"_s;
    // The message shows the NUL as a backslash and a zero, so the line printed for this row holds
    // "Ana\0x" in visible characters.
    QTest::newRow("NUL inside") << with_nul_between(u"Ana"_s, u"x"_s) << Fate::Skipped << nul.arg(u"Ana\\0x"_s);
    QTest::newRow("NUL alone") << with_nul_between({}, {}) << Fate::Skipped << nul.arg(u"\\0"_s);
    // This row and the three after it have an empty reason, and the Skipped branch compares stdout
    // with it: such a guest is skipped without a line.
    QTest::newRow("dot dot") << u".."_s << Fate::Skipped << QString();
    QTest::newRow("dot dot and a slash") << u"../x"_s << Fate::Skipped << QString();
    QTest::newRow("dot dot and a backslash") << u"..\\x"_s << Fate::Skipped << QString();
    QTest::newRow("drive letter") << u"C:x"_s << Fate::Skipped << QString();
    // Longer than a file-name component may be (255 bytes): the folder cannot be
    // made, and the failure passes to the caller after the guests before it.
    QTest::newRow("256 bytes") << QString(256, u'a') << Fate::Throws << tooLong;
    QTest::newRow("300 characters") << a300 << Fate::Throws << tooLong;
    // The limit counts bytes of the encoded name, not letters: 128 letters of two bytes make 256
    // and fail, while the row above with 127 of them and an "x" makes 255 and is made.
    QTest::newRow("128 two-byte letters, 256 bytes") << QString(128, u'\u00e9') << Fate::Throws << tooLong;
}

// The hostile name stands between two ordinary guests, each with a selfie.
void TestHostileInputs::guestNames()
{
    QFETCH(QString, name);
    QFETCH(Fate, fate);
    QFETCH(QString, reason);

    // Only the name goes through quoted(). The selfie argument is a plain word that becomes the
    // end of the address, and the server answers it with "jpeg " and that word, so the bytes on
    // disk tell whose picture was stored.
    const auto guest = [](const QString &n, const char *selfie) {
        return "{\"name\": " + quoted(n) + ", \"email\": \"x@example.com\", \"selfieUrl\": \"{base}/selfie/" + selfie + "\"}";
    };
    serve(QByteArray::fromStdString("{\"guests\": [" + guest(u"Before"_s, "before") + ", " + guest(name, "hostile") + ", "
                                    + guest(u"After"_s, "after") + "]}"));
    const Outcome outcome = sync();

    // Checked whatever the fate: guests are handled in the answer's order, so the one before the
    // hostile name must be complete even when the synchronisation then fails.
    QCOMPARE(file_bytes(guests() + u"Before/selfie.jpg"_s), QByteArray("jpeg before"));
    QVERIFY(QFileInfo::exists(guests() + u"Before/embedding.npy"_s));
    // The folders expected at the end. Made adds the hostile name, Skipped leaves the two as they
    // are, and Throws cuts them down to "Before".
    QStringList expectedFolders{u"After"_s, u"Before"_s};
    switch (fate) {
    case Fate::Made: {
        QVERIFY2(outcome.result == true, outcome.error.c_str());
        QCOMPARE(outcome.out, std::string());
        const QString folder = guests() + name + u'/';
        const QByteArray record = file_bytes(folder + u"guest.json"_s);
        // The record must be pure ASCII and still give the name back when parsed. Together the two
        // checks show that other characters are written as escapes and that none is lost or
        // altered.
        QVERIFY2(isAscii(record), record.constData());
        QCOMPARE(QString::fromStdString(json_text::parse(record.toStdString())["name"].get<std::string>()), name);
        QCOMPARE(file_bytes(folder + u"selfie.jpg"_s), QByteArray("jpeg hostile"));
        QVERIFY2(QFileInfo::exists(folder + u"embedding.npy"_s), "the embedding run did not get the name");
        expectedFolders << name;
        break;
    }
    case Fate::Skipped:
        QVERIFY2(outcome.result == true, outcome.error.c_str());
        QCOMPARE(QString::fromStdString(outcome.out), reason);
        // The list holds no /selfie/hostile: a skipped guest is dropped before its picture is
        // requested, and the guest after it is still served.
        QCOMPARE(server().requested_paths(), (std::vector<std::string>{"/api/operator/event/gala", "/selfie/before", "/selfie/after"}));
        break;
    case Fate::Throws:
        QVERIFY2(!outcome.result, "the failure did not reach the caller");
        // The message must name the very folder that could not be made, with the hostile name
        // written out in full.
        QCOMPARE(QString::fromStdString(outcome.error), reason.arg(guests() + name));
        QCOMPARE(outcome.out, std::string());
        // The failure ends the run at the hostile guest, so "After" gets no folder and its selfie
        // is not checked below.
        expectedFolders = QStringList{u"Before"_s};
        break;
    case Fate::Refused:
        QFAIL("not a fate of a guest");
    }
    if (fate != Fate::Throws)
        QCOMPARE(file_bytes(guests() + u"After/selfie.jpg"_s), QByteArray("jpeg after"));
    // Both lists are sorted by the same function, so the comparison does not depend on how QDir
    // orders odd characters against ordinary ones.
    expectedFolders.sort();
    QStringList made = entries(guests());
    made.sort();
    QCOMPARE(made, expectedFolders);
}

void TestHostileInputs::eventNames_data()
{
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<Fate>("fate");
    QTest::addColumn<QByteArray>("path");  // the event-detail request's path
    QTest::addColumn<QByteArray>("line");  // on stdout

    // The paths are compared as the server received them, with their percent escapes, so each row
    // fixes the exact encoding.
    const QByteArray api("/api/operator/event/");
    // The identifier names the event's folder exactly; in the address it is
    // percent-encoded where it would change the request.
    QTest::newRow("control characters") << u"gala\u0001\u001f\u007f"_s << Fate::Made << api + "gala%01%1F%7F" << QByteArray();
    // Sent as they are, the line ends would finish the request line and start another request.
    // Encoded as %0D%0A they stay inside one path, while the folder on disk keeps the raw
    // characters.
    QTest::newRow("CR LF cannot split the request") << u"gala\r\n\r\nGET x HTTP"_s << Fate::Made
                                                    << api + "gala%0D%0A%0D%0AGET%20x%20HTTP" << QByteArray();
    QTest::newRow("three dots") << u"..."_s << Fate::Made << api + "..." << QByteArray();
    QTest::newRow("leading and trailing spaces kept") << u" gala "_s << Fate::Made << api + "%20gala%20" << QByteArray();
    QTest::newRow("trailing dot kept") << u"gala."_s << Fate::Made << api + "gala." << QByteArray();
    QTest::newRow("CON") << u"CON"_s << Fate::Made << api + "CON" << QByteArray();
    QTest::newRow("NUL") << u"NUL"_s << Fate::Made << api + "NUL" << QByteArray();
    QTest::newRow("COM1") << u"COM1"_s << Fate::Made << api + "COM1" << QByteArray();
    QTest::newRow("con.txt") << u"con.txt"_s << Fate::Made << api + "con.txt" << QByteArray();
    QTest::newRow("255 bytes") << QString(255, u'g') << Fate::Made << api + QByteArray(255, 'g') << QByteArray();
    // Refused before any request or file work.
    QTest::newRow("NUL inside") << with_nul_between(u"gala"_s, u"x"_s) << Fate::Refused << QByteArray()
                                << QByteArray("Event not synchronised: the event identifier \"gala\\0x\" holds a NUL "
                                              "character, which no folder name can hold\n");
    // Like the two rows below it, this one is refused without a line on stdout; the NUL row above
    // is the one that explains itself.
    QTest::newRow("dot dot") << u".."_s << Fate::Refused << QByteArray() << QByteArray();
    QTest::newRow("dot dot and a slash") << u"../gala"_s << Fate::Refused << QByteArray() << QByteArray();
    QTest::newRow("a header after CR LF") << u"gala\r\nX-Injected: 1"_s << Fate::Refused << QByteArray() << QByteArray();
    // The request is made, then the event's folder cannot be: the failure passes
    // to the caller and nothing for the event exists.
    QTest::newRow("300 characters") << QString(300, u'g') << Fate::Throws << api + QByteArray(300, 'g') << QByteArray();
}

void TestHostileInputs::eventNames()
{
    QFETCH(QString, identifier);
    QFETCH(Fate, fate);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, line);

    // The guest has no selfieUrl, so a run that gets through makes exactly one request, the one
    // for the event.
    serve(R"({"guests": [{"name": "Ana"}]})");
    const Outcome outcome = sync(identifier);
    const QString events = data(u"cache/events"_s);
    switch (fate) {
    case Fate::Made: {
        QVERIFY2(outcome.result == true, (outcome.error + outcome.out).c_str());
        // The listing must equal the identifier alone, which also rules out a second folder under
        // an encoded or shortened spelling.
        QCOMPARE(entries(events), QStringList{identifier});
        const QString folder = events + u'/' + identifier + u'/';
        const QByteArray record = file_bytes(folder + u"event.json"_s);
        QVERIFY2(isAscii(record), record.constData());
        // The answer carries no event record, so the slug can only come from the identifier. The
        // guest's record must name the event the same way.
        QCOMPARE(QString::fromStdString(json_text::parse(record.toStdString())["slug"].get<std::string>()), identifier);
        const std::string guest = file_bytes(folder + u"guests/Ana/guest.json"_s).toStdString();
        QCOMPARE(QString::fromStdString(json_text::parse(guest)["event"].get<std::string>()), identifier);
        break;
    }
    case Fate::Refused:
        QVERIFY2(outcome.result == false, outcome.error.c_str());
        // Even the data folder is absent, which shows that the refusal comes before any file work
        // and not halfway through it.
        QVERIFY2(!QFileInfo::exists(data()), "the data folder was made");
        break;
    case Fate::Throws:
        QVERIFY2(!outcome.result, "the failure did not reach the caller");
        // Both values go into one arg() call, which replaces them in a single pass, so text in the
        // first is not searched for a place marker for the second.
        QCOMPARE(QString::fromStdString(outcome.error), u"Cannot create folder %1/%2: File name too long"_s.arg(events, identifier));
        QCOMPARE(entries(events), QStringList());
        break;
    case Fate::Skipped:
        QFAIL("not a fate of an event");
    }
    // Compared for every fate: the line column is empty except in the row with a NUL, so the other
    // rows demand a silent stdout.
    QCOMPARE(QByteArray::fromStdString(outcome.out), line);
    // An empty path column means that no request may have been made at all, not that a request for
    // an empty path is expected.
    const std::vector<std::string> expected = path.isEmpty() ? std::vector<std::string>() : std::vector{path.toStdString()};
    QCOMPARE(server().requested_paths(), expected);
}

// On this host letter case tells folders apart, so the three guests get a
// folder each; where the file system ignores it, the later spellings are
// skipped (test_folder_names shows both).
void TestHostileInputs::namesDifferingOnlyInCase()
{
    // Each spelling has its own picture, so a folder that received another guest's files would
    // show in the bytes and not just in the count.
    serve(R"({"guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/1"}, {"name": "ANA", "selfieUrl": "{base}/selfie/2"},
                         {"name": "ana", "selfieUrl": "{base}/selfie/3"}]})");
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    // The listing is sorted by character code, where capitals come before small letters: "ANA"
    // precedes "Ana" because N sorts before n, and "ana" comes last.
    QCOMPARE(entries(guests()), (QStringList{u"ANA"_s, u"Ana"_s, u"ana"_s}));
    QCOMPARE(file_bytes(guests() + u"Ana/selfie.jpg"_s), QByteArray("jpeg 1"));
    QCOMPARE(file_bytes(guests() + u"ANA/selfie.jpg"_s), QByteArray("jpeg 2"));
    QCOMPARE(file_bytes(guests() + u"ana/selfie.jpg"_s), QByteArray("jpeg 3"));
    QVERIFY(file_bytes(guests() + u"ANA/guest.json"_s).contains("\"name\": \"ANA\""));

    // The same holds one level up: a second event whose identifier differs from the first in its
    // capital alone gets a folder beside it.
    serve(R"({"guests": [{"name": "x"}]})");
    QVERIFY(sync(u"Gala"_s).result == true);
    QCOMPARE(entries(data(u"cache/events"_s)), (QStringList{u"Gala"_s, u"gala"_s}));
}

void TestHostileInputs::plantedNamesRefused_data()
{
    QTest::addColumn<QString>("planted");  // in the data folder
    QTest::addColumn<Plant>("plant");
    QTest::addColumn<Step>("step");
    QTest::addColumn<QString>("failure");  // "{data}" is the data folder; none for a failure line

    const QString ana = u"cache/events/gala/guests/Ana"_s;
    // The text is completed in two steps. row() fills %1 with the planted name; "{data}" waits for
    // the test body, because Qt Test calls the _data slot before init() runs for the first row.
    const QString folderLink = u"Cannot create folder {data}%1: a link is in its place, and the launcher follows no link "
                               u"inside its data folder"_s;
    const QString fileLink = u"Cannot write {data}%1: a link is in its place, and the launcher follows no link inside "
                             u"its data folder"_s;
    const QString notRegular = u"Cannot write {data}%1: not a regular file"_s;
    const auto row = [](const char *name, const QString &planted, Plant plant, Step step, const QString &failure) {
        QTest::newRow(name) << planted << plant << step << failure.arg(planted);
    };
    row("event folder, a link", u"cache/events/gala"_s, Plant::LinkToFolder, Step::Sync, folderLink);
    row("guests folder, a link", u"cache/events/gala/guests"_s, Plant::LinkToFolder, Step::Sync, folderLink);
    row("matches folder, a link", u"cache/events/gala/matches"_s, Plant::LinkToFolder, Step::Sync, folderLink);
    row("guest folder, a link", ana, Plant::LinkToFolder, Step::Sync, folderLink);
    row("event.json, a link", u"cache/events/gala/event.json"_s, Plant::LinkToFile, Step::Sync, fileLink);
    row("guest.json, a link", ana + u"/guest.json"_s, Plant::LinkToFile, Step::Sync, fileLink);
    // Writing through this link would create the file "nowhere" in the outside folder, which the
    // listing at the end of the test would reveal.
    row("guest.json, a link to nowhere", ana + u"/guest.json"_s, Plant::DanglingLink, Step::Sync, fileLink);
    // Opening a FIFO for writing normally waits until someone reads from it, and nobody does here,
    // so a launcher that opened it plainly would hang instead of failing this row.
    row("event.json, a FIFO", u"cache/events/gala/event.json"_s, Plant::Fifo, Step::Sync, notRegular);
    row("guest.json, a FIFO", ana + u"/guest.json"_s, Plant::Fifo, Step::Sync, notRegular);
    // The three folders directly in the data folder are tried by building the window, which has to
    // throw when one of them is a link.
    row("cache, a link", u"cache"_s, Plant::LinkToFolder, Step::Window, folderLink);
    row("state, a link", u"state"_s, Plant::LinkToFolder, Step::Window, folderLink);
    row("logs, a link", u"logs"_s, Plant::LinkToFolder, Step::Window, folderLink);
    row("watch file, a link", u"state/watch_folder.json"_s, Plant::LinkToFile, Step::Start, fileLink);
    row("watch file, a FIFO", u"state/watch_folder.json"_s, Plant::Fifo, Step::Start, notRegular);
    // launcher.log loses the line, which stdout has all the same.
    row("launcher.log, a link", u"logs/launcher.log"_s, Plant::LinkToFile, Step::FailureLine, QString());
    row("launcher.log, a FIFO", u"logs/launcher.log"_s, Plant::Fifo, Step::FailureLine, QString());
}

// Links, FIFOs and devices at a name the launcher writes are refused, never
// followed or waited for: what lies outside is untouched.
void TestHostileInputs::plantedNamesRefused()
{
    QFETCH(QString, planted);
    QFETCH(Plant, plant);
    QFETCH(Step, step);
    QFETCH(QString, failure);
    // Possible only now that the fixture has set the data folder. data() brings its slash along,
    // so the planted name follows directly.
    failure.replace(u"{data}"_s, data());

    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString outsideFile = outside.filePath(u"file"_s);
    write_fixture(outsideFile, "outside");
    QVERIFY(QDir().mkpath(outside.filePath(u"folder"_s)));
    const QString at = data(planted);
    // Only the parent folders are made beforehand, so the plant is the one thing in the launcher's
    // way.
    QVERIFY(QDir().mkpath(QFileInfo(at).path()));
    switch (plant) {
    case Plant::LinkToFile: QVERIFY(QFile::link(outsideFile, at)); break;
    case Plant::LinkToFolder: QVERIFY(QFile::link(outside.filePath(u"folder"_s), at)); break;
    case Plant::DanglingLink: QVERIFY(QFile::link(outside.filePath(u"nowhere"_s), at)); break;
    case Plant::Fifo: QVERIFY(::mkfifo(QFile::encodeName(at).constData(), 0600) == 0); break;
    }

    // The guest has a selfie, so a synchronisation that went through a planted folder would have a
    // picture as well as records to leave outside.
    serve(R"({"event": {"slug": "gala"}, "guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})");
    switch (step) {
    case Step::Sync: {
        const Outcome outcome = sync();
        QCOMPARE(QString::fromStdString(outcome.error), failure);
        QCOMPARE(outcome.out, std::string());
        break;
    }
    // Here the failure is an exception out of the constructor. QFAIL is reached only if none is
    // thrown.
    case Step::Window:
        try {
            EventLauncher window;
            QFAIL("the window was built");
        } catch (const std::runtime_error &error) {
            QCOMPARE(QString::fromUtf8(error.what()), failure);
        }
        break;
    case Step::Start: {
        remote_api::init_settings({server().base_url(), false});
        QVERIFY(QDir().mkpath(data(u"cache/events/gala"_s)));
        EventLauncher window;
        // The label's text is set directly, which gives the window a folder to watch without
        // opening a dialog.
        window.findChild<QLabel *>(u"folderLabel"_s)->setText(outside.path());
        // The capture surrounds the click alone and is stopped before the comparison, so that what
        // Qt Test prints itself does not end up in the captured bytes.
        test_support::StreamCapture err(test_support::StreamCapture::Stream::Err);
        window.findChild<QPushButton *>(u"startBtn"_s)->click();
        err.stop();
        QCOMPARE(QString::fromUtf8(err.bytes()), u"Error: "_s + failure + u'\n');
        break;
    }
    case Step::FailureLine: {
        // The local server answers this address with 404, which makes the launcher report a
        // failure. The line must reach stdout in full although launcher.log cannot take it, and
        // with the FIFO the call must also return.
        const std::string out = test_support::capture_stdout([] { remote_api::fetch_remote_events(); });
        QCOMPARE(QString::fromStdString(out), u"Remote events fetch failed: HTTP status 404 from %1/api/operator/events\n"_s.arg(server().base_url()));
        break;
    }
    }
    // These checks hold for every plant and step: the target file keeps its bytes, nothing new
    // stands beside it, and the target folder is still empty.
    QCOMPARE(file_bytes(outsideFile), QByteArray("outside"));
    QCOMPARE(entries(outside.path()), (QStringList{u"file"_s, u"folder"_s}));
    QCOMPARE(entries(outside.filePath(u"folder"_s)), QStringList());
}

void TestHostileInputs::linkAtTheDataFolderIsFollowed_data()
{
    QTest::addColumn<bool>("throughLocalAppData");
    QTest::newRow("KESTRION_DATA_DIR names a link") << false;
    QTest::newRow("LOCALAPPDATA of a packaged run names a link") << true;
}

// The data folder is the operator's: a link there, or on the way to it, is followed.
void TestHostileInputs::linkAtTheDataFolderIsFollowed()
{
    QFETCH(bool, throughLocalAppData);
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString real = elsewhere.filePath(u"real"_s);
    QVERIFY(QDir().mkpath(real));
    const QString link = elsewhere.filePath(u"link"_s);
    QVERIFY(QFile::link(real, link));
    paths::RunContext context;
    // A packaged run takes its data folder from below LOCALAPPDATA, so the link is a parent of the
    // data folder; in the other case the link is the data folder itself.
    if (throughLocalAppData) {
        context.packaged = true;
        context.executable_path = elsewhere.filePath(u"app/bin/kestrion"_s);
        context.environment = test_startup::environment({u"LOCALAPPDATA="_s + link});
    } else {
        context.own_files_dir = elsewhere.path();
        context.environment = test_startup::environment({u"KESTRION_DATA_DIR="_s + link});
    }
    // Replaces the locations the fixture set, so from here on the launcher works under the link.
    // The test's own data() is not used below; files are looked up through stored.
    paths::init_locations(paths::compute_locations(context));
    // The real path without the link. Finding the files there shows that they went through it and
    // that the link was not replaced by a folder.
    const QString stored = throughLocalAppData ? real + u"/Kestrion"_s : real;

    serve(R"({"event": {"slug": "gala"}, "guests": [{"name": "Ana", "selfieUrl": "{base}/selfie/ana"}]})");
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QVERIFY(file_bytes(stored + u"/cache/events/gala/event.json"_s).contains("\"slug\": \"gala\""));
    QCOMPARE(file_bytes(stored + u"/cache/events/gala/guests/Ana/selfie.jpg"_s), QByteArray("jpeg ana"));
    for (const QString &folder : {u"state"_s, u"logs"_s, u"cache/events/gala/matches"_s})
        QVERIFY2(QFileInfo(stored + u'/' + folder).isDir(), qPrintable(folder));
}

void TestHostileInputs::hugeAnswers_data()
{
    QTest::addColumn<int>("guestCount");
    QTest::addColumn<int>("memberCount");      // members of the event record beside "slug" and "about"
    QTest::addColumn<int>("aboutMegabytes");   // the size of the record's "about" text

    // Each row makes one dimension huge and keeps the others small, so a slow or failing row
    // points at its cause.
    QTest::newRow("100,000 guests") << 100000 << 0 << 0;
    QTest::newRow("100,000 members in the event record") << 1 << 100000 << 0;
    QTest::newRow("50 MB answer") << 1 << 0 << 50;
}

// Everything is written, in time linear in the answer; the time is printed,
// never judged here.
void TestHostileInputs::hugeAnswers()
{
    QFETCH(int, guestCount);
    QFETCH(int, memberCount);
    // With 50, a piece of 45 bytes is repeated 50 * 1024 * 1024 / 45 = 1,165,084 times; with 0 the
    // text is empty but the member still exists.
    QFETCH(int, aboutMegabytes);

    // Escapes the writer gives back byte for byte.
    const QByteArray about = QByteArray(R"(caf\u00e9 \"quoted\" \ud83d\ude00 plain text )").repeated(aboutMegabytes * 1024 * 1024 / 45);
    // A count of 2 gives ,\n "m0": 0 and ,\n "m1": 1 in the two-space layout the launcher writes
    // itself. The comma leads because "slug" and "about" always stand before.
    QByteArray members;
    for (int i = 0; i < memberCount; ++i)
        members += ",\n  \"m" + QByteArray::number(i) + "\": " + QByteArray::number(i);
    const QByteArray record = "{\n  \"slug\": \"gala\",\n  \"about\": \"" + about + '"' + members + "\n}";
    QByteArray answer = R"({"event": )" + record + R"(, "guests": [)";
    for (int i = 0; i < guestCount; ++i)
        answer += (i ? ", " : "") + QByteArray(R"({"name": "guest )") + QByteArray::number(i) + R"(", "email": "g@example.com"})";
    answer += "]}";
    serve(answer);
    // Comes after the answer is built and before the first file is written, since mounting over a
    // root in use would hide its files.
    putRootInMemory();

    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = sync(u"gala"_s, false);
    // Printed before the checks, so a failing run still tells its time.
    qInfo("answer of %.1f MB synchronised in %lld ms", double(answer.size()) / 1e6, clock.elapsed());
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QCOMPARE(entries(guests()).size(), qsizetype(guestCount));
    // The last guest stands for the rest: its record shows that the run reached the end. An answer
    // without created_at leaves an empty string there.
    QCOMPARE(file_bytes(guests() + u"guest %1/guest.json"_s.arg(guestCount - 1)),
             "{\n  \"name\": \"guest " + QByteArray::number(guestCount - 1)
                 + "\",\n  \"email\": \"g@example.com\",\n  \"event\": \"gala\",\n  \"created_at\": \"\"\n}");
    // The record was built in the writer's own layout, so it must come back byte for byte. The
    // comparison gives a plain yes or no, which keeps 50 MB of text out of a failure message.
    QVERIFY2(file_bytes(data(u"cache/events/gala/event.json"_s)) == record, "event.json differs from the answer's record");
}

void TestHostileInputs::unreadableAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("description");  // of the failure line, after its context text

    const QByteArray tooDeep("JSON nested deeper than 512 levels");
    // A placeholder for wording that comes from the JSON reader and is not fixed here. The test
    // passes it to failure_text_mismatch() with the rest of the expected line.
    const QByteArray unreadable("{reason}");
    // The depth is what must be reported, not the closing brackets the text lacks: reading stops
    // at the limit, long before the end.
    QTest::newRow("100,000 lists, unclosed") << nested(100000, false, false) << tooDeep;
    QTest::newRow("100,000 lists, closed") << nested(100000, false, true) << tooDeep;
    QTest::newRow("100,000 objects in a guest's email")
        << R"({"guests": [{"name": "Ana", "email": )" + nested(100000, true, true) + "}]}" << tooDeep;
    // 512 lists inside the outer object make 513 levels, one more than the limit.
    QTest::newRow("513 levels") << R"({"event": )" + nested(512, false, true) + "}" << tooDeep;
    // The reader's description may quote what it read, bytes beyond ASCII
    // included; the failure line stays one line.
    QTest::newRow("lone surrogate escape in a name") << QByteArray(R"({"guests": [{"name": "\ud800"}]})") << unreadable;
    // The byte 0xFF occurs nowhere in UTF-8, so this name cannot be decoded whatever follows it.
    QTest::newRow("invalid UTF-8 in a name") << QByteArray("{\"guests\": [{\"name\": \"Ana\xff\"}]}") << unreadable;
    // The record is copied unchanged or not at all: no text written can hold half a character.
    QTest::newRow("lone surrogate escape in the event record") << QByteArray(R"({"event": {"about": "caf\ud800"}})")
                                                               << QByteArray("a text with the lone surrogate escape "
                                                                             "\\ud800 after 24 bytes, which stands for no character");
    // The length is given because a byte array built from a plain literal would end at the NUL and
    // lose the rest: 29 bytes of valid JSON, the NUL and 13 more make 43. The offset in the
    // description counts the bytes before the culprit, as does the 24 in the row above, where
    // {"event": {"about": "caf takes 24.
    QTest::newRow("NUL after the answer") << QByteArray("{\"guests\": [{\"name\": \"Ana\"}]}\0 not JSON {{{", 43)
                                          << QByteArray("a NUL byte after 29 bytes: JSON text never holds one");
}

void TestHostileInputs::ignoredMembersAreReadPast_data()
{
    QTest::addColumn<QByteArray>("answer");

    // The same depth makes an answer unreadable when it is the answer itself or sits in a guest's
    // email. Here it sits in a member the synchronisation does not use, and must not matter.
    QTest::newRow("100,000 levels in another member")
        << R"({"x": )" + nested(100000, false, true) + R"(, "guests": [{"name": "Ana"}]})";
    QTest::newRow("100,000 levels in a guest's other member")
        << R"({"guests": [{"name": "Ana", "photos": )" + nested(100000, true, true) + "}]}";
    // One half character is in a member's name and two are in values, so both places must be read
    // past.
    QTest::newRow("lone surrogate escapes in other members")
        << QByteArray(R"({"note": "\ud800", "guests": [{"\udc00": 1, "name": "Ana", "phone": "x\udbff"}]})");
}

// What the synchronisation never uses only has to be JSON.
void TestHostileInputs::ignoredMembersAreReadPast()
{
    QFETCH(QByteArray, answer);
    serve(answer);
    const Outcome o = sync();
    QVERIFY2(o.result == true, o.error.c_str());
    QCOMPARE(o.out, std::string());
    QCOMPARE(entries(guests()), QStringList{u"Ana"_s});
    // The answer has no event record, so slug and name are both filled from the identifier.
    QCOMPARE(file_bytes(data(u"cache/events/gala/event.json"_s)), "{\n  \"slug\": \"gala\",\n  \"name\": \"gala\"\n}");
}

// The answer counts as unreadable: one failure line, false, nothing of the event.
void TestHostileInputs::unreadableAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, description);
    serve(answer);
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == false, outcome.error.c_str());
    // Helper and not plain equality, because some rows leave the reader's wording open. It returns
    // an empty text when the line fits, and otherwise what to print.
    const QString mismatch = test_support::failure_text_mismatch(QString::fromStdString(outcome.out),
                                                                 u"Remote event sync failed: "_s + QString::fromUtf8(description) + u'\n');
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    // An unreadable answer must not leave even an empty folder for the event.
    QCOMPARE(entries(data(u"cache/events"_s)), QStringList());
}

void TestHostileInputs::numbersInTheRecords_data()
{
    QTest::addColumn<QByteArray>("number");   // as the answer holds it
    QTest::addColumn<QByteArray>("written");  // as the records hold it

    // The two ends of what 64-bit integers hold; the row after them goes one step beyond.
    QTest::newRow("largest unsigned 64-bit") << QByteArray("18446744073709551615") << QByteArray("18446744073709551615");
    QTest::newRow("smallest signed 64-bit") << QByteArray("-9223372036854775808") << QByteArray("-9223372036854775808");
    // Beyond 64 bits, or beyond what a double holds, a number stays the text it was.
    QTest::newRow("one beyond 64 bits") << QByteArray("18446744073709551616") << QByteArray("18446744073709551616");
    QTest::newRow("30 digits") << QByteArray("123456789012345678901234567890") << QByteArray("123456789012345678901234567890");
    QTest::newRow("negative, 30 digits") << QByteArray("-123456789012345678901234567890") << QByteArray("-123456789012345678901234567890");
    QTest::newRow("integer of 400 digits") << "1" + QByteArray(399, '0') << "1" + QByteArray(399, '0');
    QTest::newRow("1e400") << QByteArray("1e400") << QByteArray("1e400");
    QTest::newRow("-1E+400") << QByteArray("-1E+400") << QByteArray("-1E+400");
    // As a double this would become 0, so it has to be kept as text just like the numbers that are
    // too large.
    QTest::newRow("below the smallest double") << QByteArray("1e-400") << QByteArray("1e-400");
    // 23 digits, where a double keeps about 17: reading and writing it back would change the value
    // without any error.
    QTest::newRow("more digits than a double holds") << QByteArray("0.12345678901234567890123") << QByteArray("0.12345678901234567890123");
    // What a double holds keeps the writer's form of today.
    QTest::newRow("largest double range") << QByteArray("1e308") << QByteArray("1e+308");
    QTest::newRow("fraction with a trailing zero") << QByteArray("2.50") << QByteArray("2.5");
    QTest::newRow("exponent of a small number") << QByteArray("1.5E-7") << QByteArray("1.5e-07");
    // The value is exactly zero however large the exponent, so it counts as something a double
    // holds and is written as 0.0, not kept as text.
    QTest::newRow("zero with a huge exponent") << QByteArray("0e99999999999999999999") << QByteArray("0.0");
}

// The same bytes again at a second sync, whatever the form.
void TestHostileInputs::numbersInTheRecords()
{
    QFETCH(QByteArray, number);
    QFETCH(QByteArray, written);
    // The number goes in unquoted at two places that are written differently: the event record is
    // copied from the answer, while the guest's record is put together by the launcher, with
    // created_at as its last member.
    serve(R"({"event": {"slug": "gala", "n": )" + number + R"(}, "guests": [{"name": "Ana", "created_at": )" + number + "}]}");
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    const QByteArray event = file_bytes(data(u"cache/events/gala/event.json"_s));
    const QByteArray guest = file_bytes(guests() + u"Ana/guest.json"_s);
    QCOMPARE(event, "{\n  \"slug\": \"gala\",\n  \"n\": " + written + "\n}");
    QVERIFY2(guest.endsWith("\"created_at\": " + written + "\n}"), guest.constData());
    QVERIFY(sync().result == true);
    QCOMPARE(file_bytes(data(u"cache/events/gala/event.json"_s)), event);
    QCOMPARE(file_bytes(guests() + u"Ana/guest.json"_s), guest);
}

void TestHostileInputs::hostileStatusFile_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QString>("processed");  // the label afterwards; it showed 7 before

    // Unreadable at this tick: the three labels keep what they showed.
    QTest::newRow("100,000 lists, unclosed") << R"({"processed": 9, "x": )" + nested(100000, false, false) << u"7"_s;
    // The whole file is one deep list with no object to take a counter from, so the tick changes
    // nothing.
    QTest::newRow("100,000 levels as the top level") << nested(100000, false, true) << u"7"_s;
    QTest::newRow("1e400") << QByteArray(R"({"processed": 1e400})") << u"7"_s;
    // Only the member a label needs has to be usable. The 1e400 beside it is passed over, and the
    // label moves on to 9.
    QTest::newRow("1e400 in another member") << QByteArray(R"({"processed": 9, "rate": 1e400})") << u"9"_s;
    // Unlike 1e400, an integer written out in digits is shown, all 400 of them, so this row
    // expects a new value and not the old 7.
    QTest::newRow("integer of 400 digits") << "{\"processed\": 1" + QByteArray(399, '0') + "}"
                                           << u"1"_s + QString(399, u'0');
    // Readable: the status file's reader skips what it does not need, at any depth.
    QTest::newRow("100,000 levels in another member") << R"({"processed": 9, "x": )" + nested(100000, true, true) + "}"
                                                      << u"9"_s;
    QTest::newRow("one beyond 64 bits") << QByteArray(R"({"processed": 18446744073709551616})")
                                        << u"18446744073709551616"_s;
    QTest::newRow("300 digits") << "{\"processed\": 1" + QByteArray(299, '0') + "}" << u"1"_s + QString(299, u'0');
}

void TestHostileInputs::hostileStatusFile()
{
    QFETCH(QByteArray, status);
    QFETCH(QString, processed);

    remote_api::init_settings({server().base_url(), false});
    EventLauncher window;
    const QString statusFile = paths::locations().STATUS_FILE;
    // Gives the three labels known values first. Without this tick, a label that kept its text
    // could not be told from one that was never filled.
    write_fixture(statusFile, R"({"processed": 7, "matches": 2, "guests": 3})");
    // Called directly in place of the window's timer, so each call is one tick at a known moment.
    window.updateDashboard();
    write_fixture(statusFile, status);
    window.updateDashboard();
    const auto label = [&](const char *name) { return window.findChild<QLabel *>(QString::fromLatin1(name))->text(); };
    QCOMPARE(label("processed"), u"Processed Photos: "_s + processed);
    // The expected text doubles as the sign that the file was unreadable, so a row with a readable
    // status must not use 7 as its new value.
    const bool kept = processed == u"7"_s;
    // The labels move together or not at all. The readable rows hold no "matches" or "guests", and
    // a counter that is absent from the file shows as 0, not as its previous value.
    QCOMPARE(label("matches"), kept ? u"Matches Found: 2"_s : u"Matches Found: 0"_s);
    QCOMPARE(label("guests"), kept ? u"Guests Loaded: 3"_s : u"Guests Loaded: 0"_s);
}

void TestHostileInputs::hugeWorkerLog_data()
{
    QTest::addColumn<QByteArray>("log");
    QTest::addColumn<QByteArray>("shown");  // the log with LF line ends

    // The piece is 16 bytes long, so 327,680 copies give exactly 5 MB with no line end inside. The
    // two-byte letter recurs throughout, so a reader that decoded block by block and cut one in
    // half would show it.
    const QByteArray longLine = QByteArray("J\xC3\xBCrgen matched ").repeated(5 * 1024 * 1024 / 16);
    QTest::newRow("one line of 5 MB, CR LF") << "started\r\n" + longLine + "\r\nnext\r\n" << "started\n" + longLine + "\nnext\n";
    const QByteArray line = "2026-12-18 11:24:59 matched IMG_4711.jpg: guest J\xC3\xBCrgen M\xC3\xBCller score 0.87\n";
    // The line has 75 bytes, which does not divide 200 MB evenly; the added copy rounds up, giving
    // 2,796,203 lines and 209,715,225 bytes.
    const QByteArray big = line.repeated(200 * 1024 * 1024 / line.size() + 1);
    // The line ends are LF already, so the text shown is the log itself.
    QTest::newRow("200 MB") << big << big;
}

// The window shows the whole log, then its next line as a tail, and the counters
// still show at the same ticks. One tick's cost is measured in bench/.
void TestHostileInputs::hugeWorkerLog()
{
    QFETCH(QByteArray, log);
    QFETCH(QByteArray, shown);

    remote_api::init_settings({server().base_url(), false});
    EventLauncher window;
    auto *view = window.findChild<ActivityLog *>(u"logView"_s);
    auto *processed = window.findChild<QLabel *>(u"processed"_s);
    const QString logFile = paths::locations().WORKER_LOG_FILE;
    write_fixture(logFile, log);
    write_fixture(paths::locations().STATUS_FILE, R"({"processed": 1})");
    window.updateDashboard();
    QString expected = QString::fromUtf8(shown);
    // A plain yes or no, so that a failure does not print megabytes of log.
    QVERIFY2(view->toPlainText() == expected, "the view does not show the whole log");
    QCOMPARE(processed->text(), u"Processed Photos: 1"_s);

    QFile file(logFile);
    // Append keeps what is there and adds at the end, so the launcher meets the same file grown by
    // a line, as when a worker goes on writing.
    QVERIFY(file.open(QIODevice::Append));
    QVERIFY(file.write("one more line\r\n") > 0);
    // Closing flushes the line to disk; left in QFile's buffer, it might not be there for the next
    // tick to read.
    file.close();
    // A new value shows that the second tick read the counters as well as the log's new end.
    write_fixture(paths::locations().STATUS_FILE, R"({"processed": 2})");
    window.updateDashboard();
    expected += u"one more line\n"_s;
    QVERIFY2(view->toPlainText() == expected, "the view does not show the grown log");
    QCOMPARE(processed->text(), u"Processed Photos: 2"_s);
}

// Creates the application object before the tests run, which widgets such as EventLauncher need.
// The moc file is included below because the class with Q_OBJECT is defined in this source file
// and not in a header.
QTEST_MAIN(TestHostileInputs)
#include "test_hostile_inputs.moc"
