/*
 * Tests the window title bar by placing it at the top of a real, shown window and checking its
 * layout, its window-state buttons and its hover painting. Each test builds a Frame and waits up
 * to waits::kLimitMs for the window to be exposed. It then finds the minimise, maximise and close
 * buttons by object name and measures them in the bar's own coordinates. Window-state checks use
 * BX_TRY_VERIFY, not QVERIFY. hoverColours applies a light or dark theme before building the
 * Frame, so the expected pixel colours come from that theme.
 */
#include "ui/shell/window_chrome.h"

#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QEnterEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// A top-level window holding a title bar above some content, as the pages build it.
struct Frame {
    // Either slot may be null. The bar goes at the top of an 800 by 300 window, with a stretch
    // below it so that it keeps its own height.
    explicit Frame(QWidget *leading = nullptr, QWidget *status = nullptr,
                   Qt::LayoutDirection direction = Qt::LeftToRight)
    {
        // Set on the window so that the bar, once the layout reparents it, takes this direction;
        // rowFollowsLayoutDirection relies on this.
        window.setLayoutDirection(direction);
        auto *column = new QVBoxLayout(&window);
        // With no margins or spacing, the bar's edges match the window's edges, so in an 800 pixel
        // wide window the last column is 799.
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        bar = new WindowTitleBar(leading, status);
        column->addWidget(bar);
        column->addStretch(1);
        window.resize(800, 300);
        window.show();
    }
    // Searches every descendant of the bar for that object name and gives null when none matches,
    // which QVERIFY2 reports under the name.
    QWidget *button(const char *name) const { return bar->findChild<QWidget *>(QLatin1String(name)); }
    // Maps the widget's origin into bar coordinates, so a widget nested inside the drag area can
    // be compared directly with the buttons.
    QRect geometryInBar(QWidget *w) const { return QRect(w->mapTo(bar, QPoint(0, 0)), w->size()); }

    QWidget window;
    WindowTitleBar *bar = nullptr;
};

// Renders the widget to an image and reads one pixel, so the test checks what is actually painted
// rather than a palette entry.
QColor pixelOf(QWidget *w, QPoint at)
{
    return QColor(w->grab().toImage().pixel(at));
}

} // namespace

class TestWindowChrome : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void neitherSlotKeepsDragAreaAndButtons();
    void slotsSitBetweenDragAreaAndButtons();
    void rowFollowsLayoutDirection_data();
    void rowFollowsLayoutDirection();
    void doubleClickMaximisesAndButtonRestores();
    void maximiseButtonDecidesAtTapTime();
    void minimiseAndCloseActOnTheWindow();
    void hoverColours_data();
    void hoverColours();
};

void TestWindowChrome::neitherSlotKeepsDragAreaAndButtons()
{
    Frame f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    QCOMPARE(f.bar->height(), 40);
    QVERIFY(!f.bar->leading());
    QVERIFY(!f.bar->status());
    for (const char *name : {"minimiseButton", "maximiseButton", "closeButton"}) {
        QWidget *b = f.button(name);
        QVERIFY2(b, name);
        QCOMPARE(b->size(), QSize(46, 40));
        QVERIFY(b->toolTip().isEmpty());
    }
    // The drag area takes everything the buttons leave.
    QCOMPARE(f.bar->dragArea()->width(), 800 - 3 * 46);
}

void TestWindowChrome::slotsSitBetweenDragAreaAndButtons()
{
    auto *leading = new QLabel(QStringLiteral("lead"));
    auto *status = new QLabel(QStringLiteral("status strip"));
    Frame f(leading, status);
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    const QRect lead = f.geometryInBar(leading);
    const QRect stat = f.geometryInBar(status);
    const QRect minimise = f.geometryInBar(f.button("minimiseButton"));
    QVERIFY(f.bar->dragArea()->isAncestorOf(leading));
    // The leading widget starts a little in from the bar's start edge, under 30 pixels.
    QVERIFY(lead.left() > 0 && lead.left() < 30);
    QCOMPARE(stat.width(), status->sizeHint().width());
    // The status strip ends on the pixel just before the minimise button begins, leaving no gap.
    QCOMPARE(stat.right() + 1, minimise.left());
    // The drag area shrinks by exactly the status width: 800 minus 138 for the buttons, minus
    // stat.width().
    QCOMPARE(f.bar->dragArea()->width(), 800 - 3 * 46 - stat.width());
}

void TestWindowChrome::rowFollowsLayoutDirection_data()
{
    QTest::addColumn<Qt::LayoutDirection>("direction");
    QTest::newRow("left to right") << Qt::LeftToRight;
    QTest::newRow("right to left") << Qt::RightToLeft;
}

