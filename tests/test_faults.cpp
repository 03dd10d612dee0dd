// Faults from outside while the launcher works: a server that hangs up in
// the middle of an answer, a data folder that fills up or turns read-only
// during a synchronisation, and an AI worker that rewrites its status file and
// log while the window reads them.

#include "base/paths.h"
#include "base/remote_api.h"
#include "base/status_file.h"
#include "base/worker_log.h"
#include "gui/activity_log.h"
#include "gui/launcher.h"
#include "support/address_space.h"
#include "support/failure_line.h"
#include "support/file_contents.h"
#include "support/folder_tree.h"
#include "support/private_mounts.h"
#include "support/socket_server.h"
#include "support/stream_capture.h"
#include "support/sync_fixture.h"
#include "support/sync_run.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTest>

#include <sys/mount.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;
using sync_run::Outcome;
using test_support::file_bytes;
using test_support::write_fixture;

namespace {

// The length is counted in bytes: "jpeg body" is announced as 9. "Connection: close" agrees with
// the server hanging up after each answer.
std::string httpAnswer(const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An HTTP server on 127.0.0.1 that sends, for each request, exactly the bytes
// it is told to and then hangs up: answers can be cut off anywhere.
class RawServer
{
public:
    using Answers = std::map<std::string, std::string>;  // request path: the raw bytes sent back

    std::string url(const std::string &path) const { return socket.url(path); }

    // Replaces the whole set at once, so paths of an earlier call answer 404 unless given again.
    // The lock is needed because answerOne() looks paths up on the socket server's thread. The
    // recorded paths are kept, so requested() spans all syncs of a test.
    void answer(Answers next)
    {
        std::lock_guard guard(lock);
        answers = std::move(next);
    }

    // Returns a copy made under the lock, so the caller can go through it while further requests
    // arrive.
    std::vector<std::string> requested() const
    {
        std::lock_guard guard(lock);
        return paths;
    }

private:
    // Sends the bytes for the request's path (404 if none).
    void answerOne(int connection)
    {
        // Read before the lock is taken, so a client that is slow to send its request does not
        // block answer() or requested(). Without a path nothing is recorded or sent.
        const std::optional<std::string> path = socket.read_request_path(connection);
        if (!path)
            return;
        std::string bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        {
            // Covers just the record and the lookup. The bytes are copied out, so sending goes on
            // unlocked and a later answer() cannot change them midway.
            std::lock_guard guard(lock);
            paths.push_back(*path);
            const auto found = answers.find(*path);
            if (found != answers.end())
                bytes = found->second;
        }
        socket.send_all(connection, bytes);
    }

    // Guards both members below; mutable so that the const requested() can take it.
    mutable std::mutex lock;
    Answers answers;
    std::vector<std::string> paths;
    // Last: its thread starts once the members it uses are made, and ends first.
    test_support::SocketServer socket{[this](const test_support::SocketServer &, int connection) { answerOne(connection); }};
};

// Why the process has no mount namespace of its own, if it has none.
std::optional<std::string> noPrivateMounts;

} // namespace

// Each test describes the event with serveGala(), runs sync() and compares the outcome, the files
// and sometimes the requests. Outcome.result tells three cases apart: true for a finished sync,
// false for one that reported its failure, and empty when the failure passed to the caller. Tests
// that need mounts are skipped where they cannot be made.
class TestFaults : public QObject
{
    Q_OBJECT

public:
    // Runs before the application object exists: a namespace can only be made
    // while the process has one thread.
    static void initMain() { noPrivateMounts = test_support::enter_private_mounts(); }

private:
    // The data folder lies inside "disk", the mount point, so a tmpfs mounted there holds
    // everything a sync stores.
    test_support::SyncFixture fixture{u"disk/data"_s, test_support::SyncFixture::Web::Elsewhere};
    // Made anew for each test, so the list of requested paths starts empty.
    std::unique_ptr<RawServer> server;
    QStringList mounts;  // made by this test, unmounted at cleanup, last first

    QString mountPoint() const { return fixture.root(u"disk"_s); }
    QString data(const QString &relative = {}) const { return fixture.data(relative); }
    // Without a file the path ends in a slash: guest("Ana") gives ".../guests/Ana/".
    QString guest(const QString &name, const QString &file = {}) const
    {
        return data(u"cache/events/gala/guests/%1/%2"_s.arg(name, file));
    }

