/*
 * Accepts connections in one loop on one thread, with the waits for data cut into short polls so
 * that the destructor can end them. The constructor opens the listener and starts serve(), which
 * hands each accepted descriptor to answer and then closes it. The answer calls back into the
 * const helpers to read, send and pause. These share the atomic ending flag with the destructor:
 * once it is set they give up, and the loop returns.
 */
#include "support/socket_server.h"

#include "support/local_server.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>

namespace test_support {

namespace {

#ifdef _WIN32
int poll_one(pollfd *fd, int ms)
{
    return ::WSAPoll(fd, 1, ms);
}
// Winsock raises no signal for a closed connection.
constexpr int NO_SIGNAL = 0;
#else
int poll_one(pollfd *fd, int ms)
{
    return ::poll(fd, 1, ms);
}
constexpr int NO_SIGNAL = MSG_NOSIGNAL;
#endif

} // namespace

void close_socket(int fd)
{
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

SocketServer::SocketServer(Answer answer, const std::function<void(int listener)> &tune) : answer(std::move(answer))
{
    listener = listening_socket(&port);
    if (tune)
        tune(listener);
    // Started last, because serve() uses listener and answer at once and tune must be done before
    // the first accept.
    thread = std::thread([this] { serve(); });
}

SocketServer::~SocketServer()
{
    ending = true;
    // Joined before the listener closes, so that serve() never polls a closed descriptor.
    thread.join();
    close_socket(listener);
}

std::string SocketServer::url(const std::string &path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

bool SocketServer::wait_readable(int fd) const
{
    // Short polls, so that the server ends soon after it is asked to.
    while (!ending) {
        pollfd readable{};
        readable.fd = fd;
        readable.events = POLLIN;
        // Zero means 20 ms passed without an event, so ending is looked at again.
        const int ready = poll_one(&readable, 20);
        if (ready != 0)
            return ready > 0;
    }
    return false;
}

bool SocketServer::send_all(int connection, std::string_view bytes) const
{
    for (size_t at = 0; at < bytes.size();) {
        const auto sent = ::send(connection, bytes.data() + at, static_cast<int>(bytes.size() - at), NO_SIGNAL);
        if (sent <= 0 || ending)
            return false;
        // send may take only part of the bytes; the next round goes on from the first one left.
        at += static_cast<size_t>(sent);
    }
    return true;
}

void SocketServer::pause(int ms) const
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ending && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::optional<std::string> SocketServer::read_request_path(int connection) const
{
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(connection))
            return std::nullopt;
        const auto got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        head.append(buffer, static_cast<size_t>(got));
    }
    // "GET /a HTTP/1.1" has its spaces at 3 and 6, so start is 4 and the path is the 2 characters
    // from there.
    const size_t start = head.find(' ') + 1;
    return head.substr(start, head.find(' ', start) - start);
}

void SocketServer::serve()
{
    while (wait_readable(listener)) {
        const int connection = static_cast<int>(::accept(listener, nullptr, nullptr));
        if (connection < 0)
            continue;
        answer(*this, connection);
        close_socket(connection);
    }
}

} // namespace test_support
