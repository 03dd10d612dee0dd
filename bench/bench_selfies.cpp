// Times a synchronisation that downloads 500 selfies of 100 KB over HTTPS from
// a local server on 127.0.0.1, a new connection and a full handshake each,
// next to the curl command line fetching the same files with a new connection
// per file and the same authorities file, and next to a floor: a plain OpenSSL
// loop doing the full handshake, the request and the file write, nothing more.
// The launcher puts each selfie on disk before it takes its name, so a second
// floor adds an fsync per file.
//
// The server's certificate comes from a test authority made for this run. The
// launcher trusts only the public authorities of curl's bundle; this program
// makes a private mount namespace for itself and its children and mounts the
// test authority over that bundle there, so nothing of the launcher changes
// and the rest of the system never sees it. That needs the right to make a
// mount namespace (root, or an unprivileged user namespace).
//
// Usage: bench_selfies

#include "base/paths.h"
#include "base/remote_api.h"
#include "event_server.h"
#include "support/peak_memory.h"
#include "support/private_mounts.h"
#include "support/server_thread.h"
#include "support/test_startup.h"

#include <httplib.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The event answer lists this many guests, and the curl and floor loops fetch the same numbers 0
// to 499, so every measured mode moves the same files. The printed titles spell out 500 and 100
// KB, so they change by hand along with these constants.
constexpr int SELFIES = 500;
constexpr int SELFIE_BYTES = 100 * 1024;
// An odd count gives the median a true middle: with three sorted times, index 3 / 2 = 1.
constexpr int RUNS = 3;

// In a child, the exit code 1 is what run() sees, so a failure there ends the parent's run as
// well.
[[noreturn]] void fatal(const std::string &why)
{
    std::fprintf(stderr, "bench_selfies: %s\n", why.c_str());
    std::exit(1);
}

// The ca pair signs, and the other pair is what the server presents. Only ca is written out as a
// file for clients to trust.
struct Credentials {
    EVP_PKEY *ca_key = nullptr;
    X509 *ca = nullptr;
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

// With no issuer the certificate is self-signed: it names itself as issuer, and the caller passes
// the subject's own key as issuer_key.
X509 *certificate(EVP_PKEY *subject_key, const char *name, X509 *issuer, EVP_PKEY *issuer_key, bool authority)
{
    X509 *made = X509_new();
    // X.509 counts versions from zero, so 2 means version 3, the one that may carry the extensions
    // added below.
    X509_set_version(made, 2);
    // Both certificates come from the same issuer, which must not use a serial number twice.
    ASN1_INTEGER_set(X509_get_serialNumber(made), authority ? 1 : 2);
    // Valid from a minute ago until a day from now, so it holds at once and the whole bench has to
    // end within that day.
    X509_gmtime_adj(X509_getm_notBefore(made), -60);
    X509_gmtime_adj(X509_getm_notAfter(made), 86400);
    X509_set_pubkey(made, subject_key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(made), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(name), -1, -1, 0);
    // The subject name has to be set before this, because a self-signed certificate copies it as
    // its issuer name.
    X509_set_issuer_name(made, issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(made));
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer ? issuer : made, made, nullptr, nullptr, 0);
    const auto add = [&](int nid, const char *value) {
        // Builds the extension from the text form that OpenSSL configuration files use.
        // X509_add_ext stores a copy, so this one is freed here.
        X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(made, extension, -1);
        X509_EXTENSION_free(extension);
    };
    // Verifiers accept a certificate as issuer only if it is marked as an authority and its key
    // may sign certificates.
    if (authority) {
        add(NID_basic_constraints, "critical,CA:TRUE");
        add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // Clients that connect to an IP address match it against this entry, not against the
        // common name, so it must equal the address in the selfie URLs.
        add(NID_subject_alt_name, "IP:127.0.0.1");
        add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's length, 0 on failure.
    if (X509_sign(made, issuer_key, EVP_sha256()) == 0)
        fatal("cannot sign a test certificate");
    return made;
}

Credentials make_credentials()
{
    Credentials c;
    c.ca_key = EVP_EC_gen("P-256");
    c.key = EVP_EC_gen("P-256");
    // The authority comes first: the server's certificate takes its issuer name from it and is
    // signed with its key.
    c.ca = certificate(c.ca_key, "Kestrion bench authority", nullptr, c.ca_key, true);
    c.cert = certificate(c.key, "127.0.0.1", c.ca, c.ca_key, false);
    return c;
}

void write_pem(const QString &path, X509 *cert)
{
    FILE *file = std::fopen(path.toLocal8Bit().constData(), "w");
    if (!file || PEM_write_X509(file, cert) != 1)
        fatal("cannot write " + path.toStdString());
    std::fclose(file);
}

std::string curl_bundle()
{
    CURL *h = curl_easy_init();
    char *bundle = nullptr;
    // Without a CA option set on the handle, this gives the default path built into libcurl, or
    // null if it has none; null becomes the empty path refused below.
    curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle);
    std::string path = bundle ? bundle : "";
    curl_easy_cleanup(h);
    if (path.empty())
        fatal("curl names no bundle of authorities");
    return path;
}

