#pragma once

// The memory this process holds, in MiB, as Linux's /proc/self/status tells
// it; 0 where it cannot be read.

namespace test_support {

double resident_mib();

// The most the process has held since it started or since reset_peak_memory().
double peak_resident_mib();

// Starts the peak over from what the process holds now; where the system does
// not allow that, the run ends.
void reset_peak_memory();

} // namespace test_support
