// What an output card shows of a tool call: badge, preview, main text, the inline picture and
// whether it opens.
#include "chat/output_card_rules.h"

#include <QTest>

// Registers CardKind as a metatype so that QTest::addColumn and QFETCH can carry it through the
// data table in badges_data and badges.
Q_DECLARE_METATYPE(CardKind)

namespace {

// Builds a RunCard with only the kind, tool, observation and body set. Observation and body
// default to absent rather than empty, so a test can model a call that has no observation yet.
RunCard card(CardKind kind, QString tool, std::optional<QString> observation = std::nullopt,
             std::optional<QString> body = std::nullopt)
{
    RunCard c;
    c.kind = kind;
    c.tool = std::move(tool);
    c.observation = std::move(observation);
    c.body = std::move(body);
    return c;
}

// A 1x1 PNG.
const char *kPng = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

} // namespace

// Each test slot checks one output_card function. A slot ending in _data fills the table that
// QTest runs the slot of the same name against, once per row.
class TestOutputCardRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void base_data();
    void base();
    void badges_data();
    void badges();
    void previewAndOpening();
    void inlineImage();
    void shownText();
};

// Each row gives a path and the expected base name, which is the text after the last separator of
// either kind. For example, "a\\b/c" gives "c", a name with no separator comes back whole, and a
// trailing slash leaves an empty base.
void TestOutputCardRules::base_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("base");
    QTest::newRow("nested") << "src/ui/chat/a.cpp"
                            << "a.cpp";
    QTest::newRow("backslashes") << "C:\\work\\b.txt"
                                 << "b.txt";
    QTest::newRow("mixed") << "a\\b/c"
                           << "c";
    QTest::newRow("plain") << "x"
                           << "x";
    QTest::newRow("trailing slash") << "dir/"
                                    << "";
}

void TestOutputCardRules::base()
{
    QFETCH(QString, path);
    QFETCH(QString, base);
    QCOMPARE(output_card::base(path), base);
}

// A card of kind tool shows its tool name in upper case, so mcp_fetch gives MCP_FETCH. Every other
// kind here shows a label taken from the kind alone, so run_shell gives SHELL as a terminal card
// and TESTS as a test card.
void TestOutputCardRules::badges_data()
{
    QTest::addColumn<CardKind>("kind");
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("badge");
    QTest::newRow("tool card by its name") << CardKind::tool << "mcp_fetch"
                                           << "MCP_FETCH";
    QTest::newRow("terminal") << CardKind::terminal << "run_shell"
                              << "SHELL";
    QTest::newRow("diff") << CardKind::diff << "write_file"
                          << "EDIT";
    QTest::newRow("test") << CardKind::test << "run_shell"
                          << "TESTS";
    QTest::newRow("search") << CardKind::search << "grep"
                            << "SEARCH";
    QTest::newRow("browser") << CardKind::browser << "fetch_url"
                             << "FETCH";
}

void TestOutputCardRules::badges()
{
    QFETCH(CardKind, kind);
    QFETCH(QString, tool);
    QFETCH(QString, badge);
    QCOMPARE(output_card::badge(card(kind, tool)), badge);
}

void TestOutputCardRules::previewAndOpening()
{
    // An edit with content and no observation yet opens, and previews the content.
    const RunCard write = card(CardKind::diff, QStringLiteral("write_file"), std::nullopt,
                               QStringLiteral("\n  \nfirst\nsecond"));
    // There is no observation, yet the body alone is enough for the card to open.
    QVERIFY(output_card::canOpen(write, false));
    // The leading "\n" and "  \n" lines are blank, so the preview skips them and takes "first".
    QCOMPARE(output_card::preview(write), QStringLiteral("first"));
    // The main text of an edit is the body exactly as given, blank leading lines included.
    QCOMPARE(output_card::mainText(write), QStringLiteral("\n  \nfirst\nsecond"));

    // Only white space and no body: nothing to open, no preview.
    const RunCard blank = card(CardKind::terminal, QStringLiteral("run_shell"), QStringLiteral(" \n\t "));
    QVERIFY(!output_card::canOpen(blank, false));
    QVERIFY(output_card::preview(blank).isEmpty());
    // With the second argument true, even a card with nothing to show can open.
    QVERIFY(output_card::canOpen(blank, true));

    // The preview is the line untrimmed, cut to 100.
    const RunCard longLine = card(CardKind::tool, QStringLiteral("x"),
                                  QStringLiteral("  ") + QString(150, QLatin1Char('p')));
    // The line has 152 characters (2 spaces and 150 p) and is cut to 100, which keeps both spaces
    // and 98 p.
    QCOMPARE(output_card::preview(longLine).size(), 100);
    QVERIFY(output_card::preview(longLine).startsWith(QStringLiteral("  p")));

    // The observation goes before the body in the preview, but an edit shows its body.
    const RunCard both = card(CardKind::diff, QStringLiteral("w"), QStringLiteral("written"), QStringLiteral("body"));
    // For a diff card that has both, the preview takes the observation "written", while the main
    // text below takes the body.
    QCOMPARE(output_card::preview(both), QStringLiteral("written"));
    QCOMPARE(output_card::mainText(both), QStringLiteral("body"));
}

void TestOutputCardRules::inlineImage()
{
    // The MIME type is written as "image/PNG" in upper case, and the asserts below still expect a
    // picture from it.
    const QString png = QStringLiteral("<img src=\"data:image/PNG;base64,") + QLatin1String(kPng)
                        + QStringLiteral("\">");
    QVERIFY(!output_card::inlineImage(card(CardKind::browser, QStringLiteral("fetch_url"), png)).isEmpty());
    // inlineImage returns the decoded bytes, which begin with the PNG file signature, not the
    // base64 text.
    QVERIFY(output_card::inlineImage(card(CardKind::browser, QStringLiteral("fetch_url"), png)).startsWith("\x89PNG"));
    // Only fetch cards carry pictures; broken base64 gives none.
    QVERIFY(output_card::inlineImage(card(CardKind::tool, QStringLiteral("x"), png)).isEmpty());
    // Padding in the middle of "A=B=" makes the base64 invalid, so the result is empty.
    QVERIFY(output_card::inlineImage(
                card(CardKind::browser, QStringLiteral("f"), QStringLiteral("data:image/png;base64,A=B=")))
                .isEmpty());
    QVERIFY(
        output_card::inlineImage(card(CardKind::browser, QStringLiteral("f"), QStringLiteral("no picture"))).isEmpty());
}

void TestOutputCardRules::shownText()
{
    // Text under the limit comes back unchanged.
    QCOMPARE(output_card::shownText(QStringLiteral("short")), QStringLiteral("short"));
    const QString shown = output_card::shownText(QString(20'000, QLatin1Char('o')));
    // 20,000 characters are cut to the first 12,000, and a newline and an ellipsis mark the cut.
    QCOMPARE(shown, QString(12'000, QLatin1Char('o')) + QStringLiteral("\n…"));
}

// Runs the tests with a core application only, so no display is needed.
QTEST_GUILESS_MAIN(TestOutputCardRules)
#include "tst_output_card_rules.moc"
