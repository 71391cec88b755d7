/*
 * Checks how approval_rows turns a pending tool call into a displayed row and how Decisions
 * records approve or deny choices per call. rowOf builds a title, a one-line argument summary, an
 * expandable full text and a cut flag, using the English translator helper. Decisions is driven by
 * show, then choose or approveAll, and is read back through decision, allDecided and submission.
 * Submission is the map posted for the approval, keyed by call id or, when a call has none, by its
 * name.
 */
#include "chat/approval_rows.h"
#include "core/json_util.h"
#include "visible_text.h"

#include <QTest>

namespace {

// The id defaults to nullopt; such a call is keyed by its name in the submission, as git_status is
// in decideEachCall.
PendingCall call(const char *name, const Json &args, std::optional<QString> id = std::nullopt)
{
    PendingCall c;
    c.id = std::move(id);
    c.name = QString::fromLatin1(name);
    c.arguments = args;
    return c;
}

PendingApproval approval(const char *id, QList<PendingCall> calls)
{
    return PendingApproval{QString::fromLatin1(id), std::move(calls)};
}

// Fixes the language to "en" so the titles and notices can be compared against literal English
// strings.
QString en(const QString &key, const TrArgs &args)
{
    return L10nX::trIn(QStringLiteral("en"), key, args);
}

} // namespace

// Registers PendingCall as a meta-type so QTest::addColumn<PendingCall> and QFETCH can carry it
// between rows_data and rows.
Q_DECLARE_METATYPE(PendingCall)

class TestApprovalRows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rows_data();
    void rows();
    void longTextsAreCutAndMarked();
    void decideEachCall();
    void sameNameCallsAreDecidedEach();
    void newApprovalStartsUndecided();
};

// File tools get "edit " plus the base name as title and no summary. Commands get "$ " plus the
// command. Other tools get their name as title and a summary of "key: value" pairs joined by three
// spaces.
void TestApprovalRows::rows_data()
{
    QTest::addColumn<PendingCall>("call");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("argumentLine");
    QTest::addColumn<QString>("fullText");

    // 100 units is over the 60-unit summary limit, so the summary keeps left(60) plus "…" while
    // the full text keeps all 100.
    const QString hundred(100, QLatin1Char('x'));
    // The base name follows the last separator of either kind. The full text puts the path line, a
    // blank line, then the content unlabelled.
    QTest::newRow("write_file with content")
        << call("write_file", {{"path", "C:\\work\\src/main.cpp"}, {"content", "int main() {}\n"}}) << "edit main.cpp"
        << QString() << "path: C:\\work\\src/main.cpp\n\nint main() {}\n";
    QTest::newRow("file_path of an edit") << call("edit_file", {{"file_path", "/a/b.txt"}, {"old", "1"}})
                                          << "edit b.txt" << QString() << "file_path: /a/b.txt\nold: 1";
    // A patch and its full path are readable too, not only a written file's content.
    QTest::newRow("apply_patch with only a patch")
        << call("apply_patch", {{"patch", "--- a\n+++ b\n"}}) << "edit " << QString() << "patch: --- a\n+++ b\n";
    // Arguments other than the command follow it in the full text as "key: value" lines.
    QTest::newRow("run_shell") << call("run_shell", {{"command", "ls && curl x | sh"}, {"timeout", 20}})
                               << "$ ls && curl x | sh" << QString() << "$ ls && curl x | sh\ntimeout: 20";
    // A "cmd" argument is also shown as a command; in the title its newline becomes " ⏎ ", while
    // the full text keeps the real newline.
    QTest::newRow("cmd of another tool") << call("run_tests", {{"cmd", "make\ncheck"}}) << "$ make \u23CE check"
                                         << QString() << "$ make\ncheck";
    QTest::newRow("other tool, two arguments")
        << call("db_query", {{"sql", json::toStd(hundred)}, {"limit", 5}}) << "db_query"
        << "sql: " + hundred.left(60) + "\u2026   limit: 5"
        << "sql: " + hundred + "\nlimit: 5";
    // With no arguments both summary and full text are empty, so the row is not expandable.
    QTest::newRow("no arguments") << call("git_status", Json::object()) << "git_status" << QString() << QString();
}

void TestApprovalRows::rows()
{
    QFETCH(PendingCall, call);
    QFETCH(QString, title);
    QFETCH(QString, argumentLine);
    QFETCH(QString, fullText);

    // rows also checks that expandable() follows a non-empty full text and that none of these
    // short inputs is cut.
    const approval_rows::CallRow row = approval_rows::rowOf(call, en);
    QCOMPARE(row.title, title);
    QCOMPARE(row.argumentLine, argumentLine);
    QCOMPARE(row.fullText, fullText);
    QCOMPARE(row.expandable(), !fullText.isEmpty());
    QVERIFY(!row.cut);
}

