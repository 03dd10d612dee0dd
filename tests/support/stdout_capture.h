#pragma once

// What code writes to the process's standard output (fd 1) while it runs.

#include <functional>
#include <string>

namespace test_support {

std::string capture_stdout(const std::function<void()> &run);

} // namespace test_support
