#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

// A small white ring that turns while work is under way; it stands in for a filled button's text.
// It turns only while shown and lets clicks through to what lies beneath.
class BusyRing : public QWidget {
    Q_OBJECT
public:
    static constexpr int diameter = 18;

    explicit BusyRing(QWidget *parent = nullptr);

    // The start of the ring's arc, in degrees; it moves on while the ring is shown.
    int angle() const { return m_angle; }
    // Takes the accessible name of the current language.
    void retranslate();
    // White by default; a ring on the page itself takes the theme's colour.
    void setColor(const QColor &color);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QTimer m_timer;
    int m_angle = 0;
    QColor m_color = Qt::white;
};
