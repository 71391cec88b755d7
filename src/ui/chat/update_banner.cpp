/*
 * Draws a clickable banner that offers an update and is driven by an Updater. The banner is
 * visible only while the updater reports it as shown, and it refreshes on each of the updater's
 * changed signals. A left click inside it, or Return, Enter or Space, starts the updater's open
 * coroutine without waiting for it. The close button asks the updater to dismiss. While the
 * updater is busy, a timer turns a spinner at the banner's end; otherwise a forward arrow is drawn
 * there, and the whole layout mirrors for right-to-left.
 */
#include "ui/chat/update_banner.h"

#include "core/async.h"
#include "services/updater.h"
#include "ui/kit/theme.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <QToolButton>

namespace {

// Fixed banner height, icon tile side and edge padding, in pixels; paintEvent derives every
// position from these.
constexpr int kHeight = 56;
constexpr int kTile = 32;
constexpr int kPad = 12;

} // namespace

// The updater may be null; the banner then stays hidden and its actions do nothing. refresh at the
// end matches visibility and the spinner to the updater's state at construction.
UpdateBanner::UpdateBanner(Updater *updater, QWidget *parent) : QWidget(parent), m_updater(updater)
{
    setObjectName(QStringLiteral("updateBanner"));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("updateBannerDismiss"));
    m_close->setAutoRaise(true);
    m_close->setText(QStringLiteral("\u2715"));
    m_close->setFixedSize(24, 24);
    m_close->setFocusPolicy(Qt::StrongFocus);
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_updater)
            m_updater->dismiss();
    });
    // Each 40 ms tick adds 12 degrees, so the spinner makes one turn every 30 ticks, or 1.2
    // seconds.
    m_spin.setInterval(40);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
    if (updater)
        connect(updater, &Updater::changed, this, &UpdateBanner::refresh);
    retranslate();
    refresh();
}

Updater *UpdateBanner::updater() const
{
    return m_updater;
}

void UpdateBanner::retranslate()
{
    m_close->setToolTip(QStringLiteral("Dismiss"));
    m_close->setAccessibleName(QStringLiteral("Dismiss"));
    setAccessibleName(QStringLiteral("Update available"));
    setAccessibleDescription(subtitle());
}

QString UpdateBanner::subtitle() const
{
    return m_updater ? m_updater->subtitle() : QString();
}

QSize UpdateBanner::sizeHint() const
{
    return {480, kHeight};
}

void UpdateBanner::refresh()
{
    const bool busy = m_updater && m_updater->isBusy();
    // The timer is started only when it is not already running, so a changed signal during a busy
    // period does not restart its interval.
    if (busy && !m_spin.isActive())
        m_spin.start();
    else if (!busy)
        m_spin.stop();
    setVisible(m_updater && m_updater->isShown());
    setAccessibleDescription(subtitle());
    update();
}

