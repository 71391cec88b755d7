/*
 * Checks the brand wordmark widget. Both bundled wordmark images must load at the same size, and
 * the image path and the painted pixels must switch with the applied theme. The size hint must be
 * the requested size times 1.15, rounded up, and a left click must emit clicked. useTheme applies
 * the dark or light build application-wide, so a case that calls it leaves that theme in place.
 */
#include "ui/shell/brand.h"

#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QPalette>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>

namespace {

void useTheme(bool dark)
{
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
}

} // namespace

class TestBrand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bothImagesAreBundled();
    void imageFollowsTheTheme();
    void heightIsSizeTimesOnePointFifteen();
    void tapOnlyWhenSomeoneListens();
};

void TestBrand::bothImagesAreBundled()
{
    // Run first, before any pixmap is read from the :/assets resource paths.
    initAssets();
    const QPixmap white(QStringLiteral(":/assets/wordmark_white.png"));
    const QPixmap dark(QStringLiteral(":/assets/wordmark_dark.png"));
    QVERIFY(!white.isNull());
    QVERIFY(!dark.isNull());
    QCOMPARE(white.size(), dark.size());
    QVERIFY(white.hasAlphaChannel());
}

void TestBrand::imageFollowsTheTheme()
{
    useTheme(true);
    QCOMPARE(BrandWordmark::imagePath(), QStringLiteral(":/assets/wordmark_white.png"));
    useTheme(false);
    QCOMPARE(BrandWordmark::imagePath(), QStringLiteral(":/assets/wordmark_dark.png"));

    // What is painted changes with it: white lettering over a dark page, near-black over a
    // light one (the page colour alone could give neither extreme).
    BrandWordmark mark(22);
    // Sized to its hint so that grab() renders just the wordmark area.
    mark.resize(mark.sizeHint());
    // Scans only the right half of the grab and only fully opaque pixels, returning the lowest and
    // highest gray levels. Edge pixels that are only partly opaque are skipped because their
    // colour is blended with the page behind them.
    auto grays = [&mark] {
        const QImage img = mark.grab().toImage();
        int lo = 255, hi = 0;
        for (int x = img.width() / 2; x < img.width(); ++x)
            for (int y = 0; y < img.height(); ++y) {
                const QRgb px = img.pixel(x, y);
                if (qAlpha(px) != 255)
                    continue;
                lo = qMin(lo, qGray(px));
                hi = qMax(hi, qGray(px));
            }
        return std::pair{lo, hi};
    };
    useTheme(true);
    // Dark theme: at least one opaque pixel brighter than 200, so the lettering is near white.
    QVERIFY(grays().second > 200);
    useTheme(false);
    // Light theme: at least one opaque pixel darker than 60.
    QVERIFY(grays().first < 60);
}

void TestBrand::heightIsSizeTimesOnePointFifteen()
{
    // 22 × 1.15 = 25.3, so the height is ceil(25.3) = 26. The width multiplies the unrounded 25.3
    // by the image's aspect ratio.
    BrandWordmark mark(22);
    QCOMPARE(mark.sizeHint().height(), 26); // 25.3 rounded up
    const qreal ratio = BrandWordmark::aspectRatio();
    QVERIFY(ratio > 2.0);
    QCOMPARE(mark.sizeHint().width(), int(std::ceil(25.3 * ratio)));
    BrandWordmark big(40);
    // 40 × 1.15 = 46 exactly, so nothing is rounded up here.
    QCOMPARE(big.sizeHint().height(), 46);
}

void TestBrand::tapOnlyWhenSomeoneListens()
{
    QWidget parent;
    auto *mark = new BrandWordmark(22, &parent);
    parent.resize(300, 60);
    parent.show();
    // Waits for the window to be exposed so the synthetic click reaches a mapped widget.
    QVERIFY(QTest::qWaitForWindowExposed(&parent, waits::kLimitMs));
    QSignalSpy taps(mark, &BrandWordmark::clicked);
    // With no position given, the click lands at the widget's centre. One press and release must
    // give exactly one clicked.
    QTest::mouseClick(mark, Qt::LeftButton);
    QCOMPARE(taps.count(), 1);
}

QTEST_MAIN(TestBrand)
#include "tst_brand.moc"
