/*
 * Tests run_recovery::pickRunsToRecover, which takes a parsed JSON run list, the local chats with
 * their message rows and a set of live chat ids, and returns which run to recover for each chat.
 * Data-driven cases pin how malformed entries are dropped, how the newest run per chat wins by
 * started_at, how "done" is read and which chats still await an answer. A separate case checks the
 * order of the returned targets, and the last checks RecoverTarget's printed form.
 */
#include "core/run_recovery.h"

#include <QTest>

using run_recovery::RecoverableChat;
using run_recovery::RecoverTarget;
using Rows = QList<RecoverableChat::Row>;

// Registers RecoverTarget with Qt's meta-type system so it can travel through QTest's typed
// machinery.
Q_DECLARE_METATYPE(RecoverTarget)

namespace run_recovery {
// Found by argument-dependent lookup so QCOMPARE failures print targets readably; QTest frees the
// result with delete[], hence the qstrdup copy.
char *toString(const RecoverTarget &t)
{
    return qstrdup(t.toString().toUtf8().constData());
}
} // namespace run_recovery

namespace {

// A single user row not yet answered, which makes a chat count as still waiting for a reply.
const Rows waiting{{QStringLiteral("user"), false}};

// Most cases need only a waiting chat, so rows default to that.
RecoverableChat chat(const QString &id, const Rows &rows = waiting)
{
    return RecoverableChat{id, rows};
}

} // namespace

class TestRunRecovery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void picks_data();
    void picks();
    void awaitingAnswer_data();
    void awaitingAnswer();
    void targetsFollowFirstAcceptedRun();
    void targetText();
};

// Run lists against two local chats "a" and "b" (both waiting for an answer), with "busy" live.
void TestRunRecovery::picks_data()
{
    // Each input is raw JSON text, parsed in picks() before the call.
    QTest::addColumn<QString>("runs");
    QTest::addColumn<QStringList>("expected"); // "run>chat:done"

    // Anything but a top-level array yields no targets at all.
    QTest::newRow("not a list: map") << R"({"run_id": "r1", "conversation_id": "a"})" << QStringList{};
    QTest::newRow("not a list: null") << "null" << QStringList{};
    QTest::newRow("empty list") << "[]" << QStringList{};
    QTest::newRow("one run") << R"([{"run_id": "r1", "conversation_id": "a", "started_at": 5}])"
                             << QStringList{"r1>a:false"};
    QTest::newRow("newer wins") << R"([{"run_id": "r1", "conversation_id": "a", "started_at": 10},
                                       {"run_id": "r2", "conversation_id": "a", "started_at": 20}])"
                                << QStringList{"r2>a:false"};
    QTest::newRow("older listed later loses") << R"([{"run_id": "r1", "conversation_id": "a", "started_at": 20},
               {"run_id": "r2", "conversation_id": "a", "started_at": 10}])"
                                              << QStringList{"r1>a:false"};
    // 7 and 7.0 compare equal as numbers, so neither replaces the other and the earlier r1 stays.
    QTest::newRow("equal times keep first") << R"([{"run_id": "r1", "conversation_id": "a", "started_at": 7},
                                                   {"run_id": "r2", "conversation_id": "a", "started_at": 7.0}])"
                                            << QStringList{"r1>a:false"};
    QTest::newRow("no times keep first") << R"([{"run_id": "r1", "conversation_id": "a"},
                                                {"run_id": "r2", "conversation_id": "a"}])"
                                         << QStringList{"r1>a:false"};
    // The quoted "99" is not a number and is read as 0, so r2 with 1 is newer.
    QTest::newRow("text time counts as 0") << R"([{"run_id": "r1", "conversation_id": "a", "started_at": "99"},
                                                  {"run_id": "r2", "conversation_id": "a", "started_at": 1}])"
                                           << QStringList{"r2>a:false"};
    // Missing started_at is also 0, which is still greater than -3.
    QTest::newRow("missing time counts as 0, beats negative") << R"([{"run_id": "r1", "conversation_id": "a"},
                                                            {"run_id": "r2", "conversation_id": "a", "started_at": -3}])"
                                                              << QStringList{"r1>a:false"};
    QTest::newRow("done only when exactly true") << R"([{"run_id": "r1", "conversation_id": "a", "done": true},
               {"run_id": "r2", "conversation_id": "b", "done": "true"}])"
                                                 << QStringList{"r1>a:true", "r2>b:false"};
    // The done flag comes from whichever run wins, not from any run of that chat.
    QTest::newRow("done of the winning run")
        << R"([{"run_id": "r1", "conversation_id": "a", "started_at": 1, "done": true},
                                                   {"run_id": "r2", "conversation_id": "a", "started_at": 2, "done": false}])"
        << QStringList{"r2>a:false"};
    QTest::newRow("busy chat skipped") << R"([{"run_id": "r1", "conversation_id": "busy"},
                                             {"run_id": "r2", "conversation_id": "b"}])"
                                       << QStringList{"r2>b:false"};
    QTest::newRow("unknown chat skipped") << R"([{"run_id": "r1", "conversation_id": "zzz"}])" << QStringList{};
    // Non-objects, empty or non-string ids and missing keys are each dropped; only the last entry
    // survives.
    QTest::newRow("bad entries skipped")
        << R"([1, "x", null, [], {"run_id": "", "conversation_id": "a"}, {"run_id": 5, "conversation_id": "a"},
               {"conversation_id": "a"}, {"run_id": "r9", "conversation_id": ""}, {"run_id": "r9"},
               {"run_id": "r9", "conversation_id": 3}, {"run_id": "r1", "conversation_id": "b"}])"
        << QStringList{"r1>b:false"};
}

