// Draws the two wordmark images of the client: the product mark (a blue tile with a prompt
// chevron) beside the word "Brindlet". One image has white lettering for dark backgrounds, the
// other near-black lettering for light ones. Both are drawn at three times the largest size the
// client shows them (46 logical pixels high), on a transparent background.
#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kHeight = 138;
constexpr QRgb kAccent = 0xFF2563EB;

QImage draw(QColor ink)
{
    QFont font(QStringLiteral("Inter"));
    font.setPixelSize(int(kHeight * 0.62));
    font.setWeight(QFont::DemiBold);
    font.setLetterSpacing(QFont::PercentageSpacing, 98);
    font.setHintingPreference(QFont::PreferNoHinting);
    const QString word = QStringLiteral("Brindlet");
    const QFontMetricsF fm(font);

    const qreal tile = kHeight * 0.86;
    const qreal tileTop = (kHeight - tile) / 2.0;
    const qreal gap = kHeight * 0.20;
    const qreal textWidth = fm.horizontalAdvance(word);
    const int width = int(std::ceil(tile + gap + textWidth + 6));

    QImage image(width, kHeight, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    // The tile.
    const QRectF tileRect(1, tileTop, tile, tile);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kAccent));
    p.drawRoundedRect(tileRect, tile * 0.24, tile * 0.24);

    // A prompt chevron and a cursor bar, in white.
    QPen pen(Qt::white);
    pen.setWidthF(tile * 0.11);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal x0 = tileRect.left(), y0 = tileRect.top();
    QPainterPath chevron;
    chevron.moveTo(x0 + tile * 0.27, y0 + tile * 0.32);
    chevron.lineTo(x0 + tile * 0.47, y0 + tile * 0.50);
    chevron.lineTo(x0 + tile * 0.27, y0 + tile * 0.68);
    p.drawPath(chevron);
    p.drawLine(QPointF(x0 + tile * 0.55, y0 + tile * 0.68), QPointF(x0 + tile * 0.74, y0 + tile * 0.68));

    // The word, on the tile's optical centre line.
    p.setPen(ink);
    p.setFont(font);
    const qreal baseline = kHeight / 2.0 + (fm.capHeight()) / 2.0;
    p.drawText(QPointF(tileRect.right() + gap, baseline), word);
    p.end();
    return image;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_wordmarks <assets folder>\n");
        return 2;
    }
    if (!QFontDatabase::families().contains(QStringLiteral("Inter"))) {
        std::fprintf(stderr, "the Inter font family is not installed\n");
        return 1;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    const bool ok = draw(Qt::white).save(dir + QStringLiteral("/wordmark_white.png"))
                    && draw(QColor::fromRgba(0xFF17171C)).save(dir + QStringLiteral("/wordmark_dark.png"));
    return ok ? 0 : 1;
}
