/*
 * Shows the worker log and the launcher's own lines as one read-only text, laying out only the
 * pieces it needs. The top of the view is a row within a piece, and the scroll bar counts rows,
 * taking a piece never laid out as one row until its layout corrects the count. Caret and anchor
 * are kept as places in the text and turned into a piece and byte offset for each use; layouts and
 * screen readers count in UTF-16 units instead. A change of the worker log arrives through the
 * watcher call, which must drop outdated layouts before it scrolls. Keys, mouse and timer move the
 * caret and then announce it.
 */
#include "gui/activity_log.h"

#include "gui/activity_log_accessible.h"
#include "gui/steady_scroll_bar.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>
#include <limits>
#include <new>

using activity_text::bytes_for_units;
using activity_text::units_in;

namespace {

// The margin a plain-text edit leaves around its text.
constexpr qreal MARGIN = 4;
// Layouts kept beyond those on screen, so that scrolling back costs nothing.
constexpr std::size_t KEPT_LAYOUTS = 256;
// A change this small reaches a screen reader as the text it inserts.
constexpr qsizetype ANNOUNCED_UNITS = 65536;

// Qt's scroll bar and accessibility events take int, while rows and units are counted in 64 bits:
// 3000000000 becomes 2147483647 and -1 becomes 0.
int clampedToInt(qint64 value)
{
    return int(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}

// The font of rows in Latin letters: the view's without shaping, which for
// them does no more than kern and join a few letters, and costs most of the
// time a row takes to lay out.
QFont latinFontOf(QFont font)
{
    font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::PreferNoShaping));
    return font;
}

// Whether text holds only characters before the combining marks: ASCII and
// the Latin letters and signs of the Latin-1 and Latin Extended blocks.
// Combining marks and other scripts need the shaping to sit and join right.
bool onlyLatinLetters(QStringView text)
{
    // U+00E9 passes, the combining accent U+0301 does not; nor does a character outside the basic
    // plane, whose surrogates start at 0xD800.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x300; });
}

} // namespace

ActivityLog::ActivityLog(worker_log::WorkerLogText &workerLog, QWidget *parent)
    : QAbstractScrollArea(parent), workerLog(workerLog), document(workerLog), rowBar(new SteadyScrollBar(Qt::Vertical))
{
    activity_log_accessible::install();
    // The font a plain-text edit gets.
    setFont(QApplication::font("QPlainTextEdit"));
    // Derived from the view's font, so it must be made anew whenever that changes, as changeEvent
    // does.
    latinFont = latinFontOf(font());
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBar(rowBar);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    // The bar's values are rows, not pixels, so a single step is one row.
    verticalScrollBar()->setSingleStep(1);
    workerLog.watch(this);
}

// The log is held by reference and must outlive this view; unhooking keeps it from calling a view
// that is gone.
ActivityLog::~ActivityLog()
{
    workerLog.watch(nullptr);
}

void ActivityLog::appendLine(const QString &line)
{
    // Asked before the append, since the new line moves lastTop. A view scrolled up, or one not
    // visible, keeps its top row.
    const bool followEnd = isVisible() && top >= lastTop();
    const bool wasEmpty = document.isEmpty();
    // The old length is where the insertion is announced; it is only counted when a screen reader
    // listens.
    const qint64 before = QAccessible::isActive() ? characterCount() : 0;
    document.append_line(line);
    if (followEnd)
        top = lastTop();
    updateScrollBar();
    viewport()->update();
    if (QAccessible::isActive() && !document.isEmpty())
        notifyInserted(before, textRange(wasEmpty ? 0 : before, characterCount()));
}

void ActivityLog::clear()
{
    // The worker log tells this view, which then drops the launcher's lines too.
    workerLog.clear();
}

