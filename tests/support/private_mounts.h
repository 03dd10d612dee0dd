#pragma once

// A mount namespace of this process's own, so that what a test or benchmark
// mounts never reaches the rest of the system and goes when the process ends.

#include <optional>
#include <string>

namespace test_support {

// Moves this process, and every child it starts from now on, into a mount
// namespace of its own. A process that is not root also gets a user namespace
// in which it is root: there it may mount a tmpfs and bind-mount its own
// folders. Must run before the process starts any thread. Gives the reason
// when the system allows neither.
std::optional<std::string> enter_private_mounts();

} // namespace test_support
