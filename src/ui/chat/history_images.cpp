/*
 * Shrinks the data-URL images kept in the persisted history. reduced reads the image's size, first
 * from the header alone and then by a full decode if needed. It returns the input unchanged when
 * the image already fits or when any step fails; otherwise it decodes straight to the target size
 * and re-encodes the result as PNG. reduceAll runs reduced over a whole list on a worker thread
 * and returns the results in the same order.
 */
#include "ui/chat/history_images.h"

#include "core/async.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace history_images {

QString reduced(const QString &dataUrl)
{
    // Without a comma, the whole string is read as base64.
    const qsizetype comma = dataUrl.indexOf(QLatin1Char(','));
    const QByteArray bytes = QByteArray::fromBase64(comma < 0 ? dataUrl.toLatin1() : dataUrl.mid(comma + 1).toLatin1());
    QSize size;
    {
        // The size alone first: most images need no decoding at all.
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader probe(&buffer);
        size = probe.size();
        // Some formats cannot report their size from the header alone, so the image is decoded in
        // full; if that also fails, the input goes back as it is.
        if (!size.isValid()) {
            const QImage whole = QImage::fromData(bytes);
            if (whole.isNull())
                return dataUrl;
            size = whole.size();
        }
    }
    if (size.width() <= maxSide && size.height() <= maxSide)
        return dataUrl;
    QBuffer buffer;
    buffer.setData(bytes);
    QImageReader reader(&buffer);
    // The longer side becomes maxSide and the other side keeps the aspect ratio: 2000x1000 gives
    // 768x384, 1000x3000 gives 256x768. qMax keeps a very thin image such as 5000x2 from rounding
    // its short side to 0 (0.3 becomes 1).
    const QSize target = size.height() > size.width()
                             ? QSize(qMax(1, int(qRound64(double(size.width()) * maxSide / size.height()))), maxSide)
                             : QSize(maxSide, qMax(1, int(qRound64(double(size.height()) * maxSide / size.width()))));
    // The reader decodes directly at the scaled size, so the full-resolution image is never held
    // in memory.
    reader.setScaledSize(target);
    const QImage image = reader.read();
    if (image.isNull())
        return dataUrl;
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!image.save(&out, "PNG") || png.isEmpty())
        return dataUrl;
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QCoro::Task<QStringList> reduceAll(QStringList dataUrls)
{
    // The list is moved into the worker's lambda, and reduced reads nothing but its argument and
    // maxSide.
    auto work = async::runOnWorker([urls = std::move(dataUrls)] {
        QStringList out;
        out.reserve(urls.size());
        for (const QString &url : urls)
            out.append(reduced(url));
        return out;
    });
    co_return co_await std::move(work);
}

} // namespace history_images
