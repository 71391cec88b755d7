/*
 * Checks how AssuranceData is turned into an ordered list of chips, each with a kind, either a
 * translation key or literal text, and optional arguments. A local helper flattens each chip to
 * one string so a whole result compares as a QStringList. The rows fix the chip order verdict,
 * confidence, model, mentor, the rounding of the confidence percentage, and which missing or empty
 * fields produce no chip.
 */
#include "core/assurance.h"

#include <QTest>

#include <limits>

using assurance::AssuranceChip;
using assurance::AssuranceData;
using assurance::AssuranceKind;

// Lets AssuranceData be a QTest column type, which addColumn and QFETCH need.
Q_DECLARE_METATYPE(AssuranceData)

namespace {

// One chip as "<kind>:<key or literal text>{arg=value,...}".
QString describe(const AssuranceChip &c)
{
    // Strips the "AssuranceKind." prefix that kindText checks, so verdict gives "verdict:".
    QString s = assurance::toString(c.kind).mid(QStringLiteral("AssuranceKind.").size()) + QLatin1Char(':');
    s += c.labelKey ? *c.labelKey : QStringLiteral("\"%1\"").arg(c.text.value_or(QStringLiteral("<none>")));
    if (!c.args.isEmpty()) {
        QStringList parts;
        for (auto it = c.args.cbegin(); it != c.args.cend(); ++it)
            parts << it.key() + QLatin1Char('=') + it.value();
        s += QLatin1Char('{') + parts.join(QLatin1Char(',')) + QLatin1Char('}');
    }
    return s;
}

} // namespace

class TestAssurance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chips_data();
    void chips();
    void verdictKeys();
    void kindText();
};

void TestAssurance::chips_data()
{
    QTest::addColumn<AssuranceData>("data");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("nothing") << AssuranceData{} << QStringList{};
    // 0.875 × 100 = 87.5 rounds to 88, and a consulted mentor with no model named shows "cloud".
    QTest::newRow("all four in order") << AssuranceData{.confidence = 0.875,
                                                        .mentorConsulted = true,
                                                        .modelUsed = "m",
                                                        .verdict = "verified"}
                                       << QStringList{"verdict:verdict_verified", "confidence:confidence_pct{pct=88}",
                                                      "model:\"m\"", "mentor:mentor_used{model=cloud}"};
    QTest::newRow("tiny confidence") << AssuranceData{.confidence = 0.004}
                                     << QStringList{"confidence:confidence_pct{pct=0}"};
    QTest::newRow("zero confidence") << AssuranceData{.confidence = 0.0}
                                     << QStringList{"confidence:confidence_pct{pct=0}"};
    // 12.5 rounds half up to 13.
    QTest::newRow("half rounds up") << AssuranceData{.confidence = 0.125}
                                    << QStringList{"confidence:confidence_pct{pct=13}"};
    QTest::newRow("full") << AssuranceData{.confidence = 1.0} << QStringList{"confidence:confidence_pct{pct=100}"};
    // −12.5 rounds away from zero to −13.
    QTest::newRow("negative half away from zero")
        << AssuranceData{.confidence = -0.125} << QStringList{"confidence:confidence_pct{pct=-13}"};
    // −0.1 rounds to zero and must print as "0", never "-0".
    QTest::newRow("tiny negative is 0, not -0")
        << AssuranceData{.confidence = -0.001} << QStringList{"confidence:confidence_pct{pct=0}"};
    // 1e20 × 100 is printed as all 23 digits with no exponent.
    QTest::newRow("huge confidence stays exact")
        << AssuranceData{.confidence = 1e20} << QStringList{"confidence:confidence_pct{pct=10000000000000000000000}"};
    // A non-finite confidence yields no chip at all.
    QTest::newRow("infinite confidence shows none")
        << AssuranceData{.confidence = std::numeric_limits<double>::infinity()} << QStringList{};
    QTest::newRow("NaN confidence shows none")
        << AssuranceData{.confidence = std::numeric_limits<double>::quiet_NaN()} << QStringList{};
    QTest::newRow("revised") << AssuranceData{.verdict = "revised"} << QStringList{"verdict:verdict_revised"};
    // The verdict match is case-sensitive; anything other than the two known words maps to the
    // unverified key.
    QTest::newRow("other verdict") << AssuranceData{.verdict = "Verified"} << QStringList{"verdict:verdict_unverified"};
    // Empty strings count as absent, so neither the verdict nor the model chip appears.
    QTest::newRow("empty verdict and model") << AssuranceData{.modelUsed = "", .verdict = ""} << QStringList{};
    QTest::newRow("named mentor") << AssuranceData{.mentorConsulted = true, .mentorModel = "gpt-x"}
                                  << QStringList{"mentor:mentor_used{model=gpt-x}"};
    // An empty mentor model passes through as is; "cloud" appears only when no model is given.
    QTest::newRow("empty mentor stays empty")
        << AssuranceData{.mentorConsulted = true, .mentorModel = ""} << QStringList{"mentor:mentor_used{model=}"};
    // A model name alone gives no chip without mentorConsulted.
    QTest::newRow("mentor model without consult") << AssuranceData{.mentorModel = "gpt-x"} << QStringList{};
}

void TestAssurance::chips()
{
    QFETCH(AssuranceData, data);
    QFETCH(QStringList, expected);
    QStringList got;
    for (const AssuranceChip &c : assurance::assuranceChips(data))
        got << describe(c);
    QCOMPARE(got, expected);
}

void TestAssurance::verdictKeys()
{
    QCOMPARE(assurance::verdictKey("verified"), QStringLiteral("verdict_verified"));
    QCOMPARE(assurance::verdictKey("revised"), QStringLiteral("verdict_revised"));
    QCOMPARE(assurance::verdictKey("unsure"), QStringLiteral("verdict_unverified"));
    // verdictKey maps empty text to the unverified key, even though the chip list skips an empty
    // verdict.
    QCOMPARE(assurance::verdictKey(""), QStringLiteral("verdict_unverified"));
}

void TestAssurance::kindText()
{
    QCOMPARE(assurance::toString(AssuranceKind::verdict), QStringLiteral("AssuranceKind.verdict"));
    QCOMPARE(assurance::toString(AssuranceKind::confidence), QStringLiteral("AssuranceKind.confidence"));
    QCOMPARE(assurance::toString(AssuranceKind::model), QStringLiteral("AssuranceKind.model"));
    QCOMPARE(assurance::toString(AssuranceKind::mentor), QStringLiteral("AssuranceKind.mentor"));
}

QTEST_GUILESS_MAIN(TestAssurance)
#include "tst_assurance.moc"