// The public authorities and the test authority in one file, mounted over the
// bundle: the launcher and curl parse as many certificates as they do for real.
QString with_test_authority(const QString &folder, const std::string &bundle, const QString &authority)
{
    QFile system(QString::fromStdString(bundle));
    QFile test(authority);
    QFile both(folder + u"/bundle.pem"_s);
    if (!system.open(QIODevice::ReadOnly) || !test.open(QIODevice::ReadOnly) || !both.open(QIODevice::WriteOnly))
        fatal("cannot join the authorities into one bundle");
    // The newline keeps the last END line and the next BEGIN line apart if the system's bundle
    // does not end in one. The write may still be buffered, but both is closed on return, before
    // the caller mounts the file.
    both.write(system.readAll() + '\n' + test.readAll());
    return both.fileName();
}

void mount_over(const QString &file, const std::string &bundle)
{
    // A bind mount needs no file system type, hence the null. Children started from now on see the
    // joined file under the bundle's own path.
    if (::mount(file.toLocal8Bit().constData(), bundle.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fatal("cannot mount the test authority over " + bundle);
}

// The floor's one file: TCP connect, full handshake verified against the
// authority, the request, the answer read to its end, the body written.
void fetch_plain(SSL_CTX *context, int port, int index, const QString &folder, bool durable)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        fatal("floor: cannot connect");
    SSL *ssl = SSL_new(context);
    // Makes the handshake also check that the certificate is for this address; otherwise any
    // certificate signed by a loaded authority would do.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1 || SSL_get_verify_result(ssl) != X509_V_OK)
        fatal("floor: the handshake failed");
    // Connection: close has the server end the connection after its answer, which is what ends the
    // read loop below.
    const std::string request = "GET /selfie/" + std::to_string(index) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port)
                              + "\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, request.data(), static_cast<int>(request.size()));
    std::string answer;
    char buffer[65536];
    // A result of 0 or less means the end or an error. The loop doesn't tell them apart; the
    // length check below catches an answer that was cut off.
    for (int got; (got = SSL_read(ssl, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<size_t>(got));
    // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close
    // it.
    SSL_free(ssl);
    ::close(fd);
    // The body starts 4 bytes after the match. With 150 bytes before the blank line, the answer
    // has 150 + 4 + 102400 = 102554 bytes, and 102554 - 150 - 4 gives 102400 again. The body must
    // therefore come unchunked.
    const size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos || answer.size() - body - 4 != SELFIE_BYTES)
        fatal("floor: a short answer");
    QDir().mkpath(folder);
    QFile file(folder + u"/selfie.jpg"_s);
    // NewOnly fails if the file exists, so each file needs a fresh folder. QFile buffers, so flush
    // has to hand the bytes to the system before fsync can put them on disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(answer.data() + body + 4, SELFIE_BYTES) != SELFIE_BYTES
        || !file.flush() || (durable && ::fsync(file.handle()) != 0))
        fatal("floor: cannot write");
}