// Runs after the log has taken the new bytes, so the places are checked against the new text while
// the document still has the launcher's lines. Whatever the user had scrolled to, the view ends at
// the bottom.
void ActivityLog::workerLogChanged(const worker_log::TextChange &change)
{
    // Places in the text before the change stay; a place at the end of a
    // grown text stays at that end. The launcher's lines lie past it.
    const auto kept = [&](qint64 place) {
        // With same_bytes at 100, a caret at place 100 stays there when the text has grown, but
        // goes to 0 after any other change, as what followed it is no longer the same. A caret at
        // 120 goes to 0 in both cases.
        if (change.grown ? place > change.same_bytes : place >= change.same_bytes)
            return qint64(0);
        const QByteArrayView bytes = workerLog.bytes();
        // A CR that now has its LF: the place after the CR is after both.
        if (place > 0 && place < bytes.size() && bytes[place - 1] == '\r' && bytes[place] == '\n')
            return place + 1;
        return place;
    };
    // Noted before the lines are dropped: if some were, the change is not a plain insertion, and
    // only the caret is announced.
    const bool droppedLines = document.launcher_pieces() > 0;
    caret = kept(caret);
    anchor = kept(anchor);
    document.drop_launcher_lines();
    // Layouts are found by piece number, so outdated ones would show the old text under the new
    // numbers. This has to come before scrollToEnd, which lays out the last pieces again.
    forgetLayoutsFrom(change.first_piece);
    scrollToEnd();
    if (QAccessible::isActive()) {
        // The limit is in units but compared with bytes: UTF-8 never takes fewer bytes than UTF-16
        // takes units, so a change that passes here is small enough without being decoded first.
        if (change.grown && !droppedLines && workerLog.bytes().size() - change.same_bytes <= ANNOUNCED_UNITS) {
            const qint64 from = unitsOf(document.position_at_place(change.same_bytes));
            notifyInserted(from, textRange(from, characterCount()));
        }
        notifyCaret();
    }
}

QString ActivityLog::toPlainText() const
{
    return document.text();
}

qsizetype ActivityLog::lineCount() const
{
    // Starts at one for the last line, so an empty text has one line too. A piece that does not
    // end a line is continued by the next: three pieces of which only the second ends a line make
    // two lines.
    qsizetype lines = 1;
    for (qsizetype piece = 0; piece + 1 < document.piece_count(); ++piece)
        lines += document.ends_line(piece) ? 1 : 0;
    return lines;
}

qint64 ActivityLog::characterCount() const
{
    return document.units();
}

QString ActivityLog::textRange(qint64 from, qint64 to) const
{
    return document.text(positionOfUnits(from), positionOfUnits(to));
}

qint64 ActivityLog::cursorPosition() const
{
    return unitsOf(caretPosition());
}

void ActivityLog::setCursorPosition(qint64 position)
{
    moveCaret(positionOfUnits(position), false);
}

// Ordered by place in the text, so the first value is never past the second, whichever end the
// caret is at.
std::pair<qint64, qint64> ActivityLog::selection() const
{
    const auto [from, to] = orderedSelection();
    return {unitsOf(from), unitsOf(to)};
}

void ActivityLog::setSelection(qint64 anchorUnits, qint64 position)
{
    // The anchor is set first because moveCaret keeps it and then announces caret and selection
    // together.
    anchor = placeOf(positionOfUnits(anchorUnits));
    moveCaret(positionOfUnits(position), true);
}

QString ActivityLog::selectedText() const
{
    const auto [from, to] = orderedSelection();
    return document.text(from, to);
}

void ActivityLog::selectAll()
{
    // Sets both ends directly instead of calling moveCaret, which would scroll the view to the
    // end.
    anchor = 0;
    caret = placeOf(document.end());
    viewport()->update();
    notifyCaret();
}

void ActivityLog::copy() const
{
    // A selection of gigabytes may not fit in memory; then nothing is copied.
    try {
        const QString text = selectedText();
        // With nothing selected the clipboard keeps what it holds.
        if (!text.isEmpty())
            QGuiApplication::clipboard()->setText(text);
    } catch (const std::bad_alloc &) {
        return;
    }
}

// Walks the rows on screen from the top, adding up heights as paintEvent does, so the result is in
// viewport coordinates. A position whose row is not on screen gives a null rectangle.
QRect ActivityLog::characterRect(qint64 position) const
{
    const Position at = positionOfUnits(position);
    const Row wanted = rowOf(at);
    qreal y = MARGIN;
    for (Row row = top; row.piece < document.piece_count() && y < viewport()->height(); row = nextRow(row)) {
        const QTextLine line = layoutOf(row.piece)->lineAt(row.row);
        if (row == wanted) {
            const int units = int(units_in(document.content(at.piece), at.offset));
            const qreal x = line.cursorToX(units);
            // The width is the distance to the next cursor stop. At the end of a row, or where the
            // next stop lies to the left, that is not positive, and the rectangle is made one
            // pixel wide.
            const qreal next = units < line.textStart() + line.textLength() ? line.cursorToX(units + 1) : x;
            return QRectF(MARGIN + x, y, std::max<qreal>(next - x, 1), line.height()).toAlignedRect();
        }
        y += line.height();
    }
    return QRect();
}

qint64 ActivityLog::positionAt(const QPoint &viewportPoint) const
{
    return unitsOf(positionAtPoint(viewportPoint));
}

