#pragma once

// A one-line label that never widens its window: a text longer than the label
// is painted elided in the middle, and its tooltip shows the whole text.

#include <QLabel>

class FittingLabel : public QLabel
{
    Q_OBJECT

public:
    explicit FittingLabel(const QString &text, QWidget *parent = nullptr);

    // What the label paints at its present width: text() itself when it fits.
    QString shownText() const;

    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QRect textRect() const;
};
