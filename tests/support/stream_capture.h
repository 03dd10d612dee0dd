#pragma once

// What reaches the process's standard output or error (the descriptor, so
// also what children that inherited it write) while a capture lives.

#include <QByteArray>
#include <QTemporaryFile>

#include <functional>
#include <string>

namespace test_support {

class StreamCapture
{
public:
    enum class Stream { Out = 1, Err = 2 };

    // Throws std::runtime_error when the stream cannot be redirected.
    explicit StreamCapture(Stream stream);
    StreamCapture(const StreamCapture &) = delete;
    StreamCapture &operator=(const StreamCapture &) = delete;
    ~StreamCapture();

    // Gives the stream back; children keep writing where they were pointed.
    void stop();
    // Everything written so far, also after stop().
    QByteArray bytes() const;

private:
    int stream_fd;
    int saved = -1;
    QTemporaryFile file;
};

std::string capture_stdout(const std::function<void()> &run);

} // namespace test_support