std::pair<qint64, qint64> ActivityLog::rowAround(qint64 position) const
{
    const Position at = positionOfUnits(position);
    if (document.isEmpty())
        return {0, 0};
    const QTextLine line = layoutOf(at.piece)->lineAt(rowOf(at).row);
    const QByteArrayView content = document.content(at.piece);
    // The line counts units within its piece; they become byte offsets here and units of the whole
    // text in the return.
    const Position start{at.piece, bytes_for_units(content, line.textStart())};
    const Position end{at.piece, bytes_for_units(content, line.textStart() + line.textLength())};
    return {unitsOf(start), unitsOf(end)};
}

// A long line can span several pieces. If pieces 4, 5 and 6 hold one line and the position is in
// 5, the search goes back to 4 and on to 6, and the range covers all three.
std::pair<qint64, qint64> ActivityLog::paragraphAround(qint64 position) const
{
    const Position at = positionOfUnits(position);
    qsizetype first = at.piece;
    while (first > 0 && !document.ends_line(first - 1))
        --first;
    qsizetype last = at.piece;
    while (last + 1 < document.piece_count() && !document.ends_line(last))
        ++last;
    const Position end = document.isEmpty() ? Position() : Position{last, document.content(last).size()};
    return {unitsOf(Position{first, 0}), unitsOf(end)};
}

void ActivityLog::scrollToPosition(qint64 position)
{
    ensureVisible(positionOfUnits(position));
}

// Layout

qreal ActivityLog::textWidth() const
{
    // At least 1, so that a very narrow viewport still gives a usable line width, and the -1 set
    // by forgetAllLayouts never equals it.
    return std::max<qreal>(1, viewport()->width() - 2 * MARGIN);
}