    // The event "gala" with these guests ("NAME" or "NAME=SELFIE BYTES"), each
    // selfie answered whole unless overridden.
    void serveGala(const QStringList &guests, RawServer::Answers overrides = {}, const std::string &record = "{}");
    Outcome sync();

    // Mounts a tmpfs with these options at the mount point, or explains why not.
    std::optional<QString> mountSmallDisk(const char *options);
    std::optional<QString> mountReadOnly(const QString &folder);
    void remount(const char *options);
    // Takes the rest of the disk: its space ("space") or its inodes ("inodes").
    void fill(const QString &what);

private Q_SLOTS:
    void init();
    void cleanup();
    void selfieCutOff_data();
    void selfieCutOff();
    void wholeAnswersStoredInEveryFraming_data();
    void wholeAnswersStoredInEveryFraming();
    void eventAnswerCutOffMakesNothing();
    void selfieLargerThanTheFreeSpace();
    void diskFullEndsTheSyncAtTheFailingStep_data();
    void diskFullEndsTheSyncAtTheFailingStep();
    void readOnlyDataFolderChangesNothing();
    void workerRewritingBothFilesWhileTheWindowReads();
    void refreshRunningOutOfMemoryWritesNothing();
};

// Builds one answer per selfie and one for the event that lists the guests with their selfie
// addresses. Names and record are put into the JSON as they are, so names may not need escaping
// and the record has to be valid JSON.
void TestFaults::serveGala(const QStringList &guests, RawServer::Answers overrides, const std::string &record)
{
    RawServer::Answers answers;
    std::string list;
    for (const QString &entry : guests) {
        const std::string name = entry.section(u'=', 0, 0).toStdString();
        // "Bo=xyz" gives the name Bo and the bytes xyz; further equals signs stay in the bytes. A
        // plain "Ana" gets "jpeg Ana", so each guest's file can be recognised by its content.
        const std::string selfie = entry.contains(u'=') ? entry.section(u'=', 1).toStdString() : "jpeg " + name;
        const std::string path = "/selfie/" + name;
        answers[path] = httpAnswer(selfie);
        list += std::string(list.empty() ? "" : ", ") + R"({"name": ")" + name + R"(", "selfieUrl": ")" + server->url(path) + "\"}";
    }
    answers["/api/operator/event/gala"] = httpAnswer(R"({"event": )" + record + R"(, "guests": [)" + list + "]}");
    // Applied last so that they win over the answers built above, the event's own included. They
    // can also add paths no guest has, such as a redirect's target.
    for (auto &[path, bytes] : overrides)
        answers[path] = bytes;
    server->answer(std::move(answers));
}

Outcome TestFaults::sync()
{
    return sync_run::run(u"gala"_s);
}

// Returns nothing on success, otherwise the reason, which the callers pass to QSKIP. To be called
// before the first sync: a mount hides whatever the folder already held.
std::optional<QString> TestFaults::mountSmallDisk(const char *options)
{
    if (noPrivateMounts)
        return u"mounting a small file system needs a mount namespace: "_s + QString::fromStdString(*noPrivateMounts);
    QDir().mkpath(mountPoint());
    if (::mount("tmpfs", QFile::encodeName(mountPoint()).constData(), "tmpfs", 0, options) != 0)
        return u"cannot mount a tmpfs: "_s + QString::fromLocal8Bit(std::strerror(errno));
    // Noted after the mount has succeeded, so cleanup() does not try to unmount something that was
    // never mounted.
    mounts << mountPoint();
    return std::nullopt;
}

