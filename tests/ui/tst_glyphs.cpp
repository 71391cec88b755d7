// The one set of drawn icons: every glyph paints in the theme's inks, mirrors where asked, keeps
// its colour, and paints inside the box a painted row gives it.
#include "kit_fixture.h"
#include "ui/kit/glyphs.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QImage>
#include <QMetaEnum>
#include <QPainter>
#include <QTest>

namespace {

constexpr int glyphCount = kGlyphCount;

QImage render(Glyph glyph, const QColor &color, bool mirrored = false, int size = 18)
{
    return glyphs::icon(glyph, color, size, mirrored).pixmap(QSize(size, size)).toImage();
}

int inkPixels(const QImage &image)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qAlpha(image.pixel(x, y)) > 40;
    return n;
}

} // namespace

class TestGlyphs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void everyGlyphPaintsInItsColour_data();
    void everyGlyphPaintsInItsColour();
    void paintsInsideTheBox();
    void askingAgainGivesTheKeptIcon();
    void mirroringFlips();
    void sheet();
};

void TestGlyphs::everyGlyphPaintsInItsColour_data()
{
    // The inks the screens draw glyphs in: the text and muted colours of both themes, the accent,
    // and a colour far from all of them.
    QTest::addColumn<QColor>("ink");
    for (const ThemeData &t : {theme::buildLightTheme(), theme::buildDarkTheme()}) {
        const QString look = t.isDark() ? QStringLiteral("dark ") : QStringLiteral("light ");
        QTest::newRow(qPrintable(look + QStringLiteral("text"))) << t.text;
        QTest::newRow(qPrintable(look + QStringLiteral("muted"))) << t.bx.muted;
    }
    QTest::newRow("accent") << theme::seedColor();
    QTest::newRow("red") << QColor(220, 30, 30);
}

void TestGlyphs::everyGlyphPaintsInItsColour()
{
    QFETCH(QColor, ink);
    QColor red = ink;
    red.setAlpha(255);
    for (int g = 0; g < glyphCount; ++g) {
        const QImage image = render(Glyph(g), red);
        QVERIFY2(inkPixels(image) > 8, qPrintable(QStringLiteral("glyph %1 draws nothing").arg(g)));
        // Antialiased edges blend alpha, never hue: the ink is the colour asked for.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > 200)
                    QVERIFY(qAbs(c.red() - red.red()) < 8 && qAbs(c.green() - red.green()) < 8
                            && qAbs(c.blue() - red.blue()) < 8);
            }
    }
}

void TestGlyphs::paintsInsideTheBox()
{
    // A painted row hands each glyph a box off the origin: the ink lands in it, none outside.
    const QRect box(30, 10, 20, 20);
    for (int g = 0; g < glyphCount; ++g) {
        QImage canvas(80, 40, QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::transparent);
        QPainter p(&canvas);
        glyphs::paint(p, Glyph(g), box, Qt::black);
        p.end();
        int inside = 0, outside = 0;
        for (int y = 0; y < canvas.height(); ++y)
            for (int x = 0; x < canvas.width(); ++x)
                if (qAlpha(canvas.pixel(x, y)) > 40)
                    ++(box.contains(x, y) ? inside : outside);
        QVERIFY2(inside > 8 && outside == 0,
                 qPrintable(QStringLiteral("glyph %1: %2 in, %3 out").arg(g).arg(inside).arg(outside)));
    }
}

void TestGlyphs::askingAgainGivesTheKeptIcon()
{
    // Screens ask for their icons on every refresh: the same inputs give the same icon, drawn once;
    // another colour draws another.
    const QIcon first = glyphs::icon(Glyph::ArrowUp, Qt::white, 20);
    QCOMPARE(glyphs::icon(Glyph::ArrowUp, Qt::white, 20).cacheKey(), first.cacheKey());
    QVERIFY(glyphs::icon(Glyph::ArrowUp, Qt::black, 20).cacheKey() != first.cacheKey());
    QVERIFY(glyphs::icon(Glyph::ArrowUp, Qt::white, 16).cacheKey() != first.cacheKey());
}

void TestGlyphs::mirroringFlips()
{
    const QImage plain = render(Glyph::LogOut, Qt::black);
    const QImage mirrored = render(Glyph::LogOut, Qt::black, true);
    // The arrow points the other way: the mirror image of the plain glyph, give or take the
    // rasteriser's rounding at the edges, and far from the plain glyph itself.
    const auto differing = [](const QImage &a, const QImage &b) {
        int n = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                n += qAbs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))) > 64;
        return n;
    };
    QVERIFY(differing(mirrored, plain.mirrored(true, false)) <= 4);
    QVERIFY(differing(mirrored, plain) > 20);
}

void TestGlyphs::sheet()
{
    // Every glyph at two sizes, on the light and the dark page: looked at by the developer.
    for (const bool dark : {false, true}) {
        QImage sheet(glyphCount * 40 + 8, 80, QImage::Format_ARGB32);
        sheet.fill(dark ? QColor(0x1f, 0x1f, 0x1f) : QColor(Qt::white));
        QPainter p(&sheet);
        const QColor ink = dark ? QColor(0xe5, 0xe5, 0xe5) : QColor(0x33, 0x33, 0x33);
        for (int g = 0; g < glyphCount; ++g) {
            p.drawPixmap(8 + g * 40, 8, glyphs::icon(Glyph(g), ink, 18).pixmap(18, 18));
            p.drawPixmap(8 + g * 40, 36, glyphs::icon(Glyph(g), ink, 32).pixmap(32, 32));
        }
        p.end();
        QVERIFY(
            sheet.save(screenshotPath(dark ? QStringLiteral("glyphs_dark.png") : QStringLiteral("glyphs_light.png"))));
    }
}

QTEST_MAIN(TestGlyphs)
#include "tst_glyphs.moc"
