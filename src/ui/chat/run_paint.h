#pragma once

#include "chat/loop_view.h"
#include "ui/kit/theme.h"

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

// What the run view's painted rows share: its colours, its text placement and its spinner. The
// icons are the kit's glyphs (ui/kit/glyphs.h).
namespace run_paint {

// The brand accent of the run view: #3B82F6 in a dark theme, #2563EB in a light one (each readable
// on its page).
QColor brandAccent(const ThemeData &theme = theme::current());
// A colour the run view fixes for its dark look, as text (or, at kLargeContrast, as an icon) on
// the theme's page: itself where it reads, else a shade of it that does (darker on the light page).
QColor ink(QRgb fixed, double ratio = theme::kTextContrast, const ThemeData &theme = theme::current());
// The colour of a phase heading of the run view (the brand accent for the answer).
QColor phaseColor(LoopPhase phase, const ThemeData &theme = theme::current());
// The green of what went well, legible on the theme's page (at least 4.5:1).
QColor successGreen(const ThemeData &theme = theme::current());
// The colour with the given opacity.
QColor withAlpha(QColor color, double alpha);

// Draws a text in a box already placed for the widget's direction: aligned to the box's start
// side in that direction, the paragraph in its own direction (its first strong character) unless
// forced left to right (code, paths, commands), never clipped to the box.
void drawText(QPainter &painter, const QRectF &box, const QString &text, Qt::LayoutDirection widgetDirection,
              bool wrap = false, bool forceLeftToRight = false, Qt::Alignment vertical = Qt::AlignTop);

// A small turning arc in the colour; the angle moves with the elapsed milliseconds.
void paintSpinner(QPainter &painter, const QRectF &box, const QColor &color, qint64 elapsedMs);

} // namespace run_paint
