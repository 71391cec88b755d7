/*
 * Checks the page scaffold's layout: a titled page whose content sits in a column at most 680
 * pixels wide, centred inside a scroll area, with 48 pixels of canvas margin in all when the
 * window is narrower. Each case builds a PageScaffold from a title and a list of child widgets,
 * shows it and waits until the window is exposed before reading any geometry, because layouts only
 * settle once shown. Other cases cover children stretching to the column, vertical scrolling for
 * tall content, the close signal, and a saved screenshot of kit widgets for each look row.
 */
#include "ui/kit/page_scaffold.h"

#include "core/i18n/strings.h"
#include "kit_fixture.h"
#include "ui/kit/field_label.h"
#include "ui/kit/settings_card.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

class TestPageScaffold : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void contentNeverWiderThan680_data();
    void contentNeverWiderThan680();
    void childrenStretchToTheColumn();
    void tallContentScrolls();
    void closeButtonRunsTheCloseAction();
    void picture_data();
    void picture();
};

// Rows pair a window width with the column width it should produce. For example, 1600 gives the
// 680 cap, and 728 is exactly 680 plus the 48 pixels of margin.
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
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    BX_TRY_COMPARE(page.column()->width(), expected);
    // Centred in the visible width.
    const QWidget *canvas = page.scrollArea()->widget();
    const int left = page.column()->x();
    // QRect::right() is x + width - 1, hence the extra minus one. Example: with a canvas 1600 wide
    // and a column at x 460 that is 680 wide, right() is 1139, and the right gap is 1600 - 1139 -
    // 1 = 460, equal to the left gap.
    const int right = canvas->width() - page.column()->geometry().right() - 1;
    // One pixel of slack allows for an odd leftover width that cannot be split evenly between the
    // two sides.
    QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(left).arg(right)));
}

void TestPageScaffold::childrenStretchToTheColumn()
{
    auto *child = block(40);
    PageScaffold page(QStringLiteral("Users"), {child});
    page.resize(1200, 700);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    // The single child is widened to the full 680 pixel column instead of keeping its own
    // preferred width.
    BX_TRY_COMPARE(child->width(), 680);
    QCOMPARE(page.title(), QStringLiteral("Users"));
    // The title's parent, the header bar, is expected to be exactly 52 pixels tall.
    QCOMPARE(page.findChild<QWidget *>(QStringLiteral("pageTitle"))->parentWidget()->height(), 52);
}

void TestPageScaffold::tallContentScrolls()
{
    // Two blocks 900 pixels high in a window 600 pixels high overflow the viewport, so the
    // vertical bar must get a positive maximum.
    PageScaffold page(QStringLiteral("Settings"), {block(900), block(900)});
    page.resize(900, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QScrollBar *bar = page.scrollArea()->verticalScrollBar();
    BX_TRY_VERIFY(bar->maximum() > 0);
    QVERIFY(bar->isVisible());
    // Setting the bar to its maximum must hold, which proves the bottom of the content can be
    // reached.
    bar->setValue(bar->maximum());
    QCOMPARE(bar->value(), bar->maximum());
    // A short page needs no scrolling.
    PageScaffold shortPage(QStringLiteral("Short"), {block(50)});
    shortPage.resize(900, 600);
    shortPage.show();
    QVERIFY(QTest::qWaitForWindowExposed(&shortPage, waits::kLimitMs));
    // A single 50 pixel block fits in 600 pixels, so the maximum stays 0.
    QCOMPARE(shortPage.scrollArea()->verticalScrollBar()->maximum(), 0);
}

void TestPageScaffold::closeButtonRunsTheCloseAction()
{
    // The page is built with no children; only the close button matters here.
    PageScaffold page(QStringLiteral("Settings"), {});
    page.resize(800, 600);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));
    QSignalSpy closed(&page, &PageScaffold::closeRequested);
    QVERIFY(page.closeButton()->toolTip().isEmpty());
    QTest::mouseClick(page.closeButton(), Qt::LeftButton);
    // One click emits closeRequested exactly once.
    QCOMPARE(closed.count(), 1);
}

void TestPageScaffold::picture_data()
{
    // The rows come from addLookRows; each supplies the dark flag and the language fetched below.
    addLookRows();
}

// Saves a picture of a page built from the kit (scaffold, settings cards, field labels) into the
// build folder (tests/screenshots/): spacing and colours no check names show there at a glance.
void TestPageScaffold::picture()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    // Right-to-left languages mirror the page. The direction is set back to left-to-right at the
    // end so that later cases start unmirrored.
    QApplication::setLayoutDirection(strings::isRightToLeft(language) ? Qt::RightToLeft : Qt::LeftToRight);
    // tr looks up each key in the row's language rather than in the application's current one.
    const auto tr = [&](const char *key) { return L10nX::trIn(language, QString::fromLatin1(key)); };

    auto *email = new QLineEdit(QStringLiteral("alice@example.com"));
    auto *password = new QLineEdit(QStringLiteral("secret"));
    password->setEchoMode(QLineEdit::Password);
    auto *account = new SettingsCard(tr("account"), nullptr,
                                     {new FieldLabel(tr("email"), email), email,
                                      new FieldLabel(tr("password"), password), password});
    // The second card carries a header button and a 60 pixel block, so both card forms appear in
    // the screenshot.
    auto *servers = new SettingsCard(tr("mcp_servers"), new QPushButton(tr("add")), {block(60)});
    PageScaffold page(tr("settings"), {account, servers});
    page.resize(900, 560);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, waits::kLimitMs));

    const QString file =
        QStringLiteral("scaffold_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(page.grab().toImage().save(screenshotPath(file)));
    // The cards stack with a gap, the second below the first.
    QVERIFY(servers->geometry().top() >= account->geometry().bottom());
    QApplication::setLayoutDirection(Qt::LeftToRight);
}

QTEST_MAIN(TestPageScaffold)
#include "tst_page_scaffold.moc"
