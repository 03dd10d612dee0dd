#pragma once

// How a screen reader meets the activity log: a read-only text with a caret
// and a selection, read in ranges, whose value is its scroll position.

namespace activity_log_accessible {

// Makes QAccessible build the activity log's interface; once is enough.
void install();

} // namespace activity_log_accessible
