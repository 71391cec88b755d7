/*
 * Tests the stop_plan helpers. stopPlan decides whether stopping cancels a live stream or asks the
 * server to stop a run by id; warningText prefixes a message with a warning sign and appends an
 * error id; settleWithoutAnswer records that warning as an assistant message and sets an error
 * status in a chat store, unless the user stopped the run. FakeStore turns each store call into a
 * line of text, so order and arguments are compared as one list.
 */
#include "core/stop_plan.h"

#include <QTest>

using stop_plan::StopPlan;
using OptText = std::optional<QString>;

// Registers the optional text type so it can serve as a data column.
Q_DECLARE_METATYPE(OptText)

namespace {

// Records what settling does to the chat store.
struct FakeStore {
    QStringList calls;
    void addMessageTo(const QString &chatId, const QString &role, const QString &content)
    {
        calls << QStringLiteral("add %1 %2 %3").arg(chatId, role, content);
    }
    void setStatus(const QString &chatId, const std::optional<QString> &status)
    {
        calls << QStringLiteral("status %1 %2").arg(chatId, status.value_or(QStringLiteral("<none>")));
    }
};

} // namespace

class TestStopPlan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void plan_data();
    void plan();
    void warning_data();
    void warning();
    void settle();
    void settleStoppedByUser();
};

void TestStopPlan::plan_data()
{
    QTest::addColumn<bool>("live");
    QTest::addColumn<OptText>("runId");
    QTest::addColumn<OptText>("stopRun");
    QTest::addColumn<bool>("cancel");
    // A live stream is cancelled and no stop id is returned even when a run id is known; a run id
    // alone yields a stop for it; an empty run id counts as none.
    QTest::newRow("live stream and run id") << true << OptText("r1") << OptText() << true;
    QTest::newRow("live stream only") << true << OptText() << OptText() << true;
    QTest::newRow("run id only") << false << OptText("r1") << OptText("r1") << false;
    QTest::newRow("empty run id") << false << OptText("") << OptText() << false;
    QTest::newRow("nothing") << false << OptText() << OptText() << false;
}

void TestStopPlan::plan()
{
    QFETCH(bool, live);
    QFETCH(OptText, runId);
    QFETCH(OptText, stopRun);
    QFETCH(bool, cancel);
    const StopPlan p = stop_plan::stopPlan(live, runId);
    QCOMPARE(p.runId, stopRun);
    QCOMPARE(p.cancelStream, cancel);
}

void TestStopPlan::warning_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<OptText>("errorId");
    QTest::addColumn<QString>("expected");
    // The sign is U+26A0 with the emoji selector U+FE0F, then a blank; a non-empty error id
    // follows after a blank line in backticks.
    QTest::newRow("plain with id") << "Model crashed" << OptText("err-42")
                                   << QStringLiteral("\u26A0\uFE0F Model crashed\n\n`err-42`");
    QTest::newRow("plain") << "Model crashed" << OptText() << QStringLiteral("\u26A0\uFE0F Model crashed");
    // A message already opening with the full sign is not prefixed again, whether or not a blank
    // follows; a bare U+26A0 without the selector still gets one.
    QTest::newRow("fallback keeps one sign") << QStringLiteral("\u26A0\uFE0F The run ended unexpectedly.") << OptText()
                                             << QStringLiteral("\u26A0\uFE0F The run ended unexpectedly.");
    QTest::newRow("sign without blank kept")
        << QStringLiteral("\u26A0\uFE0Fx") << OptText("e") << QStringLiteral("\u26A0\uFE0Fx\n\n`e`");
    QTest::newRow("bare sign without selector gets one")
        << QStringLiteral("\u26A0 x") << OptText() << QStringLiteral("\u26A0\uFE0F \u26A0 x");
    QTest::newRow("joined errors") << "a\nb" << OptText("id") << QStringLiteral("\u26A0\uFE0F a\nb\n\n`id`");
    QTest::newRow("empty id names nothing") << "m" << OptText("") << QStringLiteral("\u26A0\uFE0F m");
}

void TestStopPlan::warning()
{
    QFETCH(QString, message);
    QFETCH(OptText, errorId);
    QFETCH(QString, expected);
    QCOMPARE(stop_plan::warningText(message, errorId), expected);
}

void TestStopPlan::settle()
{
    FakeStore store;
    // The final argument is false, so the user did not stop the run: the message is added first,
    // then the status set to "error".
    stop_plan::settleWithoutAnswer(store, QStringLiteral("c1"), QStringLiteral("boom"), QStringLiteral("e7"), false);
    QCOMPARE(store.calls, (QStringList{QStringLiteral("add c1 assistant \u26A0\uFE0F boom\n\n`e7`"),
                                       QStringLiteral("status c1 error")}));
}

void TestStopPlan::settleStoppedByUser()
{
    FakeStore store;
    // Stopped by the user, settling leaves the store untouched.
    stop_plan::settleWithoutAnswer(store, QStringLiteral("c1"), QStringLiteral("boom"), QStringLiteral("e7"), true);
    QVERIFY(store.calls.isEmpty());
}

QTEST_GUILESS_MAIN(TestStopPlan)
#include "tst_stop_plan.moc"
