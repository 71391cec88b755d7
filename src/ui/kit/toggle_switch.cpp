#include "ui/kit/toggle_switch.h"

#include "ui/kit/theme.h"

#include <QPainter>

ToggleSwitch::ToggleSwitch(QWidget *parent) : QAbstractButton(parent)
{
    // A switch has no text of its own: the page names it (object and spoken name) after what it
    // turns on; this default only keeps a forgotten one findable.
    setObjectName(QStringLiteral("toggleSwitch"));
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const
{
    return {40, 24};
}

void ToggleSwitch::paintEvent(QPaintEvent *)
{
    const ThemeData &t = theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 2, -1, -2);
    const qreal radius = track.height() / 2;
    QColor fill = isChecked() ? t.scheme.primary : t.bx.hover;
    QColor edge = isChecked() ? t.scheme.primary : t.scheme.outline;
    QColor knob = isChecked() ? t.scheme.onPrimary : t.scheme.outline;
    if (!isEnabled()) {
        fill.setAlphaF(isChecked() ? 0.38 : 0.5);
        edge.setAlphaF(0.38);
        knob.setAlphaF(0.6);
    }
    p.setPen(QPen(edge, 1.5));
    p.setBrush(fill);
    p.drawRoundedRect(track, radius, radius);
    // The thumb sits at the end for on and at the start for off, mirrored right to left.
    const qreal d = track.height() - 8;
    const bool atEnd = isChecked() != (layoutDirection() == Qt::RightToLeft);
    const qreal x = atEnd ? track.right() - 4 - d : track.left() + 4;
    p.setPen(Qt::NoPen);
    p.setBrush(knob);
    p.drawEllipse(QRectF(x, track.top() + 4, d, d));
    if (hasFocus()) {
        QColor ring = t.scheme.primary;
        ring.setAlphaF(0.5);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
    }
}

#include "moc_toggle_switch.cpp"
