/*
 * Data-driven Qt tests of model_availability. localBlock classifies one model entry as missing,
 * busy, wontFit or unblocked, and pinUnavailableReason gives the text explaining why a pinned
 * model cannot be used. Each table row carries JSON text that the test function parses before
 * calling the code under test. An absent block is written as an empty string, and an absent reason
 * as an empty optional. pinReasonFromEntryList shows that pinUnavailableReason also takes the
 * model list as a QList of entries instead of one JSON array.
 */
#include "core/model_availability.h"

#include <QTest>

using model_availability::LocalBlock;
using OptText = std::optional<QString>;

// Registers std::optional<QString> so the pin and the expected reason can be table columns that
// distinguish no value from an empty text.
Q_DECLARE_METATYPE(OptText)

class TestModelAvailability : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void block_data();
    void block();
    void pinReason_data();
    void pinReason();
    void pinReasonFromEntryList();
};

void TestModelAvailability::block_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("expected"); // "" for none
    // A status of "missing" is checked before availability, so it yields missing whatever
    // available says.
    QTest::newRow("missing wins over available false") << R"({"status": "missing", "available": false})"
                                                       << "LocalBlock.missing";
    QTest::newRow("missing though available") << R"({"status": "missing", "available": true})"
                                              << "LocalBlock.missing";
    // Once available is exactly false, only fits exactly true means busy; a missing fits, false,
    // or the text "true" all mean wontFit.
    QTest::newRow("busy when it fits") << R"({"available": false, "fits": true})"
                                       << "LocalBlock.busy";
    QTest::newRow("fits missing") << R"({"available": false})"
                                  << "LocalBlock.wontFit";
    QTest::newRow("fits false") << R"({"available": false, "fits": false})"
                                << "LocalBlock.wontFit";
    QTest::newRow("fits not exactly true") << R"({"available": false, "fits": "true"})"
                                           << "LocalBlock.wontFit";
    // With no missing status, nothing blocks unless available is exactly false: true, absent or 0
    // give no block even when fits is false.
    QTest::newRow("available") << R"({"status": "ready", "available": true, "fits": false})"
                               << "";
    QTest::newRow("available absent") << R"({"status": "ready"})"
                                      << "";
    QTest::newRow("available not exactly false") << R"({"available": 0})"
                                                 << "";
    // A status that is not text is ignored rather than matched, and a bare text entry is not a
    // map, so both give no block.
    QTest::newRow("status not a text") << R"({"status": ["missing"]})"
                                       << "";
    QTest::newRow("not a map") << R"("missing")"
                               << "";
}

void TestModelAvailability::block()
{
    QFETCH(QString, entry);
    QFETCH(QString, expected);
    const std::optional<LocalBlock> got = model_availability::localBlock(json::parse(entry));
    // toString is called only when a block exists; otherwise a null QString compares equal to the
    // empty expected text.
    QCOMPARE(got ? model_availability::toString(*got) : QString(), expected);
}

void TestModelAvailability::pinReason_data()
{
    QTest::addColumn<OptText>("pinned");
    QTest::addColumn<QString>("entries");
    QTest::addColumn<OptText>("expected");

    QTest::newRow("nothing pinned") << OptText() << R"([{"name": "x", "available": false}])" << OptText();
    // An empty pin is treated like no pin, and a pin that matches no entry, or entries that are
    // not a list, also give no reason.
    QTest::newRow("empty pin") << OptText("") << R"([{"available": false}])" << OptText();
    QTest::newRow("not listed") << OptText("gone") << R"([{"name": "x", "available": false}])" << OptText();
    QTest::newRow("not a list") << OptText("x") << R"({"name": "x", "available": false})" << OptText();
    // A reason is produced only when available is exactly false; true or an absent key give none,
    // even with a reason present.
    QTest::newRow("available") << OptText("x") << R"([{"name": "x", "available": true}])" << OptText();
    QTest::newRow("available absent") << OptText("x") << R"([{"name": "x", "reason": "r"}])" << OptText();
    // The reason text is trimmed, so surrounding spaces and the line feed go; a blank, absent or
    // null reason falls back to "unavailable".
    QTest::newRow("cloud with reason") << OptText("gpt") << R"([{"name": "gpt", "source": "cloud", "available": false,
                                                                "reason": "  quota spent \n"}])"
                                       << OptText("quota spent");
    QTest::newRow("blank reason") << OptText("gpt")
                                  << R"([{"name": "gpt", "source": "cloud", "available": false, "reason": "  "}])"
                                  << OptText("unavailable");
    QTest::newRow("no reason") << OptText("gpt") << R"([{"name": "gpt", "available": false}])"
                               << OptText("unavailable");
    QTest::newRow("null reason") << OptText("gpt") << R"([{"name": "gpt", "available": false, "reason": null}])"
                                 << OptText("unavailable");
    // A non-text reason is given in its text form, so 503 becomes "503".
    QTest::newRow("reason in text form") << OptText("gpt") << R"([{"name": "gpt", "available": false, "reason": 503}])"
                                         << OptText("503");
    // A local model that fits but is unavailable is only busy, so no reason is reported; a local
    // one without fits reports its own reason.
    QTest::newRow("local busy is no reason")
        << OptText("q") << R"([{"name": "q", "source": "local", "available": false, "fits": true, "reason": "busy"}])"
        << OptText();
    QTest::newRow("local that will not fit")
        << OptText("q") << R"([{"name": "q", "source": "local", "available": false, "reason": "needs 40 GB"}])"
        << OptText("needs 40 GB");
    // The busy exception applies only to local entries, so a network entry with fits true still
    // reports "unavailable".
    QTest::newRow("busy but not local") << OptText("n")
                                        << R"([{"name": "n", "source": "network", "available": false, "fits": true}])"
                                        << OptText("unavailable");
    // Only the first entry carrying the pinned name is consulted; a later entry with the same name
    // does not override it.
    QTest::newRow("first entry of the name decides")
        << OptText("x") << R"([{"name": "x", "available": true}, {"name": "x", "available": false}])" << OptText();
    // Names are compared in text form, so the number 7 matches the pin "7".
    QTest::newRow("name in text form") << OptText("7") << R"([{"name": 7, "available": false}])"
                                       << OptText("unavailable");
    // Non-map elements, null and entries without the pinned name are skipped until the matching
    // entry supplies "r".
    QTest::newRow("other entries skipped")
        << OptText("x")
        << R"([1, null, {"available": false}, {"name": "y", "available": false}, {"name": "x", "available": false, "reason": "r"}])"
        << OptText("r");
}

void TestModelAvailability::pinReason()
{
    QFETCH(OptText, pinned);
    QFETCH(QString, entries);
    QFETCH(OptText, expected);
    QCOMPARE(model_availability::pinUnavailableReason(pinned, json::parse(entries)), expected);
}

void TestModelAvailability::pinReasonFromEntryList()
{
    // The model list may also be held as a list of entries.
    const QList<Json> entries{json::parse(QStringLiteral(R"({"name": "m", "available": false, "reason": "down"})"))};
    // The literal converts to std::optional<QString> for the pin parameter, and the single entry
    // supplies its reason "down".
    QCOMPARE(model_availability::pinUnavailableReason(QStringLiteral("m"), entries), OptText("down"));
}

QTEST_GUILESS_MAIN(TestModelAvailability)
#include "tst_model_availability.moc"
