/*
 * Elides a label's text to the width inside its margins, computed afresh on each call. Painting
 * and the tooltip both compare shownText() with text(): when they are equal the text fits and
 * QLabel paints it, otherwise the cut text is painted here.
 */
#include "gui/fitting_label.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>

FittingLabel::FittingLabel(const QString &text, QWidget *parent)
    : QLabel(text, parent)
{
    // Folder and event names are shown as typed, never read as markup.
    setTextFormat(Qt::PlainText);
}

QString FittingLabel::shownText() const
{
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, textRect().width());
}

QRect FittingLabel::textRect() const
{
    // margin() is QLabel's own and lies inside contentsRect(), so it comes off each side
    // separately.
    return contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
}

QSize FittingLabel::minimumSizeHint() const
{
    // Room for the ellipsis alone: the layout may shrink the label to any width.
    const QMargins margins = contentsMargins();
    return {fontMetrics().horizontalAdvance(u'\u2026') + margins.left() + margins.right() + 2 * margin(),
            QLabel::minimumSizeHint().height()};
}

bool FittingLabel::event(QEvent *event)
{
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        if (shownText() != text())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        // Reported as handled even when nothing is shown; a toolTip() set by the caller goes to
        // QLabel instead.
        return true;
    }
    return QLabel::event(event);
}

void FittingLabel::paintEvent(QPaintEvent *event)
{
    const QString shown = shownText();
    if (shown == text()) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    style()->drawItemText(&painter, textRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                          palette(), isEnabled(), shown, foregroundRole());
}
