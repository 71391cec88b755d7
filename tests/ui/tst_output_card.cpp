// The output card widget: what opens and how, the bodies of each kind, the caps, the keyboard.
#include "ui/chat/output_card.h"

#include "ui/kit/theme.h"
#include "waits.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QPlainTextEdit>
#include <QTest>

namespace {

// Builds a RunCard from the given parts. The observation and body default to empty optionals and
// ok defaults to true, so each case passes only what it tests.
RunCard card(CardKind kind, QString tool, std::optional<QString> observation = std::nullopt,
             std::optional<QString> body = std::nullopt, bool ok = true)
{
    RunCard c;
    c.kind = kind;
    c.tool = std::move(tool);
    c.observation = std::move(observation);
    c.body = std::move(body);
    c.ok = ok;
    return c;
}

// Looks up the header button by its object name. The cases use it as the click and key target, and
// read its checked state and accessible texts from it.
QAbstractButton *header(OutputCard &c)
{
    return c.findChild<QAbstractButton *>(QStringLiteral("outputCardHeader"));
}

// Base64 picture data that the browser case wraps in a data URL; that case expects it to decode to
// a 1 by 1 image.
const char *kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

} // namespace

class TestOutputCard : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Applies the light theme once, before any case runs, so every card takes its sizes and
    // colours from one fixed theme.
    void initTestCase() { theme::apply(theme::buildLightTheme()); }
    void closedUntilTapped();
    void failedOpensByItself();
    void cannotOpenIgnoresTaps();
    void bodies();
    void longOutputIsCut();
    void keyboardOpens();
};

void TestOutputCard::closedUntilTapped()
{
    OutputCard c(card(CardKind::diff, QStringLiteral("write_file"), std::nullopt, QStringLiteral("a\nb")));
    // Gives the card its closed height at 420 pixels of width, so the header has real geometry to
    // receive the clicks below.
    c.resize(420, c.heightForWidth(420));
    QVERIFY(c.canOpen());
    QVERIFY(!c.isOpen());
    const int closed = c.heightForWidth(420);
    QTest::mouseClick(header(c), Qt::LeftButton);
    QVERIFY(c.isOpen());
    QVERIFY(header(c)->isChecked());
    // Opening must grow the card, but by no more than 300 pixels over the closed height.
    QVERIFY(c.heightForWidth(420) > closed);
    QVERIFY(c.heightForWidth(420) <= closed + 300);
    QTest::mouseClick(header(c), Qt::LeftButton);
    QVERIFY(!c.isOpen());
    QCOMPARE(c.heightForWidth(420), closed);

    // A failure arriving after the card was first shown leaves it closed.
    RunCard later = c.card();
    later.observation = QStringLiteral("ERROR: disk full");
    later.ok = false;
    // setCard on a card that is already built keeps the user's closed state even when the run now
    // failed; only the header's accessible name reports the failure.
    c.setCard(later);
    QVERIFY(!c.isOpen());
    QVERIFY(header(c)->accessibleName().contains(QStringLiteral("failed")));
}

void TestOutputCard::failedOpensByItself()
{
    // A card that is failed from construction opens by itself and shows its observation in the
    // text view.
    OutputCard c(
        card(CardKind::terminal, QStringLiteral("run_shell"), QStringLiteral("ERROR: no"), std::nullopt, false));
    QVERIFY(c.isOpen());
    QVERIFY(c.findChild<QPlainTextEdit *>(QStringLiteral("outputCardText")));
}

void TestOutputCard::cannotOpenIgnoresTaps()
{
    // An observation of only spaces and a newline leaves nothing to show, so canOpen() is false.
    OutputCard c(card(CardKind::terminal, QStringLiteral("run_shell"), QStringLiteral("   \n ")));
    c.resize(420, c.heightForWidth(420));
    QVERIFY(!c.canOpen());
    QTest::mouseClick(header(c), Qt::LeftButton);
    QVERIFY(!c.isOpen());
    // toggle() is ignored too, not just mouse clicks, and the header is not even checkable.
    c.toggle();
    QVERIFY(!c.isOpen());
    QVERIFY(!header(c)->isCheckable());
}

