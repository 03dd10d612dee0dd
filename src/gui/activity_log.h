#pragma once

// The activity log: a read-only view of the worker-log text last shown,
// followed by the lines the launcher writes. It holds no copy of the worker
// log: it reads the pieces where the worker log keeps them, lays out only the
// pieces on screen and remembers, per piece, only how many rows it took once
// laid out (a piece not laid out yet counts as one). A text wider than the
// view wraps, at a space where there is one.

#include "base/activity_text.h"
#include "base/worker_log.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QFont>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

class QTextLayout;
class SteadyScrollBar;

class ActivityLog : public QAbstractScrollArea, private worker_log::TextWatcher
{
    Q_OBJECT

public:
    // Shows workerLog's text, which it watches, and empties it with the view.
    explicit ActivityLog(worker_log::WorkerLogText &workerLog, QWidget *parent = nullptr);
    ~ActivityLog() override;

    // Adds the launcher's line as a paragraph at the end; the view follows
    // the end if it showed it.
    void appendLine(const QString &line);
    // Empties the view, and with it the worker-log text it shows.
    void clear();

    QString toPlainText() const;
    // The paragraphs; an empty log has one, as a plain-text edit has.
    qsizetype lineCount() const;

    // Places count UTF-16 units of toPlainText().
    qint64 characterCount() const;
    QString textRange(qint64 from, qint64 to) const;
    qint64 cursorPosition() const;
    void setCursorPosition(qint64 position);
    // The selection from its start to its end; empty when they are equal.
    std::pair<qint64, qint64> selection() const;
    void setSelection(qint64 anchor, qint64 position);
    QString selectedText() const;
    void selectAll();
    void copy() const;
    // The character's box in the viewport, or an empty one when off screen.
    QRect characterRect(qint64 position) const;
    qint64 positionAt(const QPoint &viewportPoint) const;
    // The row on screen and the paragraph that hold position, as start and
    // end; a row or paragraph's end is before its line end.
    std::pair<qint64, qint64> rowAround(qint64 position) const;
    std::pair<qint64, qint64> paragraphAround(qint64 position) const;
    void scrollToPosition(qint64 position);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    using Position = activity_text::Position;

    // A row on screen: a piece and the row of its layout.
    struct Row {
        qsizetype piece = 0;
        int row = 0;

        auto operator<=>(const Row &) const = default;
    };

    // The rows of a block of pieces that were laid out; 0 for one not laid out.
    static constexpr qsizetype BLOCK = 1024;
    struct RowBlock {
        std::array<quint16, BLOCK> rows{};
        // The rows beyond one per piece.
        qint64 extra = 0;
    };

    void workerLogChanged(const worker_log::TextChange &change) override;

    // Layout.
    QTextLayout *layoutOf(qsizetype piece) const;
    void forgetLayoutsFrom(qsizetype piece);
    void forgetAllLayouts();
    qreal textWidth() const;
    int rowsOf(qsizetype piece) const;
    qint64 rowsBefore(qsizetype piece) const;
    qint64 rowIndex(Row row) const;
    Row rowAtIndex(qint64 index) const;
    Row lastTop() const;
    Row rowOf(Position position) const;
    Row nextRow(Row row) const;
    Row previousRow(Row row) const;

    // Scrolling.
    void updateScrollBar();
    void scrollToEnd();
    void ensureVisible(Position position);

    // Places: a byte of the worker log's text, then one for the paragraph
    // between the two texts, then the launcher's bytes.
    Position positionOf(qint64 place) const;
    qint64 placeOf(Position position) const;
    qint64 launcherBase() const;
    Position normalized(Position position) const;
    qint64 unitsOf(Position position) const;
    Position positionOfUnits(qint64 units) const;
    Position caretPosition() const { return positionOf(caret); }

    // Caret and selection.
    void moveCaret(Position position, bool keepAnchor);
    Position positionAtPoint(const QPointF &point) const;
    Position stepped(Position position, bool forward, bool byWord) const;
    Position rowEdge(Position position, bool end) const;
    Position verticalStep(Position position, int rows);
    std::pair<Position, Position> orderedSelection() const;
    void selectWordAt(Position position);
    void notifyCaret();
    // Only when a screen reader listens.
    void notifyInserted(qint64 from, const QString &inserted);

    worker_log::WorkerLogText &workerLog;
    activity_text::ActivityText document;
    // The vertical scroll bar, which counts rows; the view owns it.
    SteadyScrollBar *rowBar;

    // The font for rows of Latin letters only: font() without shaping.
    QFont latinFont;
    mutable std::unordered_map<qsizetype, std::unique_ptr<QTextLayout>> layouts;
    mutable std::map<qsizetype, RowBlock> knownRows;
    mutable qreal laidOutWidth = -1;

    Row top;
    bool syncingScrollBar = false;
    // Places of the caret and of the selection's other end.
    qint64 caret = 0;
    qint64 anchor = 0;
    // The x the caret keeps while it moves up and down.
    qreal caretGoalX = -1;
    bool selectingWithMouse = false;
    QPoint lastMousePoint;
    QBasicTimer autoScroll;
};
