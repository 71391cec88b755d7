// The whole signed-in client, live: the assembled shell (the real start-up, stores, window and
// chat page) against the in-process fake server, streaming long answers while every event the UI
// thread handles is timed. Figures are printed with their ratio against a baseline of the same
// run, and the targets they are held to; nothing is asserted.
//
//   bench_live           every mode (a few minutes)
//   bench_live --quick   shorter answers and fewer modes (BX_BENCH_QUICK=1 does the same)
//   BX_BENCH_ONLY=n      the n-th mode of that list alone, without the theme and language switches

#include "e2e_fixture.h"
#include "long_chat.h"

#include "chat/chat_controller.h"
#include "core/state/locale.h"
#include "core/state/theme_mode.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

namespace {

// ---- timing every event of the UI thread ----

struct Event {
    qint64 at = 0; // when it ended, ns on the run's clock
    qint64 ns = 0;
    QEvent::Type type = QEvent::None;
    const char *receiver = "";
    QString name; // the receiver's object name
};

// The receiver, its parent and grandparent, by class and object name.
QString describeObject(QObject *o)
{
    QString out;
    for (int i = 0; o && i < 3; ++i, o = o->parent())
        out += (i ? QStringLiteral("<") : QString()) + QLatin1String(o->metaObject()->className()) + QLatin1Char('#')
               + o->objectName();
    return out;
}

class TimedApp : public QApplication {
public:
    using QApplication::QApplication;

    bool recording = false;
    QElapsedTimer clock;
    std::vector<Event> events;
    // A key posted by the bench: when it was posted, when it was handled, when it was painted.
    QEvent *pendingKey = nullptr;
    qint64 keyPostedAt = 0;
    qint64 keyHandledAt = -1;
    std::vector<double> keyLatencies;

    bool notify(QObject *receiver, QEvent *event) override
    {
        // Other threads (the network's, the pool's) deliver their own events through here too.
        if (m_depth > 0 || !recording || QThread::currentThread() != m_ui)
            return nested(receiver, event);
        const bool isKey = event == pendingKey;
        const QEvent::Type type = event->type();
        const char *name = receiver ? receiver->metaObject()->className() : "";
        const QPointer<QObject> alive(receiver);
        const qint64 start = clock.nsecsElapsed();
        const bool result = nested(receiver, event);
        const qint64 end = clock.nsecsElapsed();
        events.push_back(
            Event{end, end - start, type, name, end - start > 8'000'000 ? describeObject(alive) : QString()});
        if (isKey) {
            pendingKey = nullptr;
            keyHandledAt = end;
        } else if (keyHandledAt >= 0 && type == QEvent::UpdateRequest) {
            // The key's character is on screen once the window painted after it.
            keyLatencies.push_back(double(end - keyPostedAt) / 1e6);
            keyHandledAt = -1;
        }
        return result;
    }

