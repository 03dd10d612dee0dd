#pragma once

// A server on raw sockets, for the answers cpp-httplib cannot give (a head
// dripped a byte at a time, endless trailers): it listens on 127.0.0.1 and
// hands each connection, one at a time, to the answer it was made with, on a
// thread of its own.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

void close_socket(int fd);

class SocketServer
{
public:
    // Answers one connection; the server closes it afterwards.
    using Answer = std::function<void(const SocketServer &server, int connection)>;

    // tune may set options of the listening socket before the first connection.
    explicit SocketServer(Answer answer, const std::function<void(int listener)> &tune = {});
    SocketServer(const SocketServer &) = delete;
    SocketServer &operator=(const SocketServer &) = delete;
    // Ends the answer under way at its next wait or send.
    ~SocketServer();

    std::string url(const std::string &path) const;

    // Whether the server is ending; an answer that goes on for long asks.
    bool stopping() const { return ending; }
    // Until fd can be read; false once the server ends or fd fails.
    bool wait_readable(int fd) const;
    // All of bytes; false once the server ends or the peer is gone.
    bool send_all(int connection, std::string_view bytes) const;
    // Sleeps, unless the server ends first.
    void pause(int ms) const;
    // Reads a request's head and gives the path of its request line; nothing
    // once the server ends or the peer is gone first.
    std::optional<std::string> read_request_path(int connection) const;

private:
    void serve();

    Answer answer;
    int listener = -1;
    int port = 0;
    std::atomic<bool> ending = false;
    std::thread thread;
};

} // namespace test_support
