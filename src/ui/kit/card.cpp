#include "ui/kit/card.h"

#include "ui/kit/theme.h"

#include <QPainter>
#include <QPainterPath>

Card::Card(int radius, int gapBelow, QWidget *parent) : QWidget(parent), m_radius(radius), m_gapBelow(gapBelow)
{
    // A stable default; pages give their cards names of their own and an accessible name that
    // says what the card groups (a settings card takes its title).
    setObjectName(QStringLiteral("card"));
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in, so that the 1-pixel border falls on whole pixels.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5 - m_gapBelow);
    QPainterPath path;
    path.addRoundedRect(box, m_radius, m_radius);
    p.fillPath(path, theme::current().pageBackground);
    p.setPen(QPen(theme::bx().border, 1));
    p.drawPath(path);
}

#include "moc_card.cpp"
