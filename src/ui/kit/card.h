#pragma once

#include <QWidget>

// The kit's card: a box filled with the theme's page background, a 1-pixel border in the
// palette's border colour and rounded corners. Free space can be kept below the box, inside the
// widget, so that cards in a column stand apart without the column's spacing.
class Card : public QWidget {
    Q_OBJECT
public:
    explicit Card(int radius, int gapBelow = 0, QWidget *parent = nullptr);

    int radius() const { return m_radius; }
    int gapBelow() const { return m_gapBelow; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int m_radius;
    int m_gapBelow;
};
