#pragma once

// A real HTTP or HTTPS server on 127.0.0.1 inside the test process, answering
// on its own thread, and recording every request it receives.

#include "support/server_thread.h"

#include <httplib.h>

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ReceivedPart {
    std::string name;
    std::string file_name;
    std::string content_type;
    std::string content;
};

struct Received {
    std::string method;
    std::string path;                  // with the query, if any
    httplib::Headers headers;
    std::string body;                  // not for multipart requests
    std::vector<ReceivedPart> parts;   // multipart requests, in the order sent
};

using Responder = std::function<void(const Received &request, httplib::Response &response)>;

class LocalServer
{
public:
    enum class Scheme { Http, HttpsSelfSigned };

    explicit LocalServer(Scheme scheme = Scheme::Http);
    LocalServer(const LocalServer &) = delete;
    LocalServer &operator=(const LocalServer &) = delete;
    ~LocalServer();

    // Answers every GET and POST; the default answers 404.
    void respond(Responder responder);

    std::string url(const std::string &path = {}) const;
    QString base_url() const;
    // The text with each "{base}" replaced by this server's address, and each
    // "{host}" by its host and port alone.
    std::string with_base(std::string text) const;
    QString with_base(QString text) const;

    std::vector<Received> received() const;
    // The path of each request received, in order.
    std::vector<std::string> requested_paths() const;
    // Forgets what was received: a long run keeps only what it looks at.
    void clear_received();

private:
    void handle(Received request, httplib::Response &response);

    std::unique_ptr<httplib::Server> server;
    std::string scheme_text;
    mutable std::mutex lock;
    Responder responder;
    std::vector<Received> log;
    std::optional<ServerThread> serving; // last: it stops before the members the answers use
};

// A socket listening on a free port of 127.0.0.1; the port goes to *port.
// Throws std::runtime_error when it cannot listen.
int listening_socket(int *port);

// A port on 127.0.0.1 where nothing listens: connections are refused.
int refused_port();

// Listens on 127.0.0.1 and never answers: the kernel completes each connection
// and the request sits there unread.
class SilentServer
{
public:
    SilentServer();
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;
    ~SilentServer();

    int port() const { return bound_port; }

private:
    int socket_fd = -1;
    int bound_port = 0;
};

} // namespace test_support
