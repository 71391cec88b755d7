/*
 * Draws a set of line glyphs in an 18-unit square, one switch case each, and turns them into
 * cached icons. paint sets up the transform and a round-capped pen in the given colour with no
 * brush, then calls draw. Every case draws in 18 units except those that hold a Grid24, which draw
 * in 24. icon renders paint into a transparent pixmap at the application's device pixel ratio and
 * keeps the result in a process-wide hash keyed by every input.
 */
#include "ui/kit/glyphs.h"

#include <QGuiApplication>
#include <QHash>
#include <QLineF>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// The glyphs of the run view were first drawn on a 24-unit grid: drawn there, scaled to the set's
// 18 units, with the same stroke as the others.
class Grid24 {
public:
    // Scales by 0.75 (18/24) and widens the pen by the inverse, so strokes drawn in 24 units come
    // out as wide as the rest: 1.6 / 0.75 ≈ 2.13 units, which scales back to 1.6.
    explicit Grid24(QPainter &p) : m_p(p)
    {
        // The save comes before the scale and pen change, so the destructor's restore undoes both.
        // The guard must live until the case's last drawing call, which is why each case holds it
        // in a named local.
        m_p.save();
        m_p.scale(0.75, 0.75);
        QPen pen = m_p.pen();
        pen.setWidthF(pen.widthF() / 0.75);
        m_p.setPen(pen);
    }
    ~Grid24() { m_p.restore(); }
    // Not copyable: a copy would restore the painter a second time.
    Grid24(const Grid24 &) = delete;
    Grid24 &operator=(const Grid24 &) = delete;

private:
    QPainter &m_p;
};

