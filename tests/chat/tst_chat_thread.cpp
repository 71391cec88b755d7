// The thread's rules without a display: which rows it shows, the held-back answer, the trace's
// open state, the stopped marker's prompt, follow scroll, the list model's updates and what a
// tapped link may hand to the system.

#include "chat/chat_links.h"
#include "chat/chat_run.h"
#include "chat/chat_thread.h"
#include "chat/follow_scroll.h"
#include "chat/stopped_marker.h"
#include "chat/thread_model.h"
#include "core/i18n/strings.h"
#include "visible_text.h"

#include <QLocale>
#include <QSignalSpy>
#include <QTest>

namespace {

using chat_thread::Row;
using chat_thread::RowKind;

// Only the role and the content are set; every other field of the message keeps its default.
ChatMessage msg(const QString &role, const QString &content = QStringLiteral("text"))
{
    ChatMessage m;
    m.role = role;
    m.content = content;
    return m;
}

// "ua" is a user message then an answer; "u " a user message with blank text.
QList<ChatMessage> messagesOf(const QString &roles)
{
    QList<ChatMessage> out;
    for (QChar c : roles) {
        if (c == QLatin1Char('u'))
            out.append(msg(QStringLiteral("user"), QStringLiteral("question %1").arg(out.size())));
        else if (c == QLatin1Char('a'))
            out.append(msg(QStringLiteral("assistant"), QStringLiteral("answer %1").arg(out.size())));
        else if (c == QLatin1Char('e'))
            out.append(msg(QStringLiteral("error"), QStringLiteral("failed")));
        else if (c == QLatin1Char('b'))
            out.append(msg(QStringLiteral("user"), QStringLiteral("  \n")));
    }
    return out;
}

// Run states by letters: t tools running, v recorded events, s stopped, p approval pending.
std::unique_ptr<ChatRun> runOf(const QString &state, const RunTimings *timings)
{
    // "none" means no run at all, while an empty string gives a run with nothing done to it.
    if (state == QLatin1String("none"))
        return nullptr;
    // The letters are applied in the fixed order s, t, v, p, whatever their order in the string,
    // so "tvs" stops the run before it claims tools.
    auto run = std::make_unique<ChatRun>(timings);
    if (state.contains(QLatin1Char('s')))
        run->stop();
    if (state.contains(QLatin1Char('t')))
        run->claimTools({});
    if (state.contains(QLatin1Char('v')))
        run->appendEvents({LoopEvent{LoopKind::think, Json{{"text", "a"}}}, LoopEvent{LoopKind::token, Json("b")}});
    if (state.contains(QLatin1Char('p')))
        run->holdApproval(PendingApproval{});
    return run;
}

// "m0 m1 T m2 S A": message rows by index, the trace, the stopped marker, the approval.
QString describe(const QList<Row> &rows)
{
    QStringList parts;
    for (const Row &r : rows) {
        switch (r.kind) {
        case RowKind::message:
            parts.append(QStringLiteral("m%1").arg(r.message));
            break;
        case RowKind::runTrace:
            parts.append(QStringLiteral("T"));
            break;
        case RowKind::stopped:
            parts.append(QStringLiteral("S"));
            break;
        case RowKind::approval:
            parts.append(QStringLiteral("A"));
            break;
        }
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace

class TestChatThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void sentCut_data();
    void sentCut();
    void rows_data();
    void rows();
    void traceLabel();
    void traceOpen_data();
    void traceOpen();
    void runAgainPrompt_data();
    void runAgainPrompt();
    void tooltip();
    void canRunAgain();
    void followScroll();
    void followScrollToEnd();
    void modelTouchesOnlyWhatChanged();
    void modelFollowsTheRecordOnTheSameMessages();
    void modelKeepsTraceStateByChat();
    void webLinks_data();
    void webLinks();
    void opensDirectly_data();
    void opensDirectly();

private:
    // Every run built in these tests is given this member's address.
    RunTimings m_timings;
};

// "held" is what holdBackAnswer returns. An answer that comes last is moved behind the trace when
// the run has events or running tools ("m0 T m1"), while an error stays in its place ("m0 m1 T").
// A trace row appears only when there are events or tools, so "stopped without events" shows S but
// no T.
void TestChatThread::rows_data()
{
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QString>("run");
    QTest::addColumn<bool>("held");
    QTest::addColumn<QString>("rows");
    QTest::newRow("no run") << "ua"
                            << "none" << false << "m0 m1";
    QTest::newRow("run without events: the answer in its place") << "ua"
                                                                 << "" << false << "m0 m1";
    QTest::newRow("finished run with events: trace, then the answer") << "ua"
                                                                      << "v" << true << "m0 T m1";
    QTest::newRow("tools running") << "ua"
                                   << "t" << true << "m0 T m1";
    QTest::newRow("last message a question") << "u"
                                             << "t" << false << "m0 T";
    QTest::newRow("an error is not held back") << "ue"
                                               << "v" << false << "m0 m1 T";
    QTest::newRow("no messages, tools running") << ""
                                                << "t" << false << "T";
    QTest::newRow("stopped") << "ua"
                             << "vs" << true << "m0 T m1 S";
    QTest::newRow("stopped without events") << "u"
                                            << "s" << false << "m0 S";
    QTest::newRow("approval pending") << "u"
                                      << "vp" << false << "m0 T A";
    QTest::newRow("all of it") << "uaua"
                               << "tvsp" << true << "m0 m1 m2 T m3 S A";
}

void TestChatThread::rows()
{
    QFETCH(QString, messages);
    QFETCH(QString, run);
    QFETCH(bool, held);
    QFETCH(QString, rows);
    const QList<ChatMessage> list = messagesOf(messages);
    const std::unique_ptr<ChatRun> record = runOf(run, &m_timings);
    QCOMPARE(chat_thread::holdBackAnswer(list, record.get()), held);
    QCOMPARE(describe(chat_thread::thread(list, record.get())), rows);
    // The rows from the last message on are the same when the earlier ones are left out.
    const qsizetype from = qMax<qsizetype>(0, list.size() - 1);
    QCOMPARE(chat_thread::thread(list, record.get(), from), chat_thread::thread(list, record.get()).mid(from));
}

void TestChatThread::traceLabel()
{
    // Translates through the English strings, so the labels can be compared with literal text.
    const TrFn tr = [](const QString &key, const TrArgs &args) { return L10nX::trIn(QStringLiteral("en"), key, args); };
    // While the run is working, the label shows no step count, whatever count is passed.
    QCOMPARE(chat_thread::traceLabel(true, 3, tr), QStringLiteral("Working…"));
    QCOMPARE(visible(chat_thread::traceLabel(false, 12, tr)), QStringLiteral("Worked · 12 steps"));
}

// For example "XLLF" starting live gives 0000: the tap closes the trace and the live rebuilds keep
// it closed. "FXL" gives 011: the end closes it, the tap opens it and a new live run keeps it
// open.
void TestChatThread::traceOpen_data()
{
    // Steps: L live rebuild, F finished rebuild, X a tap. The result is the open state after each.
    QTest::addColumn<bool>("startLive");
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("open");
    QTest::newRow("live run starts open, closes as it ends") << true << "LLF"
                                                             << "110";
    QTest::newRow("finished run starts closed") << false << "F"
                                                << "0";
    QTest::newRow("a tap opens a finished one and it stays") << false << "XFF"
                                                             << "111";
    QTest::newRow("a new run on the chat opens it") << false << "FL"
                                                    << "01";
    QTest::newRow("closed by hand while live stays closed until the end") << true << "XLLF"
                                                                          << "0000";
    QTest::newRow("reopened by hand after the end, a new run keeps it open") << true << "FXL"
                                                                             << "011";
}

void TestChatThread::traceOpen()
{
    QFETCH(bool, startLive);
    QFETCH(QString, steps);
    QFETCH(QString, open);
    chat_thread::TraceOpen state(startLive);
    QString seen;
    for (QChar s : steps) {
        // Any letter other than X is a rebuild, and it is a live one only for L.
        if (s == QLatin1Char('X'))
            state.toggle();
        else
            state.update(s == QLatin1Char('L'));
        seen += state.open() ? QLatin1Char('1') : QLatin1Char('0');
    }
    QCOMPARE(seen, open);
}

void TestChatThread::runAgainPrompt_data()
{
    QTest::addColumn<QString>("messages");
    QTest::addColumn<QString>("explicitPrompt"); // "-" for none
    QTest::addColumn<QString>("expected");       // "-" for none
    // An explicit prompt that is not blank is returned as it is, spaces included. A blank one
    // falls back to the newest user message, so "uaua" gives "question 2".
    QTest::newRow("explicit prompt, unchanged") << "ua"
                                                << "  again  "
                                                << "  again  ";
    QTest::newRow("blank explicit: newest user message") << "uaua"
                                                         << "   "
                                                         << "question 2";
    QTest::newRow("no explicit: newest user message") << "ua"
                                                      << "-"
                                                      << "question 0";
    // The newest user message is the blank one, and the search does not go on to "question 0".
    QTest::newRow("newest user message blank: none, not an older one") << "uab"
                                                                       << "-"
                                                                       << "-";
    QTest::newRow("no user message") << "a"
                                     << "-"
                                     << "-";
    // An empty explicit prompt falls back like a blank one, and there is no user message to fall
    // back to.
    QTest::newRow("no messages") << ""
                                 << ""
                                 << "-";
}

void TestChatThread::runAgainPrompt()
{
    QFETCH(QString, messages);
    QFETCH(QString, explicitPrompt);
    QFETCH(QString, expected);
    const std::optional<QString> given = explicitPrompt == QLatin1String("-") ? std::nullopt
                                                                              : std::optional<QString>(explicitPrompt);
    const std::optional<QString> got = stopped_marker::runAgainPrompt(messagesOf(messages), given);
    QCOMPARE(got.value_or(QStringLiteral("-")), expected);
}

void TestChatThread::tooltip()
{
    const QString longPrompt = QString(300, QLatin1Char('x'));
    // Text longer than 120 characters is cut to 120 and gets an ellipsis; text of exactly 120 is
    // left as it is.
    QCOMPARE(stopped_marker::tooltip(longPrompt), QString(120, QLatin1Char('x')) + QStringLiteral("…"));
    QCOMPARE(stopped_marker::tooltip(QString(120, QLatin1Char('y'))), QString(120, QLatin1Char('y')));
    // A cut never splits a surrogate pair.
    const QString emoji = QString(119, QLatin1Char('z')) + QString::fromUtf8("\xF0\x9F\x98\x80")
                          + QStringLiteral("tail");
    // The character at positions 119 and 120 takes two UTF-16 units. A cut at 120 would split it,
    // so the cut is at 119.
    QCOMPARE(stopped_marker::tooltip(emoji), QString(119, QLatin1Char('z')) + QStringLiteral("…"));
}

void TestChatThread::canRunAgain()
{
    // Running again needs a stopped run with events, with no tools running and no approval
    // pending.
    QVERIFY(!stopped_marker::canRunAgain(nullptr));
    QVERIFY(stopped_marker::canRunAgain(runOf(QStringLiteral("vs"), &m_timings).get()));
    QVERIFY(!stopped_marker::canRunAgain(runOf(QStringLiteral("tvs"), &m_timings).get()));
    QVERIFY(!stopped_marker::canRunAgain(runOf(QStringLiteral("vsp"), &m_timings).get()));
}

void TestChatThread::followScroll()
{
    FollowScroll follow;
    // The spy counts changes in following, not every scroll call.
    QSignalSpy changes(&follow, &FollowScroll::followingChanged);
    QVERIFY(follow.following());
    // 100 from the end, a few pixels up: lets go.
    follow.onScroll(900, 1000);
    QVERIFY(follow.following());
    // Moving 3 up from 900 lets go; the first onScroll, at 100 from the end, still kept following.
    follow.onScroll(897, 1000);
    QVERIFY(!follow.following());
    QCOMPARE(changes.count(), 1);
    // Down while 300 from the end does not take hold again.
    follow.onScroll(600, 1000);
    // Moving down from 600 to 700 is still 300 from the end, so following does not resume.
    follow.onScroll(700, 1000);
    QVERIFY(!follow.following());
    // Within 89 of the end does.
    follow.onScroll(911, 1000);
    QVERIFY(follow.following());
    QCOMPARE(changes.count(), 2);
    // Content growth moves no offset: following stays, and the view is asked to move to the end.
    QVERIFY(follow.onRangeChanged());
    // The end grows from 1000 to 5000 while the offset stays at 911; this is not taken as the user
    // scrolling up.
    follow.onScroll(911, 5000);
    QVERIFY(follow.following()); // no move up: growth is not the user scrolling
    follow.onScroll(100, 5000);
    QVERIFY(!follow.following());
    // Once following has stopped, a range change no longer asks the view to move.
    QVERIFY(!follow.onRangeChanged());
}

void TestChatThread::followScrollToEnd()
{
    FollowScroll follow;
    follow.onScroll(500, 1000);
    follow.onScroll(400, 1000);
    QVERIFY(!follow.following());
    QVERIFY(!follow.scrollToEnd()); // leaves the view where the user put it
    QVERIFY(!follow.following());
    // Passing true moves to the end anyway and resumes following.
    QVERIFY(follow.scrollToEnd(true));
    QVERIFY(follow.following());
}

void TestChatThread::modelTouchesOnlyWhatChanged()
{
    ThreadModel model;
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // Five messages with a user message last, plus a run with tools claimed, give rows m0 to m4
    // and the trace at row 5.
    QList<ChatMessage> messages = messagesOf(QStringLiteral("uaua"));
    messages.append(msg(QStringLiteral("user"), QStringLiteral("go")));
    ChatRun run(&m_timings);
    // The turn's text, which the stopped marker below runs again.
    run.begin(RunOpening::turn(QStringLiteral("go"), QString(), std::nullopt));
    run.abandonStart();
    run.claimTools({});
    model.setThread(QStringLiteral("c1"), messages, &run);
    QCOMPARE(resets.count(), 1);
    QCOMPARE(model.rowCount(), 6);
    QCOMPARE(model.data(model.index(5), ThreadModel::KindRole).toInt(), int(RowKind::runTrace));

    // A streamed token: the same messages, one more event. Only the trace's row changes.
    run.appendEvent(LoopEvent{LoopKind::token, Json("x")});
    model.setThread(QStringLiteral("c1"), messages, &run);
    // The only change to the structure so far is the first reset; the token only updates a row's
    // data.
    QCOMPARE(inserted.count() + removed.count() + resets.count(), 1);
    QCOMPARE(changed.count(), 1);
    // The first argument of dataChanged is the top-left index, which is the trace's row.
    QCOMPARE(changed.first().at(0).value<QModelIndex>().row(), 5);
    QCOMPARE(model.trace().steps, 1);

    // The same again: nothing at all.
    model.setThread(QStringLiteral("c1"), messages, &run);
    QCOMPARE(changed.count(), 1);

    // The answer lands while the record still has events: it is held back after the trace.
    QList<ChatMessage> answered = messages;
    answered.append(msg(QStringLiteral("assistant"), QStringLiteral("done")));
    run.releaseTools();
    model.setThread(QStringLiteral("c1"), answered, &run);
    QCOMPARE(model.rowCount(), 7);
    QCOMPARE(inserted.count(), 1);
    // The second argument of rowsInserted is the first row inserted. The held-back answer goes in
    // at 6, after the trace at 5.
    QCOMPARE(inserted.first().at(1).toInt(), 6);
    QCOMPARE(model.message(6)->content, QStringLiteral("done"));
    QCOMPARE(removed.count(), 0);
    // The earlier rows keep their keys: their cached layouts stay valid.
    QCOMPARE(model.key(0), ThreadModel::messageKey(messages.at(0)));

    // Stopping adds the marker at the end and nothing else.
    run.stop();
    // The answer stays held back behind the trace, and the marker goes in at row 7.
    model.setThread(QStringLiteral("c1"), answered, &run);
    QCOMPARE(model.rowCount(), 8);
    QCOMPARE(inserted.count(), 2);
    QCOMPARE(inserted.last().at(1).toInt(), 7);
    QCOMPARE(model.stopped().prompt, std::optional<QString>(QStringLiteral("go")));
    QVERIFY(model.stopped().canRunAgain);

    // Another chat: one reset.
    model.setThread(QStringLiteral("c2"), messagesOf(QStringLiteral("u")), nullptr);
    QCOMPARE(resets.count(), 2);
    QCOMPARE(model.rowCount(), 1);
}

void TestChatThread::modelFollowsTheRecordOnTheSameMessages()
{
    // One list of messages, the record changing under it as a run goes: the model's rows are the
    // rule's rows after every step.
    ThreadModel model;
    const QList<ChatMessage> messages = messagesOf(QStringLiteral("uaua"));
    ChatRun run(&m_timings);
    const auto rowsOf = [&model] {
        QList<Row> out;
        for (int i = 0; i < model.rowCount(); ++i)
            out.append(model.row(i));
        return out;
    };
    // Each step changes the run in place, the way a live run would, while the messages stay the
    // same.
    const QList<std::function<void()>> steps = {
        [] {},
        [&run] { run.claimTools({}); },
        [&run] {
            run.appendEvent(LoopEvent{LoopKind::token, Json("x")});
        },
        [&run] { run.holdApproval(PendingApproval{}); },
        [&run] { run.dropApproval(); },
        [&run] {
            // The run is stopped first and then claims tools, a state that runOf cannot build.
            run.stop();
            run.claimTools({});
        },
        [&run] { run.releaseTools(); },
        [&run] { run.forgetEvents(); },
        [&run] { run.hideStoppedMarker(); },
    };
    for (const auto &step : steps) {
        step();
        model.setThread(QStringLiteral("c"), messages, &run);
        // After every step, the model's rows must be exactly what chat_thread::thread gives.
        QCOMPARE(describe(rowsOf()), describe(chat_thread::thread(messages, &run)));
        for (int i = 0; i < model.rowCount(); ++i)
            if (const ChatMessage *m = model.message(i))
                QCOMPARE(model.key(i), ThreadModel::messageKey(*m));
    }
}

void TestChatThread::modelKeepsTraceStateByChat()
{
    ThreadModel model;
    // A run with tools claimed starts with its trace open. The other run has only recorded events,
    // so its trace starts closed.
    ChatRun live(&m_timings);
    live.claimTools({});
    ChatRun done(&m_timings);
    done.forgetEvents();
    done.appendEvents({LoopEvent{LoopKind::think, Json("x")}});

    model.setThread(QStringLiteral("a"), messagesOf(QStringLiteral("u")), &live);
    QVERIFY(model.traceOpen());
    model.toggleTrace();
    QVERIFY(!model.traceOpen());
    model.setThread(QStringLiteral("b"), messagesOf(QStringLiteral("ua")), &done);
    QVERIFY(!model.traceOpen());
    model.toggleTrace();
    QVERIFY(model.traceOpen());
    // Back on the first chat, with a message more: its own state, not the row's position.
    model.setThread(QStringLiteral("a"), messagesOf(QStringLiteral("uu")), &live);
    QVERIFY(!model.traceOpen());
    model.setThread(QStringLiteral("b"), messagesOf(QStringLiteral("ua")), &done);
    QVERIFY(model.traceOpen());
    // The run of "a" ends: it collapses; a new one opens it.
    QSignalSpy opens(&model, &ThreadModel::traceOpenChanged);
    model.setThread(QStringLiteral("a"), messagesOf(QStringLiteral("uu")), &live);
    // The tools are released and the events replaced, so the run is finished but still has a trace
    // to show.
    live.releaseTools();
    live.forgetEvents();
    live.appendEvents({LoopEvent{LoopKind::think, Json("x")}});
    model.setThread(QStringLiteral("a"), messagesOf(QStringLiteral("uu")), &live);
    QVERIFY(!model.traceOpen());
    // Claiming tools again makes the run live, which opens the trace even though it was closed by
    // hand before.
    live.claimTools({});
    model.setThread(QStringLiteral("a"), messagesOf(QStringLiteral("uu")), &live);
    QVERIFY(model.traceOpen());
    QCOMPARE(opens.count(), 1);
}

void TestChatThread::webLinks_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("opens");
    // Only http and https links with a non-empty host open, and the scheme is matched in any case.
    // The scheme must come first, with no leading space, and the host may not contain a space.
    QTest::newRow("https") << "https://example.com/a?b=1" << true;
    QTest::newRow("http") << "http://example.com" << true;
    QTest::newRow("upper-case scheme") << "HTTPS://example.com/" << true;
    QTest::newRow("no host") << "http:///etc/passwd" << false;
    QTest::newRow("only the scheme") << "https://" << false;
    QTest::newRow("file") << "file:///C:/Windows/system32/calc.exe" << false;
    QTest::newRow("javascript") << "javascript:alert(1)" << false;
    QTest::newRow("mailto") << "mailto:someone@example.com" << false;
    QTest::newRow("relative") << "docs/readme.md" << false;
    QTest::newRow("climbing relative") << "../../etc/passwd" << false;
    QTest::newRow("prefix only in text") << "http:evil" << false;
    QTest::newRow("space in host") << "https://exa mple.com" << false;
    QTest::newRow("leading space") << " https://example.com" << false;
    QTest::newRow("smb share") << "\\\\server\\share\\run.exe" << false;
}

void TestChatThread::webLinks()
{
    QFETCH(QString, target);
    QFETCH(bool, opens);
    QCOMPARE(chat_links::webLink(target).has_value(), opens);
}

void TestChatThread::opensDirectly_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("opens");
    // Files are judged by their last extension, in any case, against the ones that open. A
    // trailing dot or a trailing space leaves an extension that is not on that list.
    QTest::newRow("pdf") << "report.pdf" << true;
    QTest::newRow("upper-case docx") << "Plan.DOCX" << true;
    QTest::newRow("png") << "chart.png" << true;
    QTest::newRow("csv") << "data.csv" << true;
    QTest::newRow("bat") << "deploy.bat" << false;
    QTest::newRow("double extension") << "report.pdf.exe" << false;
    QTest::newRow("trailing dot") << "report.exe." << false;
    QTest::newRow("trailing space after pdf.exe") << "report.pdf.exe " << false;
    QTest::newRow("shell script") << "setup.sh" << false;
    QTest::newRow("powershell") << "run.ps1" << false;
    QTest::newRow("shortcut") << "open.lnk" << false;
    QTest::newRow("installer") << "tool.msi" << false;
    QTest::newRow("web page") << "page.html" << false;
    QTest::newRow("svg") << "logo.svg" << false;
    QTest::newRow("macro workbook") << "book.xlsm" << false;
    QTest::newRow("jar") << "app.jar" << false;
    QTest::newRow("no extension") << "README" << false;
}

