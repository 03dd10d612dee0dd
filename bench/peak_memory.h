#pragma once

// The most memory this process has held so far, in MiB.

#include <sys/resource.h>

inline double peak_mib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0; // Linux reports KiB
}
