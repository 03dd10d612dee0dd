#pragma once

// launcher.log in the data folder's logs folder: every failure line and every
// handler failure, each after the local time it happened. On Windows the
// launcher has no standard streams unless started from a console, so this file
// is where an operator finds the reasons.

#include <string>
#include <string_view>

namespace launcher_log {

// Appends one line. Never throws: a log that cannot be written (a read-only
// data folder, a full disk, a link or a FIFO in its place) loses the line,
// which the stream has all the same, and the first such loss after a line that
// went in is said on stderr.
void append(std::string_view line);

// A failure line as every stream and the window show it: CR and LF become
// spaces, so that text from outside can never start a line of its own.
std::string one_line(std::string_view text);

} // namespace launcher_log