void TestChatThread::opensDirectly()
{
    QFETCH(QString, name);
    QFETCH(bool, opens);
    QCOMPARE(chat_links::opensDirectly(name), opens);
}

// The note under a user's bubble: the cut recorded at the send, else (read back from the stored
// history) the cut of the cap over the typed text, its document lines aside.
void TestChatThread::sentCut_data()
{
    QTest::addColumn<ChatMessage>("message");
    QTest::addColumn<qsizetype>("left"); // -1: no note
    QTest::addColumn<qsizetype>("head");
    // 50000 characters is over the cap, while 44000 is not. Read back from stored history, this
    // gives 7000 left out and a head of 31000.
    const QString big(50000, QLatin1Char('x'));
    QTest::newRow("short") << msg(QStringLiteral("user"), QStringLiteral("hi")) << qsizetype(-1) << qsizetype(0);
    QTest::newRow("at the cap") << msg(QStringLiteral("user"), QString(44000, QLatin1Char('x'))) << qsizetype(-1)
                                << qsizetype(0);
    QTest::newRow("read back") << msg(QStringLiteral("user"), big) << qsizetype(7000) << qsizetype(31000);
    // The document lines after the text do not change the cut.
    QTest::newRow("read back, with documents")
        << msg(QStringLiteral("user"), big + QStringLiteral("\n\U0001F4CE notes.md\n\U0001F4CE plan.txt"))
        << qsizetype(7000) << qsizetype(31000);
    QTest::newRow("an answer is never cut") << msg(QStringLiteral("assistant"), big) << qsizetype(-1) << qsizetype(0);
    ChatMessage recorded = msg(QStringLiteral("user"), big);
    recorded.sentCut = SentCut{29000, 12000, 9000};
    // The values recorded at the send are used as they are, not worked out again from the text;
    // here the head is 29000 and 9000 are left out.
    QTest::newRow("as recorded at the send") << recorded << qsizetype(9000) << qsizetype(29000);
}

void TestChatThread::sentCut()
{
    QFETCH(ChatMessage, message);
    QFETCH(qsizetype, left);
    QFETCH(qsizetype, head);
    const std::optional<SentCut> cut = chat_thread::sentCutOf(message);
    // A left of -1 means no cut is expected.
    QCOMPARE(cut.has_value(), left >= 0);
    if (!cut)
        return;
    QCOMPARE(cut->leftOut, left);
    QCOMPARE(cut->head, head);
    const QString note = visible(chat_thread::sentCutNote(*cut));
    // The note shows the left-out count formatted in English, so 7000 must appear as "7,000".
    QVERIFY2(note.contains(QLocale(QLocale::English).toString(qlonglong(left))), qPrintable(note));
    // The notice at the send says the same, with its reason in front.
    QVERIFY(visible(chat_thread::sentCutNotice(*cut)).endsWith(note));
}

QTEST_GUILESS_MAIN(TestChatThread)
#include "tst_chat_thread.moc"
