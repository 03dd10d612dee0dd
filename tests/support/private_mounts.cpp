/*
 * Gives the process its own mount namespace, directly when it is root and otherwise together with
 * a user namespace. The first step that fails ends the work with its reason; steps already taken
 * are not undone.
 */
#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace test_support {

namespace {

// Reads errno, so it must be called before anything else can change it.
std::string failed(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool write_whole(const char *path, const std::string &text)
{
    const int descriptor = ::open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    // The kernel takes an id map in a single write, so a short write is a failure and is not
    // continued.
    const bool written = ::write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(descriptor);
    return written;
}

} // namespace

std::optional<std::string> enter_private_mounts()
{
    // The ids must be read before unshare, since in a new user namespace they show as the overflow
    // id until mapped. For user 1000 the map line is "0 1000 1": one id, 0 inside and 1000
    // outside.
    const uid_t user = ::geteuid();
    const gid_t group = ::getegid();
    if (user == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            return failed("cannot make a mount namespace");
    } else {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failed("cannot make a user namespace (are unprivileged user namespaces allowed?)");
        // The kernel takes a group map from a process without root only once setgroups is denied.
        if (!write_whole("/proc/self/setgroups", "deny")
            || !write_whole("/proc/self/uid_map", "0 " + std::to_string(user) + " 1")
            || !write_whole("/proc/self/gid_map", "0 " + std::to_string(group) + " 1"))
            return failed("cannot map this user to root in the user namespace");
    }
    // Mounts made from now on stay inside, whatever the system's propagation.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("cannot make the mounts private");
    return std::nullopt;
}

} // namespace test_support
