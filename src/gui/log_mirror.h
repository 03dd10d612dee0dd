#pragma once

// The worker log mirrored into the activity log.

#include <QString>

class QPlainTextEdit;

namespace log_mirror {

// Shows text in view unless it equals last_log_text: the view then shows the
// text as setPlainText would and is scrolled to its end. When the view still
// holds exactly last_log_text and text continues it, only the new tail is
// added. Returns whether the view changed; the caller then stores text as
// last_log_text. Turns the view's undo history off, which a read-only log
// never needs and which would otherwise grow with every tail.
bool mirror_worker_log(QPlainTextEdit *view, const QString &last_log_text, const QString &text,
                       bool view_holds_last_log_text);

} // namespace log_mirror
