// The live status rules: event labels, the streamed tail, steps and clocks, and the footer's
// quiet spell with its notices.
#include "chat/thinking.h"
#include "visible_text.h"

#include "core/i18n/strings.h"
#include "random_events.h"

#include <QTest>

using thinking::FooterTicker;

// Registers std::optional<Json> so the footerNotices table can use it as a column type.
Q_DECLARE_METATYPE(std::optional<Json>)

namespace {

// A null payload by default, for kinds whose label ignores the payload.
LoopEvent ev(LoopKind kind, Json payload = Json(nullptr))
{
    return LoopEvent{kind, std::move(payload)};
}

// Folds the events in order through append, so the results come from the incremental path rather
// than from a whole-list computation.
thinking::StatusFolder folded(const QList<LoopEvent> &events)
{
    thinking::StatusFolder f;
    for (const LoopEvent &e : events)
        f.append(e);
    return f;
}

// The tail as the rule reads for a whole list.
QString referenceTail(const QList<LoopEvent> &events)
{
    QString buffer;
    for (const LoopEvent &e : events) {
        // A final answer hides the tail for good, whatever comes after it.
        if (e.kind == LoopKind::finalAnswer)
            return {};
        // A phase discards the earlier tokens. Other kinds leave the buffer as it is.
        if (e.kind == LoopKind::phase)
            buffer.clear();
        else if (e.kind == LoopKind::token)
            buffer += e.text();
    }
    // Whitespace is collapsed before the length cut, so the 320 counts collapsed characters. For
    // example, 500 x's give an ellipsis plus the last 320.
    buffer = buffer.simplified();
    return buffer.size() <= 320 ? buffer : QStringLiteral("…") + buffer.right(320);
}

} // namespace

class TestThinking : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { L10nX::setLanguage(QStringLiteral("en")); }
    void labels_data();
    void labels();
    void ellipsisOnlyWhenMissing();
    void statusLines();
    void tail();
    void steps();
    void clocks_data();
    void clocks();
    void footerQuietSpell();
    void footerNotices_data();
    void footerNotices();
};

void TestThinking::labels_data()
{
    QTest::addColumn<LoopEvent>("event");
    QTest::addColumn<QString>("label");
    // Action labels read the tool from a "tool" key or from the "name" of an array entry.
    // "mcp.fs_read" shows the dot becoming " · " and the underscore becoming a space.
    QTest::newRow("think") << ev(LoopKind::think, "x") << "Thinking";
    QTest::newRow("action git_status") << ev(LoopKind::action, Json{{"tool", "git_status"}}) << "Using git status";
    QTest::newRow("action dotted") << ev(LoopKind::action, Json::array({Json{{"name", "mcp.fs_read"}}}))
                                   << "Using mcp · fs read";
    // With no tool name found, the label falls back to generic text.
    QTest::newRow("action nameless") << ev(LoopKind::action, Json::array()) << "Using a tool";
    // A 200-character say is cut to 120 characters plus an ellipsis. Blank say text falls back to
    // Working.
    QTest::newRow("say long") << ev(LoopKind::say, QString(200, QLatin1Char('a')).toStdString())
                              << QString(120, QLatin1Char('a')) + QStringLiteral("…");
    QTest::newRow("say blank") << ev(LoopKind::say, " ") << "Working";
    // A sub-agent label puts the name after the marker and appends the kind when one is given.
    // Without a name it falls back to Working, as token events do.
    QTest::newRow("sub-agent") << ev(LoopKind::subagent, Json{{"name", "scout"}, {"kind", "action"}})
                               << "🔹 scout · action";
    QTest::newRow("sub-agent no kind") << ev(LoopKind::subagent, Json{{"name", "scout"}}) << "🔹 scout";
    QTest::newRow("sub-agent nameless") << ev(LoopKind::subagent, Json{{"kind", "x"}}) << "Working";
    QTest::newRow("observe") << ev(LoopKind::observe) << "Reading result";
    QTest::newRow("recall") << ev(LoopKind::recall) << "Recalling memory";
    QTest::newRow("critique") << ev(LoopKind::critique) << "Reviewing the answer";
    QTest::newRow("policy") << ev(LoopKind::policyDenied) << "Policy check";
    QTest::newRow("approval") << ev(LoopKind::approvalRequired) << "Waiting for approval";
    QTest::newRow("final") << ev(LoopKind::finalAnswer) << "Done";
    QTest::newRow("token") << ev(LoopKind::token, "x") << "Working";
}

void TestThinking::labels()
{
    QFETCH(LoopEvent, event);
    QFETCH(QString, label);
    QCOMPARE(thinking::labelFor(event), label);
}

