// What an exchange does with a server that sends without end outside the
// body (heads, trailers, chunk framing), or in an encoding nobody asked for:
// each ends in its failure line after a bounded number of bytes, and a selfie
// that fails leaves no file. Where the system allows it, every exchange runs
// under an address-space limit, so that a fault shows as a failed run rather
// than as a machine out of memory.

#include "base/remote_api.h"
#include "support/failure_line.h"
#include "support/file_contents.h"
#include "support/local_server.h"
#include "support/socket_server.h"
#include "support/stream_capture.h"
#include "support/sync_run.h"
#include "support/test_startup.h"
#ifdef Q_OS_LINUX
#include "support/address_space.h"
#endif

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

using namespace Qt::StringLiterals;

namespace {

// What a server sends for one path: the bytes of head, then piece again and
// again until the client hangs up (or FloodServer::MAX_FLOOD bytes went out).
// Without a piece the answer is the head alone.
struct Flood {
    std::string head;
    std::string piece;
};

// An HTTP server on 127.0.0.1 that answers one connection at a time with the
// flood for the request's path, 404 for any other path.
class FloodServer
{
public:
    // Far more than any limit of the launcher lets through.
    static constexpr std::uint64_t MAX_FLOOD = std::uint64_t(1) << 30;

    std::string url(const std::string &path) const { return server.url(path); }

    void answer(const std::string &path, Flood flood)
    {
        std::lock_guard guard(lock);
        floods[path] = std::move(flood);
    }

    // The bytes of the last flood that went out, and whether the client hung
    // up before the server gave up.
    std::uint64_t flooded() const { return sent; }
    bool clientHungUp() const { return hung_up; }

private:
    void answer_one(const test_support::SocketServer &socket, int connection)
    {
        const std::optional<std::string> path = socket.read_request_path(connection);
        if (!path)
            return;
        Flood flood{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
        {
            std::lock_guard guard(lock);
            const auto found = floods.find(*path);
            if (found != floods.end())
                flood = found->second;
        }
        if (!socket.send_all(connection, flood.head) || flood.piece.empty())
            return;
        sent = 0;
        hung_up = false;
        // Many pieces per send: the client's reading, not the server, sets the pace.
        std::string pieces;
        while (pieces.size() < (1 << 16))
            pieces += flood.piece;
        while (sent < MAX_FLOOD) {
            if (!socket.send_all(connection, pieces)) {
                hung_up = !socket.stopping();
                return;
            }
            sent += pieces.size();
        }
    }

    std::atomic<std::uint64_t> sent = 0;
    std::atomic<bool> hung_up = false;
    std::mutex lock;
    std::map<std::string, Flood> floods;
    // Last: it ends before the members its answers use.
    test_support::SocketServer server{[this](const test_support::SocketServer &socket, int connection) {
        answer_one(socket, connection);
    }};
};

// Stands for an answer in the deflate transfer coding: a zlib stream of 256 MB
// of zeros, a quarter of a megabyte that a decoder would turn into all of
// them. Made only for its own row.
const QByteArray DEFLATED_ZEROS = "{deflated zeros}";

QByteArray deflatedZeros()
{
    const QByteArray packed = qCompress(QByteArray(256 << 20, '\0'), 9).mid(4);
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: deflate\r\nContent-Length: " + QByteArray::number(packed.size())
        + "\r\nConnection: close\r\n\r\n" + packed;
}

#ifdef Q_OS_LINUX
// Room for a body at its limit, twice over while it grows, and the rest of one exchange.
constexpr rlim_t HEADROOM = rlim_t(512) << 20;
#endif

enum class Call { EventList, Selfie, StatusUpdate };

} // namespace

Q_DECLARE_METATYPE(Call)

class TestHostileExchanges : public QObject
{
    Q_OBJECT

private:
    std::optional<QTemporaryDir> root;
    std::unique_ptr<FloodServer> server;

    QString guest(const QString &file = {}) const { return root->filePath(u"data/cache/events/gala/guests/Ana/"_s + file); }

private Q_SLOTS:
    void init();
    void cleanup();
    void floodsEndInTheirFailureLine_data();
    void floodsEndInTheirFailureLine();
    void contentEncodingKeptAsSent();
    void credentialsNeverSent_data();
    void credentialsNeverSent();
};

void TestHostileExchanges::init()
{
    root.emplace();
    QVERIFY(root->isValid());
    test_startup::startOffline(root->filePath(u"data"_s), root->path());
    server = std::make_unique<FloodServer>();
    remote_api::init_settings({QString::fromStdString(server->url({})), true});
}

void TestHostileExchanges::cleanup()
{
    server.reset();
    root.reset();
}

void TestHostileExchanges::floodsEndInTheirFailureLine_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<QString>("description");  // of the failure line, after its context

