#include "ui/chat/update_banner.h"

#include "chat/chat_prompts.h"
#include "core/api_session.h"
#include "core/async.h"
#include "ui/kit/theme.h"

#include <QDesktopServices>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <QToolButton>
#include <QUrl>

namespace {

constexpr int kHeight = 56;
constexpr int kTile = 32;
constexpr int kPad = 12;

} // namespace

UpdateBanner::UpdateBanner(Services services, QWidget *parent) : QWidget(parent), m_services(std::move(services))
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
    connect(m_close, &QToolButton::clicked, this, &UpdateBanner::dismiss);
    m_spin.setInterval(40);
    connect(&m_spin, &QTimer::timeout, this, [this] {
        m_angle = (m_angle + 12) % 360;
        update();
    });
    retranslate();
    refresh();
    async::spawn(check());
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
    if (!m_status.isEmpty())
        return m_status;
    return m_offer ? QStringLiteral("v") + m_offer->shownVersion() : QString();
}

QSize UpdateBanner::sizeHint() const
{
    return {480, kHeight};
}

void UpdateBanner::refresh()
{
    setVisible(m_offer && !m_dismissed);
    setAccessibleDescription(subtitle());
    update();
}

QCoro::Task<> UpdateBanner::check()
{
    if (m_checked)
        co_return;
    m_checked = true;
    const QPointer<UpdateBanner> self(this);
    auto asking = update_banner::check(m_services.session, m_services.installedVersion, m_services.checkLimitMs);
    std::optional<UpdateOffer> offer = co_await std::move(asking);
    if (!self || !offer)
        co_return;
    m_offer = std::move(offer);
    refresh();
}

void UpdateBanner::dismiss()
{
    m_dismissed = true;
    refresh();
}

void UpdateBanner::say(const QString &text)
{
    m_status = text;
    refresh();
}

void UpdateBanner::setBusy(bool busy)
{
    m_busy = busy;
    if (busy)
        m_spin.start();
    else
        m_spin.stop();
    refresh();
}

QCoro::Task<> UpdateBanner::open()
{
    if (!m_offer || !m_offer->url || m_offer->url->isEmpty() || m_busy)
        co_return;
    setBusy(true);
    if (m_offer->selfInstallable()) {
        co_await selfInstall();
        co_return;
    }
    const QString base = m_services.session ? m_services.session->base() : QString();
    const std::optional<QString> address = update_banner::resolveUrl(base, *m_offer->url);
    // The address goes to the system as one URL; no command interpreter sees it.
    const bool opened = address
                        && (m_services.openAddress ? m_services.openAddress(*address)
                                                   : QDesktopServices::openUrl(QUrl(*address)));
    if (opened)
        m_dismissed = true;
    setBusy(false);
}

QCoro::Task<> UpdateBanner::selfInstall()
{
    const QPointer<UpdateBanner> self(this);
    InstallerLauncher *launcher = m_services.launcher ? m_services.launcher : &m_systemLauncher;
    SelfInstallContext context;
    context.session = m_services.session;
    context.pinnedKeyId = m_services.pinnedKeyId ? m_services.pinnedKeyId() : QString();
    context.launcher = launcher;
    context.say = [self](const QString &text) {
        if (self)
            self->say(text);
    };
    context.tempRoot = m_services.tempRoot;
    context.acceptKey = m_services.acceptPinnedKey;
    auto installing = self_installer::install(context, *m_offer);
    const bool started = co_await std::move(installing);
    if (!self)
        co_return;
    if (!started) {
        setBusy(false);
        co_return;
    }
    // The installer replaces this program: ending it while a run works or a turn waits would
    // lose that work, so the user decides.
    if (m_services.workInFlight && m_services.workInFlight()) {
        bool agreed = false;
        if (m_services.prompts) {
            auto asking = m_services.prompts->confirm(
                QStringLiteral("Install the update now?"),
                QStringLiteral("A task is still running. Brindlet closes so that the installer can finish."));
            agreed = co_await std::move(asking);
        }
        if (!self)
            co_return;
        if (!agreed) {
            say(QStringLiteral("The installer has started; close Brindlet to finish the update."));
            setBusy(false);
            co_return;
        }
    }
    co_await async::sleepMs(m_services.quitDelayMs);
    if (self)
        launcher->quit();
}

void UpdateBanner::paintEvent(QPaintEvent *)
{
    const ThemeData &theme = theme::current();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath card;
    card.addRoundedRect(box, 12, 12);
    p.fillPath(card, theme.scheme.surface);
    p.setPen(QPen(hasFocus() ? theme.scheme.primary : theme::bx().border, 1));
    p.drawPath(card);

    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const int w = width();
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
    m_close->move(closeX, (height() - m_close->height()) / 2);
    const QRectF mark = mirrored(QRectF(w - kPad - m_close->width() - 8 - 18, (height() - 18) / 2.0, 18, 18));
    if (m_busy) {
        p.setPen(QPen(accent, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(mark.adjusted(2, 2, -2, -2), -m_angle * 16, 270 * 16);
    } else {
        p.setPen(QPen(theme::bx().muted, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        const QPointF m = mark.center();
        const qreal dir = rtl ? -1 : 1;
        p.drawLine(QPointF(m.x() - 6 * dir, m.y()), QPointF(m.x() + 6 * dir, m.y()));
        p.drawPolyline(QPolygonF({QPointF(m.x() + 1 * dir, m.y() - 5), QPointF(m.x() + 6 * dir, m.y()),
                                  QPointF(m.x() + 1 * dir, m.y() + 5)}));
    }

    // The two lines.
    const int textStart = kPad + kTile + 12;
    const int textEnd = w - kPad - m_close->width() - 8 - 18 - 12;
    const QRectF lines = mirrored(QRectF(textStart, 8, std::max(0, textEnd - textStart), height() - 16));
    // Each line in its own direction (the texts are English), placed at the start of the page's.
    const auto option = [rtl](const QString &text) {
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
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        async::spawn(open());
    QWidget::mouseReleaseEvent(event);
}

void UpdateBanner::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        async::spawn(open());
        return;
    }
    QWidget::keyPressEvent(event);
}

#include "moc_update_banner.cpp"
