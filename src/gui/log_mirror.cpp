#include "log_mirror.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace log_mirror {

bool mirror_worker_log(QPlainTextEdit *view, const QString &last_log_text, const QString &text,
                       bool view_holds_last_log_text)
{
    if (text == last_log_text)
        return false;
    if (view->isUndoRedoEnabled())
        view->setUndoRedoEnabled(false);
    // Into an empty view a whole replacement is the faster way to the same text.
    if (view_holds_last_log_text && !last_log_text.isEmpty() && text.startsWith(last_log_text)) {
        // Rebuilding a long log costs about a second per 20 MB; a tail costs nothing.
        QTextCursor end(view->document());
        end.movePosition(QTextCursor::End);
        end.insertText(text.sliced(last_log_text.size()));
    } else {
        view->setPlainText(text);
    }
    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(bar->maximum());
    return true;
}

} // namespace log_mirror