    const QString heads = u"The answer's heads and trailers are longer than the limit of 262144 bytes"_s;
    const QString framing = u"The answer's body took more than 134217728 bytes on the connection (chunk sizes, "
                            u"extensions and trailers), twice its limit of 67108864 bytes"_s;
    const QString tooLong = u"The answer is longer than the limit of 67108864 bytes"_s;
    const QByteArray chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const QByteArray trailer = "X-Trailer: " + QByteArray(100, 't') + "\r\n";
    const QByteArray afterLastChunk = chunked + "2\r\n{}\r\n0\r\n";

    QTest::newRow("event list: endless trailers") << Call::EventList << afterLastChunk << trailer << heads;
    QTest::newRow("selfie: endless trailers") << Call::Selfie << chunked + "4\r\njpeg\r\n0\r\n" << trailer << heads;
    QTest::newRow("event list: endless head lines") << Call::EventList << QByteArray("HTTP/1.1 200 OK\r\n")
                                                    << "X-Head: " + QByteArray(100, 'h') + "\r\n" << heads;
    // curl bounds each head by itself, not the heads of one exchange together.
    QTest::newRow("event list: redirects, each with a 200 KB head")
        << Call::EventList
        << "HTTP/1.1 302 Found\r\nLocation: /api/operator/events\r\nContent-Length: 0\r\n"
               + ("X-Head: " + QByteArray(1000, 'h') + "\r\n").repeated(200) + "\r\n"
        << QByteArray() << heads;
    QTest::newRow("event list: endless interim answers") << Call::EventList << QByteArray()
                                                         << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << heads;
    QTest::newRow("event list: one-byte chunks with 1,000-byte extensions")
        << Call::EventList << chunked << "1;" + QByteArray(1000, 'e') + "\r\n \r\n" << framing;
    QTest::newRow("selfie: one-byte chunks with 1,000-byte extensions")
        << Call::Selfie << chunked << "1;" + QByteArray(1000, 'e') + "\r\nj\r\n" << framing;
    QTest::newRow("event list: one endless extension") << Call::EventList << chunked + "1;" << QByteArray(1000, 'e')
                                                       << framing;
    QTest::newRow("event list: a redirect with an endless chunked body")
        << Call::EventList << QByteArray("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nTransfer-Encoding: chunked\r\n\r\n")
        << "3e8\r\n" + QByteArray(1000, 'r') + "\r\n" << framing;
    QTest::newRow("selfie: endless body") << Call::Selfie << chunked << "10000\r\n" + QByteArray(0x10000, 'j') + "\r\n"
                                          << tooLong;
    QTest::newRow("status update: endless answer, never read")
        << Call::StatusUpdate << chunked << "10000\r\n" + QByteArray(0x10000, ' ') + "\r\n" << tooLong;
    // Refused at the head: nothing is decoded, so a few kilobytes stay a few kilobytes.
    const QString deflate = u"The answer comes in the transfer encoding \"deflate\", which the launcher does not ask for "
                            u"and does not decode"_s;
    QTest::newRow("event list: deflate transfer coding of 256 MB")
        << Call::EventList << DEFLATED_ZEROS << QByteArray() << deflate;
    QTest::newRow("selfie: gzip and chunked transfer codings")
        << Call::Selfie << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n") << QByteArray("\x1f\x8b")
        << u"The answer comes in the transfer encoding \"gzip\", which the launcher does not ask for and does not decode"_s;
    QTest::newRow("selfie: Content-Length beyond the limit")
        << Call::Selfie << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n") << QByteArray(4096, 'j')
        << tooLong;
}

void TestHostileExchanges::floodsEndInTheirFailureLine()
{
    QFETCH(Call, call);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(QString, description);
    if (head == DEFLATED_ZEROS)
        head = deflatedZeros();

    const std::string flooded = call == Call::EventList ? "/api/operator/events"
        : call == Call::Selfie                          ? "/selfie"
                                                        : "/api/operator/status";
    server->answer(flooded, {head.toStdString(), piece.toStdString()});
    const std::string detail = R"({"guests": [{"name": "Ana", "selfieUrl": ")" + server->url("/selfie") + "\"}]}";
    server->answer("/api/operator/event/gala", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(detail.size())
                                                    + "\r\nConnection: close\r\n\r\n" + detail, {}});

    sync_run::Outcome outcome;
    {
#ifdef Q_OS_LINUX
        std::optional<test_support::AddressSpaceCap> cap;
        if (test_support::ADDRESS_SPACE_CAN_BE_CAPPED)
            cap.emplace(HEADROOM);
#endif
        switch (call) {
        case Call::EventList:
            outcome.out = test_support::capture_stdout([&] { outcome.result = !remote_api::fetch_remote_events().isEmpty(); });
            break;
        case Call::Selfie: outcome = sync_run::run(u"gala"_s); break;
        case Call::StatusUpdate:
            outcome.out = test_support::capture_stdout([&] { outcome.result = remote_api::update_remote_status(u"gala"_s, 1, 2, 3); });
            break;
        }
    }
    const QString context = call == Call::EventList ? u"Remote events fetch failed: "_s
        : call == Call::Selfie                      ? u"Selfie download failed: Ana "_s
                                                    : u"Remote status update failed: "_s;
    const QString mismatch = test_support::failure_text_mismatch(QString::fromStdString(outcome.out), context + description + u'\n');
    QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    if (call == Call::Selfie) {
        QCOMPARE(outcome.result, std::optional<bool>(true));
        QCOMPARE(QDir(guest()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
                 QStringList{u"guest.json"_s});
    } else {
        QCOMPARE(outcome.result, std::optional<bool>(false));
    }
    if (!piece.isEmpty()) {
        QTRY_VERIFY2(server->clientHungUp(), "the launcher read the flood to its end");
        QVERIFY2(server->flooded() < FloodServer::MAX_FLOOD, "the launcher read the flood to its end");
        qInfo("%llu bytes of the flood went out before the launcher hung up",
              static_cast<unsigned long long>(server->flooded()));
    }
}

