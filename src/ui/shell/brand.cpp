/*
 * Draws the product wordmark from images in the Qt resource system, picking the image by the
 * current theme at each paint, and caches loaded pixmaps by resource path. A left press and
 * release inside the widget becomes clicked, but only when something is connected to that signal.
 * initAssets registers the resources once per process and is called before any image is read.
 */
#include "ui/shell/brand.h"

#include "core/i18n/strings.h"
#include "ui/kit/theme.h"

#include <QMetaMethod>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPixmapCache>

#include <cmath>

// The resource file lives in a static library; nothing refers to its objects, so the linker
// would drop them without this explicit registration.
void initAssets()
{
    // A function-local static runs the lambda once, on the first call only; later calls find it
    // already done.
    static const bool done = [] {
        Q_INIT_RESOURCE(assets);
        return true;
    }();
    (void)done;
}

namespace {

QPixmap wordmarkPixmap(const QString &path)
{
    QPixmap pm;
    // The cache may drop entries, in which case the image is loaded from the resource again.
    if (!QPixmapCache::find(path, &pm)) {
        pm.load(path);
        QPixmapCache::insert(path, pm);
    }
    return pm;
}

} // namespace

BrandWordmark::BrandWordmark(qreal size, QWidget *parent) : QWidget(parent), m_size(size)
{
    initAssets();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QString BrandWordmark::imagePath()
{
    return theme::current().isDark() ? QStringLiteral(":/assets/wordmark_white.png")
                                     : QStringLiteral(":/assets/wordmark_dark.png");
}

qreal BrandWordmark::aspectRatio()
{
    initAssets();
    // The ratio is read from the dark image alone and used for both.
    const QPixmap pm = wordmarkPixmap(QStringLiteral(":/assets/wordmark_dark.png"));
    // A missing image gives a ratio of 1, so the size hint stays square instead of dividing by a
    // zero height.
    return pm.isNull() ? 1.0 : qreal(pm.width()) / pm.height();
}

QSize BrandWordmark::sizeHint() const
{
    // Example: size 40 gives a height of 46; an image twice as wide as high gives a hint of 92 x
    // 46 after rounding up.
    const qreal h = 1.15 * m_size;
    return QSize(int(std::ceil(h * aspectRatio())), int(std::ceil(h)));
}

void BrandWordmark::paintEvent(QPaintEvent *)
{
    const QPixmap pm = wordmarkPixmap(imagePath());
    if (pm.isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal h = 1.15 * m_size;
    const qreal w = h * qreal(pm.width()) / pm.height();
    // The image is centred; in a widget smaller than it the offsets go negative and the edges are
    // cut off.
    const QRectF target((width() - w) / 2.0, (height() - h) / 2.0, w, h);
    p.drawPixmap(target, pm, QRectF(pm.rect()));
}

void BrandWordmark::mousePressEvent(QMouseEvent *event)
{
    // Only a wordmark someone listens to takes the press; otherwise it belongs to the drag area
    // beneath it.
    if (event->button() == Qt::LeftButton && isSignalConnected(QMetaMethod::fromSignal(&BrandWordmark::clicked))) {
        m_pressed = true;
        event->accept();
        return;
    }
    event->ignore();
}

void BrandWordmark::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap needs the press to have been taken here and the release to land inside the widget;
    // dragging off before release cancels it.
    const bool tap = m_pressed && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    m_pressed = false;
    if (tap)
        Q_EMIT clicked();
}

#include "moc_brand.cpp"