// Binds the folder onto itself, so the contents stay visible at the same path while just this
// mount is made read-only.
std::optional<QString> TestFaults::mountReadOnly(const QString &folder)
{
    if (noPrivateMounts)
        return u"a read-only bind mount needs a mount namespace: "_s + QString::fromStdString(*noPrivateMounts);
    const QByteArray path = QFile::encodeName(folder);
    if (::mount(path.constData(), path.constData(), nullptr, MS_BIND, nullptr) != 0)
        return u"cannot bind-mount the data folder: "_s + QString::fromLocal8Bit(std::strerror(errno));
    // Noted between the two steps: the bind mount exists even if making it read-only fails, and
    // has to be undone in that case too.
    mounts << folder;
    // A second call is needed because Linux ignores the read-only flag when a bind mount is first
    // made.
    if (::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return u"cannot make the bind mount read-only: "_s + QString::fromLocal8Bit(std::strerror(errno));
    return std::nullopt;
}

// Changes the limits of the mounted tmpfs and keeps its files. The tests need the new size to go
// on, so a failure ends the program instead of skipping.
void TestFaults::remount(const char *options)
{
    if (::mount("tmpfs", QFile::encodeName(mountPoint()).constData(), "tmpfs", MS_REMOUNT, options) != 0)
        qFatal("cannot remount the tmpfs: %s", std::strerror(errno));
}

void TestFaults::fill(const QString &what)
{
    const QString folder = data(u"filler"_s);
    QDir().mkpath(folder);
    // Empty files use up inodes without taking data space. Each is closed at the end of its round,
    // so the loop stops at the file system's limit and not at the limit on open files.
    if (what == u"inodes"_s) {
        for (int i = 0;; ++i) {
            QFile file(folder + u"/%1"_s.arg(i));
            if (!file.open(QIODevice::WriteOnly))
                return;
        }
    }
    QFile file(folder + u"/space"_s);
    // Unbuffered, so that write() reports what the file system says; a buffer could accept bytes
    // the full disk then refuses.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        qFatal("cannot make the filler file");
    const QByteArray block(4096, 'f');
    // A short write still counts as progress, so the loop goes on until nothing more is taken.
    while (file.write(block) > 0) {
    }
}

// The order matters: the settings need the server's address, which is known once the server
// exists. The last value switches web calls on.
void TestFaults::init()
{
    fixture.begin();
    server = std::make_unique<RawServer>();
    remote_api::init_settings({QString::fromStdString(server->url({})), true});
}

void TestFaults::cleanup()
{
    // Ends the server's thread before the folders go.
    server.reset();
    // Last first, since a later mount may lie on an earlier one, and all of them before the
    // fixture ends.
    while (!mounts.isEmpty()) {
        const QString at = mounts.takeLast();
        // MNT_DETACH takes the mount out of the tree even if something still uses it. A failure is
        // a warning, so the remaining mounts are still undone.
        if (::umount2(QFile::encodeName(at).constData(), MNT_DETACH) != 0)
            qWarning("cannot unmount %s: %s", qPrintable(at), std::strerror(errno));
    }
    fixture.end();
}

void TestFaults::selfieCutOff_data()
{
    QTest::addColumn<QByteArray>("answer");       // Ana's selfie answer, cut off
    QTest::addColumn<QString>("description");     // of the failure line, after the guest name

    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QString transferCutOff = u"{reason}"_s;
    // 400 of the 1000 announced bytes arrive.
    QTest::newRow("body shorter than its Content-Length") << head + QByteArray(400, 'j') << transferCutOff;
    QTest::newRow("closed right after the head") << head << transferCutOff;
    // Chunk sizes are hexadecimal: "100" announces 256 bytes and 100 follow.
    QTest::newRow("chunked, cut off inside a chunk") << chunked + "100\r\n" + QByteArray(100, 'j') << transferCutOff;
    // The one chunk is whole (hexadecimal 10 is 16 bytes), so what shows the cut is the missing
    // zero-size chunk that should end the body.
    QTest::newRow("chunked, no last chunk") << chunked + "10\r\n" + QByteArray(16, 'j') + "\r\n" << transferCutOff;
    const QString headCutOff = u"The connection closed before the answer's head was complete"_s;
    QTest::newRow("head cut off in a header") << QByteArray("HTTP/1.1 200 OK\r\nContent-Le") << headCutOff;
    QTest::newRow("head cut off after the status line") << QByteArray("HTTP/1.1 200 OK\r\n") << headCutOff;
    // This redirect is complete; the answer it leads to is the one that breaks off. selfieCutOff()
    // serves /selfie/cut for this row.
    QTest::newRow("head cut off after a redirect") << QByteArray("HTTP/1.1 302 Found\r\nLocation: /selfie/cut\r\n"
                                                                 "Content-Length: 0\r\n\r\n") << headCutOff;
    QTest::newRow("closed before any answer") << QByteArray() << transferCutOff;
}

// A failure line, no "selfie.jpg", the guests after it handled; the next sync
// fetches the selfie whole.
void TestFaults::selfieCutOff()
{
    QFETCH(QByteArray, answer);
    QFETCH(QString, description);

    // Bo is listed after Ana, so his stored selfie shows that the sync went on past the failure.
    serveGala({u"Ana"_s, u"Bo"_s}, {{"/selfie/Ana", answer.toStdString()}, {"/selfie/cut", "HTTP/1.1 200 OK\r\nX-"}});
    const Outcome first = sync();
    // A lost selfie is reported on a line of its own and does not make the sync as a whole fail.
    QVERIFY2(first.result == true, first.error.c_str());
    const QString mismatch =
        test_support::failure_text_mismatch(QString::fromStdString(first.out), u"Selfie download failed: Ana "_s + description + u'\n');
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY2(!QFileInfo::exists(guest(u"Ana"_s, u"selfie.jpg"_s)), "a cut-off selfie was stored");
    // Hidden files are listed too, so a partial download left under a dotted name would also be
    // found.
    QCOMPARE(QDir(guest(u"Ana"_s)).entryList(QDir::Files | QDir::Hidden), QStringList{u"guest.json"_s});
    QCOMPARE(file_bytes(guest(u"Bo"_s, u"selfie.jpg"_s)), QByteArray("jpeg Bo"));

    // The same guests with no overrides: now Ana's answer is whole.
    serveGala({u"Ana"_s, u"Bo"_s});
    const Outcome second = sync();
    QVERIFY2(second.result == true, second.error.c_str());
    QCOMPARE(second.out, std::string());
    QCOMPARE(file_bytes(guest(u"Ana"_s, u"selfie.jpg"_s)), QByteArray("jpeg Ana"));
    const std::vector<std::string> requested = server->requested();
    QCOMPARE(requested.back(), std::string("/selfie/Ana"));
    // The count spans both syncs: a selfie that is already stored is not fetched again, so the
    // second sync asks for Ana's alone.
    QCOMPARE(std::count(requested.begin(), requested.end(), std::string("/selfie/Bo")), 1);
}

void TestFaults::wholeAnswersStoredInEveryFraming_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("body");

    const QByteArray chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const QByteArray body("jpeg body");
    // The body "jpeg body" is 9 bytes long, the number used in the lengths below.
    QTest::newRow("Content-Length") << "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + body << body;
    // Split as 5 + 4 bytes, "jpeg " and "body", so the sizes and line breaks between the chunks
    // must not end up in the file.
    QTest::newRow("chunked") << chunked + "5\r\njpeg \r\n4\r\nbody\r\n0\r\n\r\n" << body;
    // Header lines after the last chunk belong to the message and not to the body.
    QTest::newRow("chunked with a trailer") << chunked + "9\r\njpeg body\r\n0\r\nX-Check: 1\r\n\r\n" << body;
    QTest::newRow("empty, chunked with a trailer") << chunked + "0\r\nX-Check: 1\r\n\r\n" << QByteArray();
    // With neither a length nor chunks, the closing of the connection is the regular end of the
    // body, unlike in the cut-off rows.
    QTest::newRow("ended by closing") << "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body << body;
    // The 100 answer is provisional; the body belongs to the 200 answer that follows it on the
    // same connection.
    QTest::newRow("after an interim answer")
        << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n" + body << body;
    QTest::newRow("after a redirect")
        << QByteArray("HTTP/1.1 301 Moved\r\nLocation: /selfie/moved\r\nContent-Length: 0\r\n\r\n") << body;
}

