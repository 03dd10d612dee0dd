/*
 * Runs an httplib server on loopback that logs each GET and POST and answers through a replaceable
 * responder; plain sockets cover refused and unanswered connections. The constructor picks the
 * server, registers the handlers and then starts serving. Both handlers build a Received and pass
 * it to handle on the server's side, while the test reads the log and swaps the responder from its
 * own thread, so one mutex guards both. The addresses handed out take their port from the running
 * ServerThread.
 */
#include "support/local_server.h"

#include "support/socket_server.h"

#ifdef KESTRION_TEST_TLS_SERVER
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace test_support {

namespace {

#ifdef _WIN32
using socklen_t = int;
#endif

#ifdef KESTRION_TEST_TLS_SERVER

// Owns both OpenSSL objects. The free functions accept null, so a half-made pair is released
// correctly when make_self_signed throws.
struct Credentials {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
    ~Credentials()
    {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A certificate for 127.0.0.1 that signs itself: no authority vouches for it.
void make_self_signed(Credentials &made)
{
    made.key = EVP_EC_gen("P-256");
    made.cert = X509_new();
    if (!made.key || !made.cert)
        throw std::runtime_error("cannot make a test certificate");
    // X.509 versions are encoded from zero, so 2 means version 3.
    X509_set_version(made.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(made.cert), 1);
    // Validity starts a minute in the past, so a small clock difference does not make the
    // certificate not yet valid; it ends an hour from now.
    X509_gmtime_adj(X509_getm_notBefore(made.cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(made.cert), 3600);
    X509_set_pubkey(made.cert, made.key);
    X509_NAME *name = X509_get_subject_name(made.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, as a self-signed certificate needs. Signing has to
    // come last, because the signature covers every field set above.
    X509_set_issuer_name(made.cert, name);
    if (X509_sign(made.cert, made.key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");
}
#endif

} // namespace

LocalServer::LocalServer(Scheme scheme)
{
    if (scheme == Scheme::HttpsSelfSigned) {
#ifdef KESTRION_TEST_TLS_SERVER
        Credentials credentials;
        make_self_signed(credentials);
        // OpenSSL counts references to both objects and the server's context holds its own, so
        // credentials may free its share when this block ends.
        server = std::make_unique<httplib::SSLServer>(credentials.cert, credentials.key);
        scheme_text = "https";
#else
        throw std::runtime_error("this build has no HTTPS test server");
#endif
    } else {
        server = std::make_unique<httplib::Server>();
        scheme_text = "http";
    }
    if (!server->is_valid())
        throw std::runtime_error("the test server cannot start");

    // "." would leave out a path whose decoded form holds a line end.
    static const char *const ANY_PATH = "[\\s\\S]*";
    server->Get(ANY_PATH, [this](const httplib::Request &req, httplib::Response &res) {
        handle(Received{req.method, req.target, req.headers, {}, {}}, res);
    });
    server->Post(ANY_PATH, [this](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
        Received received{req.method, req.target, req.headers, {}, {}};
        // A handler with a content reader has to pull the body itself. For multipart requests the
        // reader announces each part before its data, so parts.back() is the part being filled.
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData &part) {
                    received.parts.push_back({part.name, part.filename, part.content_type, {}});
                    return true;
                },
                [&](const char *data, size_t length) {
                    // One part can arrive in several pieces, so the data is appended, not
                    // assigned.
                    received.parts.back().content.append(data, length);
                    return true;
                });
        } else {
            reader([&](const char *data, size_t length) {
                received.body.append(data, length);
                return true;
            });
        }
        handle(std::move(received), res);
    });

    // Serving starts only once both handlers are registered, so no request can come in before
    // there is something to take it.
    serving.emplace(*server);
}

LocalServer::~LocalServer() = default;

void LocalServer::respond(Responder next)
{
    // A request that handle has already paired with the earlier responder is still answered by
    // that one.
    std::lock_guard guard(lock);
    responder = std::move(next);
}

std::string LocalServer::url(const std::string &path) const
{
    return scheme_text + "://127.0.0.1:" + std::to_string(serving->port()) + path;
}

QString LocalServer::base_url() const
{
    return QString::fromStdString(url());
}

std::string LocalServer::with_base(std::string text) const
{
    // Byte for byte: the text may hold what is not UTF-8 on purpose.
    const auto replace = [&text](const std::string &name, const std::string &value) {
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    };
    replace("{base}", url());
    replace("{host}", "127.0.0.1:" + std::to_string(serving->port()));
    return text;
}

QString LocalServer::with_base(QString text) const
{
    return text.replace(QStringLiteral("{base}"), base_url()).replace(QStringLiteral("{host}"), QStringLiteral("127.0.0.1:%1").arg(serving->port()));
}

std::vector<std::string> LocalServer::requested_paths() const
{
    std::vector<std::string> paths;
    // received() returns a copy made under the lock, so the loop runs without holding it.
    for (const Received &request : received())
        paths.push_back(request.path);
    return paths;
}

std::vector<Received> LocalServer::received() const
{
    std::lock_guard guard(lock);
    return log;
}

void LocalServer::clear_received()
{
    std::lock_guard guard(lock);
    log.clear();
}

void LocalServer::handle(Received request, httplib::Response &response)
{
    Responder current;
    {
        // The request is logged before it is answered, so a client that has its answer finds the
        // request in the log. The responder is copied and called after the lock is released: it
        // may then call received() or respond() without deadlock, and a slow answer does not hold
        // up the test thread.
        std::lock_guard guard(lock);
        log.push_back(request);
        current = responder;
    }
    // Calling an empty std::function would throw, so a server without a responder answers 404
    // here.
    if (current)
        current(request, response);
    else
        response.status = 404;
}

int listening_socket(int *port)
{
    // httplib has started Winsock on Windows by the time any test runs.
    const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays zero, which lets the system choose a free one; getsockname then reads back
    // which it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The descriptor is tested first, so the later calls are skipped when there is no socket. A
    // failure after that closes it before throwing, and the caller has nothing to clean up.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close_socket(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

int refused_port()
{
    // Once the socket is closed, nothing listens on its port.
    int port = 0;
    close_socket(listening_socket(&port));
    return port;
}

// If listening_socket throws, the destructor does not run, and no descriptor is left open.
SilentServer::SilentServer()
{
    socket_fd = listening_socket(&bound_port);
}

SilentServer::~SilentServer()
{
    close_socket(socket_fd);
}

} // namespace test_support
