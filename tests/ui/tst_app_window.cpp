/*
 * Checks the frameless main window with Qt Test. prepare() must show the window at its start size,
 * title, flags and translucency, centred on the screen under the pointer, and bring it back from
 * full screen. The static centredIn and edgesAt helpers are checked as plain geometry, one data
 * row at a time. setRoot must reparent the new root and delete the one it replaces.
 */
#include "ui/shell/app_window.h"
#include "waits.h"

#include <QLabel>
#include <QPointer>
#include <QTest>

class TestAppWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void prepareAppliesTheStartOptions();
    void prepareLeavesMaximisedAndFullScreen();
    void centredIn_data();
    void centredIn();
    void edgesAt_data();
    void edgesAt();
    void setRootReplacesTheRoot();
};

void TestAppWindow::prepareAppliesTheStartOptions()
{
    AppWindow window;
    window.prepare();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    QCOMPARE(window.size(), QSize(1240, 840));
    QCOMPARE(window.minimumSize(), QSize(940, 600));
    QCOMPARE(window.windowTitle(), QStringLiteral("Brindlet"));
    QVERIFY(window.windowFlags() & Qt::FramelessWindowHint);
    QCOMPARE(window.windowType(), Qt::Window);
    QVERIFY(window.testAttribute(Qt::WA_TranslucentBackground));
    QVERIFY(window.isVisible());
    BX_TRY_VERIFY(window.isActiveWindow());
    // The expected spot is worked out with the same helper on the pointer's screen, so the check
    // holds on any display layout.
    const QRect expected = AppWindow::centredIn(QSize(1240, 840), AppWindow::screenUnderPointer()->availableGeometry());
    QCOMPARE(window.pos(), expected.topLeft());
}

void TestAppWindow::prepareLeavesMaximisedAndFullScreen()
{
    AppWindow window;
    // The window goes full screen before prepare() so that the test shows prepare() returns it to
    // a normal window at the start size.
    window.showFullScreen();
    QVERIFY(QTest::qWaitForWindowExposed(&window, waits::kLimitMs));
    window.prepare();
    QVERIFY(!window.isFullScreen());
    QVERIFY(!window.isMaximized());
    QVERIFY(!window.isMinimized());
    QCOMPARE(window.size(), QSize(1240, 840));
}

void TestAppWindow::centredIn_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("area");
    QTest::addColumn<QRect>("expected");
    // The offset is half the spare room: (1920-1240)/2 = 340 and (1040-840)/2 = 100. On the second
    // screen it is 1920 + (2560-1240)/2 and (1400-840)/2 = 280, and a top taskbar adds its 40 to
    // y.
    QTest::newRow("fits") << QSize(1240, 840) << QRect(0, 0, 1920, 1040) << QRect(340, 100, 1240, 840);
    QTest::newRow("second screen") << QSize(1240, 840) << QRect(1920, 0, 2560, 1400)
                                   << QRect(1920 + 660, 280, 1240, 840);
    QTest::newRow("taskbar on top") << QSize(1240, 840) << QRect(0, 40, 1920, 1040) << QRect(340, 140, 1240, 840);
    // Centring here would give (1024-1240)/2 = -108, yet the row expects the area's top-left, so
    // the window is never pushed off the screen.
    QTest::newRow("screen too small") << QSize(1240, 840) << QRect(0, 0, 1024, 728) << QRect(0, 0, 1240, 840);
}

void TestAppWindow::centredIn()
{
    QFETCH(QSize, size);
    QFETCH(QRect, area);
    QFETCH(QRect, expected);
    QCOMPARE(AppWindow::centredIn(size, area), expected);
}

void TestAppWindow::edgesAt_data()
{
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<int>("edges");
    QTest::newRow("inside") << QPoint(500, 400) << 0;
    // In a 1000 px wide window, x = 2 and x = 997 both count as edges, so each side needs a grab
    // band at least 3 px wide. A point left of zero hits no edge.
    QTest::newRow("left") << QPoint(2, 400) << int(Qt::LeftEdge);
    QTest::newRow("right") << QPoint(997, 400) << int(Qt::RightEdge);
    QTest::newRow("top right corner") << QPoint(999, 0) << int(Qt::RightEdge | Qt::TopEdge);
    QTest::newRow("bottom left corner") << QPoint(0, 799) << int(Qt::LeftEdge | Qt::BottomEdge);
    QTest::newRow("outside") << QPoint(-3, 400) << 0;
}

void TestAppWindow::edgesAt()
{
    QFETCH(QPoint, pos);
    QFETCH(int, edges);
    QCOMPARE(int(AppWindow::edgesAt(pos, QSize(1000, 800))), edges);
}

void TestAppWindow::setRootReplacesTheRoot()
{
    AppWindow window;
    QPointer<QLabel> first = new QLabel(QStringLiteral("one"));
    window.setRoot(first);
    QCOMPARE(window.root(), first.data());
    QCOMPARE(first->parentWidget(), &window);
    auto *second = new QLabel(QStringLiteral("two"));
    window.setRoot(second);
    QCOMPARE(window.root(), second);
    // This is polled rather than checked once, so the check also passes if the old root is deleted
    // a little later.
    BX_TRY_VERIFY(first.isNull());
}

QTEST_MAIN(TestAppWindow)
#include "tst_app_window.moc"