// Lays the piece out on first use and keeps the result; the piece must exist. It is const but
// fills the caches and corrects the row counts. The pointer holds only until the layout is dropped
// by a change of width, font or text, or by the trimming at the end of paintEvent.
QTextLayout *ActivityLog::layoutOf(qsizetype piece) const
{
    // Checked at every call, so a resize needs no step of its own to make the layouts outdated.
    if (laidOutWidth != textWidth()) {
        // Rows counted at another width count again.
        layouts.clear();
        knownRows.clear();
        laidOutWidth = textWidth();
    }
    const auto found = layouts.find(piece);
    if (found != layouts.end())
        return found->second.get();
    const QString text = document.piece_text(piece);
    auto layout = std::make_unique<QTextLayout>(text, onlyLatinLetters(text) ? latinFont : font(), viewport());
    QTextOption option;
    // A word longer than the row is broken inside, so no text runs past the right edge, where
    // there is no scroll bar to reach it.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    qreal y = 0;
    layout->beginLayout();
    for (QTextLine line = layout->createLine(); line.isValid(); line = layout->createLine()) {
        // The width must be set before the height is read, because it decides what the line holds;
        // the heights then stack the lines downwards.
        line.setLineWidth(laidOutWidth);
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout->endLayout();

    // A stored 0 means not laid out yet and counts as one row; extra is the sum of the rows beyond
    // one per piece in the block. A new piece with 3 rows adds 2 to extra. Laid out again at the
    // same width after its layout was dropped, it was counted as 3 and adds 0.
    RowBlock &block = knownRows[piece / BLOCK];
    quint16 &rows = block.rows[size_t(piece % BLOCK)];
    const int counted = rows == 0 ? 1 : rows;
    rows = quint16(std::max(1, layout->lineCount()));
    block.extra += rows - counted;
    return layouts.emplace(piece, std::move(layout)).first->second.get();
}

// Forgets both the layouts and the row counts from this piece on; the pieces before it keep
// theirs.
void ActivityLog::forgetLayoutsFrom(qsizetype piece)
{
    std::erase_if(layouts, [piece](const auto &entry) { return entry.first >= piece; });
    // Blocks that start at or after the piece go whole. The block that has the piece inside keeps
    // its earlier entries and gives back the extra rows of the others: an entry of 3 takes 2 off
    // extra.
    for (auto block = knownRows.lower_bound(piece / BLOCK); block != knownRows.end();) {
        const qsizetype first = block->first * BLOCK;
        if (first >= piece) {
            block = knownRows.erase(block);
            continue;
        }
        for (qsizetype i = piece - first; i < BLOCK; ++i) {
            quint16 &rows = block->second.rows[size_t(i)];
            block->second.extra -= rows > 1 ? rows - 1 : 0;
            rows = 0;
        }
        ++block;
    }
}

// The invalid width makes the next layoutOf take the current one afresh.
void ActivityLog::forgetAllLayouts()
{
    layouts.clear();
    knownRows.clear();
    laidOutWidth = -1;
}

// Answers from the counts alone and lays nothing out, so a piece not seen yet is taken as one row.
int ActivityLog::rowsOf(qsizetype piece) const
{
    const auto block = knownRows.find(piece / BLOCK);
    if (block == knownRows.end())
        return 1;
    const quint16 rows = block->second.rows[size_t(piece % BLOCK)];
    return rows == 0 ? 1 : rows;
}

// Starts from one row per piece and adds what is known beyond that, so the cost follows the blocks
// laid out, not the length of the log. If piece 3 is known to have 4 rows and the others one, 13
// rows lie before piece 10.
qint64 ActivityLog::rowsBefore(qsizetype piece) const
{
    qint64 rows = piece;
    for (const auto &[block, known] : knownRows) {
        const qsizetype first = block * BLOCK;
        if (first >= piece)
            break;
        if (first + BLOCK <= piece) {
            rows += known.extra;
            continue;
        }
        // Only the block that the piece lies in is added up entry by entry, as its extra also
        // covers later pieces.
        for (qsizetype i = first; i < piece; ++i)
            rows += known.rows[size_t(i - first)] > 1 ? known.rows[size_t(i - first)] - 1 : 0;
    }
    return rows;
}

qint64 ActivityLog::rowIndex(Row row) const
{
    return rowsBefore(row.piece) + row.row;
}

// The inverse of rowIndex under the same counts. With 4 rows in piece 3 and one in each other,
// index 5 passes the three rows of pieces 0 to 2 and gives row 2 of piece 3. An index past the end
// gives the last row.
ActivityLog::Row ActivityLog::rowAtIndex(qint64 index) const
{
    const qsizetype count = document.piece_count();
    qsizetype piece = 0;
    qint64 before = 0;
    for (const auto &[block, known] : knownRows) {
        const qsizetype first = block * BLOCK;
        if (first >= count)
            break;
        // The pieces up to this block count one row each.
        if (index < before + (first - piece))
            return Row{piece + qsizetype(index - before), 0};
        before += first - piece;
        piece = first;
        const qsizetype inBlock = std::min(BLOCK, count - first);
        // The whole block lies before the index and is passed in one step; the last block may hold
        // fewer than BLOCK pieces.
        if (index >= before + inBlock + known.extra) {
            before += inBlock + known.extra;
            piece = first + inBlock;
            continue;
        }
        for (qsizetype i = 0; i < inBlock; ++i) {
            const int rows = known.rows[size_t(i)] == 0 ? 1 : known.rows[size_t(i)];
            if (index < before + rows)
                return Row{first + i, int(index - before)};
            before += rows;
        }
    }
    if (index < before + (count - piece))
        return Row{piece + qsizetype(index - before), 0};
    if (count == 0)
        return Row();
    return Row{count - 1, rowsOf(count - 1) - 1};
}

// After the last row this gives a row in a piece that does not exist, so callers compare the piece
// with piece_count before laying it out.
ActivityLog::Row ActivityLog::nextRow(Row row) const
{
    if (row.row + 1 < layoutOf(row.piece)->lineCount())
        return Row{row.piece, row.row + 1};
    return Row{row.piece + 1, 0};
}

// At the very first row it returns that same row, which callers use to see that they cannot go
// further up.
ActivityLog::Row ActivityLog::previousRow(Row row) const
{
    if (row.row > 0)
        return Row{row.piece, row.row - 1};
    if (row.piece == 0)
        return row;
    return Row{row.piece - 1, layoutOf(row.piece - 1)->lineCount() - 1};
}

// The top row from which the last row shows at the bottom.
ActivityLog::Row ActivityLog::lastTop() const
{
    const qsizetype count = document.piece_count();
    if (count == 0)
        return Row();
    qreal room = viewport()->height() - 2 * MARGIN;
    // Going upwards from the end lays out about one screen of pieces, however long the log is.
    Row row{count - 1, layoutOf(count - 1)->lineCount() - 1};
    const Row last = row;
    for (;;) {
        room -= layoutOf(row.piece)->lineAt(row.row).height();
        // This row no longer fits, so the one below it is the top. With room for 100 and rows of
        // 30, the fourth row from the end fails and the third is the answer. A last row too tall
        // by itself is still shown.
        if (room < 0)
            return row == last ? row : nextRow(row);
        if (row == Row())
            return row;
        row = previousRow(row);
    }
}

ActivityLog::Row ActivityLog::rowOf(Position position) const
{
    if (document.isEmpty())
        return Row();
    const QTextLayout *layout = layoutOf(position.piece);
    const int units = int(units_in(document.content(position.piece), position.offset));
    // A position where a line wraps counts as the start of the lower row, not the end of the upper
    // one.
    return Row{position.piece, std::max(0, layout->lineForTextPosition(units).lineNumber())};
}

// Scrolling

void ActivityLog::updateScrollBar()
{
    // lastTop comes first because it lays out the end of the text and so corrects the counts that
    // rowIndex uses below.
    const Row last = lastTop();
    if (top > last)
        top = last;
    // After a change of width the top piece may have fewer rows than before, and the old row
    // number would point past them.
    if (!document.isEmpty())
        top.row = std::min(top.row, layoutOf(top.piece)->lineCount() - 1);
    const qreal rowHeight = std::max<qreal>(1, QFontMetricsF(font()).lineSpacing());
    // Moving the bar can call scrollContentsBy, which would take the top back from the bar's
    // value; the flag makes it return at once.
    syncingScrollBar = true;
    // In rows: the last top, the rows that fit, and the current top. A viewport 308 high leaves
    // 300 between the margins, which is 20 rows of 15.
    rowBar->setPlace(clampedToInt(rowIndex(last)), std::max(1, int((viewport()->height() - 2 * MARGIN) / rowHeight)),
                     clampedToInt(rowIndex(top)));
    syncingScrollBar = false;
}

void ActivityLog::scrollToEnd()
{
    top = lastTop();
    updateScrollBar();
    viewport()->update();
}

void ActivityLog::scrollContentsBy(int, int)
{
    if (syncingScrollBar)
        return;
    // The distances passed in are not used; the bar's value is a row index. Laying out the rows
    // there can change the counts, hence the update of the bar that follows.
    top = rowAtIndex(verticalScrollBar()->value());
    updateScrollBar();
    viewport()->update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, verticalScrollBar()->value());
        QAccessible::updateAccessibility(&event);
    }
}

