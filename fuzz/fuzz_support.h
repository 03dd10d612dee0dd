#pragma once

// What every harness shares: libFuzzer's two entry points, and the one way a
// harness reports a broken property, which libFuzzer and the corpus replay
// both see as a crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fuzz_support {

[[noreturn]] inline void fail(const std::string &what)
{
    std::fprintf(stderr, "Broken property: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

inline void require(bool holds, const std::string &what)
{
    if (!holds)
        fail(what);
}

} // namespace fuzz_support
