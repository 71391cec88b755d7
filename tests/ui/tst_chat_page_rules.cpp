// The composer's palette and the toolbar's names and model menu, without a display.

#include "chat/composer_rules.h"
#include "core/i18n/strings.h"

#include <QTest>

// Checks the pure rules behind the chat composer and toolbar without opening any window: which
// typed text opens the palette and what it offers, how model names and workspace paths are
// shortened, how the server's model list becomes a menu, how menu text is escaped, and how data
// URLs are decoded. Each data-driven test pairs a `_data` slot that fills rows with a slot that
// fetches the columns and compares one composer function's result. The namespace helpers flatten
// palettes and menus into string lists, so a whole result is checked in one QCOMPARE. The metatype
// declaration lets QList<Json> serve as a test column.
Q_DECLARE_METATYPE(QList<Json>)

namespace {

// Keeps only each entry's label, in the order palette returned them, so filtering and ordering are
// checked here while inserted text and descriptions are checked in mentionReplacesTheFragment.
QStringList labels(const QList<composer::PaletteEntry> &entries)
{
    QStringList out;
    for (const composer::PaletteEntry &e : entries)
        out << e.label;
    return out;
}

// A menu as lines: "-" a divider, "# text" a header, "text =value" an item with "[x]" when
// checked and "(off)" when disabled.
QStringList menuLines(const QList<composer::MenuItem> &items)
{
    QStringList out;
    for (const composer::MenuItem &i : items) {
        switch (i.kind) {
        case composer::MenuItem::Kind::divider:
            out << QStringLiteral("-");
            break;
        case composer::MenuItem::Kind::header:
            out << QStringLiteral("# ") + i.label;
            break;
        case composer::MenuItem::Kind::item:
            // The disabled marker comes after the checked one, so a line reads "label =value [x]
            // (off)"; any spaces inside the label are kept as they are.
            out << i.label + QStringLiteral(" =") + i.value + (i.checked ? QStringLiteral(" [x]") : QString())
                       + (i.enabled ? QString() : QStringLiteral(" (off)"));
            break;
        }
    }
    return out;
}

// Name and source are written last, so they replace any same keys in extra; extra carries only
// flags such as available, fits, reason or display_name.
Json model(const char *name, const char *source, Json extra = Json::object())
{
    extra["name"] = name;
    extra["source"] = source;
    return extra;
}

} // namespace

// QTest runs each private slot as a test, and a slot named X_data supplies the rows that X
// fetches.
class TestChatPageRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void palette_data();
    void palette();
    void mentionReplacesTheFragment();
    void names_data();
    void names();
    void modelMenu_data();
    void modelMenu();
    void menuText();
    void decodeDataUrl_data();
    void decodeDataUrl();
};

void TestChatPageRules::palette_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wanted");
    QTest::addColumn<QStringList>("labels");
    // A lone slash must offer all five commands in this order.
    const QStringList all{"/plan", "/review", "/test", "/explain", "/fix"};
    QTest::newRow("lone slash") << "/" << true << all;
    // Commands match by prefix regardless of case.
    QTest::newRow("upper case word") << "/RE" << true << QStringList{"/review"};
    QTest::newRow("no such command") << "/x" << true << QStringList();
    // Once words follow the command, the palette stays wanted but offers nothing.
    QTest::newRow("command and words") << "/plan the thing" << true << QStringList();
    // A final line break ends the command: the text goes to the agent as it is.
    QTest::newRow("slash before a final line break") << "/pl\n" << true << QStringList();
    // Paths match the fragment and come newest first: with written oldest first, "@src/ma" gives
    // main.c before map.h.
    QTest::newRow("mention") << "see @src/ma" << true << QStringList{"src/main.c", "src/map.h"};
    QTest::newRow("bare at-sign") << "@" << true << QStringList{"docs/a.md", "src/main.c", "src/map.h"};
    QTest::newRow("mention before a final line break") << "see @src\n" << false << QStringList();
    // An at-sign right after a letter is not a mention, so neither the palette nor any entry is
    // wanted.
    QTest::newRow("e-mail address") << "mail a@src" << false << QStringList();
    QTest::newRow("plain text") << "hello" << false << QStringList();
}

void TestChatPageRules::palette()
{
    QFETCH(QString, text);
    QFETCH(bool, wanted);
    QFETCH(QStringList, labels);
    const QStringList written{"src/map.h", "src/main.c", "docs/a.md"}; // oldest first
    QCOMPARE(composer::wantsPalette(text), wanted);
    // The leading :: picks the namespace helper, because the fetched local named labels hides it.
    QCOMPARE(::labels(composer::palette(text, written, L10nX::fn())), labels);
}

void TestChatPageRules::mentionReplacesTheFragment()
{
    QStringList written;
    // Twelve written files all match the fragment, and palette returns exactly
    // composer::maxMentions of them.
    for (int i = 0; i < 12; ++i)
        written << QStringLiteral("src/ma%1.c").arg(i);
    const QList<composer::PaletteEntry> entries = composer::palette(QStringLiteral("look at @src/MA"), written,
                                                                    L10nX::fn());
    QCOMPARE(entries.size(), composer::maxMentions);
    QCOMPARE(entries.first().label, QStringLiteral("src/ma11.c")); // newest first
    // Choosing an entry replaces the fragment, typed here in another case, with the full path and
    // a trailing space, keeping the text before it.
    QCOMPARE(entries.first().text, QStringLiteral("look at @src/ma11.c "));
    const QList<composer::PaletteEntry> plan = composer::palette(QStringLiteral("/pl"), {}, L10nX::fn());
    QCOMPARE(plan.size(), 1);
    // A command entry inserts the prompt it stands for, not the command name.
    QCOMPARE(plan.first().text, QStringLiteral("Draft a step-by-step plan for: "));
    QCOMPARE(plan.first().description, QStringLiteral("Plan a change first"));
    QCOMPARE(composer::withResource(QStringLiteral("sales"), QStringLiteral("how many?")),
             QStringLiteral("In sales, how many?"));
}

