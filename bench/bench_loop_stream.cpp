// The event view widget on a long run: one more event (folded, its row made or changed, the
// column laid out and painted) after 100 events and after 5,000, and answer tokens streamed into
// the live row of a long run, with the slowest single update. Figures are printed, not asserted.
// Run with QT_QPA_PLATFORM=offscreen.

#include "ui/chat/loop_stream.h"
#include "ui/kit/theme.h"

#include "random_events.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTest>

namespace {

// One update as the thread would see it: the view folds, lays out and paints.
qint64 update(QScrollArea &area, LoopStream &view, const LoopEvent &event)
{
    QElapsedTimer clock;
    clock.start();
    view.append(event);
    view.flush();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    view.resize(view.width(), view.heightForWidth(view.width()));
    area.viewport()->repaint();
    return clock.nsecsElapsed();
}

struct Figures {
    double meanUs = 0;
    double worstUs = 0;
};

Figures measure(int prefix, const QList<LoopEvent> &probe)
{
    RandomEvents random(77);
    QScrollArea area;
    area.resize(720, 900);
    auto *view = new LoopStream;
    area.setWidget(view);
    area.setWidgetResizable(false);
    view->resize(700, 100);
    area.show();
    // No final answer in the run: the streamed tokens go on showing in the live row.
    QList<LoopEvent> run = random.run(prefix);
    run.removeIf([](const LoopEvent &e) { return e.kind == LoopKind::finalAnswer; });
    view->setEvents(run);
    view->flush();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The first update polishes and lays out every row once; it is not what streaming costs.
    update(area, *view, LoopEvent{LoopKind::say, Json("warm up")});
    qint64 total = 0;
    qint64 worst = 0;
    for (const LoopEvent &e : probe) {
        const qint64 ns = update(area, *view, e);
        total += ns;
        worst = qMax(worst, ns);
    }
    return {double(total) / probe.size() / 1000.0, double(worst) / 1000.0};
}

} // namespace

class BenchLoopStream : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase() { theme::apply(theme::buildDarkTheme()); }
    void oneMoreEvent();
    void streamedTokens();
};

void BenchLoopStream::oneMoreEvent()
{
    RandomEvents random(5);
    const QList<LoopEvent> probe = random.run(100);
    const Figures early = measure(100, probe);
    const Figures late = measure(5'000, probe);
    qInfo("one event after 100 events: %.0f us (worst %.0f); after 5,000: %.0f us (worst %.0f); ratio %.2f",
          early.meanUs, early.worstUs, late.meanUs, late.worstUs, late.meanUs / early.meanUs);
}

void BenchLoopStream::streamedTokens()
{
    QList<LoopEvent> tokens;
    tokens.append(LoopEvent{LoopKind::phase, Json("answer")});
    for (int n = 0; n < 1'000; ++n)
        tokens.append(LoopEvent{LoopKind::token, Json(n % 15 ? "word " : "end of a line\n")});
    const Figures early = measure(100, tokens);
    const Figures late = measure(5'000, tokens);
    qInfo("answer token after 100 events: %.0f us (worst %.0f); after 5,000: %.0f us (worst %.0f); ratio %.2f",
          early.meanUs, early.worstUs, late.meanUs, late.worstUs, late.meanUs / early.meanUs);
}

QTEST_MAIN(BenchLoopStream)
#include "bench_loop_stream.moc"
