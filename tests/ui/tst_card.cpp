#include "ui/kit/card.h"

#include "ui/kit/theme.h"
#include "waits.h"

#include <QTest>

namespace {

bool near(const QColor &a, const QColor &b, int tolerance = 8)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

class TestCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void paintsBoxBorderCornersAndGap_data();
    void paintsBoxBorderCornersAndGap();
};

void TestCard::paintsBoxBorderCornersAndGap_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<int>("radius");
    QTest::addColumn<int>("gap");
    QTest::newRow("light, no gap") << false << 14 << 0;
    QTest::newRow("dark, gap below") << true << 10 << 16;
}

void TestCard::paintsBoxBorderCornersAndGap()
{
    QFETCH(bool, dark);
    QFETCH(int, radius);
    QFETCH(int, gap);
    const ThemeData t = dark ? theme::buildDarkTheme() : theme::buildLightTheme();
    theme::apply(t);

    // A backdrop of a colour no theme uses, so that what the card leaves unpainted shows.
    const QColor backdrop(255, 0, 255);
    QWidget host;
    host.setAutoFillBackground(true);
    QPalette backdropPalette = host.palette();
    backdropPalette.setColor(QPalette::Window, backdrop);
    host.setPalette(backdropPalette);
    auto *card = new Card(radius, gap, &host);
    card->setGeometry(10, 10, 200, 120);
    host.resize(220, 140);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    QCOMPARE(card->radius(), radius);
    QCOMPARE(card->gapBelow(), gap);

    // Read from the host's picture: a child's own picture has no backdrop behind it.
    const QImage img = host.grab().toImage();
    const qreal dpr = img.devicePixelRatio();
    const auto at = [&](int x, int y) { return img.pixelColor((card->pos() + QPoint(x, y)) * dpr); };
    const int boxBottom = card->height() - 1 - gap;

    // Inside: the page background; on the straight edges: the palette's border.
    QVERIFY2(near(at(100, 60 - gap / 2), t.pageBackground), qPrintable(at(100, 60 - gap / 2).name()));
    QVERIFY2(near(at(0, boxBottom / 2), t.bx.border), qPrintable(at(0, boxBottom / 2).name()));
    QVERIFY(near(at(100, 0), t.bx.border));
    QVERIFY(near(at(100, boxBottom), t.bx.border));
    // The corner lies outside the rounding.
    QVERIFY2(near(at(1, 1), backdrop), qPrintable(at(1, 1).name()));
    QVERIFY(near(at(card->width() - 2, boxBottom - 1), backdrop));
    // The gap below the box stays unpainted.
    if (gap > 0)
        QVERIFY2(near(at(100, card->height() - gap / 2), backdrop),
                 qPrintable(at(100, card->height() - gap / 2).name()));
}

QTEST_MAIN(TestCard)
#include "tst_card.moc"