// Takes the times by value, so sorting leaves the caller's order alone. A floor or curl median of
// 0 means there is none, and its column shows a dash.
void report(const char *what, const char *median_file, std::vector<double> seconds, double floor_median, double curl_median)
{
    std::sort(seconds.begin(), seconds.end());
    const double median = seconds[seconds.size() / 2];
    // This file is how the number gets back to the parent: run() reads it once the child has
    // ended.
    QFile kept(QString::fromUtf8(median_file));
    if (kept.open(QIODevice::WriteOnly))
        kept.write(QByteArray::number(median, 'g', 9));
    const auto ratio = [](double value) { return value > 0 ? QByteArray::number(value, 'f', 2) : QByteArray("-"); };
    // The two ratios run in opposite directions. With a median of 3 s, a floor of 2 s and curl at
    // 6 s, the row shows 6.00 ms per file, 167 files/s, 1.50 times the floor's time and 2.00 times
    // curl's throughput.
    std::printf("| %-44s | %8.2f | %8.2f | %9.0f | %7s | %7s | %8.1f |\n", what, median, 1000.0 * median / SELFIES,
                SELFIES / median, ratio(floor_median > 0 ? median / floor_median : 0).constData(),
                ratio(curl_median > 0 ? curl_median / median : 0).constData(), test_support::peak_resident_mib());
    std::fflush(stdout);
}

std::string event_answer(int port, int guests)
{
    // The number in each URL is the one the curl and floor loops request. With 0 guests the list
    // is empty but still valid JSON.
    std::string text = R"({"event": {"slug": "selfies"}, "guests": [)";
    for (int i = 0; i < guests; ++i) {
        text += (i ? "," : "");
        text += R"({"name": "Guest )" + std::to_string(i) + R"(", "selfieUrl": "https://127.0.0.1:)" + std::to_string(port)
              + "/selfie/" + std::to_string(i) + R"("})";
    }
    return text + "]}";
}

// One child: "--run sync|curl|floor|refused PORT ROOT AUTHORITY [FLOOR_S CURL_S]".
int run_child(const QStringList &args)
{
    // main has already taken off "--run" and checked that these four arguments are there. The mode
    // "durable" shares the floor's branch below.
    const QString mode = args[0];
    const int port = args[1].toInt();
    const QString root = args[2];
    const QString authority = args[3];
    const double floor_s = args.size() > 4 ? args[4].toDouble() : 0;
    const double curl_s = args.size() > 5 ? args[5].toDouble() : 0;
    remote_api::init_settings({u"https://127.0.0.1:%1"_s.arg(port), true});
    std::vector<double> seconds;
    QElapsedTimer clock;

    // Runs before the mount, so a sync that succeeds is the failure here. It writes no median, and
    // run() then returns 0.
    if (mode == u"refused"_s) {
        const QString data = root + u"/refused"_s;
        test_startup::useDataFolder(data, data);
        if (remote_api::sync_remote_event(u"refused"_s))
            fatal("the launcher trusted a server of the test authority without it");
        return 0;
    }
    for (int run = 0; run < RUNS; ++run) {
        // A folder for each mode and run, such as sync-0 and sync-1, so no run finds files that an
        // earlier one left.
        const QString data = root + u"/%1-%2"_s.arg(mode).arg(run);
        QDir().mkpath(data);
        // For the sync this also counts setting the data folder, and for curl writing its config
        // and starting the process. The floor starts the clock again once its context is ready.
        clock.start();
        if (mode == u"sync"_s) {
            test_startup::useDataFolder(data, data);
            if (!remote_api::sync_remote_event(u"selfies"_s))
                fatal("the sync failed");
        } else if (mode == u"curl"_s) {
            QFile config(data + u"/urls.conf"_s);
            if (!config.open(QIODevice::WriteOnly))
                fatal("cannot write the curl config");
            for (int i = 0; i < SELFIES; ++i)
                config.write(u"url = \"https://127.0.0.1:%1/selfie/%2\"\noutput = \"%3/%2.jpg\"\n"_s.arg(port).arg(i).arg(data).toUtf8());
            // Closing writes out what is still buffered, so curl reads the whole list.
            config.close();
            QProcess curl;
            // One curl process fetches all the files. --fail turns an HTTP error into a nonzero
            // exit code, so an error page can't pass for a selfie.
            curl.start(u"curl"_s, {u"--silent"_s, u"--show-error"_s, u"--fail"_s, u"--cacert"_s, authority, u"-H"_s,
                                   u"Connection: close"_s, u"-K"_s, config.fileName()});
            if (!curl.waitForFinished(-1) || curl.exitCode() != 0)
                fatal("curl failed: " + curl.readAllStandardError().toStdString());
        } else {
            // All connections of a run share this context, so the authorities are parsed once,
            // outside the measured time.
            SSL_CTX *context = SSL_CTX_new(TLS_client_method());
            SSL_CTX_load_verify_locations(context, authority.toLocal8Bit().constData(), nullptr);
            SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
            // With neither cached sessions nor tickets, no connection can resume an earlier one,
            // and each pays for a full handshake.
            SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
            SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
            clock.start();
            for (int i = 0; i < SELFIES; ++i)
                fetch_plain(context, port, i, data + u"/guests/Guest %1"_s.arg(i), mode == u"durable"_s);
            SSL_CTX_free(context);
        }
        seconds.push_back(double(clock.nsecsElapsed()) / 1e9);
    }
    // run() builds the same name from the root folder and the mode, so the two must change
    // together.
    const QByteArray median_file = (root + u"/"_s + mode + u".median"_s).toUtf8();
    if (mode == u"sync"_s)
        report("launcher: sync of 500 selfies", median_file.constData(), seconds, floor_s, curl_s);
    else if (mode == u"curl"_s)
        report("curl command line, Connection: close", median_file.constData(), seconds, floor_s, 0);
    else if (mode == u"durable"_s)
        report("floor, and each file on disk (fsync)", median_file.constData(), seconds, floor_s, curl_s);
    else
        report("floor: full handshake + request + write", median_file.constData(), seconds, 0, 0);
    return 0;
}