// color comes apart from the pen for the cases that fill with a brush or drop the pen. paint's
// save and restore undo those changes after the switch.
void draw(QPainter &p, Glyph glyph, const QColor &color)
{
    switch (glyph) {
    case Glyph::Plus:
        p.drawLine(QPointF(9, 3), QPointF(9, 15));
        p.drawLine(QPointF(3, 9), QPointF(15, 9));
        break;
    case Glyph::Search:
        // The lens, centred at 7.5 with radius 4.5, reaches about (10.7, 10.7), so the handle
        // starts just outside it at (11, 11).
        p.drawEllipse(QPointF(7.5, 7.5), 4.5, 4.5);
        p.drawLine(QPointF(11, 11), QPointF(15, 15));
        break;
    case Glyph::Clock:
        p.drawEllipse(QPointF(9, 9), 6.5, 6.5);
        // Both hands start at the centre: a longer one straight up to y 5, and a shorter one
        // toward the lower right.
        p.drawLine(QPointF(9, 9), QPointF(9, 5));
        p.drawLine(QPointF(9, 9), QPointF(12, 10.5));
        break;
    case Glyph::Calendar:
        // The two short strokes at x 6 and 12 start above the frame's top edge at y 4 and cross
        // it.
        p.drawRoundedRect(QRectF(3, 4, 12, 11), 2, 2);
        p.drawLine(QPointF(3, 7.5), QPointF(15, 7.5));
        p.drawLine(QPointF(6, 2.5), QPointF(6, 5));
        p.drawLine(QPointF(12, 2.5), QPointF(12, 5));
        break;
    case Glyph::Gear:
        p.drawEllipse(QPointF(9, 9), 2.5, 2.5);
        // Eight teeth, 45 degrees apart, each a radial stroke from 4.5 to 7 units out. The save
        // and restore keep the rotations from adding up from one tooth to the next.
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(9, 9);
            p.rotate(45 * i);
            p.drawLine(QPointF(0, -4.5), QPointF(0, -7));
            p.restore();
        }
        // The ring at radius 4.8 overlaps the inner ends of the teeth and joins them into one
        // gear.
        p.drawEllipse(QPointF(9, 9), 4.8, 4.8);
        break;
    case Glyph::People:
        p.drawEllipse(QPointF(7, 6), 2.6, 2.6);
        // Qt arc angles are in sixteenths of a degree, counterclockwise from three o'clock, so 0
        // to 180 × 16 is the upper half of each rectangle: the shoulders below each head.
        p.drawArc(QRectF(2, 10, 10, 8), 0, 180 * 16);
        p.drawEllipse(QPointF(12.5, 6.5), 2, 2);
        p.drawArc(QRectF(10, 11, 6, 6), 0, 180 * 16);
        break;
    case Glyph::LogOut:
        p.drawLine(QPointF(8, 3), QPointF(3, 3));
        p.drawLine(QPointF(3, 3), QPointF(3, 15));
        p.drawLine(QPointF(3, 15), QPointF(8, 15));
        p.drawLine(QPointF(7, 9), QPointF(15, 9));
        p.drawLine(QPointF(12, 6), QPointF(15, 9));
        p.drawLine(QPointF(12, 12), QPointF(15, 9));
        break;
    case Glyph::ArrowUp:
        p.drawLine(QPointF(9, 15), QPointF(9, 3.5));
        p.drawLine(QPointF(4.5, 8), QPointF(9, 3.5));
        p.drawLine(QPointF(13.5, 8), QPointF(9, 3.5));
        break;
    case Glyph::Stop:
        // The square is filled in the glyph colour as well as outlined.
        p.setBrush(color);
        p.drawRoundedRect(QRectF(4.5, 4.5, 9, 9), 2, 2);
        break;
    case Glyph::Document: {
        QPainterPath page;
        page.moveTo(4, 2.5);
        page.lineTo(10.5, 2.5);
        page.lineTo(14, 6);
        page.lineTo(14, 15.5);
        page.lineTo(4, 15.5);
        page.closeSubpath();
        p.drawPath(page);
        p.drawLine(QPointF(10.5, 2.5), QPointF(10.5, 6));
        p.drawLine(QPointF(10.5, 6), QPointF(14, 6));
        p.drawLine(QPointF(6.5, 9.5), QPointF(11.5, 9.5));
        p.drawLine(QPointF(6.5, 12.5), QPointF(11.5, 12.5));
        break;
    }
    case Glyph::Image:
        p.drawRoundedRect(QRectF(2.5, 3.5, 13, 11), 2, 2);
        p.drawEllipse(QPointF(6.5, 7.3), 1.3, 1.3);
        p.drawPolyline(QList<QPointF>{{2.8, 13}, {7, 9.5}, {10, 12}, {12, 10.5}, {15.2, 13}});
        break;
    case Glyph::Folder: {
        QPainterPath f;
        f.moveTo(2.5, 5);
        f.lineTo(2.5, 14.5);
        f.lineTo(15.5, 14.5);
        f.lineTo(15.5, 6.5);
        f.lineTo(8.5, 6.5);
        f.lineTo(7, 4);
        f.lineTo(3.5, 4);
        f.closeSubpath();
        p.drawPath(f);
        break;
    }
    case Glyph::Home:
        p.drawPolyline(QList<QPointF>{{2.5, 9}, {9, 3}, {15.5, 9}});
        p.drawPolyline(QList<QPointF>{{4.5, 7.5}, {4.5, 15}, {13.5, 15}, {13.5, 7.5}});
        p.drawLine(QPointF(7.5, 15), QPointF(7.5, 11));
        p.drawLine(QPointF(7.5, 11), QPointF(10.5, 11));
        p.drawLine(QPointF(10.5, 11), QPointF(10.5, 15));
        break;
    case Glyph::Chip:
        p.drawRoundedRect(QRectF(4.5, 4.5, 9, 9), 1.5, 1.5);
        p.drawRect(QRectF(7, 7, 4, 4));
        for (const double at : {6.5, 9.0, 11.5}) {
            p.drawLine(QPointF(at, 2), QPointF(at, 4.5));
            p.drawLine(QPointF(at, 13.5), QPointF(at, 16));
            p.drawLine(QPointF(2, at), QPointF(4.5, at));
            p.drawLine(QPointF(13.5, at), QPointF(16, at));
        }
        break;
    case Glyph::Bolt:
        // The polygon is only stroked, because the brush set by paint stays empty.
        p.drawPolygon(QPolygonF(QList<QPointF>{{10, 2}, {4, 10}, {8.5, 10}, {7.5, 16}, {14, 7.5}, {9.5, 7.5}}));
        break;
    case Glyph::Map:
        p.drawPolygon(QPolygonF(QList<QPointF>{
            {2.5, 4.5}, {6.5, 3}, {11.5, 4.5}, {15.5, 3}, {15.5, 13.5}, {11.5, 15}, {6.5, 13.5}, {2.5, 15}}));
        p.drawLine(QPointF(6.5, 3), QPointF(6.5, 13.5));
        p.drawLine(QPointF(11.5, 4.5), QPointF(11.5, 15));
        break;
    case Glyph::Close:
        p.drawLine(QPointF(4.5, 4.5), QPointF(13.5, 13.5));
        p.drawLine(QPointF(13.5, 4.5), QPointF(4.5, 13.5));
        break;
    case Glyph::Refresh:
        // A 280-degree arc starting at 60 degrees ends at 340, leaving a gap at the upper right,
        // where the arrowhead polyline sits.
        p.drawArc(QRectF(3, 3, 12, 12), 60 * 16, 280 * 16);
        p.drawPolyline(QList<QPointF>{{12.5, 1.8}, {12.2, 4.6}, {15, 5.2}});
        break;
    case Glyph::Eye:
        // Two 130-degree arcs from rectangles 2 units apart vertically meet at the corners to form
        // the almond. The upper lid comes from the lower rectangle and the lower lid from the
        // upper one.
        p.drawArc(QRectF(1.5, 4, 15, 12), 25 * 16, 130 * 16);
        p.drawArc(QRectF(1.5, 2, 15, 12), 205 * 16, 130 * 16);
        p.drawEllipse(QPointF(9, 9), 2.3, 2.3);
        break;
    case Glyph::Terminal:
        p.drawRoundedRect(QRectF(2, 3, 14, 12), 2, 2);
        p.drawPolyline(QList<QPointF>{{5, 7}, {7.5, 9}, {5, 11}});
        p.drawLine(QPointF(9, 11.5), QPointF(13, 11.5));
        break;
    case Glyph::ArrowDown:
        p.drawLine(QPointF(9, 3), QPointF(9, 14.5));
        p.drawLine(QPointF(4.5, 10), QPointF(9, 14.5));
        p.drawLine(QPointF(13.5, 10), QPointF(9, 14.5));
        break;
    case Glyph::Sidebar:
        p.drawRoundedRect(QRectF(2.5, 3.5, 13, 11), 2, 2);
        p.drawLine(QPointF(11, 3.5), QPointF(11, 14.5));
        break;
    case Glyph::ChevronRight:
        p.drawPolyline(QList<QPointF>{{7, 4.5}, {11.5, 9}, {7, 13.5}});
        break;
    case Glyph::CheckCircle:
        p.drawEllipse(QPointF(9, 9), 6.5, 6.5);
        p.drawPolyline(QList<QPointF>{{6, 9.2}, {8.2, 11.4}, {12.2, 7}});
        break;
    case Glyph::Shield: {
        QPainterPath s;
        s.moveTo(9, 2.5);
        s.lineTo(14.5, 4.5);
        s.lineTo(14.5, 9);
        s.cubicTo(14.5, 12.5, 12, 14.5, 9, 15.8);
        s.cubicTo(6, 14.5, 3.5, 12.5, 3.5, 9);
        s.lineTo(3.5, 4.5);
        s.closeSubpath();
        p.drawPath(s);
        break;
    }
    case Glyph::File: {
        QPainterPath page;
        page.moveTo(4.5, 2.5);
        page.lineTo(10.5, 2.5);
        page.lineTo(13.5, 5.5);
        page.lineTo(13.5, 15.5);
        page.lineTo(4.5, 15.5);
        page.closeSubpath();
        p.drawPath(page);
        p.drawPolyline(QList<QPointF>{{10.5, 2.5}, {10.5, 5.5}, {13.5, 5.5}});
        break;
    }
    case Glyph::Globe: {
        const Grid24 g(p);
        p.drawEllipse(QPointF(12, 12), 9, 9);
        p.drawEllipse(QPointF(12, 12), 4, 9);
        p.drawLine(QPointF(3, 12), QPointF(21, 12));
        break;
    }
    case Glyph::Wrench: {
        const Grid24 g(p);
        QPainterPath path;
        path.moveTo(14.5, 4);
        // A negative sweep runs clockwise: 270 degrees from 135 to 225 around the head. The line
        // to (6, 20), the one to (4, 18) and the close then form the handle.
        path.arcTo(QRectF(12, 3, 9, 9), 135, -270);
        path.lineTo(6, 20);
        path.lineTo(4, 18);
        path.closeSubpath();
        p.drawPath(path);
        break;
    }
    case Glyph::ChevronDown:
        p.drawPolyline(QList<QPointF>{{4.5, 6.8}, {9, 11.3}, {13.5, 6.8}});
        break;
    case Glyph::ChevronUp:
        p.drawPolyline(QList<QPointF>{{4.5, 11.3}, {9, 6.8}, {13.5, 11.3}});
        break;
    case Glyph::Thinking: {
        const Grid24 g(p);
        QPainterPath path;
        path.moveTo(8, 21);
        path.lineTo(8, 17);
        // The outline is never closed, so the stroke ends at (16, 21) with no line back to (8,
        // 21).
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
    case Glyph::Sparkle: {
        const Grid24 g(p);
        QPainterPath path;
        path.moveTo(12, 3);
        // Each quadratic curve has its control point near the centre, which makes the four sides
        // concave between the points; the shape is then filled in the colour.
        path.quadTo(13, 11, 21, 12);
        path.quadTo(13, 13, 12, 21);
        path.quadTo(11, 13, 3, 12);
        path.quadTo(11, 11, 12, 3);
        p.setBrush(color);
        p.drawPath(path);
        break;
    }
    case Glyph::Rule:
        p.drawLine(QPointF(3, 5.3), QPointF(15, 5.3));
        p.drawLine(QPointF(3, 9), QPointF(15, 9));
        p.drawLine(QPointF(3, 12.7), QPointF(10.5, 12.7));
        break;
    case Glyph::Tree: {
        const Grid24 g(p);
        p.drawLine(QPointF(6, 3), QPointF(6, 21));
        p.drawLine(QPointF(6, 8), QPointF(12, 8));
        p.drawLine(QPointF(6, 16), QPointF(12, 16));
        p.drawEllipse(QPointF(16, 8), 3, 3);
        p.drawEllipse(QPointF(16, 16), 3, 3);
        break;
    }
    case Glyph::Info:
        p.drawEllipse(QPointF(9, 9), 6.5, 6.5);
        p.drawLine(QPointF(9, 8.3), QPointF(9, 12.6));
        p.drawPoint(QPointF(9, 5.6));
        break;
    case Glyph::EyeOff:
        p.drawArc(QRectF(1.5, 4, 15, 12), 25 * 16, 130 * 16);
        p.drawArc(QRectF(1.5, 2, 15, 12), 205 * 16, 130 * 16);
        p.drawEllipse(QPointF(9, 9), 2.3, 2.3);
        // The Eye outline with one diagonal slash across it.
        p.drawLine(QPointF(3, 15), QPointF(15, 3));
        break;
    case Glyph::Storage:
        // The top of the cylinder is a full ellipse; the middle and bottom rims show only their
        // lower halves (180 to 360 degrees).
        p.drawEllipse(QRectF(3.5, 2.5, 11, 4));
        p.drawLine(QPointF(3.5, 4.5), QPointF(3.5, 13.5));
        p.drawLine(QPointF(14.5, 4.5), QPointF(14.5, 13.5));
        p.drawArc(QRectF(3.5, 7, 11, 4), 180 * 16, 180 * 16);
        p.drawArc(QRectF(3.5, 11.5, 11, 4), 180 * 16, 180 * 16);
        break;
    case Glyph::Hub:
        p.drawEllipse(QPointF(9, 9), 2.2, 2.2);
        for (const QPointF &end : {QPointF(3.5, 3.5), QPointF(14.5, 3.5), QPointF(3.5, 14.5), QPointF(14.5, 14.5)}) {
            // Each spoke starts 40% of the way out, leaving a gap around the centre disc. For the
            // corner at (3.5, 3.5), the spoke starts at (6.8, 6.8), about 3.1 units from the
            // centre, which is clear of the 2.2 radius.
            p.drawLine(QPointF(9, 9) + (end - QPointF(9, 9)) * 0.4, end);
            p.drawEllipse(end, 1.4, 1.4);
        }
        break;
    case Glyph::Check:
        p.drawPolyline(QList<QPointF>{{3.5, 9.5}, {7.2, 13}, {14.5, 5}});
        break;
    case Glyph::Warning: {
        QPainterPath t;
        t.moveTo(9, 2.5);
        t.lineTo(16, 15);
        t.lineTo(2, 15);
        t.closeSubpath();
        p.drawPath(t);
        p.drawLine(QPointF(9, 7), QPointF(9, 10.5));
        p.drawPoint(QPointF(9, 12.8));
        break;
    }
    case Glyph::Pencil: {
        QPainterPath pencil;
        pencil.moveTo(3.5, 14.5);
        pencil.lineTo(4.2, 11.4);
        pencil.lineTo(12, 3.6);
        pencil.lineTo(14.4, 6);
        pencil.lineTo(6.6, 13.8);
        pencil.closeSubpath();
        p.drawPath(pencil);
        p.drawLine(QPointF(10.4, 5.2), QPointF(12.8, 7.6));
        break;
    }
    case Glyph::Trash: {
        p.drawLine(QPointF(3, 5), QPointF(15, 5));
        p.drawPolyline(QList<QPointF>{{7, 5}, {7.5, 2.8}, {10.5, 2.8}, {11, 5}});
        QPainterPath can;
        can.moveTo(4.5, 5);
        can.lineTo(5.3, 15);
        can.lineTo(12.7, 15);
        can.lineTo(13.5, 5);
        p.drawPath(can);
        p.drawLine(QPointF(7.6, 8), QPointF(7.6, 12.2));
        p.drawLine(QPointF(10.4, 8), QPointF(10.4, 12.2));
        break;
    }
    case Glyph::More:
    case Glyph::MoreVertical: {
        // Dots are filled discs, so they read at any stroke width.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        for (int i = -1; i <= 1; ++i) {
            // Dots sit at offsets −5, 0 and 5 from the centre: x 4, 9 and 14 for More, and the
            // same values on y for MoreVertical.
            const QPointF at = glyph == Glyph::More ? QPointF(9 + 5 * i, 9) : QPointF(9, 9 + 5 * i);
            p.drawEllipse(at, 1.6, 1.6);
        }
        break;
    }
    case Glyph::Copy: {
        p.drawRoundedRect(QRectF(6.5, 6.5, 9, 9), 2, 2);
        QPainterPath back;
        // The back sheet is an open path whose ends, at (11.5, 4) and (4, 11.5), stop 2.5 units
        // short of the front square, so no stroke touches it.
        back.moveTo(11.5, 4);
        back.lineTo(11.5, 3.6);
        back.quadTo(11.5, 2.5, 10.4, 2.5);
        back.lineTo(3.6, 2.5);
        back.quadTo(2.5, 2.5, 2.5, 3.6);
        back.lineTo(2.5, 10.4);
        back.quadTo(2.5, 11.5, 3.6, 11.5);
        back.lineTo(4, 11.5);
        p.drawPath(back);
        break;
    }
    case Glyph::ThemeAuto: {
        // A circle whose one half is filled.
        const QRectF disc(2, 2, 14, 14);
        p.drawEllipse(disc);
        QPainterPath half;
        half.moveTo(9, 9);
        // The line from the centre joins the arc's start at the top, and the 180-degree
        // counterclockwise sweep runs through the left side to the bottom. Closing back to the
        // centre makes the straight edge, so the left half is the one filled.
        half.arcTo(disc, 90, 180);
        half.closeSubpath();
        p.setBrush(color);
        p.drawPath(half);
        break;
    }
    case Glyph::Sun:
        p.drawEllipse(QPointF(9, 9), 4, 4);
        for (int i = 0; i < 8; ++i) {
            // Each ray starts as the 8-unit line up from the centre, and setAngle turns it without
            // changing its length. setP1 then moves its start to 70% of the way out, so each ray
            // runs from 5.6 to 8 units, clear of the sun's radius of 4.
            QLineF ray(QPointF(9, 9), QPointF(9, 1));
            ray.setAngle(90 + i * 45);
            ray.setP1(ray.pointAt(0.7));
            p.drawLine(ray);
        }
        break;
    case Glyph::Moon: {
        QPainterPath moon;
        moon.addEllipse(QPointF(9, 9), 7, 7);
        QPainterPath bite;
        bite.addEllipse(QPointF(13, 5.5), 6, 6);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The crescent is the disc minus an offset disc, filled with no pen, so the cut edge gets
        // no stroke.
        p.drawPath(moon.subtracted(bite));
        break;
    }
    }
}