void TestChatPageRules::names_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // modelShort drops a leading "qwen" and turns dashes into spaces, as in "qwen-7b" giving "7b";
    // "Qwen" with nothing after it stays whole.
    QTest::newRow("qwen model") << "model"
                                << "qwen2.5-coder-7b"
                                << "2.5 coder 7b";
    QTest::newRow("Qwen alone") << "model"
                                << "Qwen"
                                << "Qwen";
    QTest::newRow("other model") << "model"
                                 << "llama-3"
                                 << "llama 3";
    // workspaceBasename keeps the last part for either separator and ignores a trailing one; a
    // lone "/" is returned as it is.
    QTest::newRow("windows path") << "path"
                                  << "C:\\work\\app\\"
                                  << "app";
    QTest::newRow("posix path") << "path"
                                << "/work/app"
                                << "app";
    QTest::newRow("lone slash") << "path"
                                << "/"
                                << "/";
}

void TestChatPageRules::names()
{
    QFETCH(QString, kind);
    QFETCH(QString, in);
    QFETCH(QString, out);
    // The kind column picks which of the two functions a row checks.
    QCOMPARE(kind == QLatin1String("model") ? composer::modelShort(in) : composer::workspaceBasename(in), out);
}

void TestChatPageRules::modelMenu_data()
{
    QTest::addColumn<QList<Json>>("models");
    QTest::addColumn<QString>("current");
    QTest::addColumn<QStringList>("lines");
    // "big" is unavailable and will not fit; "busy-1" is unavailable but fits and carries a
    // reason.
    const QList<Json> local{model("qwen-7b", "local"), model("big", "local", {{"available", false}, {"fits", false}}),
                            model("busy-1", "local", {{"available", false}, {"fits", true}, {"reason", "<b>x</b>"}})};
    // With no current model the default entry is checked, and unavailable models are disabled with
    // a suffix that depends on fits.
    QTest::newRow("only local") << local << QString()
                                << QStringList{"Default (server) =__default__ [x]",
                                               "-",
                                               "# MODELS",
                                               "7b =qwen-7b",
                                               "big  (will not fit) =big (off)",
                                               "busy 1  (busy right now) =busy-1 (off)",
                                               "-",
                                               "Refresh models =__refresh__"};
    // Routed models follow the default as Auto entries, then providers, network and local sections
    // each open with a divider and a header; display_name replaces the shortened name, and the
    // "elsewhere" source shows in no section.
    QList<Json> mixed{model("r1", "router"),     model("r2", "router"),
                      model("net", "network"),   model("gpt", "cloud", {{"display_name", "GPT"}, {"available", false}}),
                      model("odd", "elsewhere"), model("qwen-7b", "local")};
    QTest::newRow("every kind") << mixed << "r2"
                                << QStringList{"Default (server) =__default__",
                                               "Auto — routed per request =r1",
                                               "Auto — routed per request =r2 [x]",
                                               "-",
                                               "# PROVIDERS",
                                               "GPT  (unavailable) =gpt (off)",
                                               "-",
                                               "# ON YOUR NETWORK",
                                               "net =net",
                                               "-",
                                               "# LOCAL MODELS",
                                               "7b =qwen-7b",
                                               "-",
                                               "Refresh models =__refresh__"};
}

void TestChatPageRules::modelMenu()
{
    QFETCH(QList<Json>, models);
    QFETCH(QString, current);
    QFETCH(QStringList, lines);
    // An empty current string stands for no chosen model.
    const std::optional<QString> chosen = current.isEmpty() ? std::nullopt : std::optional<QString>(current);
    const QList<composer::MenuItem> items = composer::modelMenu(models, chosen, L10nX::fn());
    QCOMPARE(menuLines(items), lines);
    // A blocked local model explains itself with the server's reason, as plain text.
    for (const composer::MenuItem &i : items) {
        // The reason reaches the tooltip with its markup characters unchanged.
        if (i.value == QLatin1String("busy-1"))
            QCOMPARE(i.tooltip, QStringLiteral("<b>x</b>"));
    }
}

void TestChatPageRules::menuText()
{
    // Every ampersand is doubled so a menu shows it literally instead of taking it as a shortcut
    // marker.
    QCOMPARE(composer::menuText(QStringLiteral("R&D & ops")), QStringLiteral("R&&D && ops"));
    // The text stays unchanged between two fixed characters on each side.
    QCOMPARE(composer::isolateLtr(QStringLiteral("a/b")),
             QString(QChar(0x2066)) + QChar(0x200E) + "a/b" + QChar(0x200E) + QChar(0x2069));
}

void TestChatPageRules::decodeDataUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("image") << "data:image/png;base64,iVBORw0KGgo=" << QByteArray("\x89PNG\r\n\x1a\n");
    // Commas after the first belong to the payload.
    QTest::newRow("only the first comma counts") << "data:x;base64,YSxi" << QByteArray("a,b");
    QTest::newRow("no comma: the whole text") << "aGk=" << QByteArray("hi");
    // An empty payload gives empty bytes.
    QTest::newRow("nothing after the comma") << "data:image/png;base64," << QByteArray();
}

void TestChatPageRules::decodeDataUrl()
{
    QFETCH(QString, url);
    QFETCH(QByteArray, bytes);
    QCOMPARE(composer::decodeDataUrl(url), bytes);
}

// QTEST_MAIN creates the application and runs the slots; the .moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestChatPageRules)
#include "tst_chat_page_rules.moc"