// Scrolls as little as needed: a row above the view becomes the top one, a row below it the last
// one, and a row that fits already leaves the top alone.
void ActivityLog::ensureVisible(Position position)
{
    if (document.isEmpty())
        return;
    const Row wanted = rowOf(position);
    const qreal room = viewport()->height() - 2 * MARGIN;
    if (wanted < top) {
        top = wanted;
    } else {
        qreal height = 0;
        for (Row row = top; row.piece < document.piece_count(); row = nextRow(row)) {
            height += layoutOf(row.piece)->lineAt(row.row).height();
            // Stops as soon as the screen is full, so a row far below costs one screen of layouts
            // and not all the rows between.
            if (height > room || row == wanted)
                break;
        }
        if (height > room) {
            // The wanted row becomes the last one on screen.
            Row first = wanted;
            qreal used = layoutOf(wanted.piece)->lineAt(wanted.row).height();
            while (first != Row()) {
                const Row before = previousRow(first);
                used += layoutOf(before.piece)->lineAt(before.row).height();
                if (used > room)
                    break;
                first = before;
            }
            top = first;
        }
    }
    updateScrollBar();
    viewport()->update();
}

// Places

qint64 ActivityLog::placeOf(Position position) const
{
    // The empty document has no piece to ask about, so its only place is 0; unitsOf does the same.
    return document.isEmpty() ? 0 : document.place_of(position);
}

ActivityLog::Position ActivityLog::positionOf(qint64 place) const
{
    return document.position_at_place(place);
}

qint64 ActivityLog::unitsOf(Position position) const
{
    return document.isEmpty() ? 0 : document.units_at(position);
}

ActivityLog::Position ActivityLog::positionOfUnits(qint64 units) const
{
    return document.position_at_units(units);
}

// Caret and selection

std::pair<activity_text::Position, activity_text::Position> ActivityLog::orderedSelection() const
{
    // The caret may lie before the anchor when selecting backwards; comparing the places puts the
    // two in text order.
    const Position from = positionOf(std::min(caret, anchor));
    const Position to = positionOf(std::max(caret, anchor));
    return {from, to};
}

// With keepAnchor the selection stretches from the old anchor to the new caret; without it the
// selection becomes empty.
void ActivityLog::moveCaret(Position position, bool keepAnchor)
{
    caret = placeOf(document.normalized(position));
    if (!keepAnchor)
        anchor = caret;
    ensureVisible(position);
    notifyCaret();
}

