#pragma once

// The worker log mirrored into the activity log.

#include "base/worker_log.h"

#include <QString>

class QPlainTextEdit;

namespace log_mirror {

// Reads the worker log at path and shows its text in view unless it cannot
// be read or equals last_log_text: the view then shows the text as
// setPlainText would and is scrolled to its end, and last_log_text becomes
// the text. When the view still holds exactly last_log_text and the log only
// grew, just the new tail is added. Returns whether the view changed. Turns
// the view's undo history off, which a read-only log never needs and which
// would otherwise grow with every tail.
bool mirror_worker_log(QPlainTextEdit *view, worker_log::WorkerLogText &last_log_text, const QString &path,
                       bool view_holds_last_log_text);

} // namespace log_mirror
