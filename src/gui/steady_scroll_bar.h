#pragma once

// A scroll bar that repaints only when what it shows changes: where the
// slider lies and how long it is, and whether it stands at either end. A log
// of a hundred thousand rows that grows by a screen moves its slider by less
// than a pixel; its range and value change every second all the same.

#include <QRect>
#include <QScrollBar>

#include <optional>

class SteadyScrollBar : public QScrollBar
{
    Q_OBJECT

public:
    explicit SteadyScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

    // The range from 0 to maximum, the page step and the value, set at once:
    // set one by one, the steps between may look other than the end does.
    void setPlace(int maximum, int pageStep, int value);

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Look {
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;

        bool operator==(const Look &) const = default;
    };

    Look look() const;

    // What the last paint showed; nothing before the first.
    std::optional<Look> painted;
    bool placing = false;
};