activity_text::Position ActivityLog::positionAtPoint(const QPointF &point) const
{
    if (document.isEmpty())
        return Position();
    qreal y = MARGIN;
    Row row = top;
    for (;;) {
        const QTextLine line = layoutOf(row.piece)->lineAt(row.row);
        const Row next = nextRow(row);
        // Stops at the last row of the text or the one that reaches the bottom edge, so a point
        // far below the view still gives a row on screen. A point above the first row gives the
        // top row.
        if (point.y() < y + line.height() || next.piece >= document.piece_count()
            || y + line.height() >= viewport()->height())
            break;
        y += line.height();
        row = next;
    }
    const QTextLine line = layoutOf(row.piece)->lineAt(row.row);
    const int units = line.xToCursor(point.x() - MARGIN);
    return document.normalized(Position{row.piece, bytes_for_units(document.content(row.piece), units)});
}

// Moves within the piece through the layout, which does not stop inside a surrogate pair, and
// crosses to the next or previous piece at its ends. At either end of the text the position comes
// back unchanged.
activity_text::Position ActivityLog::stepped(Position position, bool forward, bool byWord) const
{
    const QTextLayout::CursorMode mode = byWord ? QTextLayout::SkipWords : QTextLayout::SkipCharacters;
    const QTextLayout *layout = layoutOf(position.piece);
    const QByteArrayView content = document.content(position.piece);
    const int units = int(units_in(content, position.offset));
    if (forward) {
        if (units < layout->text().size())
            return Position{position.piece, bytes_for_units(content, layout->nextCursorPosition(units, mode))};
        // Past the line end.
        if (position.piece + 1 < document.piece_count())
            return Position{position.piece + 1, 0};
        return position;
    }
    if (units > 0)
        return Position{position.piece, bytes_for_units(content, layout->previousCursorPosition(units, mode))};
    if (position.piece == 0)
        return position;
    const qsizetype before = position.piece - 1;
    const Position end{before, document.content(before).size()};
    // After a line break, the end of the previous line is a step of its own. Where the line merely
    // continues across pieces, that end is the same spot as the start of this one, so a further
    // step back is taken.
    return document.ends_line(before) ? end : stepped(end, false, byWord);
}

activity_text::Position ActivityLog::rowEdge(Position position, bool end) const
{
    const QTextLine line = layoutOf(position.piece)->lineAt(rowOf(position).row);
    const QByteArrayView content = document.content(position.piece);
    int units = line.textStart();
    if (end) {
        units += line.textLength();
        // A wrapped row ends before the space it wrapped at, not on the next row.
        const QString &text = layoutOf(position.piece)->text();
        // For "aaa bbb" wrapped after the space, the first row has 4 units, and position 4 already
        // belongs to the second row; stepping back gives 3. The last row of a piece keeps its
        // closing space.
        if (units < text.size() && units > line.textStart() && text.at(units - 1).isSpace())
            --units;
    }
    return Position{position.piece, bytes_for_units(content, units)};
}

activity_text::Position ActivityLog::verticalStep(Position position, int rows)
{
    const Row from = rowOf(position);
    const QTextLine line = layoutOf(from.piece)->lineAt(from.row);
    // A negative value means that no column is set. Once measured it stays through a run of
    // vertical moves, so passing a short row does not lose the column.
    if (caretGoalX < 0)
        caretGoalX = line.cursorToX(int(units_in(document.content(position.piece), position.offset)));
    Row row = from;
    for (int step = 0; step < std::abs(rows); ++step) {
        const Row next = rows > 0 ? nextRow(row) : previousRow(row);
        // A page move that meets the end of the text stops at the last row it reached: 20 rows
        // down from 5 above the end moves 5.
        if (next.piece >= document.piece_count() || next == row)
            break;
        row = next;
    }
    // Already on the first or last row, the caret goes to the very start or end of the text.
    if (row == from)
        return rows > 0 ? document.end() : Position();
    const QTextLine target = layoutOf(row.piece)->lineAt(row.row);
    const int units = target.xToCursor(caretGoalX);
    return Position{row.piece, bytes_for_units(document.content(row.piece), units)};
}

void ActivityLog::selectWordAt(Position position)
{
    const QString &text = layoutOf(position.piece)->text();
    const QByteArrayView content = document.content(position.piece);
    const int units = int(units_in(content, position.offset));
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, text);
    words.setPosition(units);
    // In "go home", unit 4 is inside a word, so the search goes back to 3 and the selection runs
    // to 7. Unit 3 starts the word itself and is kept, as going back from there would leave it.
    int start = words.isAtBoundary() && (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem)
        ? units
        : int(words.toPreviousBoundary());
    // The search backwards moved the finder, so it is set again before the search forwards.
    words.setPosition(units);
    int end = int(words.toNextBoundary());
    // The finder gives -1 when there is no boundary left; the piece's own start and end stand in
    // then.
    start = std::max(0, start);
    end = end < 0 ? int(text.size()) : end;
    anchor = placeOf(Position{position.piece, bytes_for_units(content, start)});
    moveCaret(Position{position.piece, bytes_for_units(content, end)}, true);
}

