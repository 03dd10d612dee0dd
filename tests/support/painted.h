#pragma once

// What a widget painted, as a check of what the operator sees.

#include <QColor>
#include <QImage>
#include <QWidget>

namespace painted {

// The pixels of the widget's picture that are not its background colour.
inline int pixels_other_than_background(QWidget *widget, QPalette::ColorRole background = QPalette::Base)
{
    const QImage image = widget->grab().toImage();
    const QColor base = widget->palette().color(background);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            inked += image.pixelColor(x, y) != base ? 1 : 0;
    }
    return inked;
}

} // namespace painted
