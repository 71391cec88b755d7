#include "ui/kit/glyphs.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

void draw(QPainter &p, Glyph glyph, const QColor &color)
{
    switch (glyph) {
    case Glyph::Plus:
        p.drawLine(QPointF(9, 3), QPointF(9, 15));
        p.drawLine(QPointF(3, 9), QPointF(15, 9));
        break;
    case Glyph::Search:
        p.drawEllipse(QPointF(7.5, 7.5), 4.5, 4.5);
        p.drawLine(QPointF(11, 11), QPointF(15, 15));
        break;
    case Glyph::Clock:
        p.drawEllipse(QPointF(9, 9), 6.5, 6.5);
        p.drawLine(QPointF(9, 9), QPointF(9, 5));
        p.drawLine(QPointF(9, 9), QPointF(12, 10.5));
        break;
    case Glyph::Calendar:
        p.drawRoundedRect(QRectF(3, 4, 12, 11), 2, 2);
        p.drawLine(QPointF(3, 7.5), QPointF(15, 7.5));
        p.drawLine(QPointF(6, 2.5), QPointF(6, 5));
        p.drawLine(QPointF(12, 2.5), QPointF(12, 5));
        break;
    case Glyph::Gear:
        p.drawEllipse(QPointF(9, 9), 2.5, 2.5);
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(9, 9);
            p.rotate(45 * i);
            p.drawLine(QPointF(0, -4.5), QPointF(0, -7));
            p.restore();
        }
        p.drawEllipse(QPointF(9, 9), 4.8, 4.8);
        break;
    case Glyph::People:
        p.drawEllipse(QPointF(7, 6), 2.6, 2.6);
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
        p.setBrush(color);
        p.drawRoundedRect(QRectF(5, 5, 8, 8), 1.5, 1.5);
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
    case Glyph::Question:
        p.drawEllipse(QPointF(9, 9), 6.5, 6.5);
        p.drawArc(QRectF(6.6, 4.8, 4.8, 4.6), 180 * 16, -250 * 16);
        p.drawLine(QPointF(9, 9.6), QPointF(9, 10.6));
        p.drawPoint(QPointF(9, 13));
        break;
    case Glyph::Bolt:
        p.drawPolygon(QPolygonF(QList<QPointF>{{10, 2}, {4, 10}, {8.5, 10}, {7.5, 16}, {14, 7.5}, {9.5, 7.5}}));
        break;
    case Glyph::Map:
        p.drawPolygon(QPolygonF(QList<QPointF>{
            {2.5, 4.5}, {6.5, 3}, {11.5, 4.5}, {15.5, 3}, {15.5, 13.5}, {11.5, 15}, {6.5, 13.5}, {2.5, 15}}));
        p.drawLine(QPointF(6.5, 3), QPointF(6.5, 13.5));
        p.drawLine(QPointF(11.5, 4.5), QPointF(11.5, 15));
        break;
    case Glyph::Layers:
        p.drawPolygon(QPolygonF(QList<QPointF>{{9, 2.5}, {16, 6}, {9, 9.5}, {2, 6}}));
        p.drawPolyline(QList<QPointF>{{2, 9.5}, {9, 13}, {16, 9.5}});
        p.drawPolyline(QList<QPointF>{{2, 12.5}, {9, 16}, {16, 12.5}});
        break;
    case Glyph::Logs:
        for (const double y : {4.5, 9.0, 13.5}) {
            p.drawPoint(QPointF(3.5, y));
            p.drawLine(QPointF(6.5, y), QPointF(15, y));
        }
        break;
    case Glyph::Close:
        p.drawLine(QPointF(4.5, 4.5), QPointF(13.5, 13.5));
        p.drawLine(QPointF(13.5, 4.5), QPointF(4.5, 13.5));
        break;
    case Glyph::Refresh:
        p.drawArc(QRectF(3, 3, 12, 12), 60 * 16, 280 * 16);
        p.drawPolyline(QList<QPointF>{{12.5, 1.8}, {12.2, 4.6}, {15, 5.2}});
        break;
    case Glyph::Eye:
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
    }
}

} // namespace

namespace glyphs {

QIcon icon(Glyph glyph, const QColor &color, int size, bool mirrored)
{
    const qreal dpr = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 18.0, size / 18.0);
    if (mirrored) {
        p.translate(18, 0);
        p.scale(-1, 1);
    }
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    draw(p, glyph, color);
    p.end();
    return QIcon(pm);
}

} // namespace glyphs