// However a whole answer is framed, its body is stored.
void TestFaults::wholeAnswersStoredInEveryFraming()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, body);
    // /selfie/moved is the target of the redirect row; the other rows do not ask for it.
    serveGala({u"Ana"_s}, {{"/selfie/Ana", answer.toStdString()}, {"/selfie/moved", httpAnswer("jpeg body")}});
    const Outcome outcome = sync();
    QVERIFY2(outcome.result == true, outcome.error.c_str());
    QCOMPARE(outcome.out, std::string());
    QCOMPARE(file_bytes(guest(u"Ana"_s, u"selfie.jpg"_s)), body);
}

void TestFaults::eventAnswerCutOffMakesNothing()
{
    // Complete JSON of 29 bytes, announced as 100 below. A parser would accept it, so the missing
    // bytes are the sole sign that the answer was cut off.
    const std::string body = R"({"guests": [{"name": "Ana"}]})";
    serveGala({}, {{"/api/operator/event/gala", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body}});
    const Outcome outcome = sync();
    // False and not empty: the failure is reported on the output and the sync returns, where a
    // selfie's failure would leave the result true.
    QVERIFY2(outcome.result == false, outcome.error.c_str());
    const QString mismatch =
        test_support::failure_text_mismatch(QString::fromStdString(outcome.out), u"Remote event sync failed: {reason}\n"_s);
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    QVERIFY2(!QFileInfo::exists(data(u"cache/events/gala"_s)), "the event folder was made");
}