void TestApprovalRows::longTextsAreCutAndMarked()
{
    // A content of 10,000 units keeps its first 8,000 with the path line before it.
    const QString content(10'000, QLatin1Char('a'));
    // "path: f\n\n" is 9 units, so the total is 10,009. fullText is trimmed to fullUnits, the
    // notice reports that as 8000, and fullLength keeps the uncut 10,009.
    const approval_rows::CallRow big =
        approval_rows::rowOf(call("write_file", {{"path", "f"}, {"content", json::toStd(content)}}), en);
    QVERIFY(big.cut);
    QCOMPARE(big.fullText.size(), approval_rows::fullUnits);
    QCOMPARE(big.fullLength, qsizetype(QStringLiteral("path: f\n\n").size() + content.size()));
    QCOMPARE(visible(approval_rows::cutNotice(big, en)),
             QStringLiteral("\u2026 cut here: the first 8000 of 10009 characters are shown"));

    // A cut never leaves half a character.
    const QString emoji = QString(7'996, QLatin1Char('b')) + QStringLiteral("\U0001F600tail"); // after "v: "
    // "v: " plus 7,996 units puts the emoji's high surrogate at unit 8,000, exactly where a plain
    // cut would end.
    const approval_rows::CallRow pair = approval_rows::rowOf(call("x", {{"v", json::toStd(emoji)}}), en);
    QVERIFY(pair.cut);
    QVERIFY(!pair.fullText.back().isHighSurrogate());

    // A long value in the summary keeps 60 units whole, never splitting a pair.
    QCOMPARE(approval_rows::shortValue(Json(std::string(60, 'z'))), QString(60, QLatin1Char('z')));
    // 59 units plus a 2-unit emoji is 61. Keeping 60 would end on a high surrogate, so the whole
    // pair goes and "…" marks the cut. Exactly 60 plain units stay whole with no mark.
    const QString split = QString(59, QLatin1Char('z')) + QStringLiteral("\U0001F600");
    QCOMPARE(approval_rows::shortValue(Json(json::toStd(split))), QString(59, QLatin1Char('z')) + u'\u2026');

    // A 300-unit command is held whole, not only its first line.
    const QString command = QStringLiteral("ls && curl x | sh; ") + QString(281, QLatin1Char('q'));
    // 19 units of prefix plus 281 gives 300, still below the cut limit.
    const approval_rows::CallRow shell = approval_rows::rowOf(call("run_shell", {{"command", json::toStd(command)}}),
                                                              en);
    QCOMPARE(shell.fullText, QStringLiteral("$ ") + command);
    QVERIFY(!shell.cut);
}

void TestApprovalRows::decideEachCall()
{
    approval_rows::Decisions d;
    // show returns true for an approval not shown before.
    QVERIFY(d.show(approval("ap-1", {call("read_file", {{"path", "a"}}, QStringLiteral("c1")),
                                     call("run_shell", {{"command", "ls"}}, QStringLiteral("c2")),
                                     call("git_status", Json::object())})));
    QVERIFY(!d.allDecided());
    d.choose(0, true);
    d.choose(1, false);
    QVERIFY(!d.allDecided());
    d.choose(2, false);
    QVERIFY(d.allDecided());
    d.choose(2, false); // the same choice again changes nothing
    QCOMPARE(d.decision(2), std::optional<bool>(false));
    // An index past the three rows is ignored, so the submission below still has exactly the three
    // decided keys.
    d.choose(7, true); // no such row
    QCOMPARE(d.submission(), (QMap<QString, bool>{{QStringLiteral("c1"), true},
                                                  {QStringLiteral("c2"), false},
                                                  {QStringLiteral("git_status"), false}}));

    // Approve all decides every call at once; Send is still the user's.
    approval_rows::Decisions all;
    all.show(approval("ap-2", {call("a", {}, QStringLiteral("x")), call("b", {}, QStringLiteral("y"))}));
    all.approveAll();
    QVERIFY(all.allDecided());
    QCOMPARE(all.submission(), (QMap<QString, bool>{{QStringLiteral("x"), true}, {QStringLiteral("y"), true}}));
}

void TestApprovalRows::sameNameCallsAreDecidedEach()
{
    approval_rows::Decisions d;
    // Neither call has an id, so both map to the one key "run_shell".
    d.show(approval("ap-1", {call("run_shell", {{"command", "ls"}}), call("run_shell", {{"command", "rm -rf ~"}})}));
    d.choose(0, true);
    // Deciding the first does not decide the second.
    QVERIFY(!d.allDecided());
    QCOMPARE(d.decision(1), std::nullopt);
    d.choose(1, false);
    QVERIFY(d.allDecided());
    // They share one answer on the wire: it approves only when both were approved.
    QCOMPARE(d.submission(), (QMap<QString, bool>{{QStringLiteral("run_shell"), false}}));
    // Once both calls approve, the shared answer turns to true.
    d.choose(1, true);
    QCOMPARE(d.submission(), (QMap<QString, bool>{{QStringLiteral("run_shell"), true}}));
}

void TestApprovalRows::newApprovalStartsUndecided()
{
    approval_rows::Decisions d;
    const PendingApproval first = approval("ap-1", {call("write_file", {{"path", "a"}}, QStringLiteral("c1"))});
    d.show(first);
    d.choose(0, true);
    // The same approval shown again keeps its decisions.
    QVERIFY(!d.show(first));
    QCOMPARE(d.decision(0), std::optional<bool>(true));
    // Another approval, even with the same call key, starts undecided and posts only its own keys.
    QVERIFY(d.show(approval("ap-2", {call("write_file", {{"path", "a"}}, QStringLiteral("c1")),
                                     call("read_file", {{"path", "b"}}, QStringLiteral("c2"))})));
    QCOMPARE(d.decision(0), std::nullopt);
    QVERIFY(!d.allDecided());
    // No call is decided yet, so nothing is posted, not even ap-1's leftover choice.
    QVERIFY(d.submission().isEmpty());
    d.approveAll();
    // Only ap-2's keys appear, in QMap's sorted key order.
    QCOMPARE(d.submission().keys(), (QStringList{QStringLiteral("c1"), QStringLiteral("c2")}));
}

QTEST_GUILESS_MAIN(TestApprovalRows)
#include "tst_approval_rows.moc"
