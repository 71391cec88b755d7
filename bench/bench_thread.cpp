// The chat thread on long chats: building the view, scrolling through it and one streamed token,
// on chats of 10, 1,000 and 2,000 messages with code blocks. Measured and printed, not asserted.

#include "chat/chat_run.h"
#include "core/stream.h"
#include "long_chat.h"
#include "ui/chat/thread_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QScrollBar>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {

// Reads the resident set size in kB from /proc/self/status, so it only works where procfs exists;
// elsewhere, or when no VmRSS line is found, it returns -1 and the printed growth means nothing.
long residentKb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

void measure(int count)
{
    ThreadView view;
    view.resize(900, 700);
    QLabel *live = nullptr;
    // The factory keeps the label it makes for the live trace, so the token loop below can change
    // its text; live stays null if the view never asks for a trace.
    view.setTraceFactory([&live](const ChatRun *, bool, QWidget *parent) -> QWidget * {
        live = new QLabel(parent);
        live->setWordWrap(true);
        return live;
    });
    view.show();
    (void)QTest::qWaitForWindowExposed(&view);
    const long before = residentKb();

    RunTimings timings;
    ChatRun run(&timings);
    const QList<ChatMessage> messages = longChat(count);

    QElapsedTimer clock;
    clock.start();
    view.setThread(QStringLiteral("c"), messages, &run, true, std::nullopt);
    // Layout and a synchronous repaint are forced inside the timed span, so the build figure
    // covers the first visible frame and not just the model update.
    view.layoutNow();
    view.viewport()->repaint();
    const qint64 build = clock.nsecsElapsed();

    // Scroll from the end to the top a page at a time, painting each page.
    QScrollBar *bar = view.verticalScrollBar();
    int steps = 0;
    clock.restart();
    for (int v = bar->maximum(); v > 0 && steps < 200; v -= bar->pageStep(), ++steps) {
        bar->setValue(v);
        view.viewport()->repaint();
    }
    // This is the mean time per page. When the whole chat fits on one page the maximum is 0 and
    // the loop never runs, so the guard avoids dividing by zero; the 200-step cap bounds the run
    // on the longest chats.
    const qint64 scroll = steps ? clock.nsecsElapsed() / steps : 0;
    view.scrollToEnd(true);
    QTest::qWait(300);

    // A live run streams tokens into the trace's child; each token is one update of the thread.
    run.claimTools({});
    view.setThread(QStringLiteral("c"), messages, &run, true, std::nullopt);
    view.layoutNow();
    QString answer;
    qint64 worst = 0;
    qint64 total = 0;
    qint64 at100 = 0;
    qint64 at5000 = 0;
    qint64 parts[3] = {0, 0, 0};
    const int tokens = 6000;
    for (int t = 0; t < tokens; ++t) {
        run.appendEvent(LoopEvent{LoopKind::token, Json("tok ")});
        answer += QStringLiteral("tok ");
        clock.restart();
        // The label gets only the last 400 characters, and only on every 40th token (tokens 0, 40,
        // 80…), so most iterations measure the thread update alone.
        if (live && t % 40 == 0)
            live->setText(answer.right(400));
        view.setThread(QStringLiteral("c"), messages, &run, true, std::nullopt);
        const qint64 a = clock.nsecsElapsed();
        view.layoutNow();
        const qint64 b = clock.nsecsElapsed();
        QCoreApplication::processEvents(); // the paint of what changed
        const qint64 cost = clock.nsecsElapsed();
        parts[0] += a;
        parts[1] += b - a;
        parts[2] += cost - b;
        total += cost;
        worst = std::max(worst, cost);
        // Tokens 100 to 199 and 5000 to 5099 form two windows of 100 each, divided by 100 when
        // printed, which shows whether the cost per token grows as the answer lengthens.
        if (t >= 100 && t < 200)
            at100 += cost;
        if (t >= 5000 && t < 5100)
            at5000 += cost;
    }
    const long after = residentKb();
    std::printf("%5d messages: build %8.2f ms, scroll %6.3f ms/page, token mean %6.3f ms (100th %6.3f, 5000th %6.3f), "
                "worst %6.2f ms, resident %ld kB (+%ld kB)\n",
                count, ms(build), ms(scroll), ms(total / tokens), ms(at100 / 100), ms(at5000 / 100), ms(worst), after,
                after - before);
    std::printf("               per token: model %6.3f ms, layout %6.3f ms, paint %6.3f ms\n", ms(parts[0] / tokens),
                ms(parts[1] / tokens), ms(parts[2] / tokens));
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    for (int count : {10, 1000, 2000})
        measure(count);
    return 0;
}