void TestThinking::ellipsisOnlyWhenMissing()
{
    // A label with no trailing ellipsis gets one appended.
    QCOMPARE(thinking::withEllipsis(QStringLiteral("Thinking")), QStringLiteral("Thinking…"));
    // A long say already ends in one: no second.
    const thinking::StatusFolder f = folded({ev(LoopKind::say, QString(200, QLatin1Char('a')).toStdString())});
    QCOMPARE(f.label(), QString(120, QLatin1Char('a')) + QStringLiteral("…"));
}

void TestThinking::statusLines()
{
    // A fresh folder has seen no event: the label is the default Thinking…, and the detail and
    // tail are empty.
    thinking::StatusFolder f;
    QCOMPARE(f.label(), QStringLiteral("Thinking…"));
    QVERIFY(f.detail().isEmpty());
    QVERIFY(f.tail().isEmpty());

    // The say text becomes the detail, with runs of whitespace (newlines included) collapsed and
    // both ends trimmed.
    f = folded({ev(LoopKind::say, "  one\n\ntwo  ")});
    QCOMPARE(f.detail(), QStringLiteral("one two"));

    // While tokens stream the detail is hidden and the tail shows.
    f = folded({ev(LoopKind::say, "s"), ev(LoopKind::token, "Hello"), ev(LoopKind::token, "  there\n")});
    QVERIFY(f.detail().isEmpty());
    QCOMPARE(f.tail(), QStringLiteral("Hello there"));
    // A phase empties the tail; a final answer hides it.
    f = folded({ev(LoopKind::token, "old"), ev(LoopKind::phase, "answer"), ev(LoopKind::token, "new")});
    QCOMPARE(f.tail(), QStringLiteral("new"));
    f = folded({ev(LoopKind::token, "old"), ev(LoopKind::finalAnswer)});
    QVERIFY(f.tail().isEmpty());
    // The final answer's label also gets the ellipsis, giving Done….
    QCOMPARE(f.label(), QStringLiteral("Done…"));
}

void TestThinking::tail()
{
    // 500 characters exceed the 320 limit, so the result is an ellipsis followed by the last 320.
    QCOMPARE(thinking::liveAnswerTail({ev(LoopKind::token, QString(500, QLatin1Char('x')).toStdString())}),
             QStringLiteral("…") + QString(320, QLatin1Char('x')));
    // Folded one token at a time, however long, the tail equals the rule over the whole list.
    for (quint32 seed = 1; seed <= 300; ++seed) {
        // Each seed gives a repeatable random list of 51 to 350 events (50 + seed % 400 for seeds
        // up to 300), and a failure reports the seed that reproduces it.
        RandomEvents random(seed);
        QList<LoopEvent> events = random.run(50 + int(seed % 400));
        const thinking::StatusFolder f = folded(events);
        if (f.tail() != referenceTail(events))
            QFAIL(qPrintable(QStringLiteral("seed %1").arg(seed)));
    }
    QList<LoopEvent> many;
    // 3000 tokens, where every seventh (n divisible by 7) is a blank line. Far more than 320
    // characters build up, so collapsing and the cut must agree over many whitespace runs.
    for (int n = 0; n < 3000; ++n)
        many.append(ev(LoopKind::token, n % 7 ? "word " : "\n\n"));
    QCOMPARE(folded(many).tail(), referenceTail(many));
}

void TestThinking::steps()
{
    const thinking::StatusFolder f = folded(
        {ev(LoopKind::action, Json{{"tool", "a"}}), ev(LoopKind::subagent, Json{{"name", "s"}, {"kind", "action"}})});
    // The sub-agent's action counts toward the status steps but not toward the footer steps.
    QCOMPARE(f.statusSteps(), 2);
    QCOMPARE(f.footerSteps(), 1);
    QCOMPARE(thinking::stepsText(1), QStringLiteral("1 step"));
    QCOMPARE(thinking::stepsText(2), QStringLiteral("2 steps"));
    // With zero steps the statistics show only the time. Otherwise the step count and the time are
    // joined by " · ".
    QCOMPARE(thinking::statistics(0, QStringLiteral("3s")), QStringLiteral("3s"));
    QCOMPARE(thinking::statistics(2, QStringLiteral("3s")), QStringLiteral("2 steps · 3s"));
}

