// The event view widget on a long run: one more event (folded, its row made or changed, the
// column laid out and painted) after 100 events and after 5,000, and answer tokens streamed into
// the live row of a long run, with the slowest single update; a growing Markdown answer of
// 10,000 tokens in the view the way the thread holds it, and the longest event once the final
// answer ends a run. Figures are printed, not asserted. Run with QT_QPA_PLATFORM=offscreen.

#include "ui/chat/loop_stream.h"
#include "ui/kit/theme.h"

#include "random_events.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>

#include <array>

#include <time.h>

namespace {

// This thread's processor time: on a busy machine the wall clock counts the time others ran too.
qint64 cpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The application that times every event it delivers (the outermost ones), while asked to.
class TimingApp : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (!m_timing || m_depth > 0)
            return QApplication::notify(receiver, event);
        ++m_depth;
        QElapsedTimer clock;
        clock.start();
        const qint64 cpu = cpuNs();
        const bool done = QApplication::notify(receiver, event);
        const qint64 ns = clock.nsecsElapsed();
        m_longest = qMax(m_longest, ns);
        m_longestCpu = qMax(m_longestCpu, cpuNs() - cpu);
        // A frame's worth or more: say what it was, so a long event can be found.
        if (ns > 16'000'000)
            qInfo("  slow event: %s (%s) type %d, %.3f ms (%.3f ms processor)", receiver->metaObject()->className(),
                  qPrintable(receiver->objectName()), int(event->type()), double(ns) / 1e6,
                  double(cpuNs() - cpu) / 1e6);
        --m_depth;
        return done;
    }
    void startTiming()
    {
        m_timing = true;
        m_longest = 0;
        m_longestCpu = 0;
    }
    // The longest processor time of one event in the last timing.
    qint64 longestCpu() const { return m_longestCpu; }
    qint64 stopTiming()
    {
        m_timing = false;
        return m_longest;
    }

private:
    bool m_timing = false;
    int m_depth = 0;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
};

TimingApp *timingApp()
{
    return static_cast<TimingApp *>(QCoreApplication::instance());
}

// The longest single piece of work from an append of the final answer until the view settled:
// the append itself (it arrives inside an event of its own), or any event in the half second after.
double finalFlushMs(LoopStream &view)
{
    QElapsedTimer clock;
    clock.start();
    view.append(LoopEvent{LoopKind::finalAnswer, Json("done")});
    const qint64 append = clock.nsecsElapsed();
    timingApp()->startTiming();
    QTest::qWait(500);
    const double ms = double(qMax(append, timingApp()->stopTiming())) / 1e6;
    qInfo("  (longest processor time of one event: %.3f ms)", double(timingApp()->longestCpu()) / 1e6);
    return ms;
}

// A long answer as tokens of a word or so: headings, paragraphs, lists, code and tables in turn.
QStringList answerTokens(int count)
{
    QStringList tokens;
    int n = 0;
    while (tokens.size() < count) {
        QString part = QStringLiteral(
                           "## Section %1\n\nThe service answers **quickly** when `cache` is warm; see "
                           "[the notes](https://example.com/%1) for the longer story of how it came to be.\n\n"
                           "- first point\n- second point with *emphasis*\n- third point\n\n"
                           "```python\ndef handler(request):\n    # reply at once\n    return respond(200, "
                           "\"ok\")\n```\n\n| key | value |\n|---|---|\n| a | 1 |\n| b | 2 |\n\n")
                           .arg(n++);
        qsizetype at = 0;
        while (at < part.size() && tokens.size() < count) {
            qsizetype end = part.indexOf(QLatin1Char(' '), at + 1);
            const qsizetype line = part.indexOf(QLatin1Char('\n'), at + 1);
            if (end < 0 || (line >= 0 && line < end))
                end = line;
            end = end < 0 ? part.size() : end;
            tokens.append(part.mid(at, end - at));
            at = end;
        }
    }
    return tokens;
}

