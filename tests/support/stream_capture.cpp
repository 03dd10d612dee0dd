/*
 * Points a standard stream's descriptor at a temporary file until stop() or destruction, while
 * bytes() may read the file at any time; capture_stdout() wraps this for one callback.
 */
#include "support/stream_capture.h"

#include <QFile>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

namespace {

void flushAll()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

} // namespace

StreamCapture::StreamCapture(Stream stream) : stream_fd(static_cast<int>(stream))
{
    if (!file.open())
        throw std::runtime_error("cannot make the stream capture file");
    flushAll();
    saved = ::dup(stream_fd);
    if (saved < 0 || ::dup2(file.handle(), stream_fd) < 0)
        throw std::runtime_error("cannot redirect the stream");
}

StreamCapture::~StreamCapture()
{
    stop();
}

void StreamCapture::stop()
{
    // saved is -1 once the stream is back, so the destructor's call after an explicit stop() does
    // nothing.
    if (saved < 0)
        return;
    flushAll();
    ::dup2(saved, stream_fd);
    ::close(saved);
    saved = -1;
}

QByteArray StreamCapture::bytes() const
{
    flushAll();
    // A second handle has its own offset; seeking in file would move the one the redirected stream
    // writes at.
    QFile reader(file.fileName());
    return reader.open(QIODevice::ReadOnly) ? reader.readAll() : QByteArray();
}

std::string capture_stdout(const std::function<void()> &run)
{
    StreamCapture capture(StreamCapture::Stream::Out);
    run();
    capture.stop();
    return capture.bytes().toStdString();
}

} // namespace test_support