    void postKey(QWidget *to)
    {
        auto *press = new QKeyEvent(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
        keyPostedAt = clock.nsecsElapsed();
        keyHandledAt = -1;
        pendingKey = press;
        QCoreApplication::postEvent(to, press);
        QCoreApplication::postEvent(to,
                                    new QKeyEvent(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, QStringLiteral("a")));
    }

private:
    bool nested(QObject *receiver, QEvent *event)
    {
        struct Depth {
            int &depth;
            explicit Depth(int &d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } in(QThread::currentThread() == m_ui ? m_depth : t_otherDepth);
        return QApplication::notify(receiver, event);
    }
    QThread *const m_ui = QThread::currentThread();
    int m_depth = 0;
    static thread_local int t_otherDepth;
};

thread_local int TimedApp::t_otherDepth = 0;

TimedApp *timed()
{
    return static_cast<TimedApp *>(QCoreApplication::instance());
}

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

QString ratio(double value, double base)
{
    return base > 0 ? QStringLiteral("%1x").arg(value / base, 0, 'f', 2) : QStringLiteral("-");
}

const char *mark(bool met)
{
    return met ? "met" : "MISSED";
}

// ---- what the client is fed ----

// A photo-sized JPEG as the composer holds an attached image.
QString photoDataUrl(int seed)
{
    QImage img(3000, 2000, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 3000, 2000);
    g.setColorAt(0, QColor::fromHsv((seed * 70) % 360, 160, 220));
    g.setColorAt(1, QColor::fromHsv((seed * 70 + 120) % 360, 200, 90));
    p.fillRect(img.rect(), g);
    QRandomGenerator rng(seed);
    for (int i = 0; i < 400; ++i)
        p.fillRect(QRect(rng.bounded(3000), rng.bounded(2000), 40, 40), QColor::fromRgb(rng.generate()));
    p.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    img.save(&buffer, "JPEG", 85);
    return QStringLiteral("data:image/jpeg;base64,") + QString::fromLatin1(bytes.toBase64());
}

// The n-th token of an answer: words, paragraphs and now and then a code block.
QString tokenText(int n)
{
    static const char *const words[] = {"The ",  "index ", "moves ", "the ",   "wrong ", "way ",   "in ",
                                        "the ",  "loop ",  "of ",    "parse ", "and ",   "never ", "stops; ",
                                        "turn ", "`--i` ", "into ",  "`++i` ", "there. "};
    if (n % 400 == 390)
        return QStringLiteral("\n\n```cpp\nfor (int i = 0; i < n; ++i)\n    total += values[i];\n```\n\n");
    if (n % 60 == 59)
        return QStringLiteral("\n\n");
    return QString::fromLatin1(words[n % int(std::size(words))]);
}

QByteArray tokenFrame(int n)
{
    return frame("token", {{"text", json::toStd(tokenText(n))}});
}

// ---- one mode ----

struct Mode {
    int messages = 1000;
    bool logs = true;
    bool images = false;
    int rate = 0; // tokens a second; 0 is as fast as the client takes them
    int tokens = 10000;
    bool keys = false; // type into the composer while it streams, and once more when idle
};

struct Figures {
    double startMs = 0;
    std::vector<std::pair<int, double>> frameAt; // (token, ms per frame)
    double worstMs = 0;
    QString worstWhat;
    double finalMs = 0;
    int frames = 0;
    double seconds = 0;
    double keyStreamingMs = 0;
    double keyIdleMs = 0;
    double keyStreamingMax = 0;
    int thumbBuilds = 0;
};

QString describe(const Mode &m)
{
    return QStringLiteral("%1 msgs, logs %2, %3, %4")
        .arg(m.messages)
        .arg(m.logs ? QStringLiteral("on ") : QStringLiteral("off"))
        .arg(m.images ? QStringLiteral("3 images") : QStringLiteral("no images"))
        .arg(m.rate ? QStringLiteral("%1 tok/s").arg(m.rate) : QStringLiteral("full speed"));
}

void seedHistory(int messages)
{
    Conversation chat;
    chat.id = QStringLiteral("c-long");
    chat.title = QStringLiteral("A long chat");
    chat.messages = longChat(messages);
    chat.updatedAt = QDateTime::currentMSecsSinceEpoch();
    prefs::store().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")), ChatStore::serialize({chat}));
    prefs::flushBlocking();
}

// Runs the event loop until `done` holds; false when it did not within the time.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 10000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void settle(int msTotal)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < msTotal)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Types `count` keys into the composer, one every 97 ms, each waiting to be on screen.
void typeKeys(QWidget *field, int count, const std::function<void()> &between = {})
{
    TimedApp *app = timed();
    for (int i = 0; i < count; ++i) {
        app->postKey(field);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 97) {
            if (between)
                between();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        }
    }
}

Figures runMode(const Mode &mode)
{
    TimedApp *app = timed();
    Figures out;
    Client c;
    c.storeSession();
    seedHistory(mode.messages);
    QElapsedTimer startClock;
    startClock.start();
    c.start();
    out.startMs = double(startClock.nsecsElapsed()) / 1e6;
    ChatPage *page = c.page();
    ChatController *ctl = c.shell()->controller();
    if (!waitUntil([&] { return c.chats()->active().has_value() && !c.chats()->active()->messages.isEmpty(); }))
        std::printf("the long chat did not load\n");
    ctl->setShowLogs(mode.logs);
    settle(300);

    FakeStream *stream = c.server.enqueueStream("POST", "/agent/loop/stream");
    page->field()->setFocus();
    QTest::keyClicks(page->field(), QStringLiteral("Explain the loop"));
    QTest::keyClick(page->field(), Qt::Key_Return);
    if (!waitUntil([stream] { return stream->isStarted(); }))
        std::printf("the turn was not sent\n");
    if (mode.images) {
        ctl->setImageAnalysis(true);
        ctl->setImages({photoDataUrl(1), photoDataUrl(2), photoDataUrl(3)});
    }
    stream->write(frame("meta", {{"run_id", "r1"}}));
    settle(200);

    // Frames: each coalesced update of the run, with the tokens written by then.
    int written = 0;
    struct FrameMark {
        int tokens;
        qint64 at;
    };
    std::vector<FrameMark> frames;
    QObject guard;
    QObject::connect(ctl, &ChatController::runChanged, &guard, [&] {
        frames.push_back(FrameMark{written, app->clock.nsecsElapsed()});
    });
    QList<QLabel *> thumbs;
    const auto thumbsNow = [page] {
        QList<QLabel *> list = page->findChildren<QLabel *>(QStringLiteral("imageThumb"));
        std::sort(list.begin(), list.end());
        return list;
    };

    app->events.clear();
    app->keyLatencies.clear();
    app->clock.start();
    app->recording = true;

    // The writer: at a rate, a few tokens every 20 ms; at full speed, a batch on every turn of the
    // event loop.
    QElapsedTimer wall;
    wall.start();
    // At full speed the next batch goes once the client showed the last one (or 50 ms passed).
    size_t framesAtWrite = 0;
    qint64 lastWrite = -1'000'000;
    const auto pump = [&] {
        if (written >= mode.tokens)
            return;
        if (!mode.rate && frames.size() == framesAtWrite && wall.elapsed() - lastWrite < 50)
            return;
        framesAtWrite = frames.size();
        lastWrite = wall.elapsed();
        int due = mode.rate ? int(wall.elapsed() * mode.rate / 1000) : written + 40;
        due = std::min(due, mode.tokens);
        QByteArray chunk;
        for (; written < due; ++written) {
            if (mode.logs && written % 250 == 100)
                chunk += frame("say", {{"text", "Reading the loop once more"}});
            chunk += tokenFrame(written);
        }
        if (!chunk.isEmpty())
            stream->write(chunk);
        if (mode.images) {
            const QList<QLabel *> now = thumbsNow();
            if (now != thumbs) {
                thumbs = now;
                ++out.thumbBuilds;
            }
        }
    };
    if (mode.keys) {
        // Keys while it streams, until the answer is written.
        while (written < mode.tokens)
            typeKeys(page->field(), 1, [&] {
                pump();
                if (!mode.rate)
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
            });
    } else {
        while (written < mode.tokens) {
            pump();
            QCoreApplication::processEvents(mode.rate ? QEventLoop::AllEvents : QEventLoop::AllEvents, 2);
        }
    }
    const std::vector<double> streamingKeys = app->keyLatencies;
    settle(100);
    const qint64 streamEnd = app->clock.nsecsElapsed();
    out.seconds = double(streamEnd) / 1e9;

    // The final answer: the event that settles the run.
    QString answer;
    for (int i = 0; i < mode.tokens; ++i)
        answer += tokenText(i);
    const size_t beforeFinal = app->events.size();
    stream->write(frame("final", {{"answer", json::toStd(answer)}}));
    stream->finish();
    settle(600);
    for (size_t i = beforeFinal; i < app->events.size(); ++i)
        out.finalMs = std::max(out.finalMs, ms(app->events[i].ns));

    if (mode.keys) {
        app->keyLatencies.clear();
        typeKeys(page->field(), std::max<int>(20, int(streamingKeys.size())));
        out.keyIdleMs = median(app->keyLatencies);
        out.keyStreamingMs = median(streamingKeys);
        out.keyStreamingMax = streamingKeys.empty() ? 0 : *std::max_element(streamingKeys.begin(), streamingKeys.end());
    }
    app->recording = false;

    // Per frame: everything the UI thread did from one frame to the next (reading, parsing,
    // the update and its paint).
    std::vector<double> perFrame;
    size_t e = 0;
    qint64 busy = 0;
    for (size_t f = 0; f < frames.size(); ++f) {
        const qint64 until = f + 1 < frames.size() ? frames[f + 1].at : streamEnd;
        while (e < app->events.size() && app->events[e].at <= until) {
            if (app->events[e].at > frames[f].at || f == 0)
                busy += app->events[e].ns;
            ++e;
        }
        perFrame.push_back(ms(busy));
        busy = 0;
    }
    out.frames = int(frames.size());
    for (int at : {200, 5000, 10000}) {
        if (at > mode.tokens)
            continue;
        // The frames around that token: the ten closest to it.
        std::vector<std::pair<int, double>> near;
        for (size_t f = 0; f < frames.size(); ++f)
            near.push_back({std::abs(frames[f].tokens - at), perFrame[f]});
        std::sort(near.begin(), near.end(), [](auto a, auto b) { return a.first < b.first; });
        std::vector<double> costs;
        for (size_t i = 0; i < near.size() && i < 10; ++i)
            costs.push_back(near[i].second);
        out.frameAt.push_back({at, median(costs)});
    }
    for (size_t i = 0; i < beforeFinal; ++i) {
        if (ms(app->events[i].ns) > out.worstMs) {
            out.worstMs = ms(app->events[i].ns);
            out.worstWhat = QStringLiteral("event %1 to %2").arg(int(app->events[i].type)).arg(app->events[i].name);
        }
    }
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE")) {
        std::vector<Event> top(app->events.begin(), app->events.end());
        std::sort(top.begin(), top.end(), [](const Event &a, const Event &b) { return a.ns > b.ns; });
        for (size_t i = 0; i < top.size() && i < 8; ++i)
            std::printf("      %7.2f ms  event %d to %s\n", ms(top[i].ns), int(top[i].type), qPrintable(top[i].name));
    }
    return out;
}

// ---- theme and language with a long chat ----

struct Switch {
    double callMs = 0;  // the event in which the change was made
    double worstMs = 0; // the longest event after it (restyling, layout, paints)
};

Switch timeSwitch(const std::function<void()> &change)
{
    TimedApp *app = timed();
    app->events.clear();
    app->clock.start();
    app->recording = true;
    bool done = false;
    QTimer::singleShot(0, [&] {
        change();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const size_t changeAt = app->events.size(); // the timer's event is the last one so far
    settle(700);
    app->recording = false;
    Switch s;
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE"))
        for (const Event &e : app->events)
            if (e.ns > 8'000'000)
                std::printf("      %7.2f ms  event %d to %s\n", ms(e.ns), int(e.type), qPrintable(e.name));
    if (changeAt > 0)
        s.callMs = ms(app->events[changeAt - 1].ns);
    for (size_t i = changeAt; i < app->events.size(); ++i)
        s.worstMs = std::max(s.worstMs, ms(app->events[i].ns));
    return s;
}

void switches(int messages)
{
    Client c;
    c.storeSession();
    seedHistory(messages);
    c.start();
    waitUntil([&] { return c.chats()->active().has_value(); });
    settle(500);
    std::printf("\nTheme and language with %d messages (median of 5: the change's own event; the longest event "
                "after it)\n",
                messages);
    const auto row = [](const char *what, const Switch &s) {
        const double worst = std::max(s.callMs, s.worstMs);
        std::printf("  %-20s %7.2f ms  then %7.2f ms   target < 50 ms: %s\n", what, s.callMs, s.worstMs,
                    mark(worst < 50));
    };
    // Each change five times: the median, and the worst of the five.
    const auto repeated = [](const std::function<void()> &there, const std::function<void()> &back) {
        std::vector<Switch> forth;
        std::vector<Switch> again;
        for (int i = 0; i < 5; ++i) {
            forth.push_back(timeSwitch(there));
            again.push_back(timeSwitch(back));
        }
        const auto pick = [](std::vector<Switch> v) {
            std::sort(v.begin(), v.end(), [](const Switch &a, const Switch &b) { return a.callMs < b.callMs; });
            return v[v.size() / 2];
        };
        return std::pair{pick(forth), pick(again)};
    };
    ThemeController *theme = c.app->theme.get();
    const auto [dark, light] = repeated([theme] { theme->setMode(ThemeMode::dark); },
                                        [theme] { theme->setMode(ThemeMode::light); });
    row("light -> dark", dark);
    row("dark -> light", light);
    LocaleController *locale = c.app->locale.get();
    const auto [ar, en] = repeated([locale] { locale->setCode(QStringLiteral("ar")); },
                                   [locale] { locale->setCode(QStringLiteral("en")); });
    row("English -> Arabic", ar);
    row("Arabic -> English", en);
    // For scale: what a change of one small preference costs alone (the INI is rewritten).
    int n = 0;
    const auto [pref,
                pref2] = repeated([&n] { prefs::store().setString(QStringLiteral("bx_bench"), QString::number(++n)); },
                                  [&n] { prefs::store().setString(QStringLiteral("bx_bench"), QString::number(++n)); });
    std::printf("  %-20s %7.2f ms\n", "a preference write", std::max(pref.callMs, pref2.callMs));
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    bool quick = qEnvironmentVariableIntValue("BX_BENCH_QUICK") != 0;
    for (int i = 1; i < argc; ++i)
        quick = quick || std::strcmp(argv[i], "--quick") == 0;
    const int tokens = quick ? 5000 : 10000;

    std::vector<Mode> modes;
    if (qEnvironmentVariableIsSet("BX_BENCH_SWITCHES")) {
        switches(1000);
        return 0;
    }
    // Full speed: every combination.
    for (int messages : {10, 1000})
        for (bool logs : {true, false})
            for (bool images : {false, true}) {
                if (quick && messages == 10 && images)
                    continue;
                modes.push_back(Mode{messages, logs, images, 0, tokens, false});
            }
    // At 200 tokens a second, typing into the composer meanwhile.
    modes.push_back(Mode{1000, true, false, 200, quick ? 2000 : tokens, true});
    if (!quick) {
        modes.push_back(Mode{1000, false, false, 200, tokens, true});
        modes.push_back(Mode{10, true, false, 200, 5000, false});
    }

    if (qEnvironmentVariableIsSet("BX_BENCH_ONLY")) {
        const size_t only = size_t(std::max(0, qEnvironmentVariableIntValue("BX_BENCH_ONLY")));
        if (only >= modes.size()) {
            std::printf("BX_BENCH_ONLY: %zu modes, numbered from 0\n", modes.size());
            return 1;
        }
        const Mode one = modes[only];
        modes = {one};
    }
    std::printf("Whole client, offscreen, against the fake server%s\n", quick ? " (quick)" : "");
    std::printf("Per frame: the UI thread's time from one coalesced update to the next; target at the last token "
                "within 1.5x of token 200; no event over 16 ms.\n\n");
    double worstAll = 0;
    double firstFrame1000 = 0;
    double firstFrame10 = 0;
    for (const Mode &mode : modes) {
        const Figures f = runMode(mode);
        std::printf("%-44s start %6.1f ms, %5d frames in %5.1f s\n", qPrintable(describe(mode)), f.startMs, f.frames,
                    f.seconds);
        const double base = f.frameAt.empty() ? 0 : f.frameAt.front().second;
        for (const auto &[at, cost] : f.frameAt)
            std::printf("    frame at token %5d: %7.2f ms  (%s of token 200)\n", at, cost,
                        qPrintable(ratio(cost, base)));
        if (!f.frameAt.empty()) {
            const double last = f.frameAt.back().second;
            std::printf("    growth to the last token: %s  target <= 1.5x: %s\n", qPrintable(ratio(last, base)),
                        mark(base <= 0 || last / base <= 1.5));
        }
        std::printf("    longest event while streaming: %6.2f ms (%s)  target <= 16 ms: %s\n", f.worstMs,
                    qPrintable(f.worstWhat), mark(f.worstMs <= 16));
        std::printf("    the final answer's longest event: %6.2f ms  target <= 16 ms: %s\n", f.finalMs,
                    mark(f.finalMs <= 16));
        if (mode.images)
            std::printf("    image chips built while streaming: %d (after the first)\n",
                        std::max(0, f.thumbBuilds - 1));
        if (mode.keys)
            std::printf("    key latency: streaming median %6.2f ms (max %6.2f), idle %6.2f ms: %s  target <= 1.2x: "
                        "%s\n",
                        f.keyStreamingMs, f.keyStreamingMax, f.keyIdleMs,
                        qPrintable(ratio(f.keyStreamingMs, f.keyIdleMs)),
                        mark(f.keyIdleMs <= 0 || f.keyStreamingMs / f.keyIdleMs <= 1.2));
        if (mode.rate == 0 && !mode.images && mode.logs && !f.frameAt.empty())
            (mode.messages == 1000 ? firstFrame1000 : firstFrame10) = f.frameAt.front().second;
        worstAll = std::max({worstAll, f.worstMs, f.finalMs});
    }
    if (firstFrame10 > 0)
        std::printf("\nCost per frame in the chat's length (token 200, full speed, logs on): 1,000 vs 10 messages %s\n",
                    qPrintable(ratio(firstFrame1000, firstFrame10)));
    std::printf("Longest UI-thread event in any streaming mode: %.2f ms  target <= 16 ms: %s\n", worstAll,
                mark(worstAll <= 16));

    if (!qEnvironmentVariableIsSet("BX_BENCH_ONLY"))
        switches(1000);
    return 0;
}