void UpdateBanner::activate()
{
    if (m_updater)
        async::spawn(m_updater->open());
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    const ThemeData &theme = theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the 1-pixel border on pixel centres so it stays sharp and inside
    // the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath card;
    card.addRoundedRect(box, 12, 12);
    p.fillPath(card, theme.scheme.surface);
    p.setPen(QPen(hasFocus() ? theme.scheme.primary : theme::bx().border, 1));
    p.drawPath(card);

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int w = width();
    // Flips a rectangle across the widget's width in right-to-left; with width 480, the tile at x
    // 12 and width 32 moves to x 436.
    const auto mirrored = [rtl, w](const QRectF &r) {
        return rtl ? QRectF(w - r.x() - r.width(), r.y(), r.width(), r.height()) : r;
    };
    const QColor accent = theme.scheme.primary;

    // The tile with the downward arrow.
    const QRectF tile = mirrored(QRectF(kPad, (height() - kTile) / 2.0, kTile, kTile));
    QColor tileFill = accent;
    tileFill.setAlphaF(0.14);
    QPainterPath tilePath;
    tilePath.addRoundedRect(tile, 8, 8);
    p.fillPath(tilePath, tileFill);
    p.setPen(QPen(accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = tile.center();
    p.drawLine(QPointF(c.x(), c.y() - 7), QPointF(c.x(), c.y() + 6));
    p.drawPolyline(
        QPolygonF({QPointF(c.x() - 5, c.y() + 1), QPointF(c.x(), c.y() + 6), QPointF(c.x() + 5, c.y() + 1)}));

    // The end: the spinner or the forward arrow, before the close button.
    const int closeX = rtl ? kPad : w - kPad - m_close->width();
    // The close button is moved while painting, so after a resize it lands in place on the next
    // paint.
    m_close->move(closeX, (height() - m_close->height()) / 2);
    // An 18-pixel square 8 pixels before the close button, holding the spinner or the arrow.
    const QRectF mark = mirrored(QRectF(w - kPad - m_close->width() - 8 - 18, (height() - 18) / 2.0, 18, 18));
    if (m_updater && m_updater->isBusy()) {
        p.setPen(QPen(accent, 2.2, Qt::SolidLine, Qt::RoundCap));
        // Angles are in sixteenths of a degree; a growing m_angle turns the 270-degree arc
        // clockwise, leaving a quarter gap.
        p.drawArc(mark.adjusted(2, 2, -2, -2), -m_angle * 16, 270 * 16);
    } else {
        p.setPen(QPen(theme::bx().muted, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF m = mark.center();
        // dir makes the arrow point toward the end of the line: right, or left in right-to-left.
        const qreal dir = rtl ? -1 : 1;
        p.drawLine(QPointF(m.x() - 6 * dir, m.y()), QPointF(m.x() + 6 * dir, m.y()));
        p.drawPolyline(QPolygonF({QPointF(m.x() + 1 * dir, m.y() - 5), QPointF(m.x() + 6 * dir, m.y()),
                                  QPointF(m.x() + 1 * dir, m.y() + 5)}));
    }

    // The two lines.
    const int textStart = kPad + kTile + 12;
    // Leaves room for the close button, the gap, the mark and 12 pixels; at width 480 with a
    // 24-pixel button the text runs from 56 to 406, which is 350 pixels.
    const int textEnd = w - kPad - m_close->width() - 8 - 18 - 12;
    const QRectF lines = mirrored(QRectF(textStart, 8, std::max(0, textEnd - textStart), height() - 16));
    // Each line in its own direction (the texts are English), placed at the start of the page's.
    const auto option = [rtl](const QString &text) {
        // AlignAbsolute keeps the chosen left or right edge from being flipped again by the layout
        // direction.
        QTextOption o((rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignVCenter);
        o.setTextDirection(text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        o.setWrapMode(QTextOption::NoWrap);
        return o;
    };
    QFont title = font();
    title.setWeight(QFont::DemiBold);
    p.setFont(title);
    p.setPen(theme.text);
    const QRectF top(lines.x(), lines.y(), lines.width(), lines.height() / 2);
    const QString heading = QStringLiteral("Update available");
    p.drawText(top, QFontMetrics(title).elidedText(heading, Qt::ElideRight, int(top.width())), option(heading));
    QFont small = font();
    // The theme sets sizes in pixels; a point size is only there when pixels are not.
    if (font().pixelSize() > 0)
        small.setPixelSize(std::max(1, font().pixelSize() - 1));
    else
        small.setPointSizeF(font().pointSizeF() * 0.9);
    p.setFont(small);
    p.setPen(theme::bx().muted);
    const QRectF bottom(lines.x(), lines.y() + lines.height() / 2, lines.width(), lines.height() / 2);
    const QString line = subtitle();
    p.drawText(bottom, QFontMetrics(small).elidedText(line, Qt::ElideRight, int(bottom.width())), option(line));
}

void UpdateBanner::mouseReleaseEvent(QMouseEvent *event)
{
    // The release counts only inside the banner, so pressing and dragging off it cancels the
    // click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        activate();
    QWidget::mouseReleaseEvent(event);
}

void UpdateBanner::keyPressEvent(QKeyEvent *event)
{
    // These keys activate the banner and are consumed; any other key goes to QWidget.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        activate();
        return;
    }
    QWidget::keyPressEvent(event);
}

#include "moc_update_banner.cpp"
