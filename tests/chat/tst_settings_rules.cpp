// The rules behind the settings and user administration pages: the health verdict, the MCP rows
// and the servers built from presets and the custom form, and the small texts.

#include "chat/settings_rules.h"
#include "core/errors.h"
#include "core/i18n/strings.h"

#include <QTest>

// Declared so a Json, and below an optional Json, can be a column of test data.
Q_DECLARE_METATYPE(Json)
Q_DECLARE_METATYPE(std::optional<Json>)

using settings_rules::Health;
using settings_rules::McpRow;

class TestSettingsRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void health_data();
    void health();
    void mcpRow_data();
    void mcpRow();
    void splitArgs_data();
    void splitArgs();
    void customServer();
    void presets();
    void keptEmail();
    void smallTexts();
};

void TestSettingsRules::health_data()
{
    QTest::addColumn<bool>("loading");
    QTest::addColumn<std::optional<Json>>("answer");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("line");

    // The rows carry the kind as an int, and the test compares it with int(h.kind).
    const auto k = [](Health::Kind kind) { return int(kind); };
    // Loading takes precedence over any answer: while loading, the kind is checking and the line
    // is empty, even though the answer says ok.
    QTest::newRow("loading wins") << true << std::optional<Json>(Json{{"status", "ok"}}) << k(Health::Kind::checking)
                                  << QString();
    // With no answer at all the server is unreachable, and there is no line to show.
    QTest::newRow("no answer") << false << std::optional<Json>() << k(Health::Kind::unreachable) << QString();
    QTest::newRow("ok") << false << std::optional<Json>(Json{{"status", "ok"}, {"version", "1.4.2"}})
                        << k(Health::Kind::healthy) << QStringLiteral("ok  ·  v1.4.2");
    // A missing status reads as ok and a missing version as "?", so an empty map is healthy with
    // "ok  ·  v?"; nulls in the next row read the same way.
    QTest::newRow("absent reads ok") << false << std::optional<Json>(Json::object()) << k(Health::Kind::healthy)
                                     << QStringLiteral("ok  ·  v?");
    QTest::newRow("null reads ok") << false << std::optional<Json>(Json{{"status", nullptr}, {"version", nullptr}})
                                   << k(Health::Kind::healthy) << QStringLiteral("ok  ·  v?");
    // A version given as a number prints as its digits, 2 giving "v2".
    QTest::newRow("degraded") << false << std::optional<Json>(Json{{"status", "degraded"}, {"version", 2}})
                              << k(Health::Kind::unhealthy) << QStringLiteral("degraded  ·  v2");
    // Only the exact lower-case "ok" is healthy: "OK" and the boolean true are both unhealthy,
    // though the line shows each value as it came.
    QTest::newRow("upper case") << false << std::optional<Json>(Json{{"status", "OK"}}) << k(Health::Kind::unhealthy)
                                << QStringLiteral("OK  ·  v?");
    QTest::newRow("true is no ok") << false << std::optional<Json>(Json{{"status", true}}) << k(Health::Kind::unhealthy)
                                   << QStringLiteral("true  ·  v?");
    // A status that is a map is written as compact text, here "{db: down}", and counts as
    // unhealthy.
    QTest::newRow("a map") << false << std::optional<Json>(Json{{"status", {{"db", "down"}}}})
                           << k(Health::Kind::unhealthy) << QStringLiteral("{db: down}  ·  v?");
}

void TestSettingsRules::health()
{
    QFETCH(bool, loading);
    QFETCH(std::optional<Json>, answer);
    QFETCH(int, kind);
    QFETCH(QString, line);
    const Health h = settings_rules::health(loading, answer);
    QCOMPARE(int(h.kind), kind);
    QCOMPARE(h.line, line);
}

