/*
 * Paints the run view's line icons and holds colour and text helpers for it. paint() maps a
 * 24-unit grid onto the largest square centred in the box and strokes each icon with a 2-unit pen
 * with round caps and joins, saving and restoring the painter around it. The colour functions pass
 * fixed hues through theme::readableOn against the theme's page background, so they stay readable
 * in light and dark themes. drawText chooses alignment and text direction flags, and paintSpinner
 * draws a rotating arc from an elapsed time.
 */
#include "ui/chat/run_icons.h"

#include "ui/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace run_icons {

void paint(QPainter &p, Icon icon, const QRectF &box, const QColor &color, bool mirrored)
{
    const qreal s = qMin(box.width(), box.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // Drawn on a 24-unit grid centred in the box.
    p.translate(box.center());
    p.scale(s / 24.0, s / 24.0);
    // Mirroring about the centre, before the grid origin moves, flips the icon in place.
    if (mirrored)
        p.scale(-1, 1);
    // Moves the origin so that grid point (12, 12) lands on the box centre.
    p.translate(-12, -12);
    QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (icon) {
    case Icon::document: {
        QPainterPath path;
        path.moveTo(6, 3);
        path.lineTo(14, 3);
        path.lineTo(19, 8);
        path.lineTo(19, 21);
        path.lineTo(6, 21);
        path.closeSubpath();
        p.drawPath(path);
        p.drawLine(QPointF(9, 13), QPointF(16, 13));
        p.drawLine(QPointF(9, 17), QPointF(14, 17));
        break;
    }
    case Icon::terminal:
        p.drawRoundedRect(QRectF(3, 4, 18, 16), 2, 2);
        p.drawPolyline(QPolygonF({QPointF(7, 9), QPointF(10, 12), QPointF(7, 15)}));
        p.drawLine(QPointF(12, 15), QPointF(17, 15));
        break;
    case Icon::checkCircle:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawPolyline(QPolygonF({QPointF(8, 12.5), QPointF(11, 15.5), QPointF(16.5, 9)}));
        break;
    case Icon::magnifier:
        p.drawEllipse(QPointF(10.5, 10.5), 6.5, 6.5);
        p.drawLine(QPointF(15.5, 15.5), QPointF(21, 21));
        break;
    case Icon::globe:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    case Icon::wrench: {
        QPainterPath path;
        path.moveTo(14.5, 4);
        // A negative sweep runs clockwise, so this arc goes 270 degrees round from the 135-degree
        // point to form the head.
        path.arcTo(QRectF(12, 3, 9, 9), 135, -270);
        path.lineTo(6, 20);
        path.lineTo(4, 18);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Icon::cross:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Icon::chevronDown:
        p.drawPolyline(QPolygonF({QPointF(6, 9), QPointF(12, 15), QPointF(18, 9)}));
        break;
    case Icon::chevronUp:
        p.drawPolyline(QPolygonF({QPointF(6, 15), QPointF(12, 9), QPointF(18, 15)}));
        break;
    case Icon::thinkingHead: {
        QPainterPath path;
        path.moveTo(8, 21);
        path.lineTo(8, 17);
        path.cubicTo(3, 14, 3, 4, 11, 3);
        path.cubicTo(17, 2.5, 20, 7, 19, 11);
        path.lineTo(21, 14);
        path.lineTo(19, 15);
        path.lineTo(19, 18);
        path.lineTo(16, 18);
        path.lineTo(16, 21);
        p.drawPath(path);
        break;
    }
    case Icon::sparkle: {
        QPainterPath path;
        path.moveTo(12, 3);
        path.quadTo(13, 11, 21, 12);
        path.quadTo(13, 13, 12, 21);
        path.quadTo(11, 13, 3, 12);
        path.quadTo(11, 11, 12, 3);
        // The sparkle is filled as well as stroked.
        p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case Icon::memoryChip:
        p.drawRoundedRect(QRectF(6, 6, 12, 12), 2, 2);
        // Two pins on each side at 9 and 15; the same value serves as x for the top and bottom
        // pins and as y for the side pins.
        for (qreal x : {9.0, 15.0}) {
            p.drawLine(QPointF(x, 2), QPointF(x, 6));
            p.drawLine(QPointF(x, 18), QPointF(x, 22));
            p.drawLine(QPointF(2, x), QPointF(6, x));
            p.drawLine(QPointF(18, x), QPointF(22, x));
        }
        break;
    case Icon::rule:
        p.drawLine(QPointF(4, 7), QPointF(20, 7));
        p.drawLine(QPointF(4, 12), QPointF(20, 12));
        p.drawLine(QPointF(4, 17), QPointF(14, 17));
        break;
    case Icon::tree:
        p.drawLine(QPointF(6, 3), QPointF(6, 21));
        p.drawPolyline(QPolygonF({QPointF(6, 8), QPointF(12, 8)}));
        p.drawPolyline(QPolygonF({QPointF(6, 16), QPointF(12, 16)}));
        p.drawEllipse(QPointF(16, 8), 3, 3);
        p.drawEllipse(QPointF(16, 16), 3, 3);
        break;
    case Icon::info:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        // A small filled dot above the stem.
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 7.5), 0.6, 0.6);
        break;
    case Icon::shield: {
        QPainterPath path;
        path.moveTo(12, 3);
        path.lineTo(20, 6);
        path.cubicTo(20, 14, 17, 19, 12, 21);
        path.cubicTo(7, 19, 4, 14, 4, 6);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Icon::clock:
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawPolyline(QPolygonF({QPointF(12, 7), QPointF(12, 12), QPointF(15.5, 14)}));
        break;
    }
    p.restore();
}

QColor brandAccent(const ThemeData &t)
{
    // A base blue chosen by whether the theme is dark, adjusted by readableOn against the page
    // background with its default ratio.
    return theme::readableOn(t.isDark() ? QColor(0x3B, 0x82, 0xF6) : QColor(0x25, 0x63, 0xEB), t.pageBackground);
}

QColor ink(QRgb fixed, double ratio, const ThemeData &t)
{
    // Like brandAccent, but with a caller-given contrast ratio.
    return theme::readableOn(QColor::fromRgb(fixed), t.pageBackground, ratio);
}

QColor phaseColor(LoopPhase phase, const ThemeData &t)
{
    // recall and imageDescription share one hue; answer falls through to brandAccent after the
    // switch.
    switch (phase) {
    case LoopPhase::recall:
    case LoopPhase::imageDescription:
        return ink(0xA78BFA, theme::kTextContrast, t);
    case LoopPhase::reasoning:
        return ink(0x38BDF8, theme::kTextContrast, t);
    case LoopPhase::working:
        return ink(0xFBBF24, theme::kTextContrast, t);
    case LoopPhase::review:
        return ink(0xF472B6, theme::kTextContrast, t);
    case LoopPhase::security:
        return ink(0xFB7185, theme::kTextContrast, t);
    case LoopPhase::answer:
        break;
    }
    return brandAccent(t);
}

QColor successGreen(const ThemeData &t)
{
    return theme::readableOn(t.isDark() ? QColor(0x4A, 0xDE, 0x80) : QColor(0x15, 0x80, 0x3D), t.pageBackground);
}

QColor withAlpha(QColor color, double alpha)
{
    // The colour is taken by value, so the caller's own colour is not changed.
    color.setAlphaF(alpha);
    return color;
}

void drawText(QPainter &p, const QRectF &box, const QString &text, Qt::LayoutDirection widgetDirection, bool wrap,
              bool forceLeftToRight, Qt::Alignment vertical)
{
    // Horizontal alignment follows the widget's direction, and AlignAbsolute stops Qt from
    // mirroring it again; TextDontClip lets text run past the box.
    int flags = Qt::TextDontClip | Qt::AlignAbsolute | int(vertical)
                | (widgetDirection == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    // The text's own direction follows its content unless left to right is forced.
    flags |= forceLeftToRight || !text.isRightToLeft() ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft;
    if (wrap)
        flags |= Qt::TextWordWrap;
    p.drawText(box, flags, text);
}

void paintSpinner(QPainter &p, const QRectF &box, const QColor &color, qint64 elapsedMs)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke is a seventh of the box width but at least 1.5; the ring is inset by half of it
    // so the stroke stays inside the box.
    const qreal w = qMax<qreal>(1.5, box.width() / 7);
    p.setPen(QPen(withAlpha(color, 0.25), w));
    p.setBrush(Qt::NoBrush);
    const QRectF ring = box.adjusted(w / 2, w / 2, -w / 2, -w / 2);
    p.drawEllipse(ring);
    p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap));
    // One turn every 900 ms: at 450 ms the arc starts at 180 degrees. drawArc takes sixteenths of
    // a degree, and the negative start turns the 100-degree arc clockwise.
    const int start = int((elapsedMs * 360 / 900) % 360);
    p.drawArc(ring, -start * 16, 100 * 16);
    p.restore();
}

} // namespace run_icons