void TestRunRecovery::picks()
{
    QFETCH(QString, runs);
    QFETCH(QStringList, expected);
    // "busy" is a known chat, so its row in the data above is skipped only because it is also
    // passed as live.
    const QList<RecoverableChat> chats{chat("a"), chat("b"), chat("busy")};
    const QList<RecoverTarget> got = run_recovery::pickRunsToRecover(json::parse(runs), chats, {"busy"});
    QStringList text;
    for (const RecoverTarget &t : got)
        text << QStringLiteral("%1>%2:%3").arg(t.runId, t.chatId, t.listedDone ? "true" : "false");
    QCOMPARE(text, expected);
}

void TestRunRecovery::awaitingAnswer_data()
{
    QTest::addColumn<Rows>("rows");
    QTest::addColumn<bool>("picked");
    // The bool in each row marks whether that row counts as an answer; only assistant rows with
    // true do.
    const QString u = QStringLiteral("user"), a = QStringLiteral("assistant");
    QTest::newRow("no messages") << Rows{} << false;
    QTest::newRow("no user message") << Rows{{a, true}, {a, false}} << false;
    QTest::newRow("only a question") << Rows{{u, false}} << true;
    // The assistant's true row after the question means it was answered, so the chat is not
    // picked.
    QTest::newRow("answered with assurance") << Rows{{u, false}, {a, true}} << false;
    QTest::newRow("only a warning after it") << Rows{{u, false}, {a, false}} << true;
    QTest::newRow("warning then answer") << Rows{{u, false}, {a, false}, {a, true}} << false;
    // Only rows after the last user row matter, so an earlier answer does not close the new
    // question.
    QTest::newRow("old answer, new question") << Rows{{u, false}, {a, true}, {u, false}} << true;
    QTest::newRow("answered other role does not count") << Rows{{u, false}, {"system", true}} << true;
    // A true flag on a user row or another role does not answer anything.
    QTest::newRow("answered user row does not count") << Rows{{u, true}} << true;
}

void TestRunRecovery::awaitingAnswer()
{
    QFETCH(Rows, rows);
    QFETCH(bool, picked);
    // One run pointing at "c"; the result size alone shows whether the chat was judged waiting.
    const Json runs = json::parse(QStringLiteral(R"([{"run_id": "r1", "conversation_id": "c"}])"));
    const auto got = run_recovery::pickRunsToRecover(runs, {chat("c", rows)}, {});
    QCOMPARE(got.size(), picked ? 1 : 0);
}

void TestRunRecovery::targetsFollowFirstAcceptedRun()
{
    // Targets follow each chat's first accepted run, not its winning one: with "x" listed, "a"
    // comes first; without it, "b" does, though its winner "b2" is listed after "a1". "c" no
    // longer waits and is left out.
    const Json runs = json::parse(QStringLiteral(R"([
        {"run_id": "x", "conversation_id": "a"},
        {"run_id": "b1", "conversation_id": "b", "started_at": 1},
        {"run_id": "a1", "conversation_id": "a", "started_at": 1},
        {"run_id": "c1", "conversation_id": "c"},
        {"run_id": "b2", "conversation_id": "b", "started_at": 2}])"));
    // "c" ends in an answered assistant row, so its run c1 is accepted by no chat.
    const QList<RecoverableChat> chats{chat("c",
                                            Rows{{QStringLiteral("user"), false}, {QStringLiteral("assistant"), true}}),
                                       chat("a"), chat("b")};
    // "x" puts "a" first in the list, so a's target precedes b's even though a1 and b2 both appear
    // later.
    QCOMPARE(run_recovery::pickRunsToRecover(runs, chats, {}),
             (QList<RecoverTarget>{{"a1", "a", false}, {"b2", "b", false}}));
    // Without "x", b1 is the first accepted run, so "b" leads while its target still names the
    // newer b2.
    QCOMPARE(run_recovery::pickRunsToRecover(Json::array({runs[1], runs[2], runs[4]}), chats, {}),
             (QList<RecoverTarget>{{"b2", "b", false}, {"a1", "a", false}}));
    // Marking "a" live removes both its runs, leaving only b.
    QCOMPARE(run_recovery::pickRunsToRecover(runs, chats, {"a"}), (QList<RecoverTarget>{{"b2", "b", false}}));
}

void TestRunRecovery::targetText()
{
    // The text uses an arrow between run and chat ids and spells listedDone as true or false.
    QCOMPARE((RecoverTarget{"r1", "c9", true}).toString(), QStringLiteral("RecoverTarget(r1 → c9, listedDone: true)"));
    QCOMPARE((RecoverTarget{"r1", "c9", false}).toString(),
             QStringLiteral("RecoverTarget(r1 → c9, listedDone: false)"));
}

// Runs the tests with a core application only, since no widgets are needed.
QTEST_GUILESS_MAIN(TestRunRecovery)
#include "tst_run_recovery.moc"