void TestSettingsRules::mcpRow_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("managerStatus");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("icon");
    QTest::addColumn<QString>("detail");

    const auto i = [](McpRow::Icon icon) { return int(icon); };
    // The detail is the command, a space, the arguments joined by spaces, then two spaces, a dot,
    // two spaces and the status.
    QTest::newRow("connected") << QStringList{"-y", "pkg"} << true << "connected (3 tools)"
                               << "connected (3 tools)" << i(McpRow::Icon::connected)
                               << "npx -y pkg  ·  connected (3 tools)";
    // With no status from the manager, an enabled server shows "…" with the waiting icon and a
    // disabled one shows "disabled" with the paused icon.
    QTest::newRow("enabled, not started") << QStringList{"pkg"} << true << QString() << QStringLiteral("…")
                                          << i(McpRow::Icon::waiting) << QStringLiteral("npx pkg  ·  …");
    QTest::newRow("disabled, not started")
        << QStringList{"pkg"} << false << QString() << "disabled" << i(McpRow::Icon::paused) << "npx pkg  ·  disabled";
    // A status that is not connected, such as a start error, is shown as given and keeps the
    // waiting icon; with no arguments the space after the command still comes, hence "npx   ·".
    QTest::newRow("start failed") << QStringList{} << true << "error: no such program"
                                  << "error: no such program" << i(McpRow::Icon::waiting)
                                  << "npx   ·  error: no such program";
    // The manager's status outweighs the enabled flag: a disabled server that is still connected
    // shows as connected.
    QTest::newRow("disabled, still connected")
        << QStringList{} << false << "connected (1 tools)"
        << "connected (1 tools)" << i(McpRow::Icon::connected) << "npx   ·  connected (1 tools)";
}

void TestSettingsRules::mcpRow()
{
    QFETCH(QStringList, args);
    QFETCH(bool, enabled);
    QFETCH(QString, managerStatus);
    QFETCH(QString, status);
    QFETCH(int, icon);
    QFETCH(QString, detail);
    McpServerConfig server;
    server.name = QStringLiteral("s");
    server.command = QStringLiteral("npx");
    server.args = args;
    server.enabled = enabled;
    const McpRow row = settings_rules::mcpRow(server, managerStatus);
    QCOMPARE(row.status, status);
    QCOMPARE(int(row.icon), icon);
    QCOMPARE(row.detail, detail);
}

void TestSettingsRules::splitArgs_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("args");
    // Splitting drops empty pieces, so empty text or text of blanks alone gives no arguments.
    QTest::newRow("empty") << QString() << QStringList{};
    QTest::newRow("blanks only") << QStringLiteral(" \t ") << QStringList{};
    QTest::newRow("two blanks between") << QStringLiteral("-y  pkg") << QStringList{"-y", "pkg"};
    // The leading U+FEFF is dropped along with the blanks around the text, and runs of tabs split
    // like single ones.
    QTest::newRow("around and tabs") << QStringLiteral("\ufeff a\t\tb  ") << QStringList{"a", "b"};
}

void TestSettingsRules::splitArgs()
{
    QFETCH(QString, text);
    QFETCH(QStringList, args);
    QCOMPARE(settings_rules::splitArgs(text), args);
}

void TestSettingsRules::customServer()
{
    // Name and command are trimmed and the arguments split on blanks, giving a server with no
    // environment that is enabled.
    const std::optional<McpServerConfig> ok = settings_rules::customServer(QStringLiteral("  my-tools "),
                                                                           QStringLiteral(" python3 "),
                                                                           QStringLiteral("-m  x"));
    QVERIFY(ok);
    QCOMPARE(ok->name, QStringLiteral("my-tools"));
    QCOMPARE(ok->command, QStringLiteral("python3"));
    QCOMPARE(ok->args, (QStringList{"-m", "x"}));
    QVERIFY(ok->env.empty());
    QVERIFY(ok->enabled);
    // A name or a command that is empty after trimming gives no server at all.
    QVERIFY(!settings_rules::customServer(QStringLiteral(" "), QStringLiteral("python3"), QString()));
    QVERIFY(!settings_rules::customServer(QStringLiteral("n"), QStringLiteral("\t"), QStringLiteral("a")));
}

