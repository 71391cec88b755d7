/*
 * Drives the chat status strip's helpers with table data. Each row's features, mentor and manifest
 * JSON goes through a fresh SovereigntyStore to become a Shield. status_chips::chips then builds
 * the chips, and describe flattens them to "name tone text" strings for comparison. A second table
 * checks the shield chip's tooltip, and a last test checks cap and the per-tone colors. Every text
 * goes through an English translator, so the expectations do not depend on the process language.
 */
#include "chat/status_chips.h"
#include "core/state/sovereignty.h"
#include "visible_text.h"

#include <QTest>

using status_chips::Chip;
using status_chips::Tone;

namespace {

// Passed wherever the strip expects a translator. It always asks for the "en" table, so rows hold
// fixed English text whatever language is active.
QString en(const QString &key, const TrArgs &args)
{
    return L10nX::trIn(QStringLiteral("en"), key, args);
}

// The store's readings of a manifest, as the strip takes them.
status_chips::Shield shieldOf(const std::optional<Json> &manifest)
{
    // A new store per call keeps rows from sharing manifest state. With no manifest nothing is
    // set, so the first Shield field reads false, and that is what makes runShield return no chip.
    SovereigntyStore store;
    if (manifest)
        store.setManifest(*manifest);
    // Brace initialization fills Shield's members in declaration order, so this list must keep
    // that order.
    return {store.manifest().has_value(), store.egressed(),   store.egressTools(),
            store.unobservableTools(),    store.attestable(), store.modelLocal()};
}

// "name tone text" per chip, for short rows.
QStringList describe(const QList<Chip> &chips)
{
    // Indexed by int(c.tone), so these names must follow the order of Tone's enumerators.
    static const char *tones[] = {"ok", "warn", "muted", "brand", "slate"};
    QStringList out;
    for (const Chip &c : chips)
        out << c.name + QLatin1Char(' ') + QLatin1String(tones[int(c.tone)]) + QLatin1Char(' ') + c.text;
    return out;
}

} // namespace

using OptJson = std::optional<Json>;
// Lets QTest data columns and QFETCH carry std::optional<Json>.
Q_DECLARE_METATYPE(OptJson)

class TestStatusChips : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { L10nX::setLanguage(QStringLiteral("en")); }
    void chips_data();
    void chips();
    void shieldTooltips_data();
    void shieldTooltips();
    void capAndColors();
};

void TestStatusChips::chips_data()
{
    QTest::addColumn<OptJson>("features");
    QTest::addColumn<OptJson>("mentor");
    QTest::addColumn<OptJson>("manifest");
    QTest::addColumn<QStringList>("expected");

    // The mentor payload shared by several rows; its model name shows up in the mentor chip's
    // text.
    const Json ready = {{"ready", true}, {"model", "qwen-mentor"}};
    // The separator inside chip texts: a middle dot with a space on each side.
    const QString dot = QStringLiteral(" \u00B7 ");
    // With features not loaded, or loaded as an empty object, the strip shows nothing at all, not
    // even the mentor chip.
    QTest::newRow("features not loaded") << OptJson() << OptJson(ready) << OptJson() << QStringList();
    QTest::newRow("features empty, mentor ready")
        << OptJson(Json::object()) << OptJson(ready) << OptJson() << QStringList();
    // The mode is matched without regard to case, so "STRICT" still gives the ok Strict · Sealed
    // chip.
    QTest::newRow("strict in upper case")
        << OptJson(Json{{"sovereignty_mode", "STRICT"}, {"web_enabled", false}}) << OptJson() << OptJson()
        << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off"};
    QTest::newRow("permissive, web on") << OptJson(Json{{"sovereignty_mode", "permissive"}, {"web_enabled", true}})
                                        << OptJson() << OptJson()
                                        << QStringList{"mode warn Permissive", "web ok Web" + dot + "On"};
    // A missing or non-text sovereignty_mode falls back to a muted chip that reads Mode · followed
    // by an em dash.
    QTest::newRow("no mode") << OptJson(Json{{"x", 1}}) << OptJson() << OptJson()
                             << QStringList{"mode muted Mode" + dot + "\u2014", "web muted Web" + dot + "Off"};
    QTest::newRow("mode not a text") << OptJson(Json{{"sovereignty_mode", 3}}) << OptJson() << OptJson()
                                     << QStringList{"mode muted Mode" + dot + "\u2014", "web muted Web" + dot + "Off"};
    // Without web_enabled, a connectors.web_fetch entry in enabled_features turns the web chip on.
    // The next row shows an explicit web_enabled false overriding such an entry.
    QTest::newRow("web from enabled features")
        << OptJson(Json{{"enabled_features", Json::array({"a", "connectors.web_fetch"})}}) << OptJson() << OptJson()
        << QStringList{"mode muted Mode" + dot + "\u2014", "web ok Web" + dot + "On"};
    QTest::newRow("web_enabled wins over the list")
        << OptJson(Json{{"enabled_features", Json::array({"connectors.web_search"})}, {"web_enabled", false}})
        << OptJson() << OptJson() << QStringList{"mode muted Mode" + dot + "\u2014", "web muted Web" + dot + "Off"};
    // The audit chip appears only when the features carry an audit key: true gives ok, false gives
    // muted.
    QTest::newRow("audit on") << OptJson(Json{{"sovereignty_mode", "strict"}, {"audit", true}}) << OptJson()
                              << OptJson()
                              << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                                             "audit ok Audit" + dot + "On"};
    QTest::newRow("audit off") << OptJson(Json{{"sovereignty_mode", "strict"}, {"audit", false}}) << OptJson()
                               << OptJson()
                               << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                                              "audit muted Audit" + dot + "Off"};
    // The shield chip follows the manifest. Egress gives warn. An empty object, with no egress and
    // attestability unstated, gives ok On-prem. egress_attestable false, or a manifest that is not
    // an object, gives slate.
    QTest::newRow("egress") << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson()
                            << OptJson(Json{{"egressed", true}, {"egress_tools", Json::array({"web_fetch"})}})
                            << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                                           "shield warn Egress"};
    QTest::newRow("on-prem, attestability not stated")
        << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson() << OptJson(Json::object())
        << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off", "shield ok On-prem"};
    QTest::newRow("not attestable") << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson()
                                    << OptJson(Json{{"egress_attestable", false}})
                                    << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                                                   "shield slate Egress not attestable"};
    QTest::newRow("unreadable manifest is unverified")
        << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson() << OptJson(Json::array())
        << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                       "shield slate Egress not attestable"};
    // The mentor chip needs ready true. A missing model leaves the text ending in the separator,
    // and ready false drops the chip.
    QTest::newRow("mentor ready") << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson(ready) << OptJson()
                                  << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off",
                                                 "mentor brand Mentor" + dot + "qwen-mentor"};
    QTest::newRow("mentor ready, no model")
        << OptJson(Json{{"sovereignty_mode", "strict"}}) << OptJson(Json{{"ready", true}}) << OptJson()
        << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off", "mentor brand Mentor" + dot};
    QTest::newRow("mentor not ready") << OptJson(Json{{"sovereignty_mode", "strict"}})
                                      << OptJson(Json{{"ready", false}, {"model", "m"}}) << OptJson()
                                      << QStringList{"mode ok Strict" + dot + "Sealed", "web muted Web" + dot + "Off"};
}

