#include "ui/kit/busy_ring.h"

#include "core/i18n/strings.h"

#include <QPainter>

BusyRing::BusyRing(QWidget *parent) : QWidget(parent)
{
    setFixedSize(diameter, diameter);
    // Named for what it stands for, so a screen reader says the work is under way; a page that
    // switches language names it again through retranslate().
    setObjectName(QStringLiteral("busyRing"));
    retranslate();
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_timer.setInterval(16); // about one step per frame
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 8) % 360;
        update();
    });
}

void BusyRing::retranslate()
{
    setAccessibleName(L10nX::tr(QStringLiteral("working")));
}

void BusyRing::setColor(const QColor &color)
{
    m_color = color;
    update();
}

void BusyRing::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    m_timer.start();
}

void BusyRing::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_timer.stop();
}

void BusyRing::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(m_color, 2.0);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.drawArc(QRectF(rect()).adjusted(2, 2, -2, -2), -m_angle * 16, 270 * 16);
}

#include "moc_busy_ring.cpp"