void TestSettingsRules::presets()
{
    const QList<McpPreset> &all = McpPreset::all();
    QStringList serving;
    for (const McpPreset &p : all)
        if (settings_rules::presetServesFolder(p))
            serving << p.name;
    // Of all the presets, only the one named filesystem needs a folder.
    QCOMPARE(serving, QStringList{"filesystem"});

    // The test relies on the order of McpPreset::all(): the first entry is filesystem and the
    // second is git.
    const McpPreset &fs = all.at(0);
    // Never the client's own working folder: without a folder there is no server.
    QVERIFY(!settings_rules::presetServer(fs, std::nullopt));
    // An empty folder is treated like no folder: neither gives a server.
    QVERIFY(!settings_rules::presetServer(fs, QString()));
    const std::optional<McpServerConfig> served = settings_rules::presetServer(fs, QStringLiteral("/home/a/project"));
    QVERIFY(served);
    // The folder is added as the last argument, after the preset's own arguments.
    QCOMPARE(served->args, (QStringList{"-y", "@modelcontextprotocol/server-filesystem", "/home/a/project"}));
    QCOMPARE(served->command, QStringLiteral("npx"));
    QVERIFY(served->enabled);

    // Git needs no folder, so it gives a server even without one.
    const std::optional<McpServerConfig> git = settings_rules::presetServer(all.at(1), std::nullopt);
    QVERIFY(git);
    QCOMPARE(git->name, QStringLiteral("git"));
    QCOMPARE(git->args, QStringList{"mcp-server-git"});
    QVERIFY(git->env.empty());
}

void TestSettingsRules::keptEmail()
{
    // The email in the answer replaces the one kept; a missing or null email keeps the old one,
    // and a number throws TypeError instead of being turned into text.
    QCOMPARE(settings_rules::keptEmail(Json{{"email", "b@x.org"}}, QStringLiteral("a@x.org")),
             QStringLiteral("b@x.org"));
    QCOMPARE(settings_rules::keptEmail(Json{{"id", 1}}, QStringLiteral("a@x.org")), QStringLiteral("a@x.org"));
    QCOMPARE(settings_rules::keptEmail(Json{{"email", nullptr}}, QStringLiteral("a@x.org")), QStringLiteral("a@x.org"));
    QVERIFY_THROWS_EXCEPTION(TypeError, settings_rules::keptEmail(Json{{"email", 7}}, QStringLiteral("a@x.org")));
}

void TestSettingsRules::smallTexts()
{
    // Only the exact role "admin" reads as Admin; "Admin" with a capital A reads as User.
    QCOMPARE(settings_rules::accountLine(QStringLiteral("alice"), QStringLiteral("admin")),
             QStringLiteral("alice  ·  Admin"));
    QCOMPARE(settings_rules::accountLine(QStringLiteral("bob"), QStringLiteral("Admin")),
             QStringLiteral("bob  ·  User"));
    // Eight characters are enough even when all of them are spaces, and seven are not.
    QVERIFY(settings_rules::passwordLongEnough(QStringLiteral("        ")));
    QVERIFY(!settings_rules::passwordLongEnough(QStringLiteral("1234567")));
    QCOMPARE(settings_rules::versionLine(QStringLiteral("1.2.0"), QStringLiteral("45")),
             QStringLiteral("v1.2.0 (build 45)"));
    // With no version there is no line, even when there is a build; with no build, the bracketed
    // part is simply left out.
    QCOMPARE(settings_rules::versionLine(QString(), QStringLiteral("45")), QString());
    QCOMPARE(settings_rules::versionLine(QStringLiteral("1.2.0"), QString()), QStringLiteral("v1.2.0"));
    // Only a count of exactly 1 takes the singular, so 0 reads "0 users".
    QCOMPARE(settings_rules::usersCount(0), QStringLiteral("0 users"));
    QCOMPARE(settings_rules::usersCount(1), QStringLiteral("1 user"));
    QCOMPARE(settings_rules::usersCount(2), QStringLiteral("2 users"));
    // The first letter is shown in upper case, and an empty name gives "?".
    QCOMPARE(settings_rules::avatarLetter(QStringLiteral("alice")), QStringLiteral("A"));
    QCOMPARE(settings_rules::avatarLetter(QString()), QStringLiteral("?"));
    // The letter is a whole code point: a character outside the basic plane, two UTF-16 units in a
    // QString, is kept whole, and Arabic text gives its first letter unchanged.
    QCOMPARE(settings_rules::avatarLetter(QStringLiteral("\U0001D4B6x")), QStringLiteral("\U0001D4B6"));
    QCOMPARE(settings_rules::avatarLetter(QStringLiteral("ملك")), QStringLiteral("م"));
}

QTEST_GUILESS_MAIN(TestSettingsRules)
#include "tst_settings_rules.moc"
