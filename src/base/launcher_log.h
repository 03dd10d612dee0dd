#pragma once

// launcher.log in the data folder's logs folder: every failure line and every
// handler failure, each after the local time it happened. On Windows the
// launcher has no standard streams unless started from a console, so this file
// is where an operator finds the reasons.

#include <QString>

#include <string_view>

namespace launcher_log {

// The log's path, from the data locations.
QString file_path();

// Appends one line. Never throws: a log that cannot be written (its folder not
// made yet, a full disk) loses the line, which the stream has all the same.
void append(std::string_view line);

} // namespace launcher_log
