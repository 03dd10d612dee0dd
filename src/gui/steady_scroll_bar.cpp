/*
 * Compares the look of the bar with the one last painted and skips the repaint when they match.
 */
#include "gui/steady_scroll_bar.h"

#include <QStyle>
#include <QStyleOptionSlider>

SteadyScrollBar::SteadyScrollBar(Qt::Orientation orientation, QWidget *parent) : QScrollBar(orientation, parent) {}

void SteadyScrollBar::setPlace(int maximum, int pageStep, int value)
{
    // While this is set, sliderChange() drops the notifications of the three setters; the look is
    // compared once, after the last.
    placing = true;
    setRange(0, maximum);
    setPageStep(pageStep);
    setValue(value);
    placing = false;
    if (!painted || *painted != look())
        update();
}

void SteadyScrollBar::sliderChange(SliderChange change)
{
    if (placing)
        return;
    // A new orientation, or anything before the first paint, repaints.
    if (change != SliderOrientationChange && painted && *painted == look())
        return;
    QScrollBar::sliderChange(change);
}

void SteadyScrollBar::paintEvent(QPaintEvent *event)
{
    // Recorded at each paint, so a change is measured against the last painted look, not against
    // the previous change.
    painted = look();
    QScrollBar::paintEvent(event);
}

SteadyScrollBar::Look SteadyScrollBar::look() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
            value() == minimum(), value() == maximum()};
}
