/*
 * Shows a modal image viewer that covers the whole window. The dialog takes the top-level window's
 * geometry, fills itself with a dark translucent veil and draws the image in the rectangle
 * imageRect derives from the fit, the zoom and the pan. A press records its start point and the
 * pan at that moment; a move past a small threshold turns the gesture into panning; a release
 * without a drag closes the dialog. resizeEvent keeps the close button in the top corner at the
 * reading end.
 */
#include "ui/chat/image_preview.h"

#include "core/i18n/strings.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QWheelEvent>

ImagePreview::ImagePreview(const QImage &image, QWidget *over)
    : QDialog(over ? over->window() : nullptr, Qt::FramelessWindowHint | Qt::Dialog), m_image(image)
{
    setObjectName(QStringLiteral("imagePreview"));
    setModal(true);
    // Closing deletes the dialog, so callers must not keep a pointer to it after reject.
    setAttribute(Qt::WA_DeleteOnClose);
    // The translucent background lets the 88 % fill in paintEvent show the window beneath.
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(L10nX::tr(QStringLiteral("open_image")));
    if (QWidget *window = over ? over->window() : nullptr)
        setGeometry(window->geometry());
    m_close = new QToolButton(this);
    m_close->setObjectName(QStringLiteral("previewClose"));
    m_close->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
    m_close->setIconSize(QSize(20, 20));
    m_close->setFixedSize(40, 40);
    m_close->setAutoRaise(true);
    m_close->setFocusPolicy(Qt::StrongFocus);
    m_close->setAccessibleName(L10nX::tr(QStringLiteral("preview_close")));
    m_close->setToolTip(L10nX::tr(QStringLiteral("preview_close")));
    m_close->setStyleSheet(
        QStringLiteral("QToolButton { background: rgba(255, 255, 255, 0.16); border-radius: 20px; }"));
    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);
}

QRectF ImagePreview::imageRect() const
{
    if (m_image.isNull())
        return {};
    // Fitted inside the window (never enlarged past its own size), then zoomed and panned.
    const QSizeF room = QSizeF(size()) * 0.92;
    QSizeF fitted = QSizeF(m_image.size()).scaled(room, Qt::KeepAspectRatio);
    // KeepAspectRatio scales both sides together, so checking the width alone tells whether the
    // image was enlarged.
    if (fitted.width() > m_image.width())
        fitted = m_image.size();
    fitted *= m_zoom;
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + m_pan;
    return QRectF(centre - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

void ImagePreview::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, int(255 * 0.88)));
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(imageRect(), m_image);
}

void ImagePreview::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    // In right-to-left layouts the button sits 12 px from the left edge; otherwise it sits 12 px
    // from the right edge.
    const int right = layoutDirection() == Qt::RightToLeft ? 12 : width() - m_close->width() - 12;
    m_close->move(right, 12);
}

void ImagePreview::wheelEvent(QWheelEvent *event)
{
    // Only the sign of the wheel counts. Each step multiplies or divides the zoom by 1.15, and a
    // zero vertical delta zooms out. Starting from 1.0, the fifteenth step outward would reach
    // about 8.14 and is clamped to 8.
    const double factor = event->angleDelta().y() > 0 ? 1.15 : 1 / 1.15;
    m_zoom = qBound(0.25, m_zoom * factor, 8.0);
    update();
}

void ImagePreview::mousePressEvent(QMouseEvent *event)
{
    m_pressAt = event->position();
    // The drag adds to the pan held at the press, so successive drags accumulate.
    m_panAtPress = m_pan;
    m_dragged = false;
}

void ImagePreview::mouseMoveEvent(QMouseEvent *event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPointF delta = event->position() - m_pressAt;
    // Movement of up to 4 px (Manhattan distance) still counts as a tap. Once the threshold is
    // passed, the gesture stays a drag until release, even if the pointer comes back near the
    // start point.
    if (delta.manhattanLength() > 4)
        m_dragged = true;
    if (m_dragged) {
        m_pan = m_panAtPress + delta;
        update();
    }
}

void ImagePreview::mouseReleaseEvent(QMouseEvent *)
{
    // A tap closes; a drag only pans.
    if (!m_dragged)
        reject();
    m_dragged = false;
}

#include "moc_image_preview.cpp"