// Runs one child and returns the median it measured (0 for the refusal check).
double run(const QStringList &args)
{
    QProcess child;
    // The child prints its table row straight to this program's output, which is why main flushes
    // its own text before starting one.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), QStringList{u"--run"_s} + args);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        fatal("a measurement failed");
    // Here args holds the mode, port, root and authority, so 2 is the root folder and 0 the mode.
    QFile median(args[2] + u"/"_s + args[0] + u".median"_s);
    return median.open(QIODevice::ReadOnly) ? median.readAll().toDouble() : 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Before any thread: the namespace belongs to this process and its children.
    if (argc == 1) {
        // Only the parent, started without arguments, does this; children inherit its namespace. A
        // value returned is the reason it failed.
        if (const std::optional<std::string> why = test_support::enter_private_mounts())
            fatal(*why);
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() >= 5 && args[0] == u"--run"_s)
        return run_child(args.mid(1));

    QTemporaryDir root;
    if (!root.isValid())
        fatal("no temporary folder");
    const Credentials credentials = make_credentials();
    const QString authority = root.filePath(u"authority.pem"_s);
    write_pem(authority, credentials.ca);

    httplib::SSLServer server(credentials.cert, credentials.key);
    EventServer events(server, std::string(SELFIE_BYTES, 'j'));
    // The answers need the port, so they are registered after the server has one. Declared last of
    // the three, this object is destroyed first, while the server and its events still exist.
    const test_support::ServerThread serving(server);
    const int port = serving.port();
    events.answer("selfies", event_answer(port, SELFIES));
    events.answer("refused", event_answer(port, 0));

    // The order run_child expects after the mode: port, root, authority.
    QStringList common{QString::number(port), root.path(), authority};
    std::printf("Before the test authority is mounted, the launcher must refuse the server:\n");
    std::fflush(stdout);
    run(QStringList{u"refused"_s} + common);

    const std::string bundle = curl_bundle();
    const QString joined = with_test_authority(root.path(), bundle, authority);
    mount_over(joined, bundle);
    // From here curl and the floor load the joined bundle instead of the lone test authority, so
    // they parse as many certificates as the launcher.
    common[2] = QString::fromStdString(bundle);
    std::printf("\nThe bundle %s now holds the public authorities and the test authority.\n", bundle.c_str());
    std::printf("\nmedians of %d runs; × floor: time against the first floor; × curl: throughput against curl\n", RUNS);
    std::printf("\n| what (500 files of 100 KB, TLS on 127.0.0.1)  | median s | ms/file  | files/s   | × floor | × curl  | peak MiB |\n"
                "|----------------------------------------------|----------|----------|-----------|---------|---------|----------|\n");
    std::fflush(stdout);
    // The order matters: each later row is compared with the floor's median, and the last two with
    // curl's as well.
    const double floor_s = run(QStringList{u"floor"_s} + common);
    const double curl_s = run(QStringList{u"curl"_s} + common + QStringList{QString::number(floor_s, 'g', 9)});
    run(QStringList{u"durable"_s} + common + QStringList{QString::number(floor_s, 'g', 9), QString::number(curl_s, 'g', 9)});
    run(QStringList{u"sync"_s} + common + QStringList{QString::number(floor_s, 'g', 9), QString::number(curl_s, 'g', 9)});
    return 0;
}