// The download succeeds, the write cannot: the failure line, no partial file,
// and once there is room the next sync fetches it.
void TestFaults::selfieLargerThanTheFreeSpace()
{
    // Mounted before the first sync, so that the data folder is made on the small disk.
    if (const std::optional<QString> why = mountSmallDisk("size=256k"))
        QSKIP(qPrintable(*why));
    // Bo's selfie is 1 MiB, four times the whole disk, while Ana's and Cy's are a few bytes. Cy
    // comes after Bo: if a partial file kept the disk full, his selfie could not be stored either.
    serveGala({u"Ana"_s, u"Bo="_s + QString(1024 * 1024, u'b'), u"Cy"_s});
    const Outcome first = sync();
    QVERIFY2(first.result == true, first.error.c_str());
    const QString bo = guest(u"Bo"_s, u"selfie.jpg"_s);
    QCOMPARE(QString::fromStdString(first.out), u"Selfie download failed: Bo Cannot write %1: No space left on device\n"_s.arg(bo));
    QVERIFY2(!QFileInfo::exists(bo), "a partly written selfie was left behind");
    QCOMPARE(file_bytes(guest(u"Ana"_s, u"selfie.jpg"_s)), QByteArray("jpeg Ana"));
    QCOMPARE(file_bytes(guest(u"Cy"_s, u"selfie.jpg"_s)), QByteArray("jpeg Cy"));

    // Growing the disk keeps Ana's and Cy's files, so the second sync has Bo's selfie left to
    // fetch.
    remount("size=4m");
    const Outcome second = sync();
    QVERIFY2(second.result == true, second.error.c_str());
    QCOMPARE(second.out, std::string());
    QCOMPARE(file_bytes(bo).size(), qsizetype(1024 * 1024));
}

void TestFaults::diskFullEndsTheSyncAtTheFailingStep_data()
{
    QTest::addColumn<QString>("fill");           // what runs out after the first sync
    QTest::addColumn<QByteArray>("record");      // the event record at the second sync
    QTest::addColumn<QString>("failing");        // the path the failure names, in the event folder
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QStringList>("unchanged");  // files of the first sync, in the event folder

    // The files of a guest already stored by the first sync, which no failure in the second may
    // touch.
    const QStringList ana{u"guests/Ana/guest.json"_s, u"guests/Ana/selfie.jpg"_s};
    const QString cannotWrite = u"Cannot write %1: No space left on device"_s;
    // The %1 stays open here; the test fills in the event folder plus the failing path.
    QTest::newRow("no inode for a new guest's folder")
        << u"inodes"_s << QByteArray("{}") << u"guests/Bo"_s << u"Cannot create folder %1: No space left on device"_s
        << ana + QStringList{u"event.json"_s};
    QTest::newRow("no space for a new guest's record")
        << u"space"_s << QByteArray("{}") << u"guests/Bo/guest.json"_s << cannotWrite << ana + QStringList{u"event.json"_s};
    // Records are written over the old file, emptied first: this one is cut short.
    QTest::newRow("no space for a grown event record")
        << u"space"_s << R"({"about": ")" + QByteArray(64 * 1024, 'a') + "\"}" << u"event.json"_s << cannotWrite << ana;
}