// One update as the thread would see it: the view folds, lays out and paints.
qint64 update(QScrollArea &area, LoopStream &view, const LoopEvent &event)
{
    QElapsedTimer clock;
    clock.start();
    view.append(event);
    view.flush();
    QCoreApplication::sendPostedEvents();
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
    QCoreApplication::sendPostedEvents();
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
    void growingAnswer();
    void finalAnswerAfterLongRun();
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

void BenchLoopStream::growingAnswer()
{
    // As the thread holds it: the view in a column of its own (the run's trace) in a scroll area
    // that sizes it to the viewport's width.
    QScrollArea area;
    area.resize(720, 900);
    area.setWidgetResizable(true);
    auto *trace = new QWidget;
    auto *column = new QVBoxLayout(trace);
    column->setContentsMargins(0, 0, 0, 0);
    auto *view = new LoopStream;
    column->addWidget(view);
    column->addStretch();
    area.setWidget(trace);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    view->append(LoopEvent{LoopKind::phase, Json("answer")});

    constexpr int total = 10'000;
    constexpr int window = 50; // updates averaged before each mark
    const QStringList tokens = answerTokens(total);
    const std::array<int, 3> marks{200, 5'000, 10'000};
    std::array<qint64, 3> sums{};
    qint64 worst = 0;
    QElapsedTimer clock;
    for (int t = 1; t <= total; ++t) {
        clock.start();
        view->append(LoopEvent{LoopKind::token, Json(tokens.at(t - 1).toStdString())});
        view->flush();
        QCoreApplication::sendPostedEvents();
        area.viewport()->repaint();
        const qint64 ns = clock.nsecsElapsed();
        if (t > 10)
            worst = qMax(worst, ns);
        for (size_t m = 0; m < marks.size(); ++m)
            if (t > marks[m] - window && t <= marks[m])
                sums[m] += ns;
    }
    auto ms = [&](size_t m) { return double(sums[m]) / window / 1e6; };
    qInfo("growing answer, one token per update at width %d: token 200 %.3f ms, token 5,000 %.3f ms, token 10,000 "
          "%.3f ms; 10,000 / 200 = %.2f; slowest %.3f ms",
          view->width(), ms(0), ms(1), ms(2), ms(2) / ms(0), double(worst) / 1e6);
    qInfo("final answer after 10,000 tokens: longest event %.3f ms", finalFlushMs(*view));
}

void BenchLoopStream::finalAnswerAfterLongRun()
{
    RandomEvents random(77);
    QScrollArea area;
    area.resize(720, 900);
    area.setWidgetResizable(true);
    auto *view = new LoopStream;
    area.setWidget(view);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QList<LoopEvent> run = random.run(5'000);
    run.removeIf([](const LoopEvent &e) { return e.kind == LoopKind::finalAnswer; });
    view->setEvents(run);
    view->flush();
    qsizetype answers = 0;
    for (const auto &[key, row] : view->model().rows())
        answers += row.type == loop_view::RowType::liveAnswer;
    // Settle: the first layouts and paints of every row are not what the end of a run costs.
    for (int n = 0; n < 3; ++n) {
        view->append(LoopEvent{LoopKind::say, Json("settling")});
        QTest::qWait(200);
    }
    view->append(LoopEvent{LoopKind::token, Json("one more line\n")});
    timingApp()->startTiming();
    QTest::qWait(200);
    qInfo("a token after 5,000 random events: longest event %.3f ms", double(timingApp()->stopTiming()) / 1e6);
    qInfo("final answer after 5,000 random events (%lld answer rows): longest event %.3f ms", qlonglong(answers),
          finalFlushMs(*view));
}

int main(int argc, char **argv)
{
    TimingApp app(argc, argv);
    BenchLoopStream bench;
    return QTest::qExec(&bench, argc, argv);
}
#include "bench_loop_stream.moc"
