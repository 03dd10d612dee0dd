/*
 * Lets assistive technology read, select and scroll the activity log through Qt's accessibility
 * interfaces. Once install has registered the factory, Qt calls it with a class name and an object
 * and gets back an adapter over the view. The adapter keeps no text, caret or selection of its
 * own: calls go on to the view, with 64-bit places narrowed to int and points mapped between
 * screen and viewport. The lookups at, before and after an offset first find a range with
 * unitAround, then read it with textOf.
 */
#include "gui/activity_log_accessible.h"

#include "gui/activity_log.h"

#include <QAccessibleWidget>
#include <QScrollBar>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>
#include <utility>

using namespace Qt::StringLiterals;

namespace activity_log_accessible {

namespace {

// How far a search for a character, word or sentence looks on either side.
constexpr qint64 SEARCHED_UNITS = 4096;

// Qt's text interface counts in int, the view in qint64. A place beyond the int range stays at the
// maximum instead of wrapping: 3000000000 becomes 2147483647, and a negative one becomes 0.
int toInt(qint64 value)
{
    return int(std::clamp<qint64>(value, 0, std::numeric_limits<int>::max()));
}

class ActivityLogInterface : public QAccessibleWidget, public QAccessibleTextInterface, public QAccessibleValueInterface
{
public:
    explicit ActivityLogInterface(ActivityLog *view)
        : QAccessibleWidget(view, QAccessible::EditableText)
    {
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // The result travels as void *, so the cast must pick the right base first: each base sits
        // at its own address within the object, and the caller casts straight back to the
        // interface it asked for.
        if (type == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface *>(this);
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State state = QAccessibleWidget::state();
        // The role given in the constructor is EditableText, so this state is what tells a reader
        // that the text can't be typed into.
        state.readOnly = true;
        state.multiLine = true;
        state.selectableText = true;
        return state;
    }

    void selection(int selectionIndex, int *startOffset, int *endOffset) const override
    {
        const auto [from, to] = view()->selection();
        // The view has one selection, so any index but 0, like an empty selection, reports 0 to 0.
        const bool selected = selectionIndex == 0 && from != to;
        *startOffset = selected ? toInt(from) : 0;
        *endOffset = selected ? toInt(to) : 0;
    }

    int selectionCount() const override
    {
        const auto [from, to] = view()->selection();
        return from == to ? 0 : 1;
    }

    // With a single selection to hold, adding one replaces the one before.
    void addSelection(int startOffset, int endOffset) override { setSelection(0, startOffset, endOffset); }

    void removeSelection(int selectionIndex) override
    {
        // Sets the caret to the place it already has, relying on the view to bring the selection's
        // other end there too.
        if (selectionIndex == 0)
            view()->setCursorPosition(view()->cursorPosition());
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        // The start becomes the anchor and the end the caret, so the caret lands at endOffset.
        if (selectionIndex == 0)
            view()->setSelection(startOffset, endOffset);
    }

    // Both the accessible texts of a widget and the text interface's ranges.
    using QAccessibleWidget::text;

    int cursorPosition() const override { return toInt(view()->cursorPosition()); }
    void setCursorPosition(int position) override { view()->setCursorPosition(position); }
    QString text(int startOffset, int endOffset) const override { return view()->textRange(startOffset, endOffset); }
    int characterCount() const override { return toInt(view()->characterCount()); }

    QRect characterRect(int offset) const override
    {
        // The view answers in viewport coordinates and the caller expects screen ones. An empty
        // box is returned before mapping, or a character off screen would seem to have a place on
        // it.
        const QRect inView = view()->characterRect(offset);
        if (inView.isEmpty())
            return QRect();
        return QRect(view()->viewport()->mapToGlobal(inView.topLeft()), inView.size());
    }

    int offsetAtPoint(const QPoint &point) const override
    {
        const QPoint inView = view()->viewport()->mapFromGlobal(point);
        if (!view()->viewport()->rect().contains(inView))
            return -1;
        return toInt(view()->positionAt(inView));
    }

    void scrollToSubstring(int startIndex, int) override { view()->scrollToPosition(startIndex); }

    QString attributes(int, int *startOffset, int *endOffset) const override
    {
        // One run without attributes of its own.
        *startOffset = 0;
        *endOffset = characterCount();
        return QString();
    }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                         int *endOffset) const override
    {
        return textOf(unitAround(offset, boundaryType), startOffset, endOffset);
    }

    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                             int *endOffset) const override
    {
        // Steps to the unit that holds the place just before this one's start. By words in "ab
        // cd", offset 3 is in 3 to 5, so place 2 is looked up and gives the space, 2 to 3.
        const std::pair<qint64, qint64> at = unitAround(offset, boundaryType);
        if (at.first == 0)
            return textOf({0, 0}, startOffset, endOffset);
        return textOf(unitAround(at.first - 1, boundaryType), startOffset, endOffset);
    }

    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundaryType, int *startOffset,
                            int *endOffset) const override
    {
        const std::pair<qint64, qint64> at = unitAround(offset, boundaryType);
        const qint64 count = view()->characterCount();
        // A unit's end is exclusive, so it is also the first place of the next unit. At the end of
        // the text there is none, and the range is empty there.
        if (at.second >= count)
            return textOf({count, count}, startOffset, endOffset);
        return textOf(unitAround(at.second, boundaryType), startOffset, endOffset);
    }

