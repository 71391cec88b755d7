/*
 * Supplies the run view's shared colours, text placement and spinner as free functions. Each
 * colour starts from a fixed value and passes through theme::readableOn against the theme's page
 * background, so one call can give different shades in light and dark themes. phaseColor maps each
 * loop phase onto ink or the brand accent.
 */
#include "ui/chat/run_paint.h"

#include "ui/kit/theme.h"

#include <QPainter>

namespace run_paint {

QColor brandAccent(const ThemeData &t)
{
    return theme::readableOn(t.isDark() ? QColor(0x3B, 0x82, 0xF6) : QColor(0x25, 0x63, 0xEB), t.pageBackground);
}

QColor ink(QRgb fixed, double ratio, const ThemeData &t)
{
    return theme::readableOn(QColor::fromRgb(fixed), t.pageBackground, ratio);
}

QColor phaseColor(LoopPhase phase, const ThemeData &t)
{
    // recall and imageDescription share one colour; answer breaks out to the brand accent below,
    // as does any phase value no case names.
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
    color.setAlphaF(alpha);
    return color;
}

void drawText(QPainter &p, const QRectF &box, const QString &text, Qt::LayoutDirection widgetDirection, bool wrap,
              bool forceLeftToRight, Qt::Alignment vertical)
{
    // AlignAbsolute makes AlignLeft and AlignRight mean screen sides, so the start side is picked
    // here from the widget direction and Qt does not mirror it a second time.
    int flags = Qt::TextDontClip | Qt::AlignAbsolute | int(vertical)
                | (widgetDirection == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
    // isRightToLeft looks at the text's first strong character; forceLeftToRight overrides it, so
    // a right-to-left path still runs left to right.
    flags |= forceLeftToRight || !text.isRightToLeft() ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft;
    if (wrap)
        flags |= Qt::TextWordWrap;
    p.drawText(box, flags, text);
}

void paintSpinner(QPainter &p, const QRectF &box, const QColor &color, qint64 elapsedMs)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke is a seventh of the box width, at least 1.5: a 14-wide box gives 2.
    const qreal w = qMax<qreal>(1.5, box.width() / 7);
    p.setPen(QPen(withAlpha(color, 0.25), w));
    p.setBrush(Qt::NoBrush);
    // Inset by half the stroke so the pen stays inside the box.
    const QRectF ring = box.adjusted(w / 2, w / 2, -w / 2, -w / 2);
    p.drawEllipse(ring);
    p.setPen(QPen(color, w, Qt::SolidLine, Qt::RoundCap));
    // One turn every 900 ms: at 1350 ms, 1350*360/900 = 540, mod 360 = 180 degrees.
    const int start = int((elapsedMs * 360 / 900) % 360);
    // Qt arc angles are sixteenths of a degree and run counter-clockwise, so the negated start
    // moves the 100-degree arc clockwise.
    p.drawArc(ring, -start * 16, 100 * 16);
    p.restore();
}

} // namespace run_paint