// The failure passes to the caller at the failing step; what came before stays.
void TestFaults::diskFullEndsTheSyncAtTheFailingStep()
{
    QFETCH(QString, fill);
    QFETCH(QByteArray, record);
    QFETCH(QString, failing);
    QFETCH(QString, reason);
    QFETCH(QStringList, unchanged);

    // Low limits keep the filling short: at most 64 files or 1 MiB.
    if (const std::optional<QString> why = mountSmallDisk("size=1m,nr_inodes=64"))
        QSKIP(qPrintable(*why));
    serveGala({u"Ana"_s});
    const Outcome first = sync();
    QVERIFY2(first.result == true, first.error.c_str());
    // Taken before filling. The filler lies beside the cache folder, so it does not show up in
    // either tree.
    const test_support::FolderTree before = test_support::folder_tree(data(u"cache"_s));
    // The column variable hides the method of the same name, hence this->.
    this->fill(fill);

    serveGala({u"Ana"_s, u"Bo"_s}, {}, record.toStdString());
    const Outcome second = sync();
    // Empty, not false: a disk that refuses a record or a folder is not turned into a reported
    // failure but handed to the caller.
    QVERIFY2(!second.result, "the failure did not reach the caller");
    const QString event = data(u"cache/events/gala/"_s);
    QCOMPARE(QString::fromStdString(second.error), reason.arg(event + failing));
    // The reason is in the error alone; no failure line may be printed as well.
    QCOMPARE(second.out, std::string());
    const test_support::FolderTree after = test_support::folder_tree(data(u"cache"_s));
    for (const QString &file : unchanged) {
        const std::string name = (u"events/gala/"_s + file).toStdString();
        // The presence check comes first, so that a file that has vanished gives this message too.
        QVERIFY2(after.contains(name) && after.at(name) == before.at(name), qPrintable(u"changed: "_s + file));
    }
    // Holds in every row, because the selfie would come after each of the failing steps.
    QVERIFY2(!QFileInfo::exists(guest(u"Bo"_s, u"selfie.jpg"_s)), "the sync went on after the failure");
}

void TestFaults::readOnlyDataFolderChangesNothing()
{
    serveGala({u"Ana"_s});
    // A normal sync while the folder is still writable, so there is something the second one could
    // damage.
    QVERIFY(sync().result == true);
    const test_support::FolderTree before = test_support::folder_tree(data());
    // data() ends in a slash, which is cut off for the mount path.
    if (const std::optional<QString> why = mountReadOnly(data().chopped(1)))
        QSKIP(qPrintable(*why));

    // The changed name forces event.json to be rewritten, and that is where the sync has to stop,
    // before it reaches the new guest Bo.
    serveGala({u"Ana"_s, u"Bo"_s}, {}, R"({"slug": "gala", "name": "renamed"})");
    const Outcome outcome = sync();
    QVERIFY2(!outcome.result, "the failure did not reach the caller");
    QCOMPARE(QString::fromStdString(outcome.error),
             u"Cannot write %1: Read-only file system"_s.arg(data(u"cache/events/gala/event.json"_s)));
    QVERIFY2(test_support::folder_tree(data()) == before, "the data folder changed");
    QVERIFY2(!QFileInfo::exists(guest(u"Bo"_s)), "a folder was made");
}

// A real child rewrites both files in place (emptied, then written in pieces)
// hundreds of times a second while the shown window refreshes as fast as it
// can. Every counter triple shown must be one the writer wrote, never going
// back, and every log text shown a prefix of a log the writer wrote.
// KESTRION_TORN_READ_SECONDS sets how long the writer runs (10 s unless set).
void TestFaults::workerRewritingBothFilesWhileTheWindowReads()
{
    const QString python = QStandardPaths::findExecutable(u"python3"_s);
    if (python.isEmpty())
        QSKIP("python3 is needed for the writer");
    // A variable that is set but is not a number counts as 0; the writer then stops after its
    // first version.
    const int seconds = qEnvironmentVariableIsSet("KESTRION_TORN_READ_SECONDS")
        ? qEnvironmentVariableIntValue("KESTRION_TORN_READ_SECONDS") : 10;

    // Version v: counters (v, v // 3, 100 + v % 7); the log of generation
    // v // 300 with v % 300 + 1 lines, CR LF, letters beyond ASCII split
    // across the pieces it is written in.
    const char *const writer = R"(import os, sys, time
status_path, log_path, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])

def line(gen, i):
    return f"gen {gen} line {i} J\u00fcrgen \u20ac {'x' * (i % 40)}\r\n"

def rewrite(path, data, piece):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    for at in range(0, len(data), piece):
        os.write(fd, data[at:at + piece])
    os.close(fd)

