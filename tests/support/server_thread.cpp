#include "support/server_thread.h"

#include <chrono>
#include <stdexcept>

namespace test_support {

ServerThread::ServerThread(httplib::Server &served) : server(served)
{
    bound_port = server.bind_to_any_port("127.0.0.1");
    if (bound_port <= 0)
        throw std::runtime_error("the test server cannot bind to 127.0.0.1");
    thread = std::thread([this] {
        server.listen_after_bind();
        ended = true;
    });
    // stop() before the accept loop runs would be lost and leave the thread blocked.
    while (!server.is_running() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running()) {
        thread.join();
        throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    }
}

ServerThread::~ServerThread()
{
    server.stop();
    thread.join();
}

} // namespace test_support
