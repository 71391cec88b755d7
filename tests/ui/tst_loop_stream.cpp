// The run view widgets: rows follow the folded events once per frame and keep their state while
// rows come before them; the compact status and the live footer with their clocks and quiet
// notices; pictures in light and dark, English and Arabic (tests/screenshots/ in the build folder).
#include "ui/chat/loop_stream.h"

#include "chat/chat_run.h"
#include "core/i18n/strings.h"
#include "kit_fixture.h"
#include "run_task.h"
#include "ui/chat/live_status.h"
#include "ui/chat/output_card.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme.h"
#include "waits.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

using loop_view::RowKey;

namespace {

// Builds one loop event from a kind and a payload that is JSON null when left out, as
// footerOnlyWhileLive uses for kinds that need no payload; the payload is moved into the event.
LoopEvent ev(LoopKind kind, Json payload = Json(nullptr))
{
    return LoopEvent{kind, std::move(payload)};
}

// The activity probe's answer, without waiting.
QCoro::Task<Json> answerWith(Json answer, int *calls)
{
    // Counting inside the coroutine lets each test tell how many probes a tick or a show started.
    // The answer is taken by value when the probe starts, so a lambda that captures the Json by
    // reference, as footerQuietNotice does, hands later probes whatever was assigned last.
    ++*calls;
    co_return answer;
}

// A hand-driven time source: each RunClock it makes reads the same now through the captured this,
// so adding to now moves every clock at once. The start of 1'000'000 ms keeps now minus 600'000,
// the largest offset used, above zero.
struct FakeClock {
    qint64 now = 1'000'000;
    // Started and last stay empty unless given. The returned clock holds a pointer to this
    // FakeClock, so it must not outlive it; the member below lasts as long as the test object.
    RunClock clock(std::optional<qint64> started = std::nullopt, std::optional<qint64> last = std::nullopt)
    {
        return RunClock{started, last, [this] { return now; }};
    }
};

// Row object names in screen order, so the tests can compare whole row sequences, for example
// thought, say, say, marker.
QStringList rowNames(const LoopStream &view)
{
    QStringList out;
    for (QWidget *w : view.rows())
        out << w->objectName();
    return out;
}

// One run that touches most event kinds: two calls in one action, their observations, a patch, a
// fetch whose observation is HTML with an inline image, a subagent step, a denied egress, a
// critique, an error with an id, and two tokens, the second cut mid-word so the live answer has an
// unfinished last line. pictures expects 12 rows from these 16 events.
QList<LoopEvent> sampleRun()
{
    // The image is drawn and PNG-encoded in memory and put into the observation as a base64 data
    // URI, so the fetch card shows a picture without any file on disk.
    QImage picture(96, 48, QImage::Format_RGB32);
    picture.fill(QColor(0x25, 0x63, 0xEB));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QString png = QStringLiteral("<p>Spec</p><img src=\"data:image/png;base64,")
                        + QString::fromLatin1(bytes.toBase64()) + QStringLiteral("\">");
    return {
        ev(LoopKind::recall, Json::array({1, 2, 3})),
        ev(LoopKind::think, Json{{"text", "The user wants the parser fixed; read it first."}, {"ms", 65'000}}),
        ev(LoopKind::say, "Reading the parser and its tests."),
        ev(LoopKind::action,
           Json::array({Json{{"name", "read_file"}, {"arguments", {{"path", "src/parser/json_reader.cpp"}}}},
                        Json{{"name", "run_shell"}, {"arguments", {{"command", "ctest -R parser"}}}}})),
        ev(LoopKind::observe,
           Json{{"tool", "read_file"}, {"observation", "#include \"json_reader.h\"\n\nint parse();"}}),
        ev(LoopKind::observe,
           Json{{"tool", "run_shell"}, {"observation", "ERROR: 2 tests failed\nparser_depth\nparser_utf8"}}),
        ev(LoopKind::action,
           Json{
               {"name", "apply_patch"},
               {"arguments",
                {{"path", "src/parser/json_reader.cpp"},
                 {"patch",
                  "<<<<<<< SEARCH\n  return parse(s, 0);\n=======\n  return parse(s, kMaxDepth);\n>>>>>>> REPLACE"}}}}),
        ev(LoopKind::observe, Json{{"tool", "apply_patch"}, {"observation", "Applied 1 edit."}}),
        ev(LoopKind::action, Json{{"name", "fetch_url"}, {"arguments", {{"url", "https://example.org/spec"}}}}),
        ev(LoopKind::observe, Json{{"tool", "fetch_url"}, {"observation", png.toStdString()}}),
        ev(LoopKind::subagent, Json{{"name", "scout"},
                                    {"kind", "action"},
                                    {"payload", Json::array({Json{{"name", "grep"}}, Json{{"name", "read_file"}}})}}),
        ev(LoopKind::egressDenied, Json{{"tool", "fetch_url"}, {"reason", "not allowed"}}),
        ev(LoopKind::critique, "Check the UTF-8 case too."),
        ev(LoopKind::error, Json{{"error", "Tool timed out"}, {"error_id", "E-42-7f"}}),
        ev(LoopKind::token, "The parser now stops at the **depth cap**.\n"),
        ev(LoopKind::token, "Both tests pass ag"),
    };
}

} // namespace

// QtTest calls initTestCase once, then each private slot in order with cleanup after each, all on
// one object, so m_clock and any global theme or language carry over from one test to the next
// unless reset.
class TestLoopStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void rowsComeOncePerFrame();
    void headingsFollowPhases();
    void openCardStaysWithItsCall();
    void newRunStartsAfresh();
    void liveAnswerSplitsAtTheLastLine();
    void finalAnswerClearsManyAnswersAtOnce();
    void finalAnswerOverFramesEndsAsAFreshBuild();
    void errorIdChip();
    void footerOnlyWhileLive();
    void footerQuietNotice();
    void footerDropsLateProbe();
    void footerProbesAgainWhenShownWhileQuiet();
    void statusClocksAndSteps();
    void statusTakesNoSpaceWhenNotLive();
    void servicesOfARunRecord();
    void viewsOfARecordFollowItsNextRun();
    void themeAndLanguageChangesRestyle();
    void pictures_data();
    void pictures();

private:
    // Never reset between tests; every test reads times relative to m_clock.now, so whatever an
    // earlier test added to it does not matter.
    FakeClock m_clock;
};

void TestLoopStream::initTestCase()
{
    // Every test starts from the light theme, whatever the platform palette is.
    theme::apply(theme::buildLightTheme());
}

void TestLoopStream::cleanup()
{
    // Language, layout direction and theme are global to the application. Several tests change
    // them, and later tests compare English strings such as "The run failed" and "Thinking…",
    // which would fail if Arabic or right to left were left behind.
    L10nX::setLanguage(QStringLiteral("en"));
    QApplication::setLayoutDirection(Qt::LeftToRight);
    theme::apply(theme::buildLightTheme());
}

void TestLoopStream::rowsComeOncePerFrame()
{
    LoopStream view;
    for (int n = 0; n < 50; ++n)
        view.append(ev(LoopKind::say, QStringLiteral("step %1").arg(n).toStdString()));
    // append only queues the events; the rows are built when the next frame comes, which the
    // waiting compare below allows for.
    QVERIFY(view.rows().isEmpty()); // nothing laid out before the frame
    BX_TRY_COMPARE(view.rows().size(), 50);
    // The model has folded all 50 events even though their rows were laid out in one batch.
    QCOMPARE(view.model().eventCount(), 50);
}

void TestLoopStream::headingsFollowPhases()
{
    LoopStream view;
    // A heading shows only where a row's phase differs from the row before: the thought opens
    // reasoning, the first say opens working, the second say shares its phase and has none, and
    // the denied tool opens security.
    view.setEvents({ev(LoopKind::think, "t"), ev(LoopKind::say, "a"), ev(LoopKind::say, "b"),
                    ev(LoopKind::policyDenied, Json{{"tool", "x"}})});
    view.flush();
    QCOMPARE(rowNames(view), (QStringList{"loopRow_thought", "loopRow_say", "loopRow_say", "loopRow_marker"}));
    QStringList headings;
    for (QWidget *row : view.rows()) {
        auto *h = row->findChild<QWidget *>(QStringLiteral("loopPhaseHeading"));
        headings << (h && !h->isHidden() ? h->accessibleName() : QString());
    }
    QCOMPARE(headings, (QStringList{"REASONING", "WORKING", "", "SECURITY"}));
    auto *first = view.rows().first()->findChild<QWidget *>(QStringLiteral("loopPhaseHeading"));
    // English headings are letter-spaced; the Arabic check below expects zero.
    QVERIFY(first->font().letterSpacing() > 0);

    // A row placed before others (the answer at its first, blank token) moves the headings.
    view.append(ev(LoopKind::token, " "));
    // The blank token makes the live answer row at index 4, before the say "c" that came after it,
    // so "c" now follows the answer and must show its heading again.
    view.append(ev(LoopKind::say, "c"));
    view.append(ev(LoopKind::token, "answer"));
    view.flush();
    QCOMPARE(rowNames(view).at(4), QStringLiteral("loopRow_liveAnswer"));
    QCOMPARE(rowNames(view).at(5), QStringLiteral("loopRow_say"));
    auto *after = view.rows().at(5)->findChild<QWidget *>(QStringLiteral("loopPhaseHeading"));
    QVERIFY(!after->isHidden());

    // Arabic headings are not letter-spaced.
    L10nX::setLanguage(QStringLiteral("ar"));
    // A fresh view picks up Arabic at build time; cleanup puts English back afterwards.
    LoopStream arabic;
    arabic.setEvents({ev(LoopKind::think, "t")});
    arabic.flush();
    auto *heading = arabic.rows().first()->findChild<QWidget *>(QStringLiteral("loopPhaseHeading"));
    QCOMPARE(heading->accessibleName(), L10nX::tr(QStringLiteral("phase_reasoning")));
    QCOMPARE(heading->font().letterSpacing(), 0.0);
}

void TestLoopStream::openCardStaysWithItsCall()
{
    LoopStream view;
    // The leading token is only spaces, so at first the view holds just the card; the answer row
    // appears once text arrives.
    view.setEvents({ev(LoopKind::token, "  "),
                    ev(LoopKind::action, Json{{"name", "run_shell"}, {"args", {{"command", "ls"}}}}),
                    ev(LoopKind::observe, Json{{"observation", "a\nb"}})});
    view.flush();
    // The card is looked up by key rather than by position, since the answer row appearing in
    // front of it changes its index.
    QWidget *row = view.rowWidget(RowKey{1, RowKey::card, 0});
    QVERIFY(row);
    auto *card = row->findChild<OutputCard *>();
    card->setOpen(true);
    // The answer row appears at position 0, before the card: the same card stays open.
    view.append(ev(LoopKind::token, "now text"));
    view.flush();
    QCOMPARE(rowNames(view), (QStringList{"loopRow_liveAnswer", "loopRow_card"}));
    // The same widget pointer means the row was kept and moved, not rebuilt; that is why the open
    // state set on the card survives.
    QCOMPARE(view.rowWidget(RowKey{1, RowKey::card, 0}), row);
    QVERIFY(card->isOpen());
    // Its observation arriving later keeps it open too.
    view.append(ev(LoopKind::observe, Json{{"observation", "again"}}));
    view.flush();
    QVERIFY(card->isOpen());
    // The later observation replaces the earlier "a\nb" instead of being added to it.
    QCOMPARE(card->card().observation, QStringLiteral("again"));
}

void TestLoopStream::newRunStartsAfresh()
{
    LoopStream view;
    QList<LoopEvent> events{ev(LoopKind::say, "one"), ev(LoopKind::say, "two")};
    view.setEvents(events);
    view.flush();
    events.append(ev(LoopKind::say, "three"));
    // A list that begins with every event already shown counts as the same run grown longer.
    view.setEvents(events); // an extension: only the new event is folded
    view.flush();
    QCOMPARE(view.rows().size(), 3);
    // This list is no extension of the last one, so the view drops its rows and folds it anew: one
    // thought row.
    view.setEvents({ev(LoopKind::think, "other run")});
    view.flush();
    QCOMPARE(rowNames(view), QStringList{"loopRow_thought"});
    // An empty list leaves no rows at all.
    view.setEvents({});
    view.flush();
    QVERIFY(view.rows().isEmpty());
}

void TestLoopStream::liveAnswerSplitsAtTheLastLine()
{
    LoopStream view;
    // Completed lines go to the markdown part, and the unfinished tail after the last newline
    // stays in the line part.
    view.setEvents({ev(LoopKind::token, "# Title\nSecond li")});
    view.flush();
    QWidget *row = view.rows().first();
    auto *done = row->findChild<MarkdownView *>(QStringLiteral("loopLiveAnswerDone"));
    auto *line = row->findChild<QWidget *>(QStringLiteral("loopLiveAnswerLine"));
    QVERIFY(!done->isHidden());
    QCOMPARE(done->markdown(), QStringLiteral("# Title"));
    // While the answer is still live its finished part cannot be selected with the mouse.
    QVERIFY(!(done->textInteractionFlags() & Qt::TextSelectableByMouse));
    QCOMPARE(line->accessibleName(), QStringLiteral("Second li"));
    view.append(ev(LoopKind::finalAnswer, Json{{"answer", "x"}}));
    view.flush();
    // The final answer removes the live answer row; with no other events nothing is left.
    QVERIFY(view.rows().isEmpty());
}

// A long run's answers, split by phase changes, all go when the final answer comes: off the
// screen and out of the column in that frame, their widgets soon after.
void TestLoopStream::finalAnswerClearsManyAnswersAtOnce()
{
    QList<LoopEvent> events;
    // Each token is followed by a phase event, so there are 120 separate answer segments, each
    // with its own markdown view; a say comes at n = 0, 10 … 110, which makes 12 say rows.
    for (int n = 0; n < 120; ++n) {
        events.append(ev(LoopKind::token, QStringLiteral("## Part %1\nwords of part %1").arg(n).toStdString()));
        events.append(ev(LoopKind::phase, n % 2 ? "answer" : "image_description"));
        if (n % 10 == 0)
            events.append(ev(LoopKind::say, QStringLiteral("step %1").arg(n).toStdString()));
    }
    QWidget host;
    auto *column = new QVBoxLayout(&host);
    auto *view = new LoopStream;
    column->addWidget(view);
    column->addStretch();
    view->setEvents(events);
    view->flush();
    // The host is shown at full height so the answers are really visible, which is what the check
    // that they were hidden needs.
    host.resize(600, 4000);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    QCOMPARE(view->findChildren<MarkdownView *>().size(), 120);
    // The column's height with every answer still in it, the measure for the drop after the final
    // answer.
    const int tall = view->heightForWidth(600);

    events.append(ev(LoopKind::finalAnswer, Json{{"answer", "x"}}));
    view->setEvents(events);
    view->flush();
    // In the same flush the column holds only the 12 say rows, though the answer widgets still
    // exist, hidden.
    QCOMPARE(rowNames(*view), QStringList(12, QStringLiteral("loopRow_say")));
    for (MarkdownView *answer : view->findChildren<MarkdownView *>())
        QVERIFY(!answer->isVisible());
    LoopStream fresh;
    fresh.setEvents(events);
    fresh.flush();
    // Without this layout pass heightForWidth would still include the removed answers.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest); // the frame's layout pass
    QVERIFY(view->heightForWidth(600) < tall);
    QCOMPARE(view->heightForWidth(600), fresh.heightForWidth(600));
    // The answer widgets themselves are deleted later, so this waits for them.
    BX_TRY_VERIFY(view->findChildren<MarkdownView *>().isEmpty());
    QCOMPARE(rowNames(*view).size(), 12);
}

// Left to its frames, a long run's answers go over a few of them; rows that come meanwhile keep
// their places, and the view ends the way a fresh build of the same events is, its end in view.
void TestLoopStream::finalAnswerOverFramesEndsAsAFreshBuild()
{
    QList<LoopEvent> events;
    // 200 rounds of say, token and phase give 600 events and 400 rows: 200 says and 200 answer
    // segments.
    for (int n = 0; n < 200; ++n) {
        events.append(ev(LoopKind::say, QStringLiteral("step %1").arg(n).toStdString()));
        events.append(ev(LoopKind::token, QStringLiteral("part %1").arg(n).toStdString()));
        events.append(ev(LoopKind::phase, n % 2 ? "answer" : "image_description"));
    }
    QScrollArea area;
    area.resize(640, 600);
    area.setWidgetResizable(true);
    auto *view = new LoopStream;
    area.setWidget(view);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area, waits::kLimitMs));
    view->setEvents(events);
    // No flush here: the rows are built over the frames that the waiting compare lets run.
    BX_TRY_COMPARE(view->rows().size(), 400);
    QScrollBar *bar = area.verticalScrollBar();
    BX_TRY_VERIFY(bar->maximum() > 0);
    // The view starts scrolled to its end, which the final check requires it to keep.
    bar->setValue(bar->maximum());