end = time.monotonic() + seconds
v = 0
while True:
    v += 1
    status = '{"processed": %d, "matches": %d, "guests": %d}' % (v, v // 3, 100 + v % 7)
    rewrite(status_path, status.encode("ascii"), 16)
    gen, count = v // 300, v % 300 + 1
    rewrite(log_path, "".join(line(gen, i) for i in range(count)).encode("utf-8"), 1001)
    if time.monotonic() >= end:
        break
    time.sleep(0.001)
print(v)
)";
    const QString script = fixture.root(u"writer.py"_s);
    write_fixture(script, writer);
    // Repeats the writer's line format for all 300 lines of a generation, but with a plain line
    // break, as the view shows the CR LF. Both have to be changed together.
    const auto fullLog = [](int gen) {
        QString text;
        for (int i = 0; i < 300; ++i)
            text += u"gen %1 line %2 J\u00fcrgen \u20ac %3\n"_s.arg(gen).arg(i).arg(QString(i % 40, u'x'));
        return text;
    };

    // Web calls are switched off again after init(), so the window shows what the two files hold
    // and asks no server.
    remote_api::init_settings({QString::fromStdString(server->url({})), false});
    EventLauncher window;
    window.show();
    auto *view = window.findChild<ActivityLog *>(u"logView"_s);
    // In the order of the writer's triple, which check() relies on when it compares by index.
    const std::array<QLabel *, 3> labels{window.findChild<QLabel *>(u"processed"_s),
                                         window.findChild<QLabel *>(u"matches"_s),
                                         window.findChild<QLabel *>(u"guests"_s)};
    const QRegularExpression counterText(u"^(Processed Photos|Matches Found|Guests Loaded): (\\d+)$"_s);
    const QRegularExpression firstLine(u"^gen (\\d+) line 0 "_s);
    const paths::Locations &locations = paths::locations();

    QProcess child;
    // The arguments follow the order in which the script reads them: status file, log, seconds.
    child.start(python, {script, locations.STATUS_FILE, locations.WORKER_LOG_FILE, QString::number(seconds)});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));

    long long lastProcessed = 0;
    int ticks = 0;
    int tornStatusReads = 0;
    int tornLogReads = 0;
    int partialLogsShown = 0;
    // Full text by generation, built once and reused, since up to 300 versions share one
    // generation.
    std::map<int, QString> fullLogs;
    const QString startupLines = view->toPlainText();
    QString lastShown;
    // Gives the details as a warning and returns false, since the QVERIFY2 in the loop has a fixed
    // message.
    const auto check = [&]() -> bool {
        std::array<long long, 3> shown{};
        for (size_t i = 0; i < labels.size(); ++i) {
            const QRegularExpressionMatch match = counterText.match(labels[i]->text());
            if (!match.hasMatch()) {
                qWarning("label shows %s", qPrintable(labels[i]->text()));
                return false;
            }
            shown[i] = match.captured(2).toLongLong();
        }
        const long long processedShown = shown[0];
        // Version 10 must show 10, 3 and 103; a mix of two versions breaks one of the relations.
        // Zero is left out because the writer starts at 1: it means no status has been shown yet.
        if (processedShown != 0 && (shown[1] != processedShown / 3 || shown[2] != 100 + processedShown % 7)) {
            qWarning("torn counters: %lld %lld %lld", shown[0], shown[1], shown[2]);
            return false;
        }
        // A failed read has to leave the last counters standing. Falling back to zero would be
        // caught here.
        if (processedShown < lastProcessed) {
            qWarning("counters went back from %lld to %lld", lastProcessed, processedShown);
            return false;
        }
        lastProcessed = processedShown;

        const QString text = view->toPlainText();
        // An unchanged text was checked before, so the costly comparison is left out.
        if (text == lastShown)
            return true;
        lastShown = text;
        // The start-up lines stand until the first log is shown, and an empty text is what a read
        // right after the emptying gives.
        if (text.isEmpty() || text == startupLines)
            return true;
        const QRegularExpressionMatch match = firstLine.match(text);
        if (!match.hasMatch()) {
            qWarning("the log view shows text the writer never wrote: %s", qPrintable(text.left(80)));
            return false;
        }
        const int gen = match.captured(1).toInt();
        auto found = fullLogs.find(gen);
        if (found == fullLogs.end())
            found = fullLogs.emplace(gen, fullLog(gen)).first;
        // Within a generation the log just gains lines, so every state of it, even one caught in
        // mid-write, is a prefix of the full text. Version 605, for example, is generation 2 with
        // 6 lines.
        if (!found->second.startsWith(text)) {
            qWarning("the log view shows a log the writer never wrote, of %lld characters", qlonglong(text.size()));
            return false;
        }
        // A log that stops inside a line is allowed and is counted for the summary.
        if (!text.endsWith(u'\n'))
            ++partialLogsShown;
        return true;
    };

    while (child.state() != QProcess::NotRunning) {
        // Called directly, to refresh far more often than waiting between ticks would allow.
        window.updateDashboard();
        QCoreApplication::processEvents();
        ++ticks;
        // Separate reads of the same files, counted for the summary: they show how often a read
        // failed while the writer was at work. They decide nothing.
        tornStatusReads += !status_file::read_status(locations.STATUS_FILE) ? 1 : 0;
        tornLogReads += !worker_log::read_worker_log(locations.WORKER_LOG_FILE) ? 1 : 0;
        QVERIFY2(check(), "the window showed a value the writer never wrote");
        // A wait of zero lets QProcess notice the child's end without delaying the loop.
        if (child.state() == QProcess::Running)
            child.waitForFinished(0);
    }
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    // The writer prints its last version number, from which the final state can be worked out.
    const long long last = child.readAllStandardOutput().trimmed().toLongLong();
    qInfo("%d ticks over %d versions; reads that failed and were dropped: %d of the status file, %d of the log; "
          "cut-off logs shown: %d",
          ticks, int(last), tornStatusReads, tornLogReads, partialLogsShown);

    // The files are at rest now, so this refresh has to show exactly the last version.
    window.updateDashboard();
    QVERIFY(check());
    QCOMPARE(labels[0]->text(), u"Processed Photos: %1"_s.arg(last));
    QCOMPARE(view->toPlainText(), fullLog(int(last / 300)).section(u'\n', 0, int(last % 300)) + u'\n');
}