    // The value is the scroll position, as the scroll bar shows it.
    QVariant currentValue() const override { return view()->verticalScrollBar()->value(); }
    // The scroll bar keeps the value within its range; a variant that doesn't convert to a number
    // counts as 0.
    void setCurrentValue(const QVariant &value) override { view()->verticalScrollBar()->setValue(value.toInt()); }
    QVariant maximumValue() const override { return view()->verticalScrollBar()->maximum(); }
    QVariant minimumValue() const override { return view()->verticalScrollBar()->minimum(); }
    QVariant minimumStepSize() const override { return view()->verticalScrollBar()->singleStep(); }

private:
    // The cast holds because the constructor takes nothing but an ActivityLog.
    ActivityLog *view() const { return static_cast<ActivityLog *>(widget()); }

    QString textOf(std::pair<qint64, qint64> range, int *startOffset, int *endOffset) const
    {
        *startOffset = toInt(range.first);
        *endOffset = toInt(range.second);
        // Reads with the 64-bit range, so the text is right even where the reported offsets were
        // clamped.
        return view()->textRange(range.first, range.second);
    }

    // The unit of text of the boundary type that holds offset; a paragraph
    // or row that ends a line holds its line end.
    std::pair<qint64, qint64> unitAround(qint64 offset, QAccessible::TextBoundaryType boundaryType) const
    {
        const qint64 count = view()->characterCount();
        offset = std::clamp<qint64>(offset, 0, count);
        if (boundaryType == QAccessible::NoBoundary)
            return {0, count};
        const std::pair<qint64, qint64> paragraph = view()->paragraphAround(offset);
        const qint64 paragraphStart = paragraph.first;
        const qint64 paragraphEnd = paragraph.second;
        // Adds the line end only to a range that reaches the paragraph's end, and not in the last
        // paragraph, which has none. In "ab\ncd" the range 0 to 2 becomes 0 to 3, while 3 to 5
        // stays; a row that wraps earlier stays too.
        const auto withLineEnd = [count, paragraphEnd](qint64 end) {
            return end == paragraphEnd && end < count ? end + 1 : end;
        };
        if (boundaryType == QAccessible::ParagraphBoundary)
            return {paragraphStart, withLineEnd(paragraphEnd)};
        if (boundaryType == QAccessible::LineBoundary) {
            const auto [rowStart, rowEnd] = view()->rowAround(offset);
            return {rowStart, withLineEnd(rowEnd)};
        }
        // The finder below sees only the paragraph's own text, so a line end is a unit by itself:
        // offset 2 in "ab\ncd" gives 2 to 3. At the end of the whole text the range is empty.
        if (offset >= paragraphEnd)
            return {paragraphEnd, withLineEnd(paragraphEnd)};
        // Bounds the work in a very long paragraph: for offset 10000 in one from 0 to 50000, the
        // window is 5904 to 14096. A unit that reaches past the window is cut at its edge.
        const qint64 from = std::max(paragraphStart, offset - SEARCHED_UNITS);
        const qint64 to = std::min(paragraphEnd, offset + SEARCHED_UNITS);
        const QTextBoundaryFinder::BoundaryType finderType = boundaryType == QAccessible::CharBoundary
            ? QTextBoundaryFinder::Grapheme
            : boundaryType == QAccessible::WordBoundary ? QTextBoundaryFinder::Word : QTextBoundaryFinder::Sentence;
        const QString window = view()->textRange(from, to);
        QTextBoundaryFinder finder(finderType, window);
        finder.setPosition(int(offset - from));
        // An offset on a boundary starts its own unit; searching back from it would give the unit
        // before.
        const qsizetype start = finder.isAtBoundary() ? finder.position() : finder.toPreviousBoundary();
        // The search back may have moved the finder, so the search forward starts from the offset
        // again.
        finder.setPosition(int(offset - from));
        const qsizetype end = finder.toNextBoundary();
        // The finder counts from the window's start and returns -1 when it finds no boundary; the
        // window's edges then stand in.
        return {from + std::max<qsizetype>(0, start), end < 0 ? to : from + end};
    }
};

QAccessibleInterface *interfaceFor(const QString &className, QObject *object)
{
    // The name must match the class's meta-object name, so renaming ActivityLog or moving it into
    // a namespace has to change this too. Qt takes ownership of the new interface; null leaves the
    // object to other factories.
    if (className == u"ActivityLog"_s && object != nullptr && object->isWidgetType())
        return new ActivityLogInterface(static_cast<ActivityLog *>(object));
    return nullptr;
}

} // namespace

void install()
{
    // The static's initializer runs once, so further calls to install do nothing.
    static const bool installed = [] {
        QAccessible::installFactory(interfaceFor);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace activity_log_accessible