// Repaints in any case, but works out units and sends events only when a screen reader is active.
void ActivityLog::notifyCaret()
{
    viewport()->update();
    if (!QAccessible::isActive())
        return;
    QAccessibleTextCursorEvent moved(this, clampedToInt(cursorPosition()));
    QAccessible::updateAccessibility(&moved);
    const auto [from, to] = selection();
    QAccessibleTextSelectionEvent selected(this, clampedToInt(from), clampedToInt(to));
    QAccessible::updateAccessibility(&selected);
}

void ActivityLog::notifyInserted(qint64 from, const QString &inserted)
{
    // The event takes the whole text and an int position, so a long insertion or one beyond the
    // int range goes unannounced.
    if (inserted.size() > ANNOUNCED_UNITS || from > std::numeric_limits<int>::max())
        return;
    QAccessibleTextInsertEvent event(this, int(from), inserted);
    QAccessible::updateAccessibility(&event);
}

// Events

void ActivityLog::paintEvent(QPaintEvent *event)
{
    if (document.isEmpty())
        return;
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    // The margin above the first row stays clear of the rows scrolled past.
    const QRectF clip = QRectF(event->rect()).intersected(QRectF(0, MARGIN, viewport()->width(), viewport()->height()));
    painter.setClipRect(clip);
    const auto [from, to] = orderedSelection();
    const Position caretAt = caretPosition();
    // The caret is drawn only with the focus and no selection, which is why both focus events
    // repaint.
    const bool withCaret = hasFocus() && from == to;
    qreal y = MARGIN;
    qsizetype piece = top.piece;
    // Only the first piece can start at a row other than its first; the following ones are drawn
    // from row 0.
    for (int firstRow = top.row; piece < document.piece_count() && y < viewport()->height(); ++piece, firstRow = 0) {
        QTextLayout *layout = layoutOf(piece);
        // Lifts the layout so that the top row lands at y. With rows 16 high and top row 2, the
        // origin is 4 - 32 = -28, and the two rows above fall outside the clip.
        const QPointF origin(MARGIN, y - layout->lineAt(std::min(firstRow, layout->lineCount() - 1)).y());
        QList<QTextLayout::FormatRange> selected;
        if (from != to && from.piece <= piece && piece <= to.piece) {
            const QByteArrayView content = document.content(piece);
            QTextLayout::FormatRange range;
            // The first selected piece starts at the selection's offset and the last ends at it;
            // pieces between are covered whole.
            range.start = from.piece == piece ? int(units_in(content, from.offset)) : 0;
            range.length = (to.piece == piece ? int(units_in(content, to.offset)) : int(layout->text().size())) - range.start;
            range.format.setBackground(palette().brush(QPalette::Highlight));
            range.format.setForeground(palette().brush(QPalette::HighlightedText));
            selected.append(range);
        }
        layout->draw(&painter, origin, selected, clip);
        if (withCaret && caretAt.piece == piece)
            layout->drawCursor(&painter, origin, int(units_in(document.content(piece), caretAt.offset)));
        const QTextLine last = layout->lineAt(layout->lineCount() - 1);
        y = origin.y() + last.y() + last.height();
    }
    // Pieces laid out for the first time may hold other than one row each.
    updateScrollBar();
    // Beyond 256 layouts, those more than 128 pieces away from the painted ones go. Their row
    // counts stay in knownRows, so the scroll bar does not jump.
    if (layouts.size() > KEPT_LAYOUTS) {
        const qsizetype first = top.piece;
        std::erase_if(layouts, [first, piece](const auto &entry) {
            return entry.first < first - qsizetype(KEPT_LAYOUTS / 2) || entry.first > piece + qsizetype(KEPT_LAYOUTS / 2);
        });
    }
}

void ActivityLog::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // Laying out the last rows for the bar notices the new width and drops the old layouts.
    updateScrollBar();
}

void ActivityLog::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        latinFont = latinFontOf(font());
        // The width is the same as before, so layoutOf would not notice that its layouts are in
        // the old font.
        forgetAllLayouts();
        updateScrollBar();
        viewport()->update();
    }
}