void TestWindowChrome::rowFollowsLayoutDirection()
{
    QFETCH(Qt::LayoutDirection, direction);
    auto *leading = new QLabel(QStringLiteral("lead"));
    Frame f(leading, nullptr, direction);
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    const QRect minimise = f.geometryInBar(f.button("minimiseButton"));
    const QRect maximise = f.geometryInBar(f.button("maximiseButton"));
    const QRect close = f.geometryInBar(f.button("closeButton"));
    const QRect lead = f.geometryInBar(leading);
    if (direction == Qt::LeftToRight) {
        // Left to right puts close last, ending at column 799. Right to left mirrors the row, so
        // close starts at column 0 and the button order reverses.
        QCOMPARE(close.right(), 799);
        QVERIFY(minimise.left() < maximise.left() && maximise.left() < close.left());
        QVERIFY(lead.left() < 30);
    } else {
        QCOMPARE(close.left(), 0);
        QVERIFY(close.left() < maximise.left() && maximise.left() < minimise.left());
        QVERIFY(lead.right() > 800 - 30);
    }
}

void TestWindowChrome::doubleClickMaximisesAndButtonRestores()
{
    Frame f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    QVERIFY(!f.window.isMaximized());
    // The point (100, 20) lies inside the drag area, which holds no leading widget here.
    QTest::mouseDClick(f.bar->dragArea(), Qt::LeftButton, {}, QPoint(100, 20));
    BX_TRY_VERIFY(f.window.isMaximized());
    QTest::mouseClick(f.button("maximiseButton"), Qt::LeftButton);
    BX_TRY_VERIFY(!f.window.isMaximized());
    QTest::mouseDClick(f.bar->dragArea(), Qt::LeftButton, {}, QPoint(100, 20));
    BX_TRY_VERIFY(f.window.isMaximized());
    // A second double-click on the drag area restores the window, so double-clicking toggles the
    // state in both directions.
    QTest::mouseDClick(f.bar->dragArea(), Qt::LeftButton, {}, QPoint(100, 20));
    BX_TRY_VERIFY(!f.window.isMaximized());
}

void TestWindowChrome::maximiseButtonDecidesAtTapTime()
{
    Frame f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    QTest::mouseClick(f.button("maximiseButton"), Qt::LeftButton);
    BX_TRY_VERIFY(f.window.isMaximized());
    // Restored by someone else meanwhile: the next tap maximises again rather than restoring.
    f.window.showNormal();
    BX_TRY_VERIFY(!f.window.isMaximized());
    QTest::mouseClick(f.button("maximiseButton"), Qt::LeftButton);
    BX_TRY_VERIFY(f.window.isMaximized());
}

void TestWindowChrome::minimiseAndCloseActOnTheWindow()
{
    Frame f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    QTest::mouseClick(f.button("minimiseButton"), Qt::LeftButton);
    BX_TRY_VERIFY(f.window.isMinimized());
    f.window.showNormal();
    BX_TRY_VERIFY(!f.window.isMinimized());
    QTest::mouseClick(f.button("closeButton"), Qt::LeftButton);
    // Closing is judged only by the window no longer being visible.
    BX_TRY_VERIFY(!f.window.isVisible());
}

void TestWindowChrome::hoverColours_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<QColor>("icon");
    // The palette's hover fill and muted colour, except the close button's own red and white.
    QTest::newRow("light minimise") << false << "minimiseButton" << QColor::fromRgba(0xFFF0F0F3)
                                    << QColor::fromRgba(0xFF6B6B77);
    QTest::newRow("light maximise") << false << "maximiseButton" << QColor::fromRgba(0xFFF0F0F3)
                                    << QColor::fromRgba(0xFF6B6B77);
    QTest::newRow("light close") << false << "closeButton" << QColor::fromRgba(0xFFE81123) << QColor(Qt::white);
    QTest::newRow("dark minimise") << true << "minimiseButton" << QColor::fromRgba(0xFF2E2E2E)
                                   << QColor::fromRgba(0xFFA2A2A2);
    QTest::newRow("dark close") << true << "closeButton" << QColor::fromRgba(0xFFE81123) << QColor(Qt::white);
}

void TestWindowChrome::hoverColours()
{
    QFETCH(bool, dark);
    QFETCH(QString, button);
    QFETCH(QColor, fill);
    QFETCH(QColor, icon);
    // Applied before the Frame is built, so the bar is created under the theme whose colours the
    // row expects.
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    Frame f;
    QVERIFY(QTest::qWaitForWindowExposed(&f.window, waits::kLimitMs));
    QWidget *b = f.button(button.toLatin1().constData());
    // Without hover, the corner pixel at (2, 2) must differ from the hover fill; otherwise the
    // later match would prove nothing.
    QVERIFY(pixelOf(b, QPoint(2, 2)) != fill);

    // The local, scene and global positions are all (10, 10). Sending the event directly triggers
    // hover handling without moving a real cursor.
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(b, &enter);
    QCOMPARE(pixelOf(b, QPoint(2, 2)), fill);
    // The glyph crosses the button's middle row in the icon colour.
    const QImage img = b->grab().toImage();
    bool iconSeen = false;
    // Scans every column of the middle row (row 20 for a 40 pixel button); a single pixel in the
    // icon colour is enough.
    for (int x = 0; x < img.width(); ++x)
        iconSeen = iconSeen || QColor(img.pixel(x, img.height() / 2)) == icon;
    QVERIFY(iconSeen);

    // Leaving must bring back the unhovered fill, checked at the same corner pixel.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(b, &leave);
    QVERIFY(pixelOf(b, QPoint(2, 2)) != fill);
}

QTEST_MAIN(TestWindowChrome)
#include "tst_window_chrome.moc"
