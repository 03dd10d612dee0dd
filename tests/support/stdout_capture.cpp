/*
 * Runs a callback with descriptor 1 pointed at a temporary file, then hands back what the file
 * received.
 */
#include "stdout_capture.h"

#include <QTemporaryFile>

#include <cstdio>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

namespace {

// Points fd 1 at a file for its lifetime, also when the code under test throws.
class Redirect
{
public:
    explicit Redirect(int target)
    {
        // Text buffered earlier goes to the real stdout, not into the capture.
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        if (saved < 0 || ::dup2(target, STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot redirect stdout");
    }
    Redirect(const Redirect &) = delete;
    Redirect &operator=(const Redirect &) = delete;
    ~Redirect()
    {
        std::fflush(stdout);
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
    }

private:
    int saved = -1;
};

} // namespace

std::string capture_stdout(const std::function<void()> &run)
{
    QTemporaryFile file;
    if (!file.open())
        throw std::runtime_error("cannot make the stdout capture file");
    {
        // Leaving the block flushes what run() left buffered into the file and restores fd 1
        // before the file is read.
        Redirect redirect(file.handle());
        run();
    }
    // The duplicated descriptor shares the file's offset, which the writes moved.
    file.seek(0);
    return file.readAll().toStdString();
}

} // namespace test_support
