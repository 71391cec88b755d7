/*
 * Data-driven Qt test of model_activity::activityView, which reads a parsed JSON activity report
 * into an ActivityView with a processing flag, an optional prompt-token count and an unattributed
 * flag. view_data supplies JSON text with the three expected values, and view parses that text and
 * compares each field. The rows fix how strict the reader is: flags count only when they are
 * exactly the booleans expected, a count comes from the first busy model else the first map entry,
 * and numbers outside qint64 give no count.
 */
#include "core/model_activity.h"

#include <QTest>

using model_activity::ActivityView;
using OptInt = std::optional<qint64>;

// Registers std::optional<qint64> with the meta-type system so it can be a QTest column and be
// compared by QCOMPARE.
Q_DECLARE_METATYPE(OptInt)

class TestModelActivity : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void view_data();
    void view();
};

void TestModelActivity::view_data()
{
    QTest::addColumn<QString>("activity");
    QTest::addColumn<bool>("processing");
    QTest::addColumn<OptInt>("tokens");
    QTest::addColumn<bool>("unattributed");

    QTest::newRow("none") << "null" << false << OptInt() << false;
    QTest::newRow("not a map") << "[1]" << false << OptInt() << false;
    QTest::newRow("empty") << "{}" << false << OptInt() << false;
    // Unattributed needs top-level processing exactly true and attributable exactly false; the
    // count is then withheld even though a model reports 1200.
    QTest::newRow("not attributable")
        << R"({"processing": true, "attributable": false, "models": [{"processing": true, "prompt_tokens": 1200}]})"
        << true << OptInt() << true;
    QTest::newRow("attributable by default")
        << R"({"processing": true, "models": [{"processing": true, "prompt_tokens": 1200}]})" << true << OptInt(1200)
        << false;
    // Only the boolean false disables attribution, so 0 still lets the first model's 5 through,
    // even though that model is not marked busy.
    QTest::newRow("attributable not exactly false")
        << R"({"processing": true, "attributable": 0, "models": [{"prompt_tokens": 5}]})" << true << OptInt(5) << false;
    QTest::newRow("processing not exactly true")
        << R"({"processing": "yes", "attributable": false})" << false << OptInt() << false;
    // The first model whose processing is exactly true wins: 2, not the first entry's 1 nor the
    // later busy model's 3.
    QTest::newRow("busy model chosen")
        << R"({"processing": true, "models": [{"prompt_tokens": 1}, {"processing": true, "prompt_tokens": 2},
                                                                             {"processing": true, "prompt_tokens": 3}]})"
        << true << OptInt(2) << false;
    QTest::newRow("first model when none busy")
        << R"({"models": [{"processing": "true", "prompt_tokens": 7}, {"prompt_tokens": 8}]})" << false << OptInt(7)
        << false;
    QTest::newRow("first map entry counts")
        << R"({"models": [3, "x", {"prompt_tokens": 9}]})" << false << OptInt(9) << false;
    QTest::newRow("models not a list") << R"({"processing": true, "models": {"prompt_tokens": 9}})" << true << OptInt()
                                       << false;
    // Real counts are truncated toward zero: 99.9 gives 99 here and -2.7 gives -2 below.
    QTest::newRow("real truncated") << R"({"models": [{"prompt_tokens": 99.9}]})" << false << OptInt(99) << false;
    QTest::newRow("negative real truncated toward zero")
        << R"({"models": [{"prompt_tokens": -2.7}]})" << false << OptInt(-2) << false;
    QTest::newRow("tokens as text") << R"({"models": [{"prompt_tokens": "12"}]})" << false << OptInt() << false;
    QTest::newRow("busy model without tokens")
        << R"({"models": [{"prompt_tokens": 4}, {"processing": true}]})" << false << OptInt() << false;
    // Values that cannot fit a qint64 give no count rather than a clamped one: 1e300 as a real and
    // 2^64-1 as an unsigned, while 2^63-1 is still read exactly.
    QTest::newRow("too large for an integer")
        << R"({"models": [{"prompt_tokens": 1e300}]})" << false << OptInt() << false;
    QTest::newRow("unsigned beyond range")
        << R"({"models": [{"prompt_tokens": 18446744073709551615}]})" << false << OptInt() << false;
    QTest::newRow("largest integer") << R"({"models": [{"prompt_tokens": 9223372036854775807}]})" << false
                                     << OptInt(9223372036854775807LL) << false;
}

void TestModelActivity::view()
{
    QFETCH(QString, activity);
    QFETCH(bool, processing);
    QFETCH(OptInt, tokens);
    QFETCH(bool, unattributed);
    // Inputs such as "null" or "[1]" parse to non-map JSON, so activityView must also cope with
    // values that are not objects.
    const ActivityView v = model_activity::activityView(json::parse(activity));
    QCOMPARE(v.processing, processing);
    QCOMPARE(v.promptTokens, tokens);
    QCOMPARE(v.unattributed, unattributed);
}

QTEST_GUILESS_MAIN(TestModelActivity)
#include "tst_model_activity.moc"