// Nothing asks for a content coding, so a selfie in one is stored as it came.
void TestHostileExchanges::contentEncodingKeptAsSent()
{
    const std::string packed = qCompress(QByteArray(1 << 20, 'j'), 9).mid(4).toStdString();
    server->answer("/selfie", {"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: "
                                   + std::to_string(packed.size()) + "\r\nConnection: close\r\n\r\n" + packed, {}});
    const std::string detail = R"({"guests": [{"name": "Ana", "selfieUrl": ")" + server->url("/selfie") + "\"}]}";
    server->answer("/api/operator/event/gala", {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(detail.size())
                                                    + "\r\nConnection: close\r\n\r\n" + detail, {}});
    const sync_run::Outcome outcome = sync_run::run(u"gala"_s);
    QCOMPARE(outcome.result, std::optional<bool>(true));
    QCOMPARE(outcome.out, std::string());
    QCOMPARE(test_support::file_bytes(guest(u"selfie.jpg"_s)).toStdString(), packed);
}

void TestHostileExchanges::credentialsNeverSent_data()
{
    QTest::addColumn<QString>("base");     // "{base}" is a local server's address
    QTest::addColumn<QString>("selfie");   // the selfie address in the event's answer
    QTest::addColumn<QStringList>("out");  // the failure lines
    QTest::addColumn<int>("requests");     // that reached the server

    const QString refused = u"The address \"%1\" holds a user name or password: the launcher sends no credentials"_s;
    QTest::newRow("base address with a password")
        << u"http://ana:secret@{host}"_s << u"{base}/selfie"_s
        << QStringList{u"Remote event sync failed: "_s + refused.arg(u"http://ana:***@{host}/api/operator/event/gala"_s)}
        << 0;
    QTest::newRow("base address with a user name") << u"http://ana@{host}"_s << u"{base}/selfie"_s
                                                   << QStringList{u"Remote event sync failed: "_s
                                                                  + refused.arg(u"http://ana@{host}/api/operator/event/gala"_s)}
                                                   << 0;
    QTest::newRow("selfie address with a password")
        << u"{base}"_s << u"http://ana:secret@{host}/selfie"_s
        << QStringList{u"Selfie download failed: Ana "_s + refused.arg(u"http://ana:***@{host}/selfie"_s)} << 1;
    // A redirect's address is followed, without its credentials.
    QTest::newRow("redirect to an address with a password") << u"{base}"_s << u"{base}/redirect"_s << QStringList() << 3;
}

void TestHostileExchanges::credentialsNeverSent()
{
    QFETCH(QString, base);
    QFETCH(QString, selfie);
    QFETCH(QStringList, out);
    QFETCH(int, requests);

    test_support::LocalServer web;
    const std::string selfieAddress = web.with_base(selfie.toStdString());
    web.respond([&](const test_support::Received &request, httplib::Response &response) {
        if (request.path == "/api/operator/event/gala")
            response.set_content(R"({"guests": [{"name": "Ana", "selfieUrl": ")" + selfieAddress + "\"}]}", "application/json");
        else if (request.path == "/redirect")
            response.set_redirect(web.with_base(std::string("http://ana:secret@{host}/selfie")));
        else
            response.set_content("jpeg", "image/jpeg");
    });
    remote_api::init_settings({web.with_base(base), true});
    const sync_run::Outcome outcome = sync_run::run(u"gala"_s);
    QString expected;
    for (const QString &line : out)
        expected += web.with_base(line) + u'\n';
    QCOMPARE(QString::fromStdString(outcome.out), expected);
    const std::vector<test_support::Received> received = web.received();
    QCOMPARE(int(received.size()), requests);
    for (const test_support::Received &request : received)
        QVERIFY2(request.headers.find("Authorization") == request.headers.end(), request.path.c_str());
    QCOMPARE(test_support::file_bytes(guest(u"selfie.jpg"_s)), out.isEmpty() ? QByteArray("jpeg") : QByteArray("<missing>"));
}

QTEST_MAIN(TestHostileExchanges)
#include "test_hostile_exchanges.moc"