void ActivityLog::keyPressEvent(QKeyEvent *event)
{
    if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (event->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    // The moves below lay out the caret's piece, and an empty text has none.
    if (document.isEmpty()) {
        QAbstractScrollArea::keyPressEvent(event);
        return;
    }
    const qreal rowHeight = std::max<qreal>(1, QFontMetricsF(font()).lineSpacing());
    const int page = std::max(1, int((viewport()->height() - 2 * MARGIN) / rowHeight));
    const Position at = caretPosition();
    // One caret move with its plain and its selecting key. The target is a function so that only
    // the matching move is worked out; vertical tells whether the remembered column is kept.
    struct Move {
        QKeySequence::StandardKey move;
        QKeySequence::StandardKey select;
        std::function<Position()> to;
        bool vertical;
    };
    const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar, [&] { return stepped(at, true, false); }, false},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar, [&] { return stepped(at, false, false); }, false},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord, [&] { return stepped(at, true, true); }, false},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord, [&] { return stepped(at, false, true); }, false},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine, [&] { return verticalStep(at, 1); }, true},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine, [&] { return verticalStep(at, -1); }, true},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage, [&] { return verticalStep(at, page); }, true},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage, [&] { return verticalStep(at, -page); }, true},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine, [&] { return rowEdge(at, false); }, false},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine, [&] { return rowEdge(at, true); }, false},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument, [] { return Position(); }, false},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument, [&] { return document.end(); }, false},
    };
    for (const Move &move : moves) {
        const bool selecting = event->matches(move.select);
        if (!selecting && !event->matches(move.move))
            continue;
        // A move sideways ends the run of vertical moves, and the next one measures its column
        // afresh.
        if (!move.vertical)
            caretGoalX = -1;
        moveCaret(move.to(), selecting);
        return;
    }
    QAbstractScrollArea::keyPressEvent(event);
}

void ActivityLog::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    caretGoalX = -1;
    selectingWithMouse = true;
    lastMousePoint = event->position().toPoint();
    // A click with Shift keeps the anchor and extends the selection to the point.
    moveCaret(positionAtPoint(event->position()), event->modifiers() & Qt::ShiftModifier);
}

void ActivityLog::mouseMoveEvent(QMouseEvent *event)
{
    if (!selectingWithMouse || !(event->buttons() & Qt::LeftButton))
        return;
    lastMousePoint = event->position().toPoint();
    // A mouse held still outside the view sends no more move events, so a timer of 50 ms goes on
    // scrolling until it returns or the button is released.
    if (lastMousePoint.y() < 0 || lastMousePoint.y() > viewport()->height())
        autoScroll.start(50, this);
    else
        autoScroll.stop();
    moveCaret(positionAtPoint(event->position()), true);
}

void ActivityLog::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseReleaseEvent(event);
        return;
    }
    selectingWithMouse = false;
    autoScroll.stop();
}

void ActivityLog::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || document.isEmpty())
        return;
    // The press before it has been released, so selectingWithMouse is false and moving the mouse
    // on leaves the selected word alone.
    selectWordAt(positionAtPoint(event->position()));
}

void ActivityLog::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != autoScroll.timerId()) {
        QAbstractScrollArea::timerEvent(event);
        return;
    }
    // Dragging past an edge scrolls a row at a time and selects along.
    top = lastMousePoint.y() < 0 ? previousRow(top) : std::min(nextRow(top), lastTop());
    updateScrollBar();
    // Brings the point to the nearest edge, so the selection follows the row there: in a view 200
    // high, y 260 becomes 199 and -10 becomes 0.
    const QPointF edge(lastMousePoint.x(), std::clamp(lastMousePoint.y(), 0, viewport()->height() - 1));
    // Set without moveCaret, whose ensureVisible would scroll once more for a row cut off at the
    // edge.
    caret = placeOf(positionAtPoint(edge));
    notifyCaret();
}

void ActivityLog::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu menu(this);
    QAction *copyAction = menu.addAction(tr("&Copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    // Caret and anchor at the same place mean that nothing is selected.
    copyAction->setEnabled(caret != anchor);
    QAction *selectAllAction = menu.addAction(tr("Select All"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(!document.isEmpty());
    // Waits until the menu closes; closed without a choice it gives null, which matches neither
    // action.
    const QAction *chosen = menu.exec(event->globalPos());
    if (chosen == copyAction)
        copy();
    else if (chosen == selectAllAction)
        selectAll();
}

void ActivityLog::focusInEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusInEvent(event);
    viewport()->update();
}

void ActivityLog::focusOutEvent(QFocusEvent *event)
{
    QAbstractScrollArea::focusOutEvent(event);
    viewport()->update();
}
