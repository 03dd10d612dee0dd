#include "gui/log_mirror.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace log_mirror {

bool mirror_worker_log(QPlainTextEdit *view, worker_log::WorkerLogText &last_log_text, const QString &path,
                       bool view_holds_last_log_text)
{
    // Into an empty view a whole replacement is the faster way to the same text.
    const bool tail_wanted = view_holds_last_log_text && !last_log_text.isEmpty();
    const std::optional<worker_log::WorkerLogChange> change = last_log_text.read(path, tail_wanted);
    if (!change)
        return false;
    if (view->isUndoRedoEnabled())
        view->setUndoRedoEnabled(false);
    if (change->appended) {
        // Rebuilding a long log costs about a second per 20 MB; a tail costs nothing.
        QTextCursor end(view->document());
        end.movePosition(QTextCursor::End);
        end.insertText(change->text);
    } else {
        view->setPlainText(change->text);
    }
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    last_log_text.accept();
    return true;
}

} // namespace log_mirror