    events.append(ev(LoopKind::finalAnswer, Json{{"answer", "x"}}));
    view->setEvents(events);
    QTest::qWait(20); // a frame: some answers are gone; a theme and a step come while others still leave
    theme::apply(theme::buildDarkTheme());
    events.append(ev(LoopKind::say, "after the answer"));
    view->setEvents(events);

    // The fresh view folds the whole list at once, the result that the view built in stages must
    // match.
    LoopStream fresh;
    fresh.setEvents(events);
    fresh.flush();
    BX_TRY_COMPARE(rowNames(*view), rowNames(fresh));
    BX_TRY_VERIFY(view->findChildren<MarkdownView *>().isEmpty());
    // Only parts visible within their row count, so widgets that are hidden but not yet deleted
    // make no difference.
    auto texts = [](const LoopStream &v) {
        QStringList out;
        for (QWidget *row : v.rows())
            for (QWidget *part : row->findChildren<QWidget *>())
                if (part->isVisibleTo(row))
                    out << part->accessibleName();
        return out;
    };
    QCOMPARE(texts(*view), texts(fresh));
    QCOMPARE(view->heightForWidth(600), fresh.heightForWidth(600));
    // The scroll bar is still at its maximum after the answers are gone and the new step has come,
    // so the view stayed at its end.
    BX_TRY_COMPARE(bar->value(), bar->maximum());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QWidget *last = view->rows().last();
    // The last row carries its text either as its own accessible name or as that of its loopText
    // child, so both are tried.
    QCOMPARE(last->accessibleName().isEmpty() ? last->findChild<QWidget *>(QStringLiteral("loopText"))->accessibleName()
                                              : last->accessibleName(),
             QStringLiteral("after the answer"));
    // The last row's rectangle, mapped into the viewport, overlaps it: the newest step is on
    // screen.
    QVERIFY(area.viewport()->rect().intersects(QRect(last->mapTo(area.viewport(), QPoint(0, 0)), last->size())));
}