// The key holds every input that shapes the pixmap. The colour is kept as rgba, so alpha counts,
// and the device pixel ratio is included, so a change of scale renders new pixmaps instead of
// reusing ones made at the old ratio.
struct Key {
    int glyph;
    QRgb color;
    int size;
    bool mirrored;
    qreal dpr;
    bool operator==(const Key &) const = default;
};

size_t qHash(const Key &k, size_t seed = 0)
{
    return qHashMulti(seed, k.glyph, k.color, k.size, k.mirrored, k.dpr);
}

} // namespace

namespace glyphs {

void paint(QPainter &p, Glyph glyph, const QRectF &box, const QColor &color, bool mirrored)
{
    // A box that is not square gets a glyph sized to its shorter side, centred: a 24 by 18 box
    // gives an 18-unit glyph with 3 pixels free on each side.
    const qreal s = qMin(box.width(), box.height());
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(box.center());
    // The order matters: move to the box centre, scale, mirror about the vertical centre line,
    // then shift back by 9, so the glyph's (9, 9) lands on the box centre.
    p.scale(s / 18.0, s / 18.0);
    if (mirrored)
        p.scale(-1, 1);
    p.translate(-9, -9);
    // The 1.6 width is in glyph units, so it scales with the box: at size 27 it is 1.6 × 27 / 18 =
    // 2.4 pixels.
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // With no brush, closed shapes are outlines unless a case sets a brush of its own.
    p.setBrush(Qt::NoBrush);
    draw(p, glyph, color);
    p.restore();
}

QIcon icon(Glyph glyph, const QColor &color, int size, bool mirrored)
{
    // Without a QGuiApplication, the ratio falls back to 1.
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    // Each theme, size and colour asks for a handful of icons; a bound keeps odd callers from
    // growing the cache without end.
    static QHash<Key, QIcon> cache;
    const Key key{int(glyph), color.rgba(), size, mirrored, dpr};
    if (const auto it = cache.constFind(key); it != cache.constEnd())
        return *it;
    // The pixmap holds size × ratio device pixels but reports size logical ones: size 18 at ratio
    // 2 is 36 by 36.
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paint(p, glyph, QRectF(0, 0, size, size), color, mirrored);
    p.end();
    // Once the cache is full, it is emptied all at once rather than one entry at a time. Icons
    // already returned are separate QIcon values and stay usable.
    if (cache.size() >= 1024)
        cache.clear();
    const QIcon made(pm);
    cache.insert(key, made);
    return made;
}

} // namespace glyphs