// A log far larger than the memory left makes the refresh fail for real; the
// tick reports nothing on either stream, shows the counters and leaves the
// activity log as it was.
void TestFaults::refreshRunningOutOfMemoryWritesNothing()
{
    if (!test_support::ADDRESS_SPACE_CAN_BE_CAPPED)
        QSKIP("AddressSanitizer reserves more address space than any cap leaves");
    // Made before the cap is set, so that building the window does not run short of memory.
    EventLauncher window;
    auto *log = window.findChild<ActivityLog *>(u"logView"_s);
    const QString shownBefore = log->toPlainText();
    const paths::Locations &locations = paths::locations();
    {
        QFile file(locations.WORKER_LOG_FILE);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 64 bytes times 16384 is 1 MiB; 128 of them make a log of 128 MiB, twice the room the cap
        // leaves.
        const QByteArray megabyte = (QByteArray(63, 'x') + '\n').repeated(1 << 14);
        for (int i = 0; i < 128; ++i)
            QVERIFY(file.write(megabyte) == megabyte.size());
    }
    test_support::write_fixture(locations.STATUS_FILE, R"({"processed": 7, "matches": 2, "guests": 3})");

    test_support::StreamCapture out(test_support::StreamCapture::Stream::Out);
    test_support::StreamCapture err(test_support::StreamCapture::Stream::Err);
    {
        // The cap lasts for this block alone, so the checks afterwards have memory again.
        const test_support::AddressSpaceCap cap(64 << 20); // room for the tick's small work, not for the log
        QVERIFY(cap.isSet());
        window.updateDashboard();
    }
    // Stopped before the checks, so that the test's own messages are not captured.
    out.stop();
    err.stop();

    QVERIFY2(out.bytes().isEmpty(), out.bytes().constData());
    QVERIFY2(err.bytes().isEmpty(), err.bytes().constData());
    // The new counters show that the tick did run and handled the status file although the log
    // could not be read.
    QCOMPARE(window.findChild<QLabel *>(u"processed"_s)->text(), u"Processed Photos: 7"_s);
    QCOMPARE(window.findChild<QLabel *>(u"guests"_s)->text(), u"Guests Loaded: 3"_s);
    QCOMPARE(log->toPlainText(), shownBefore);
}

// Calls initMain() before it makes the application object, which gives the mount namespace its
// single-threaded moment.
QTEST_MAIN(TestFaults)
#include "test_faults.moc"
