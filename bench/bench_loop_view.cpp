// The run view's models on a long run: folding a 5,000-event run from scratch, and what one more
// event costs at the end of it next to the same event early in a run (the fold must not grow with
// the run). Figures are printed, not asserted.

#include "chat/loop_view.h"
#include "chat/thinking.h"

#include "random_events.h"

#include <QElapsedTimer>
#include <QTest>

namespace {

constexpr int kRun = 5'000;

// A long run as an agent streams it: mostly answer tokens, tool calls and their results, some
// thoughts, sub-agents and refusals.
QList<LoopEvent> longRun(int length)
{
    RandomEvents random(20'260'101);
    return random.run(length);
}

// Nanoseconds per event of folding `probe` after a prefix of `prefix` events.
double costAfter(const QList<LoopEvent> &events, int prefix, const QList<LoopEvent> &probe)
{
    constexpr int rounds = 20;
    qint64 total = 0;
    for (int r = 0; r < rounds; ++r) {
        loop_view::LoopFolder folder;
        thinking::StatusFolder status;
        for (int n = 0; n < prefix; ++n) {
            folder.append(events.at(n));
            status.append(events.at(n));
        }
        QElapsedTimer clock;
        clock.start();
        for (const LoopEvent &e : probe) {
            folder.append(e);
            status.append(e);
            (void)status.tail();
        }
        total += clock.nsecsElapsed();
    }
    return double(total) / rounds / probe.size();
}

} // namespace

class BenchLoopView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void foldWholeRun();
    void oneMoreEvent();
};

void BenchLoopView::foldWholeRun()
{
    const QList<LoopEvent> events = longRun(kRun);
    QBENCHMARK {
        loop_view::LoopFolder folder;
        for (const LoopEvent &e : events)
            folder.append(e);
    }
}

void BenchLoopView::oneMoreEvent()
{
    const QList<LoopEvent> events = longRun(kRun + 200);
    const QList<LoopEvent> probe = events.mid(kRun, 200);
    const double early = costAfter(events, 100, probe);
    const double late = costAfter(events, kRun, probe);
    qInfo("one event after 100 events: %.0f ns; after %d events: %.0f ns (ratio %.2f)", early, kRun, late,
          late / early);

    // One more answer token at the end of a long answer.
    QList<LoopEvent> tokens;
    for (int n = 0; n < kRun; ++n)
        tokens.append(LoopEvent{LoopKind::token, Json(n % 12 ? "word " : "line\n")});
    const QList<LoopEvent> more = tokens.mid(0, 200);
    const double tokenEarly = costAfter(tokens, 100, more);
    const double tokenLate = costAfter(tokens, kRun - 200, more);
    qInfo("answer token at 100: %.0f ns; at %d: %.0f ns (ratio %.2f)", tokenEarly, kRun, tokenLate,
          tokenLate / tokenEarly);
}

QTEST_GUILESS_MAIN(BenchLoopView)
#include "bench_loop_view.moc"