void TestStatusChips::chips()
{
    QFETCH(OptJson, features);
    QFETCH(OptJson, mentor);
    QFETCH(OptJson, manifest);
    QFETCH(QStringList, expected);
    // Comparing the described strings checks the name, tone and text of each chip, and their
    // order, in one comparison.
    QCOMPARE(describe(status_chips::chips(features, mentor, shieldOf(manifest), en)), expected);
}

void TestStatusChips::shieldTooltips_data()
{
    QTest::addColumn<Json>("manifest");
    QTest::addColumn<QString>("tooltip");

    // Egress tooltips join the tools with ", " and add " · cloud model" only when model_local is
    // false. With no egress_tools, the list reads as an em dash.
    QTest::newRow("egress, cloud model")
        << Json{{"egressed", true}, {"egress_tools", Json::array({"web_fetch", "net_command"})}, {"model_local", false}}
        << QStringLiteral("This run reached the network: web_fetch, net_command. \u00B7 cloud model");
    QTest::newRow("egress, no tools listed, local model")
        << Json{{"egressed", true}, {"model_local", true}} << QStringLiteral("This run reached the network: \u2014.");
    QTest::newRow("on-prem") << Json{{"egressed", false}, {"egress_attestable", true}}
                             << QStringLiteral("Sovereign: local model, no network egress \u2014 your code stayed on "
                                               "this network.");
    QTest::newRow("unverified, tools named")
        << Json{{"egress_attestable", false}, {"unobservable_tools", Json::array({"run_shell"})}}
        << QStringLiteral("A tool ran on your own machine (run_shell). This appliance cannot see that machine's "
                          "network, so it cannot prove nothing left the box \u2014 only that it observed none.");
}

void TestStatusChips::shieldTooltips()
{
    QFETCH(Json, manifest);
    QFETCH(QString, tooltip);
    const std::optional<Chip> chip = status_chips::runShield(shieldOf(manifest), en);
    QVERIFY(chip);
    QCOMPARE(visible(chip->tooltip), tooltip);
    // Checked on every row: when no manifest was ever set, runShield returns no chip at all.
    QVERIFY(!status_chips::runShield(shieldOf(std::nullopt), en));
}

void TestStatusChips::capAndColors()
{
    // cap upper-cases the first letter and leaves the rest. An empty string stays empty.
    QCOMPARE(status_chips::cap(QStringLiteral("standard")), QStringLiteral("Standard"));
    QCOMPARE(status_chips::cap(QString()), QString());
    // Arbitrary inputs. The ok tone's expected colors are fixed constants, while the muted tone
    // hands these two back as its text and fill.
    const quint32 muted = 0xFF808080;
    const quint32 hover = 0xFFE0E0E0;
    const status_chips::ToneColors ok = status_chips::colorsOf(Tone::ok, muted, hover);
    QCOMPARE(ok.dot, 0xFF34D399u);
    QCOMPARE(ok.text, 0xFF10B981u);
    QCOMPARE(ok.fill, 0x1410B981u); // 8 %: an alpha of 20
    // Fill and border share the text color's low 24 bits and differ only in the alpha byte.
    QCOMPARE(ok.border, 0x4010B981u);
    const status_chips::ToneColors m = status_chips::colorsOf(Tone::muted, muted, hover);
    QCOMPARE(m.text, muted);
    QCOMPARE(m.fill, hover);
}

QTEST_GUILESS_MAIN(TestStatusChips)
#include "tst_status_chips.moc"