void TestThinking::clocks_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("footer");
    QTest::addColumn<QString>("duration");
    // secondsClock truncates to whole seconds: 59,999 ms is 59s. minutesClock also truncates but
    // switches to minutes past 59 s: 125,400 ms is 2m 05s. fmtDur rounds to the nearest second
    // first, so 59,999 ms becomes 1:00.
    QTest::newRow("59s") << qint64(59'999) << "59s"
                         << "59s"
                         << "1:00";
    QTest::newRow("125 s") << qint64(125'400) << "125s"
                           << "2m 05s"
                           << "2:05";
    QTest::newRow("65 s") << qint64(65'000) << "65s"
                          << "1m 05s"
                          << "1:05";
    QTest::newRow("12 min") << qint64(720'000) << "720s"
                            << "12m 00s"
                            << "12:00";
    // The rounding edge for fmtDur: 59,499 ms stays 59s, while 59,500 ms rounds up to 60 s and
    // prints as 1:00.
    QTest::newRow("59,499 ms") << qint64(59'499) << "59s"
                               << "59s"
                               << "59s";
    QTest::newRow("59,500 ms") << qint64(59'500) << "59s"
                               << "59s"
                               << "1:00";
    QTest::newRow("45 s") << qint64(45'000) << "45s"
                          << "45s"
                          << "45s";
}

void TestThinking::clocks()
{
    QFETCH(qint64, ms);
    QFETCH(QString, status);
    QFETCH(QString, footer);
    QFETCH(QString, duration);
    QCOMPARE(thinking::secondsClock(ms), status);
    QCOMPARE(thinking::minutesClock(ms), footer);
    QCOMPARE(thinking::fmtDur(ms), duration);
}

void TestThinking::footerQuietSpell()
{
    // Constructed at time 0. The first tick only records the count, so the quiet spell is timed
    // from 0 and not from that tick; the late footer below depends on this.
    FooterTicker t(0);
    QCOMPARE(t.tick(1'000, 5, false), FooterTicker::Action::none); // the first tick only reads the count
    // 119,000 ms without a change is not yet quiet. 120,000 is the first tick here that starts the
    // probes.
    QCOMPARE(t.tick(119'000, 5, false), FooterTicker::Action::none);
    QVERIFY(!t.quiet());
    QCOMPARE(t.tick(120'000, 5, false), FooterTicker::Action::startProbes);
    // startProbes comes once per quiet spell. Later quiet ticks return none.
    QCOMPARE(t.tick(121'000, 5, false), FooterTicker::Action::none); // probes run on their own timer
    QVERIFY(t.quiet());
    // A new event ends the quiet spell.
    QCOMPARE(t.tick(200'000, 6, false), FooterTicker::Action::stopProbes);
    QCOMPARE(t.lastChange(), 200'000);
    // A running client tool counts as activity however long it takes.
    for (qint64 now = 201'000; now < 900'000; now += 1'000)
        QCOMPARE(t.tick(now, 6, true), FooterTicker::Action::none);

    // A footer made late for a run quiet for long goes quiet at its first tick.
    FooterTicker late(0);
    // A first tick 600,000 ms after construction already counts as quiet, so the probes start at
    // once.
    QCOMPARE(late.tick(600'000, 9, false), FooterTicker::Action::startProbes);
}

void TestThinking::footerNotices_data()
{
    QTest::addColumn<std::optional<Json>>("activity");
    QTest::addColumn<bool>("processing");
    QTest::addColumn<QString>("text");
    // processing in the notice is true only for rows whose reply reports processing. With
    // attributable false, the notice names another run.
    QTest::newRow("shared")
        << std::optional<Json>(Json{{"processing", true}, {"attributable", false}}) << true
        << "Still working — another run is using this model right now, so your turn is waiting for it to finish.";
    // A model entry reporting 12,400 prompt tokens is shown as 12k.
    QTest::newRow("long prompt")
        << std::optional<Json>(
               Json{{"processing", true}, {"models", {{{"processing", true}, {"prompt_tokens", 12'400}}}}})
        << true
        << "Still working — the model is reading a long prompt (12k tokens). No steps appear until it starts writing.";
    QTest::newRow("generating")
        << std::optional<Json>(Json{{"processing", true}}) << true
        << "Still working — the model is generating. No steps appear until it finishes this turn.";
    // An empty reply and no reply at all both give the stall notice.
    QTest::newRow("empty answer")
        << std::optional<Json>(Json::object()) << false
        << "No new activity for 2 min — the run may have stalled. Stop and try again if it stays quiet.";
    QTest::newRow("no answer yet")
        << std::optional<Json>() << false
        << "No new activity for 2 min — the run may have stalled. Stop and try again if it stays quiet.";
}

void TestThinking::footerNotices()
{
    QFETCH(std::optional<Json>, activity);
    QFETCH(bool, processing);
    QFETCH(QString, text);
    // 150,000 ms of quiet shows as "2 min" in the stall text.
    const thinking::FooterNotice notice = thinking::footerNotice(activity, 150'000);
    QCOMPARE(notice.processing, processing);
    QCOMPARE(visible(notice.text), text);
}

QTEST_GUILESS_MAIN(TestThinking)
#include "tst_thinking.moc"
