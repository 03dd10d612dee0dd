#pragma once

// An httplib server answering on 127.0.0.1 from a thread of its own, for the
// tests' and benchmarks' local servers.

#include <httplib.h>

#include <atomic>
#include <thread>

namespace test_support {

class ServerThread
{
public:
    // Binds the server to a free port of 127.0.0.1 and returns once its accept
    // loop runs. Throws std::runtime_error when it cannot bind or listen.
    explicit ServerThread(httplib::Server &server);
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;
    // Stops the server and waits for its thread.
    ~ServerThread();

    int port() const { return bound_port; }

private:
    httplib::Server &server;
    int bound_port = 0;
    std::atomic<bool> ended = false;
    std::thread thread;
};

} // namespace test_support
