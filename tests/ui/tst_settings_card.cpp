/*
 * Tests SettingsCard, a card with a title, an optional action button and a list of child widgets.
 * One test checks that the title also serves as the accessible name and that no button exists
 * without an action. A data-driven test checks that the action sits at the trailing end of the
 * header, above the children, in both layout directions. A third checks the space the card leaves
 * under its last child. cleanup() puts the application back to left-to-right after every test
 * function.
 */
#include "ui/kit/settings_card.h"

#include "kit_fixture.h"
#include "waits.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTest>
#include <QToolButton>

class TestSettingsCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The direction test sets the layout direction for the whole application, so without this
    // reset the right-to-left row would also mirror every test function that runs after it.
    void cleanup() { QApplication::setLayoutDirection(Qt::LeftToRight); }
    void withoutActionHasOnlyItsTitle();
    void actionStandsAtTheEndOfTheHeader_data();
    void actionStandsAtTheEndOfTheHeader();
    void keepsFreeSpaceBelowItself();
};

void TestSettingsCard::withoutActionHasOnlyItsTitle()
{
    // A null action means the card gets no action button at all.
    SettingsCard card(QStringLiteral("Account"), nullptr, {block(20)});
    QVERIFY(!card.action());
    QCOMPARE(card.title(), QStringLiteral("Account"));
    QCOMPARE(card.accessibleName(), QStringLiteral("Account"));
    // findChildren searches recursively, so this proves no button of any kind was made anywhere
    // inside the card.
    QVERIFY(card.findChildren<QAbstractButton *>().isEmpty());
    // Renaming after construction must update the accessible name as well, not only the visible
    // title.
    card.setTitle(QStringLiteral("Konto"));
    QCOMPARE(card.title(), QStringLiteral("Konto"));
    QCOMPARE(card.accessibleName(), QStringLiteral("Konto"));
}

void TestSettingsCard::actionStandsAtTheEndOfTheHeader_data()
{
    // Both rows run the same checks; the right-to-left branch mirrors the left/right comparisons.
    QTest::addColumn<Qt::LayoutDirection>("direction");
    QTest::newRow("left to right") << Qt::LeftToRight;
    QTest::newRow("right to left") << Qt::RightToLeft;
}

void TestSettingsCard::actionStandsAtTheEndOfTheHeader()
{
    QFETCH(Qt::LayoutDirection, direction);
    QApplication::setLayoutDirection(direction);
    // The button is made without a parent; the check below proves the card adopts it, so the
    // card's destruction also destroys it.
    auto *action = new QToolButton;
    action->setText(QStringLiteral("Add"));
    auto *child = block(20);
    SettingsCard card(QStringLiteral("MCP servers"), action, {child});
    // A width of 600 leaves the child check at the end room for the card's padding while still
    // exceeding 500.
    card.resize(600, 200);
    card.show();
    // Child geometries are only laid out once the card is shown and exposed, so every geometry
    // check waits for this.
    QVERIFY(QTest::qWaitForWindowExposed(&card, waits::kLimitMs));
    QCOMPARE(card.action(), action);
    QCOMPARE(action->parentWidget(), &card);
    QWidget *title = card.findChild<QWidget *>(QStringLiteral("cardTitle"));
    QVERIFY(title);
    if (direction == Qt::LeftToRight) {
        // The 2-pixel slack lets the action's right edge sit up to one pixel inside the child's:
        // with the child's right edge at 580, the action's right edge must be 579 or more.
        QVERIFY(action->geometry().right() > child->geometry().right() - 2);
        QVERIFY(title->geometry().left() < action->geometry().left());
    } else {
        // Mirrored case: with the child's left edge at 20, the action's left edge must be 21 or
        // less, so it hugs the leading edge on the left.
        QVERIFY(action->geometry().left() < child->geometry().left() + 2);
        QVERIFY(title->geometry().right() > action->geometry().right());
    }
    // The header row, and the action in it, lies entirely above the first child.
    QVERIFY(action->geometry().bottom() < child->geometry().top());
    // Children stretch to the card's inner width.
    QVERIFY(child->width() > 500);
}

void TestSettingsCard::keepsFreeSpaceBelowItself()
{
    auto *child = block(20);
    SettingsCard card(QStringLiteral("Account"), nullptr, {child});
    // Sizing the card to its own size hint means the measured free space is what the card asks
    // for, not slack from a taller window.
    card.resize(600, card.sizeHint().height());
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card, waits::kLimitMs));
    // gapBelow() reports the class constant, so the layout check below can rely on it.
    QCOMPARE(card.gapBelow(), SettingsCard::spaceBelow);
    // The space below the last child holds the card's own padding and then the gap.
    QVERIFY(card.height() - child->geometry().bottom() - 1 >= SettingsCard::spaceBelow + 16);
}

QTEST_MAIN(TestSettingsCard)
#include "tst_settings_card.moc"