void TestOutputCard::bodies()
{
    // An edit shows its diff, one row per line, unwrapped.
    OutputCard edit(card(CardKind::diff, QStringLiteral("apply_patch"), std::nullopt,
                         QStringLiteral("<<<<<<< SEARCH\nold\n=======\nnew\nmore\n>>>>>>> REPLACE")));
    edit.setOpen(true);
    QVERIFY(edit.findChild<QAbstractScrollArea *>(QStringLiteral("outputCardDiff")));

    // A very large edit is parsed on its head and shows in one unwrapped, scrolling view.
    OutputCard big(card(CardKind::diff, QStringLiteral("write_file"), std::nullopt, QString(30'000, QLatin1Char('y'))));
    big.setOpen(true);
    auto *bigDiff = big.findChild<QAbstractScrollArea *>(QStringLiteral("outputCardDiff"));
    QVERIFY(bigDiff);
    // Here the header is found by type alone, as the first QAbstractButton child, rather than by
    // its name.
    QVERIFY(big.heightForWidth(420) <= big.findChild<QAbstractButton *>()->sizeHint().height() + 300);

    // A fetched picture shows instead of the text, decoded once.
    const QString png = QStringLiteral("data:image/png;base64,") + QLatin1String(kPng);
    OutputCard fetch(card(CardKind::browser, QStringLiteral("fetch_url"), png));
    // image() is already decoded before the card is opened, so decoding happens when the card is
    // built.
    QVERIFY(!fetch.image().isNull());
    QCOMPARE(fetch.image().size(), QSize(1, 1));
    fetch.setOpen(true);
    QVERIFY(fetch.findChild<QWidget *>(QStringLiteral("outputCardImage")));
    // With a picture no text view is created at all.
    QVERIFY(!fetch.findChild<QPlainTextEdit *>());

    // Broken base64 falls back to the text.
    OutputCard broken(
        card(CardKind::browser, QStringLiteral("fetch_url"), QStringLiteral("data:image/png;base64,A=B=")));
    QVERIFY(broken.image().isNull());
    broken.setOpen(true);
    QVERIFY(broken.findChild<QPlainTextEdit *>(QStringLiteral("outputCardText")));

    // A new observation replaces the body but keeps the card open.
    RunCard next = broken.card();
    next.observation = QStringLiteral("plain");
    // Replacing the card while it is open keeps it open and rebuilds the text view with the new
    // observation.
    broken.setCard(next);
    QVERIFY(broken.isOpen());
    QCOMPARE(broken.findChild<QPlainTextEdit *>(QStringLiteral("outputCardText"))->toPlainText(),
             QStringLiteral("plain"));
}

void TestOutputCard::longOutputIsCut()
{
    OutputCard c(card(CardKind::terminal, QStringLiteral("run_shell"), QString(20'000, QLatin1Char('x'))));
    c.setOpen(true);
    auto *text = c.findChild<QPlainTextEdit *>(QStringLiteral("outputCardText"));
    QVERIFY(text);
    // Output is cut to its first 12 000 characters followed by a newline and an ellipsis: of the
    // 20 000 given, 8 000 are dropped.
    QCOMPARE(text->toPlainText(), QString(12'000, QLatin1Char('x')) + QStringLiteral("\n…"));
    QCOMPARE(text->lineWrapMode(), QPlainTextEdit::NoWrap);
    QVERIFY(text->isReadOnly());
    // Even after cutting, the open card stays within the header height plus 300 pixels, so the
    // long text scrolls inside the view rather than growing the card.
    QVERIFY(c.heightForWidth(420) <= header(c)->sizeHint().height() + 300);
}

void TestOutputCard::keyboardOpens()
{
    // The card sits in a shown host window so that its header can take focus and receive the key
    // press.
    QWidget host;
    auto *c = new OutputCard(card(CardKind::search, QStringLiteral("grep"), QStringLiteral("a.cpp:1: hit")), &host);
    c->resize(420, c->heightForWidth(420));
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    header(*c)->setFocus();
    // Space on the focused header opens the card just as a click does.
    QTest::keyClick(header(*c), Qt::Key_Space);
    QVERIFY(c->isOpen());
    QVERIFY(!header(*c)->accessibleName().isEmpty());
    // The observation text becomes the header's accessible description, so a screen reader can
    // give the result without the card being opened.
    QCOMPARE(header(*c)->accessibleDescription(), QStringLiteral("a.cpp:1: hit"));
}

QTEST_MAIN(TestOutputCard)
#include "tst_output_card.moc"