void TestLoopStream::errorIdChip()
{
    LoopStream view;
    // The second error has only blank text and no id, to check the fallbacks.
    view.setEvents({ev(LoopKind::error, Json{{"error", "boom"}, {"error_id", "E-9"}}), ev(LoopKind::error, "  ")});
    view.flush();
    auto *chip = view.rows().at(0)->findChild<QLabel *>(QStringLiteral("loopErrorId"));
    QVERIFY(chip && !chip->isHidden());
    QCOMPARE(chip->text(), QStringLiteral("E-9"));
    // The chip's tooltip comes from the diag_id_help string, and the chip can be selected so the
    // id can be copied.
    QCOMPARE(chip->toolTip(), L10nX::tr(QStringLiteral("diag_id_help")));
    QVERIFY(chip->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(view.rows().at(1)->findChild<QLabel *>(QStringLiteral("loopErrorId"))->isHidden());
    // With blank text the error row is announced with the generic English sentence; cleanup
    // guarantees English here.
    QCOMPARE(view.rows().at(1)->findChild<QWidget *>(QStringLiteral("loopError"))->accessibleName(),
             QStringLiteral("The run failed"));
}

void TestLoopStream::footerOnlyWhileLive()
{
    LoopStream view;
    // Neither kind makes a row, yet the footer shows, since a new view counts as live.
    view.setEvents({ev(LoopKind::message), ev(LoopKind::approvalRequired)});
    view.flush();
    QVERIFY(view.rows().isEmpty());
    QVERIFY(!view.footer()->isHidden());
    view.setLive(false);
    QVERIFY(view.footer()->isHidden());
}

void TestLoopStream::footerQuietNotice()
{
    int calls = 0;
    Json answer = Json::object();
    bool tools = false;
    LiveServices services;
    // The run started 125 s ago and its last event is now.
    services.clock = m_clock.clock(m_clock.now - 125'000, m_clock.now);
    services.toolsRunning = [&tools] { return tools; };
    services.probeActivity = [&answer, &calls] { return answerWith(answer, &calls); };
    LiveFooter footer(services);
    footer.setProgress(3, 1);
    // 125'000 ms is shown as 2m 05s in the footer.
    QCOMPARE(footer.statistics(), QStringLiteral("1 step · 2m 05s"));

    footer.tick();
    m_clock.now += 119'000;
    // At 119 s since the last event there is no notice and no probe yet.
    footer.tick();
    QVERIFY(!footer.notice());
    QCOMPARE(calls, 0);
    m_clock.now += 1'000;
    // The tick at 120 s since the last event starts one probe and shows a notice. The empty answer
    // has no processing flag, so the notice does not say the model is processing.
    footer.tick();
    QCOMPARE(calls, 1);
    QVERIFY(footer.probing());
    QVERIFY(footer.notice());
    QVERIFY(!footer.notice()->processing);
    // The number is isolated inside the sentence.
    QVERIFY(footer.notice()->text.contains(QStringLiteral("\u20682\u2069 min")));

    // A new event ends the quiet spell and forgets the activity.
    footer.setProgress(4, 1);
    footer.tick();
    QVERIFY(!footer.notice());
    QVERIFY(!footer.probing());

    // While a client tool runs nothing is shown however long it takes.
    tools = true;
    // 600 s of silence with a client tool running still shows nothing.
    m_clock.now += 600'000;
    footer.tick();
    QVERIFY(!footer.notice());

    // The model is busy with a long prompt.
    tools = false;
    // Because the probe lambda captures answer by reference, the next probe sees this processing
    // answer with its 12'400 prompt tokens.
    answer = Json{{"processing", true}, {"models", {{{"processing", true}, {"prompt_tokens", 12'400}}}}};
    m_clock.now += 130'000;
    footer.tick();
    // The probe's result may arrive after the tick, so this waits for the processing notice.
    BX_TRY_VERIFY(footer.notice() && footer.notice()->processing);
    // 12'400 tokens are rounded to 12k in the notice, the number isolated as above.
    QVERIFY(footer.notice()->text.contains(QStringLiteral("\u206812\u2069k")));
}

void TestLoopStream::footerDropsLateProbe()
{
    int calls = 0;
    LiveServices services;
    // Both the start and the last event lie 600 s back, long past the 120 s seen above.
    services.clock = m_clock.clock(m_clock.now - 600'000, m_clock.now - 600'000);
    services.probeActivity = [&calls] { return answerWith(Json{{"processing", true}}, &calls); };
    // Heap-allocated with no parent and deleted at the end, so the footer is destroyed while its
    // probe's result has already come.
    auto *footer = new LiveFooter(services);
    // Made late for a run quiet for ten minutes: quiet at its first tick.
    footer->tick();
    QCOMPARE(calls, 1);
    BX_TRY_VERIFY(footer->notice() && footer->notice()->processing);
    delete footer;
}

void TestLoopStream::footerProbesAgainWhenShownWhileQuiet()
{
    int calls = 0;
    LiveServices services;
    // Quiet for 300 s from the start, so the first tick probes.
    services.clock = m_clock.clock(m_clock.now - 300'000, m_clock.now - 300'000);
    services.probeActivity = [&calls] { return answerWith(Json::object(), &calls); };
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *footer = new LiveFooter(services);
    layout->addWidget(footer);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    footer->tick();
    QCOMPARE(calls, 1);
    QVERIFY(footer->probing());
    footer->hide();
    // Hiding the footer stops its probing.
    QVERIFY(!footer->probing());
    footer->show();
    // Showing it again while the run is still quiet probes again at once, with no tick needed.
    QCOMPARE(calls, 2);
    QVERIFY(footer->probing());
    QVERIFY(footer->notice() && !footer->notice()->processing);
}

void TestLoopStream::statusClocksAndSteps()
{
    LiveServices services;
    // The run started ten minutes before this status was made (a chat switch): its clock says so.
    services.clock = m_clock.clock(m_clock.now - 600'000);
    ThinkingStatus status(services);
    QCOMPARE(status.label(), QStringLiteral("Thinking…"));
    // The status shows the elapsed time in plain seconds, unlike the footer's minutes and seconds.
    QCOMPARE(status.statistics(), QStringLiteral("600s"));
    status.setEvents({ev(LoopKind::action, Json{{"tool", "git_status"}}),
                      ev(LoopKind::subagent, Json{{"name", "s"}, {"kind", "action"}})});
    QCOMPARE(status.statistics(), QStringLiteral("2 steps · 600s"));
    // The label follows the latest step, here the subagent's name and kind.
    QCOMPARE(status.label(), QStringLiteral("🔹 s · action…"));
    status.append(ev(LoopKind::say, QString(200, QLatin1Char('a')).toStdString()));
    // A long say is cut to 120 characters plus an ellipsis in the label; the detail keeps all 200.
    QCOMPARE(status.label(), QString(120, QLatin1Char('a')) + QStringLiteral("…"));
    QCOMPARE(status.detail(), QString(200, QLatin1Char('a')));
    status.append(ev(LoopKind::token, "Hello"));
    // Once answer tokens arrive the detail is cleared and the tail shows the answer text.
    QVERIFY(status.detail().isEmpty());
    QCOMPARE(status.tail(), QStringLiteral("Hello"));
    QVERIFY(status.heightForWidth(400) > 0);
}

void TestLoopStream::statusTakesNoSpaceWhenNotLive()
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *status = new ThinkingStatus(LiveServices{});
    layout->addWidget(status);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    QVERIFY(status->isVisible());
    status->setLive(false);
    // Not live, the status hides itself, and heightForWidth is 0 so its layout gives it no space.
    QVERIFY(!status->isVisible());
    QCOMPARE(status->heightForWidth(400), 0);
    status->setLive(true);
    QVERIFY(status->isVisible());
}

void TestLoopStream::servicesOfARunRecord()
{
    RunTimings timings;
    qint64 wall = 5'000;
    // The record's times come from this variable, so the test moves it between steps.
    timings.wallMs = [&wall] { return wall; };
    ChatRun run(&timings);
    run.begin(RunOpening::turn(QString(), QString(), std::nullopt));
    wall = 9'000;
    run.receiveEvent(LoopEvent{LoopKind::think, Json("a")});
    const LiveServices services = liveServicesOf(run, {});
    // The run began at 5'000 and its event came at 9'000.
    QCOMPARE(services.clock.startedAt(), 5'000);
    QCOMPARE(services.clock.lastEventAt(), 9'000);
    // The record's next run: read from the record, not kept from the first.
    wall = 20'000;
    run.begin(RunOpening::turn(QString(), QString(), std::nullopt));
    // The services built earlier now report the second run's start for both times, so they read
    // the record on each call rather than keeping the first run's values.
    QCOMPARE(services.clock.startedAt(), 20'000);
    QCOMPARE(services.clock.lastEventAt(), 20'000);
    QVERIFY(!services.toolsRunning());
    run.claimTools({});
    // Even an empty claim counts as tools running.
    QVERIFY(services.toolsRunning());
    // The empty probe passed to liveServicesOf leaves probeActivity unset.
    QVERIFY(!services.probeActivity);
}

void TestLoopStream::viewsOfARecordFollowItsNextRun()
{
    // The thread keeps its views of a chat's run record for the record's next run: their clocks
    // count from that run's start, and the last run's quiet spell is over.
    RunTimings timings;
    // The first run begins 300 s before the test clock's now.
    qint64 wall = m_clock.now - 300'000;
    timings.wallMs = [&wall] { return wall; };
    ChatRun run(&timings);
    run.begin(RunOpening::turn(QString(), QString(), std::nullopt));
    int calls = 0;
    LiveServices services = liveServicesOf(run, [&calls] { return answerWith(Json::object(), &calls); });
    // The services read the record's times but take now from the test clock, so elapsed time is
    // m_clock.now minus the record's wall times.
    services.clock.nowMs = [this] { return m_clock.now; };
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *status = new ThinkingStatus(services);
    auto *footer = new LiveFooter(services);
    layout->addWidget(status);
    layout->addWidget(footer);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    footer->setProgress(2, 1);
    footer->tick();
    // 300 s since the start, shown as 300s in the status and 5m 00s in the footer; the run has
    // been quiet that long, so the tick probes once.
    QCOMPARE(status->statistics(), QStringLiteral("300s"));
    QCOMPARE(footer->statistics(), QStringLiteral("1 step · 5m 00s"));
    QVERIFY(footer->notice());
    QCOMPARE(calls, 1);
    footer->hide();

    // The next turn: the record starts again, with as many events so far as the last run had.
    m_clock.now += 1'000;
    wall = m_clock.now;
    // The second run begins at the test clock's now.
    run.begin(RunOpening::turn(QString(), QString(), std::nullopt));
    m_clock.now += 1'500;
    footer->show();
    // 1'500 ms after the new start shows as 1s, whole seconds only.
    QCOMPARE(status->statistics(), QStringLiteral("1s"));
    QCOMPARE(footer->statistics(), QStringLiteral("1 step · 1s"));
    QVERIFY(!footer->notice());
    QVERIFY(!footer->probing());
    // Showing the footer during a new run that is not yet quiet starts no probe.
    QCOMPARE(calls, 1);
    footer->tick();
    QVERIFY(!footer->notice());
    // Quiet again only 120 seconds after the record's own latest event.
    m_clock.now += 118'000;
    // At 119.5 s since the new start there is still no notice.
    footer->tick();
    QVERIFY(!footer->notice());
    m_clock.now += 1'000;
    // At 120.5 s the footer is quiet again and probes a second time.
    footer->tick();
    QVERIFY(footer->notice());
    QCOMPARE(calls, 2);
}

void TestLoopStream::themeAndLanguageChangesRestyle()
{
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    auto *view = new LoopStream;
    layout->addWidget(view);
    view->setEvents(sampleRun());
    view->flush();
    host.resize(640, 900);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    const qsizetype rows = view->rows().size();
    // Rows are restyled on the next frame, never inside Qt's palette pass.
    theme::apply(theme::buildDarkTheme());
    // The new say arrives between two theme changes, before any frame has run.
    view->append(ev(LoopKind::say, "more"));
    theme::apply(theme::buildLightTheme());
    // A frame later the appended row is there.
    BX_TRY_COMPARE(view->rows().size(), rows + 1);
    L10nX::setLanguage(QStringLiteral("ar"));
    // After the language change the flush restyles the existing rows: the first row, the recall,
    // now has the Arabic recall heading.
    view->flush();
    auto *heading = view->rows().first()->findChild<QWidget *>(QStringLiteral("loopPhaseHeading"));
    QCOMPARE(heading->accessibleName(), L10nX::tr(QStringLiteral("phase_recall")));
}

void TestLoopStream::pictures_data()
{
    addLookRows();
}

void TestLoopStream::pictures()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    theme::apply(dark ? theme::buildDarkTheme() : theme::buildLightTheme());
    L10nX::setLanguage(language);
    // Arabic rows also switch the whole application to right to left; cleanup switches it back.
    QApplication::setLayoutDirection(language == QLatin1String("ar") ? Qt::RightToLeft : Qt::LeftToRight);

    LiveServices services;
    // The last-event time lies 130 s back, beyond the 120 s quiet threshold seen in the footer
    // tests.
    services.clock = m_clock.clock(m_clock.now - 125'000, m_clock.now - 130'000);
    QWidget host;
    host.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&host);
    auto *status = new ThinkingStatus(services);
    layout->addWidget(status);
    auto *view = new LoopStream(services);
    layout->addWidget(view);
    layout->addStretch();
    const QList<LoopEvent> events = sampleRun();
    status->setEvents(events);
    view->setEvents(events);
    view->flush();
    // Every card except the terminal ones is opened so that its contents appear in the picture.
    for (QWidget *row : view->rows()) {
        if (auto *card = row->findChild<OutputCard *>(); card && card->card().kind != CardKind::terminal)
            card->setOpen(true);
    }
    view->footer()->tick();
    host.resize(640, 1400);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host, waits::kLimitMs));
    QTest::qWait(80);
    // Once the first layout has settled, the host is shrunk to its content height plus 40 px, so
    // the picture has no empty space at the bottom.
    host.resize(640, layout->sizeHint().height() + 40);
    QTest::qWait(300); // past the label's cross-fade
    const QImage shot = host.grab().toImage();
    const QString name =
        QStringLiteral("loop_stream_%1_%2.png").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"), language);
    QVERIFY(shot.save(screenshotPath(name)));
    QVERIFY(status->isVisible());
    // sampleRun's 16 events fold into 12 rows.
    QCOMPARE(view->rows().size(), 12);
}

// QTEST_MAIN sets up a QApplication here, which the widgets need.
QTEST_MAIN(TestLoopStream)
#include "tst_loop_stream.moc"
