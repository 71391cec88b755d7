#include "ui/kit/page_scaffold.h"

#include "ui/kit/theme.h"

#include <QAbstractButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

namespace {

QWidget *block(int height)
{
    auto *w = new QWidget;
    w->setMinimumHeight(height);
    return w;
}

} // namespace

class TestPageScaffold : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void contentNeverWiderThan680_data();
    void contentNeverWiderThan680();
    void childrenStretchToTheColumn();
    void tallContentScrolls();
    void closeButtonRunsTheCloseAction();
    void cardWithoutActionHasOnlyItsTitle();
    void cardWithActionPlacesItAtTheEnd();
    void fieldLabelIsMuted();
};

void TestPageScaffold::contentNeverWiderThan680_data()
{
    QTest::addColumn<int>("windowWidth");
    QTest::addColumn<int>("expected");
    QTest::newRow("wide window") << 1600 << 680;
    QTest::newRow("just wide enough") << 680 + 48 << 680;
    // Narrower: the column fills what is left inside the canvas margins.
    QTest::newRow("narrow window") << 500 << 500 - 48;
}

void TestPageScaffold::contentNeverWiderThan680()
{
    QFETCH(int, windowWidth);
    QFETCH(int, expected);
    PageScaffold page(QStringLiteral("Settings"), {block(100), block(100)});
    page.resize(windowWidth, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTRY_COMPARE(page.column()->width(), expected);
    // Centred in the visible width.
    const QWidget *canvas = page.scrollArea()->widget();
    const int left = page.column()->x();
    const int right = canvas->width() - page.column()->geometry().right() - 1;
    QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(left).arg(right)));
}

void TestPageScaffold::childrenStretchToTheColumn()
{
    auto *child = block(40);
    PageScaffold page(QStringLiteral("Users"), {child});
    page.resize(1200, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QTRY_COMPARE(child->width(), 680);
    QCOMPARE(page.title(), QStringLiteral("Users"));
    QCOMPARE(page.findChild<QWidget *>(QStringLiteral("pageTitle"))->parentWidget()->height(), 52);
}

void TestPageScaffold::tallContentScrolls()
{
    PageScaffold page(QStringLiteral("Settings"), {block(900), block(900)});
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QScrollBar *bar = page.scrollArea()->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 0);
    QVERIFY(bar->isVisible());
    bar->setValue(bar->maximum());
    QCOMPARE(bar->value(), bar->maximum());
    // A short page needs no scrolling.
    PageScaffold shortPage(QStringLiteral("Short"), {block(50)});
    shortPage.resize(900, 600);
    shortPage.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shortPage));
    QCOMPARE(shortPage.scrollArea()->verticalScrollBar()->maximum(), 0);
}

void TestPageScaffold::closeButtonRunsTheCloseAction()
{
    PageScaffold page(QStringLiteral("Settings"), {});
    page.resize(800, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QSignalSpy closed(&page, &PageScaffold::closeRequested);
    QVERIFY(page.closeButton()->toolTip().isEmpty());
    QTest::mouseClick(page.closeButton(), Qt::LeftButton);
    QCOMPARE(closed.count(), 1);
}

void TestPageScaffold::cardWithoutActionHasOnlyItsTitle()
{
    SettingsCard card(QStringLiteral("Account"), nullptr, {block(20)});
    QVERIFY(!card.action());
    QCOMPARE(card.title(), QStringLiteral("Account"));
    QVERIFY(card.findChildren<QAbstractButton *>().isEmpty());
}

void TestPageScaffold::cardWithActionPlacesItAtTheEnd()
{
    auto *action = new QToolButton;
    action->setText(QStringLiteral("Add"));
    auto *child = block(20);
    SettingsCard card(QStringLiteral("MCP servers"), action, {child});
    card.resize(600, 200);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    QCOMPARE(card.action(), action);
    QVERIFY(action->geometry().right() > child->geometry().right() - 2);
    QVERIFY(action->geometry().bottom() < child->geometry().top());
    // Children stretch to the card's inner width.
    QVERIFY(child->width() > 500);
}

void TestPageScaffold::fieldLabelIsMuted()
{
    FieldLabel label(QStringLiteral("Email"));
    QCOMPARE(label.text(), QStringLiteral("Email"));
    QCOMPARE(label.property("tone").toString(), QStringLiteral("muted"));
    // With the theme's style sheet in effect the label takes the palette's muted colour.
    theme::apply(theme::buildLightTheme());
    label.ensurePolished();
    QCOMPARE(label.palette().color(QPalette::WindowText), theme::bx().muted);
    QCOMPARE(label.font().weight(), QFont::Medium);
}

QTEST_MAIN(TestPageScaffold)
#include "tst_page_scaffold.moc"
