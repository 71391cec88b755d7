// The whole signed-in client, live: the assembled shell (the real start-up, stores, window and
// chat page) against the in-process fake server, streaming long answers while every event the UI
// thread handles is timed. Figures are printed with their ratio against a baseline of the same
// run, and the targets they are held to; the program exits with 1 when a target is missed.
//
//   bench_live           every mode (a few minutes)
//   bench_live --quick   shorter answers and fewer modes (BX_BENCH_QUICK=1 does the same)
//   BX_BENCH_ONLY=n      the n-th mode of that list alone, without the switches and huge answers
//   BX_BENCH_SWITCHES=1  the theme and language switches alone
//   BX_BENCH_HUGE=1      the huge answers alone
//   BX_BENCH_RESTART=1   the restarts with a huge message in the active chat alone
//   BX_BENCH_MEMORY=1    the memory kept over chats of many turns, each deleted, alone
//                        (BX_BENCH_MEMORY_CYCLES=n chats; BX_BENCH_MEMORY_EXIT=1 stops after them,
//                        for a heap profiler to report what is still held)
//   BX_BENCH_FRAMES=1    also prints every fifth frame's cost of each mode
//   BX_BENCH_TRACE=1     also prints the longest events

#include "e2e_fixture.h"
#include "long_chat.h"

#include "chat/chat_controller.h"
#include "chat/composer_attachments.h"
#include "chat/feature_flags.h"
#include "chat/thread_model.h"
#include "core/state/locale.h"
#include "core/state/theme_mode.h"
#include "ui/chat/thread_view.h"
#include "ui/kit/markdown_view.h"
#include "ui/kit/theme_switcher.h"

#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <malloc.h>
#include <optional>
#include <tuple>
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
    // The last paint of one widget, at any depth: when it was done, on the run's clock.
    QObject *watchPaint = nullptr;
    qint64 paintedAt = -1;
    // The first paint of any window while recording, on the run's clock.
    qint64 firstPaintAt = -1;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (receiver && receiver == watchPaint && event->type() == QEvent::Paint) {
            const bool result = nested(receiver, event);
            paintedAt = clock.nsecsElapsed();
            return result;
        }
        if (recording && firstPaintAt < 0 && event->type() == QEvent::Paint && inChatPage(receiver)) {
            const bool result = nested(receiver, event);
            firstPaintAt = clock.nsecsElapsed();
            return result;
        }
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
    static bool inChatPage(QObject *o)
    {
        for (; o; o = o->parent())
            if (o->inherits("ChatPage"))
                return true;
        return false;
    }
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
    // Against a base too small to time (a change that posts its work), a ratio says nothing.
    return base >= 0.05 && value >= 0 ? QStringLiteral("%1x").arg(value / base, 0, 'f', 2) : QStringLiteral("-");
}

int g_missed = 0; // targets missed in this run: the exit status

const char *mark(bool met)
{
    if (!met)
        ++g_missed;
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

// The cost per frame around one token of the answer: the median of the frames closest to it.
struct FrameCost {
    int token = 0;
    double ms = 0;
    std::vector<size_t> frames; // which frames those were
    int fromToken = 0;          // the tokens written by the first and the last of them
    int toToken = 0;
};

// Frames of the warm-up, left out of the baseline: the first ones, and those before this token.
constexpr size_t kWarmFrames = 5;
constexpr int kWarmTokens = 100;

struct Figures {
    double startMs = 0;
    std::vector<FrameCost> frameAt; // token 200, later tokens, and the last token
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

// Two checkpoints are compared only when they share no frame: a frame is never compared with itself.
bool distinctFrames(const FrameCost &a, const FrameCost &b)
{
    if (a.token == b.token || a.frames.empty() || b.frames.empty())
        return false;
    std::vector<size_t> both;
    std::set_intersection(a.frames.begin(), a.frames.end(), b.frames.begin(), b.frames.end(), std::back_inserter(both));
    return both.empty();
}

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
        ctl->features()->setImageAnalysis(true);
        ctl->attachments()->setImages({photoDataUrl(1), photoDataUrl(2), photoDataUrl(3)});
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
    if (qEnvironmentVariableIsSet("BX_BENCH_FRAMES"))
        for (size_t f = 0; f < frames.size(); f += 5)
            std::printf("      frame %4zu at token %5d: %6.2f ms\n", f, frames[f].tokens, perFrame[f]);
    // Token 200, the round tokens before the end, and the last token itself.
    std::vector<int> checkpoints;
    for (int at : {200, 5000, 10000})
        if (at < mode.tokens)
            checkpoints.push_back(at);
    checkpoints.push_back(mode.tokens);
    for (int at : checkpoints) {
        // The frames around that token: the ten closest to it. The baseline is a steady window:
        // the twenty closest after the warm-up (the first frames build the run's widgets and
        // fill the caches, and would make any later growth look small).
        const bool baseline = out.frameAt.empty();
        std::vector<std::pair<int, size_t>> near;
        for (size_t f = 0; f < frames.size(); ++f)
            if (!baseline || (f >= kWarmFrames && frames[f].tokens >= kWarmTokens))
                near.push_back({std::abs(frames[f].tokens - at), f});
        std::stable_sort(near.begin(), near.end(), [](auto a, auto b) { return a.first < b.first; });
        FrameCost cost{at, 0, {}};
        std::vector<double> costs;
        for (size_t i = 0; i < near.size() && i < (baseline ? 20u : 10u); ++i) {
            cost.frames.push_back(near[i].second);
            costs.push_back(perFrame[near[i].second]);
        }
        std::sort(cost.frames.begin(), cost.frames.end());
        cost.ms = median(costs);
        if (!cost.frames.empty()) {
            cost.fromToken = frames[cost.frames.front()].tokens;
            cost.toToken = frames[cost.frames.back()].tokens;
        }
        out.frameAt.push_back(cost);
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

// ---- an answer streamed into a running client ----

// Sends a turn from the composer and waits for the stream that answers it.
FakeStream *sendTurn(Client &c, const QString &prompt)
{
    FakeStream *stream = c.server.enqueueStream("POST", "/agent/loop/stream");
    ChatPage *page = c.page();
    page->field()->setFocus();
    QTest::keyClicks(page->field(), prompt);
    QTest::keyClick(page->field(), Qt::Key_Return);
    if (!waitUntil([stream] { return stream->isStarted(); }))
        std::printf("the turn was not sent\n");
    stream->write(frame("meta", {{"run_id", "r1"}}));
    return stream;
}

// Writes the tokens as fast as the client takes them: the next batch once the client showed the
// last one, or 50 ms passed. False when that took longer than the limit.
bool streamTokens(Client &c, FakeStream *stream, const QStringList &tokens, int batch, int limitMs)
{
    int frames = 0;
    QObject guard;
    QObject::connect(c.shell()->controller(), &ChatController::runChanged, &guard, [&frames] { ++frames; });
    QElapsedTimer wall;
    wall.start();
    int framesAtWrite = -1;
    qint64 lastWrite = -1'000'000;
    qsizetype written = 0;
    while (written < tokens.size()) {
        if (wall.elapsed() > limitMs)
            return false;
        if (frames != framesAtWrite || wall.elapsed() - lastWrite >= 50) {
            framesAtWrite = frames;
            lastWrite = wall.elapsed();
            QByteArray chunk;
            for (int i = 0; i < batch && written < tokens.size(); ++i, ++written)
                chunk += frame("token", {{"text", json::toStd(tokens[written])}});
            stream->write(chunk);
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

// Whether the thread holds the answer, exactly, as its last message.
bool threadHolds(ThreadView *thread, const QString &answer)
{
    const QList<ChatMessage> &shown = thread->model()->messages();
    return !shown.isEmpty() && shown.constLast().role != QLatin1String("user")
           && shown.constLast().content.size() == answer.size() && shown.constLast().content == answer;
}

// Runs the loop until the thread holds the answer and its viewport painted after that; the time
// of that paint on the app's clock, or -1 past the limit.
qint64 untilShown(ThreadView *thread, const QString &answer, int limitMs)
{
    TimedApp *app = timed();
    qint64 heldAt = threadHolds(thread, answer) ? app->clock.nsecsElapsed() : -1;
    QObject guard;
    const auto check = [&] {
        if (heldAt < 0 && threadHolds(thread, answer))
            heldAt = app->clock.nsecsElapsed();
    };
    ThreadModel *model = thread->model();
    QObject::connect(model, &QAbstractItemModel::modelReset, &guard, check);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &guard, check);
    QObject::connect(model, &QAbstractItemModel::dataChanged, &guard, check);
    app->watchPaint = thread->viewport();
    QElapsedTimer wall;
    wall.start();
    qint64 shownAt = -1;
    while (wall.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        check();
        if (heldAt >= 0 && app->paintedAt > heldAt) {
            shownAt = app->paintedAt;
            break;
        }
    }
    app->watchPaint = nullptr;
    return shownAt;
}

// Runs the loop until the UI thread handled no event for quietMs; the end of the last event
// before that on the app's clock, or -1 past the limit.
qint64 untilIdle(int quietMs, int limitMs)
{
    TimedApp *app = timed();
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < limitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 last = app->events.empty() ? 0 : app->events.back().at;
        if (app->clock.nsecsElapsed() - last >= qint64(quietMs) * 1'000'000)
            return last;
    }
    return -1;
}

// ---- theme and language with a long chat ----

constexpr int kQuietMs = 200; // no UI event for this long: the client is idle

struct Switch {
    double callMs = 0;    // the event in which the change was made
    double worstMs = 0;   // the longest event after it (restyling, layout, paints)
    double idleMs = -1;   // from the change until the last event before the client fell idle
    double slowestMs = 0; // of several changes: the longest event of the slowest one
};

Switch timeSwitch(const std::function<void()> &change)
{
    TimedApp *app = timed();
    app->events.clear();
    app->clock.start();
    app->recording = true;
    bool done = false;
    // The change's own event is recorded when it ends, after those before it: at this index. (The
    // events it posts may run in the same turn of the loop, so it need not be the last one.)
    size_t changeIndex = 0;
    QTimer::singleShot(0, [&] {
        changeIndex = app->events.size();
        change();
        done = true;
    });
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const size_t changeAt = changeIndex + 1; // the first event after the change's own
    const qint64 changeStart = changeAt <= app->events.size()
                                   ? app->events[changeAt - 1].at - app->events[changeAt - 1].ns
                                   : 0;
    const qint64 idleAt = untilIdle(kQuietMs, 10'000);
    app->recording = false;
    Switch s;
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE"))
        for (const Event &e : app->events)
            if (e.ns > 8'000'000)
                std::printf("      %7.2f ms  event %d to %s\n", ms(e.ns), int(e.type), qPrintable(e.name));
    if (changeAt <= app->events.size())
        s.callMs = ms(app->events[changeAt - 1].ns);
    for (size_t i = changeAt; i < app->events.size(); ++i)
        s.worstMs = std::max(s.worstMs, ms(app->events[i].ns));
    s.idleMs = idleAt < 0 ? -1 : ms(idleAt - changeStart);
    return s;
}

struct SwitchSet {
    Switch dark, light, arabic, english, pref;
};

// Each change five times there and back; the median of each figure over the five.
SwitchSet measureSwitches(Client &c)
{
    const auto median5 = [](const std::vector<Switch> &v) {
        std::vector<double> call, worst, idle;
        double slowest = 0;
        for (const Switch &s : v) {
            call.push_back(s.callMs);
            worst.push_back(s.worstMs);
            idle.push_back(s.idleMs < 0 ? 1e9 : s.idleMs);
            slowest = std::max({slowest, s.callMs, s.worstMs});
        }
        const double i = median(idle);
        return Switch{median(call), median(worst), i >= 1e9 ? -1 : i, slowest};
    };
    const auto repeated = [&](const std::function<void()> &there, const std::function<void()> &back) {
        std::vector<Switch> forth;
        std::vector<Switch> again;
        for (int i = 0; i < 5; ++i) {
            forth.push_back(timeSwitch(there));
            again.push_back(timeSwitch(back));
        }
        return std::pair{median5(forth), median5(again)};
    };
    SwitchSet out;
    ThemeController *theme = c.app->theme.get();
    std::tie(out.dark, out.light) = repeated([theme] { theme->setMode(ThemeMode::dark); },
                                             [theme] { theme->setMode(ThemeMode::light); });
    LocaleController *locale = c.app->locale.get();
    std::tie(out.arabic, out.english) = repeated([locale] { locale->setCode(QStringLiteral("ar")); },
                                                 [locale] { locale->setCode(QStringLiteral("en")); });
    int n = 0;
    const auto write = [&n] { prefs::store().setString(QStringLiteral("bx_bench"), QString::number(++n)); };
    Switch pref2;
    std::tie(out.pref, pref2) = repeated(write, write);
    out.pref.callMs = std::max(out.pref.callMs, pref2.callMs);
    return out;
}

void switches(int messages, int answerTokens)
{
    Client c;
    c.storeSession();
    seedHistory(messages);
    c.start();
    waitUntil([&] { return c.chats()->active().has_value(); });
    // A blinking caret is an event twice a second: it would hide when the client falls idle.
    const int flash = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(0);
    settle(500);
    const SwitchSet fresh = measureSwitches(c);

    // The same client after it streamed and settled a long answer.
    FakeStream *stream = sendTurn(c, QStringLiteral("Explain the loop"));
    QStringList tokens;
    QString answer;
    for (int i = 0; i < answerTokens; ++i) {
        tokens.append(tokenText(i));
        answer += tokens.constLast();
    }
    if (!streamTokens(c, stream, tokens, 40, 120'000))
        std::printf("the answer did not stream within 120 s\n");
    stream->write(frame("final", {{"answer", json::toStd(answer)}}));
    stream->finish();
    ThreadView *thread = c.page()->threadView();
    if (!waitUntil([&] { return threadHolds(thread, answer); }, 30'000))
        std::printf("the answer was not shown within 30 s\n");
    settle(1000);
    const SwitchSet after = measureSwitches(c);
    QApplication::setCursorFlashTime(flash);

    std::printf(
        "\nTheme and language with %d messages, median of 5 and the slowest: the change's own event, the longest event "
        "after it, and the time until the client is idle (no UI event for %d ms); first in a fresh chat, "
        "then after a %d-token answer, against the fresh chat\n",
        messages, kQuietMs, answerTokens);
    const auto idle = [](const Switch &s) {
        return s.idleMs < 0 ? QStringLiteral("  never") : QStringLiteral("%1 ms").arg(s.idleMs, 7, 'f', 1);
    };
    // Idle within 200 ms; a theme change within 200 ms of the end of its cross-fade.
    const auto row = [&](const char *what, const Switch &f, const Switch &a, int idleTarget) {
        std::printf("  %-18s fresh  %7.2f ms, then %7.2f ms, idle after %s   target < 50 ms: %s, idle <= %d ms: "
                    "%s\n",
                    what, f.callMs, f.worstMs, qPrintable(idle(f)), mark(std::max(f.callMs, f.worstMs) < 50),
                    idleTarget, mark(f.idleMs >= 0 && f.idleMs <= idleTarget));
        std::printf("  %-18s answer %7.2f ms, then %7.2f ms, idle after %s   (%s, %s, idle %s of fresh)   "
                    "target < 50 ms: %s, idle <= %d ms: %s\n",
                    "", a.callMs, a.worstMs, qPrintable(idle(a)), qPrintable(ratio(a.callMs, f.callMs)),
                    qPrintable(ratio(a.worstMs, f.worstMs)), qPrintable(ratio(a.idleMs, f.idleMs)),
                    mark(std::max(a.callMs, a.worstMs) < 50), idleTarget,
                    mark(a.idleMs >= 0 && a.idleMs <= idleTarget));
        // The median hides one slow change: the slowest of the five is held to the same target.
        std::printf("  %-18s slowest of 5: fresh %7.2f ms, answer %7.2f ms (%s of fresh)   target < 50 ms: %s\n", "",
                    f.slowestMs, a.slowestMs, qPrintable(ratio(a.slowestMs, f.slowestMs)),
                    mark(std::max(f.slowestMs, a.slowestMs) < 50));
    };
    const int fadeTarget = ThemeSwitcher::defaultTransitionMs + 200;
    row("light -> dark", fresh.dark, after.dark, fadeTarget);
    row("dark -> light", fresh.light, after.light, fadeTarget);
    row("English -> Arabic", fresh.arabic, after.arabic, 200);
    row("Arabic -> English", fresh.english, after.english, 200);
    // For scale: what a change of one small preference costs alone (written on another thread).
    std::printf("  %-18s fresh  %7.2f ms, after the answer %7.2f ms   target <= 1 ms: %s\n", "a preference write",
                fresh.pref.callMs, after.pref.callMs, mark(std::max(fresh.pref.callMs, after.pref.callMs) <= 1));
}

// ---- huge answers: the bare view, then the whole client ----

// A closed code block of about `units` UTF-16 units.
QString codeBlock(int units)
{
    const QString line = QStringLiteral("    total += values[i] * weights[i]; // one more step\n");
    return QStringLiteral("```cpp\n") + line.repeated(units / int(line.size())) + QStringLiteral("```\n");
}

struct Huge {
    const char *name;
    QString text;
};

struct Shown {
    double arrivingMs = 0; // the longest UI event while the tokens arrive
    double finalMs = 0;    // the longest UI event from the final frame until shown
    double shownMs = -1;   // from the text given (the final frame) until it is on screen
    bool exact = false;    // the thread and the stored chat hold the answer as sent
};

// The document alone, in a window, as the thread builds an answer (no "Show all").
Shown bareView(const QString &text)
{
    TimedApp *app = timed();
    QScrollArea window;
    window.setWidgetResizable(true);
    MarkdownOptions options;
    options.offerShowAll = false;
    auto *view = new MarkdownView(options);
    window.setWidget(view);
    window.resize(900, 700);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        std::printf("the bare view was not shown\n");
    view->setMarkdown(QStringLiteral("warm up: **fonts** and `code`\n\n```\ncode\n```\n"));
    settle(100);

    app->events.clear();
    app->clock.start();
    app->recording = true;
    app->watchPaint = view->viewport();
    app->paintedAt = -1;
    qint64 setAt = -1;
    QTimer::singleShot(0, view, [&] {
        setAt = app->clock.nsecsElapsed();
        view->setMarkdown(text);
    });
    Shown out;
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < 120'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (setAt >= 0 && !view->markdownDocument()->pending() && app->paintedAt > setAt) {
            out.shownMs = ms(app->paintedAt - setAt);
            break;
        }
    }
    app->recording = false;
    app->watchPaint = nullptr;
    for (const Event &e : app->events)
        out.finalMs = std::max(out.finalMs, ms(e.ns));
    out.exact = view->markdownDocument()->markdown() == text;
    return out;
}

// The answer streamed into the signed-in client in tokens of 1,000 units, then its final frame.
Shown throughClient(const QString &text)
{
    TimedApp *app = timed();
    Client c;
    c.storeSession();
    seedHistory(10);
    c.start();
    if (!waitUntil([&] { return c.chats()->active().has_value() && !c.chats()->active()->messages.isEmpty(); }))
        std::printf("the chat did not load\n");
    settle(300);
    FakeStream *stream = sendTurn(c, QStringLiteral("Show the whole file"));
    settle(200);
    QStringList tokens;
    for (qsizetype at = 0; at < text.size(); at += 1000)
        tokens.append(text.mid(at, 1000));

    app->events.clear();
    app->clock.start();
    app->recording = true;
    Shown out;
    if (!streamTokens(c, stream, tokens, 40, 120'000))
        std::printf("    the tokens did not stream within 120 s\n");
    const size_t arriving = app->events.size();
    const qint64 finalAt = app->clock.nsecsElapsed();
    stream->write(frame("final", {{"answer", json::toStd(text)}}));
    stream->finish();
    ThreadView *thread = c.page()->threadView();
    const qint64 shownAt = untilShown(thread, text, 120'000);
    app->recording = false;
    for (size_t i = 0; i < app->events.size(); ++i) {
        double &longest = i < arriving ? out.arrivingMs : out.finalMs;
        longest = std::max(longest, ms(app->events[i].ns));
    }
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE")) {
        std::vector<Event> top(app->events.begin(), app->events.end());
        std::sort(top.begin(), top.end(), [](const Event &a, const Event &b) { return a.ns > b.ns; });
        for (size_t i = 0; i < top.size() && i < 8; ++i)
            std::printf("      %7.2f ms  event %d to %s\n", ms(top[i].ns), int(top[i].type), qPrintable(top[i].name));
    }
    out.shownMs = shownAt < 0 ? -1 : ms(shownAt - finalAt);

    // Exact in the thread, in the chat store and in the file it is saved to.
    const std::optional<Conversation> chat = c.chats()->active();
    const bool stored = chat && !chat->messages.isEmpty() && chat->messages.constLast().content == text;
    const QString quoted = QString::fromUtf8(json::dump(Json(json::toStd(text))));
    const bool saved = waitUntil(
        [&] {
            prefs::flushBlocking();
            const std::optional<QString> file = prefs::store().getString(ChatStore::chatsKeyFor(QStringLiteral("u1")));
            return file && file->contains(quoted);
        },
        20'000);
    out.exact = threadHolds(thread, text) && stored && saved;
    return out;
}

// Each input: its longest UI event and the time until shown, through the client beside the bare
// view (the baseline), and against the targets: no event over 50 ms, shown within 5 s of the final
// frame, the answer exact; a 5 MB answer takes at most 6x the time of a 1 MB one.
void hugeAnswers()
{
    const QString megaLine(1'000'000, u'x');
    const std::vector<Huge> inputs{
        {"unclosed code fence, one 1 MB line", QStringLiteral("```\n") + megaLine},
        {"table of 20,000 rows",
         QStringLiteral("| a | b | c |\n|---|---|---|\n") + QStringLiteral("| 1 | two | 3.0 |\n").repeated(20'000)},
        {"list nested 50,000 deep", QStringLiteral("- ").repeated(50'000) + QStringLiteral("deep")},
        {"code block of 1 MB", codeBlock(1'000'000)},
        {"code block of 5 MB", codeBlock(5'000'000)},
    };
    std::printf("\nHuge answers: streamed in tokens of 1,000 units, then the final frame; the whole client "
                "beside the bare view of the same text (the baseline)\n");
    const auto seconds = [](double msValue) {
        return msValue < 0 ? QStringLiteral("never") : QStringLiteral("%1 s").arg(msValue / 1000, 0, 'f', 2);
    };
    double shown1 = -1;
    double shown5 = -1;
    for (const Huge &in : inputs) {
        const Shown bare = bareView(in.text);
        const Shown client = throughClient(in.text);
        const double longest = std::max(client.arrivingMs, client.finalMs);
        std::printf("  %-36s %5.2f MB\n", in.name, double(in.text.size()) / 1e6);
        std::printf("    longest event: arriving %7.1f ms, after the final frame %7.1f ms (bare view %7.1f ms, "
                    "%s)   target <= 50 ms: %s\n",
                    client.arrivingMs, client.finalMs, bare.finalMs, qPrintable(ratio(longest, bare.finalMs)),
                    mark(longest <= 50));
        std::printf("    shown after the final frame: %s (bare view %s, %s)   target <= 5 s: %s\n",
                    qPrintable(seconds(client.shownMs)), qPrintable(seconds(bare.shownMs)),
                    qPrintable(ratio(client.shownMs, bare.shownMs)),
                    mark(client.shownMs >= 0 && client.shownMs <= 5000));
        std::printf("    answer exact in the thread, the chat and its file: %s\n", mark(client.exact));
        if (in.text.size() > 4'000'000 && std::strncmp(in.name, "code", 4) == 0)
            shown5 = client.shownMs;
        else if (std::strncmp(in.name, "code", 4) == 0)
            shown1 = client.shownMs;
    }
    if (shown1 > 0 && shown5 > 0)
        std::printf("  the 5 MB code block against the 1 MB one, until shown: %s   target <= 6x: %s\n",
                    qPrintable(ratio(shown5, shown1)), mark(shown5 / shown1 <= 6));
    else
        std::printf("  the 5 MB code block against the 1 MB one: one was never shown: %s\n", mark(false));
}

// ---- a restart with a huge message in the active chat ----

struct Restarted {
    double firstPaintMs = -1; // from the start-up's beginning to the window's first paint
    double keyMs = -1;        // a key typed into the composer right after that, until painted
    double startupMs = 0;     // the longest UI event until the first paint (building the window)
    double longestMs = 0;     // the longest UI event after it, until the message is shown whole
    double shownMs = -1;      // until the thread shows the message whole
    bool exact = false;       // the thread holds it as stored
};

// The client started over a stored chat of ten messages and, when given, one more at its end.
Restarted restartWith(const QString &extra, bool fromUser)
{
    TimedApp *app = timed();
    Client c;
    c.storeSession();
    Conversation chat;
    chat.id = QStringLiteral("c-big");
    chat.title = QStringLiteral("A big chat");
    chat.messages = longChat(10);
    if (!extra.isEmpty()) {
        ChatMessage m;
        m.role = fromUser ? QStringLiteral("user") : QStringLiteral("assistant");
        m.content = extra;
        m.at = 10;
        chat.messages.append(m);
    }
    chat.updatedAt = QDateTime::currentMSecsSinceEpoch();
    prefs::store().setString(ChatStore::chatsKeyFor(QStringLiteral("u1")), ChatStore::serialize({chat}));
    prefs::flushBlocking();
    const QString last = chat.messages.constLast().content;

    app->events.clear();
    app->clock.start();
    app->firstPaintAt = -1;
    app->recording = true;
    c.start();
    Restarted out;
    if (!waitUntil([app] { return app->firstPaintAt >= 0; }, 60'000))
        std::printf("    the window never painted\n");
    out.firstPaintMs = ms(app->firstPaintAt);
    ChatPage *page = c.page();
    ThreadView *thread = page->threadView();
    // Typing at once, as a user does who opens the client to ask something.
    app->keyLatencies.clear();
    typeKeys(page->field(), 3);
    out.keyMs = median(app->keyLatencies);
    const auto whole = [&] {
        const QList<ChatMessage> &shown = thread->model()->messages();
        return !shown.isEmpty() && shown.constLast().content == last && !thread->filling();
    };
    if (waitUntil(whole, 60'000))
        out.shownMs = ms(app->clock.nsecsElapsed());
    untilIdle(kQuietMs, 10'000);
    app->recording = false;
    for (const Event &e : app->events)
        (e.at <= app->firstPaintAt ? out.startupMs : out.longestMs) =
            std::max(e.at <= app->firstPaintAt ? out.startupMs : out.longestMs, ms(e.ns));
    if (qEnvironmentVariableIsSet("BX_BENCH_TRACE")) {
        std::vector<Event> top(app->events.begin(), app->events.end());
        std::sort(top.begin(), top.end(), [](const Event &a, const Event &b) { return a.ns > b.ns; });
        for (size_t i = 0; i < top.size() && i < 8; ++i)
            std::printf("      %7.2f ms at %7.1f ms  event %d to %s %s\n", ms(top[i].ns), ms(top[i].at),
                        int(top[i].type), top[i].receiver, qPrintable(top[i].name));
    }
    out.exact = thread->model()->messages().constLast().content == last;
    return out;
}

// A restart with a 5 MB message in the active chat against one with a message of a tenth of the
// size, and against a normal session; first paint and typing as in a normal session, no UI event
// over 50 ms while the message fills in.
void restarts()
{
    std::printf("\nRestart with a huge message in the active chat: the chat page's first paint, a key typed at once, "
                "the longest UI event until the message is shown whole; against a chat of 10 ordinary messages\n");
    restartWith(QString(), false); // the first start in the process loads fonts and plugins
    const Restarted normal = restartWith(QString(), false);
    std::printf("  %-34s first paint %7.1f ms (longest event before it %6.1f ms), key %6.1f ms, longest event "
                "after it %6.1f ms\n",
                "normal session", normal.firstPaintMs, normal.startupMs, normal.keyMs, normal.longestMs);
    const QString line = QStringLiteral("    total += values[i] * weights[i]; // one more step\n");
    const auto code = [&](int units) {
        return QStringLiteral("```cpp\n") + line.repeated(units / int(line.size())) + QStringLiteral("```\n");
    };
    const auto prose = [](int units) {
        return QStringLiteral("Pasted log line with *some* words and a `value` here.\n").repeated(units / 55);
    };
    struct Case {
        const char *name;
        QString small, big;
        bool user;
    };
    const std::vector<Case> cases{
        {"an answer holding a code block", code(500'000), code(5'000'000), false},
        {"a pasted question", prose(500'000), prose(5'000'000), true},
    };
    for (const Case &k : cases) {
        const Restarted tenth = restartWith(k.small, k.user);
        const Restarted big = restartWith(k.big, k.user);
        std::printf("  %s, 5 MB (0.5 MB beside it)\n", k.name);
        std::printf("    first paint %7.1f ms (0.5 MB %7.1f ms, %s of it; %s of a normal session)   target <= 1.5x "
                    "normal: %s\n",
                    big.firstPaintMs, tenth.firstPaintMs, qPrintable(ratio(big.firstPaintMs, tenth.firstPaintMs)),
                    qPrintable(ratio(big.firstPaintMs, normal.firstPaintMs)),
                    mark(big.firstPaintMs >= 0 && big.firstPaintMs <= 1.5 * normal.firstPaintMs));
        std::printf("    key typed at once %6.1f ms (normal %6.1f ms, %s)   target <= 50 ms: %s\n", big.keyMs,
                    normal.keyMs, qPrintable(ratio(big.keyMs, normal.keyMs)), mark(big.keyMs >= 0 && big.keyMs <= 50));
        std::printf(
            "    longest event before the first paint %6.1f ms (normal %6.1f ms, %s)   target <= 1.5x normal: %s\n",
            big.startupMs, normal.startupMs, qPrintable(ratio(big.startupMs, normal.startupMs)),
            mark(big.startupMs <= 1.5 * normal.startupMs));
        std::printf(
            "    longest event after it, while it fills in %6.1f ms (0.5 MB %6.1f ms, %s)   target <= 50 ms: %s\n",
            big.longestMs, tenth.longestMs, qPrintable(ratio(big.longestMs, tenth.longestMs)),
            mark(big.longestMs <= 50));
        std::printf("    shown whole after %7.1f ms (0.5 MB %7.1f ms), exact: %s\n", big.shownMs, tenth.shownMs,
                    mark(big.exact && tenth.exact && big.shownMs >= 0));
    }
}

// ---- memory over chats that are deleted ----

// The heap in use, once what was freed is handed back: a finer figure than the resident size.
double heapKb()
{
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return double(info.uordblks + info.hblkhd) / 1024.0;
}

// One chat of `turns` turns, each a question typed and an answer streamed, then the chat deleted
// from the sidebar as the user does it; the server forgets what it was sent.
void chatAndDelete(Client &c, int turns, int cycle)
{
    for (int t = 0; t < turns; ++t) {
        FakeStream *stream =
            sendTurn(c, QStringLiteral("Question %1 of chat %2: why does parse() loop?").arg(t).arg(cycle));
        QString answer;
        for (int i = 0; i < 120; ++i)
            answer += tokenText(i);
        QByteArray frames;
        for (int i = 0; i < 120; ++i)
            frames += tokenFrame(i);
        stream->write(frames);
        stream->write(frame("final", {{"answer", json::toStd(answer)}}));
        stream->finish();
        ThreadView *thread = c.page()->threadView();
        if (!waitUntil([&] { return threadHolds(thread, answer) && !c.shell()->controller()->anyRunWorking(); }))
            std::printf("    turn %d was not settled\n", t);
        delete stream; // the fake server's, not the client's
    }
    const QString id = c.chats()->activeId().value_or(QString());
    async::spawn(c.shell()->sidebar()->deleteFlow(id));
    QDialog *dialog = nullptr;
    waitUntil([&] {
        return (dialog = c.app->window->findChild<QDialog *>(QStringLiteral("deleteChatDialog")))
               && dialog->isVisible();
    });
    if (dialog)
        dialog->accept();
    if (!waitUntil([&] { return !c.chats()->byId(id); }))
        std::printf("    the chat was not deleted\n");
    settle(300);
    prefs::flushBlocking();
    c.server.reset();
}

// What four chats of 30 turns each keep after they are deleted, against what one of them holds
// while it is open: what a deleted chat leaves behind must be noise.
void memory()
{
    constexpr int kTurns = 30;
    const int kCycles = qEnvironmentVariableIsSet("BX_BENCH_MEMORY_CYCLES")
                            ? std::max(1, qEnvironmentVariableIntValue("BX_BENCH_MEMORY_CYCLES"))
                            : 4;
    std::printf("\nMemory: %d chats of %d turns, each deleted; the heap in use after each (malloc_trim, then "
                "mallinfo2)\n",
                kCycles, kTurns);
    Client c;
    c.storeSession();
    seedHistory(10);
    c.start();
    waitUntil([&] { return c.chats()->active().has_value(); });
    settle(300);
    chatAndDelete(c, kTurns, 0); // the first fills caches, fonts and pools that stay by design
    const double base = heapKb();
    std::vector<double> after;
    double openKb = 0;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        chatAndDelete(c, kTurns, cycle);
        after.push_back(heapKb());
        std::printf("  after chat %d: %9.1f KB (%+8.1f KB on the one before)\n", cycle, after.back(),
                    after.back() - (after.size() > 1 ? after[after.size() - 2] : base));
    }
    // For a heap profiler: what is still held now is what it reports as never freed.
    if (qEnvironmentVariableIsSet("BX_BENCH_MEMORY_EXIT"))
        std::_Exit(0);
    // What one open chat of that many turns holds, for scale.
    for (int t = 0; t < 1; ++t) {
        const double before = heapKb();
        FakeStream *stream = sendTurn(c, QStringLiteral("One more"));
        stream->write(frame("final", {{"answer", "Done."}}));
        stream->finish();
        waitUntil([&] { return !c.shell()->controller()->anyRunWorking(); });
        settle(200);
        openKb = heapKb() - before;
    }
    // From the first deleted chat on (what the first leaves is still settling).
    const double kept = kCycles > 1 ? (after.back() - after.front()) / double((kCycles - 1) * kTurns)
                                    : (after.back() - base) / double(kTurns);
    std::printf("  kept per turn after its chat was deleted: %.2f KB (a new turn in an open chat holds %.1f KB, %s of "
                "it)   target <= 1 KB: %s\n",
                kept, openKb, qPrintable(ratio(kept, openKb)), mark(kept <= 1));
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
        switches(1000, 5000);
        return g_missed ? 1 : 0;
    }
    if (qEnvironmentVariableIsSet("BX_BENCH_MEMORY")) {
        memory();
        return g_missed ? 1 : 0;
    }
    if (qEnvironmentVariableIsSet("BX_BENCH_RESTART")) {
        restarts();
        return g_missed ? 1 : 0;
    }
    if (qEnvironmentVariableIsSet("BX_BENCH_HUGE")) {
        hugeAnswers();
        return g_missed ? 1 : 0;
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
    // As long as the others, so that the frames at its end are not those at token 200.
    modes.push_back(Mode{1000, true, false, 200, tokens, true});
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
                "within 1.5x of the steady frames around token 200; no event over 16 ms.\n\n");
    double worstAll = 0;
    double firstFrame1000 = 0;
    double firstFrame10 = 0;
    for (const Mode &mode : modes) {
        const Figures f = runMode(mode);
        std::printf("%-44s start %6.1f ms, %5d frames in %5.1f s\n", qPrintable(describe(mode)), f.startMs, f.frames,
                    f.seconds);
        // The first checkpoint is the baseline; each later one is compared with it, never a frame
        // with itself.
        const FrameCost *base = f.frameAt.empty() ? nullptr : &f.frameAt.front();
        for (const FrameCost &at : f.frameAt) {
            if (&at == base)
                std::printf("    frame at token %5d: %7.2f ms  (the baseline: median of %zu frames, tokens %d to %d, "
                            "after the warm-up)\n",
                            at.token, at.ms, at.frames.size(), at.fromToken, at.toToken);
            else if (distinctFrames(*base, at))
                std::printf("    frame at token %5d: %7.2f ms  (%s of token %d)\n", at.token, at.ms,
                            qPrintable(ratio(at.ms, base->ms)), base->token);
            else
                std::printf("    frame at token %5d: %7.2f ms  (its frames are token %d's: not compared)\n", at.token,
                            at.ms, base->token);
        }
        if (f.frameAt.size() < 2 || !distinctFrames(f.frameAt.front(), f.frameAt.back())) {
            std::printf("    growth to the last token: no later frame than token %d's to compare: %s\n",
                        base ? base->token : 0, mark(false));
        } else {
            const double last = f.frameAt.back().ms;
            std::printf("    growth to the last token (%d): %s  target <= 1.5x: %s\n", f.frameAt.back().token,
                        qPrintable(ratio(last, base->ms)), mark(base->ms > 0 && last / base->ms <= 1.5));
        }
        std::printf("    longest event while streaming: %6.2f ms (%s)  target <= 16 ms: %s\n", f.worstMs,
                    qPrintable(f.worstWhat), mark(f.worstMs <= 16));
        std::printf("    the final answer's longest event: %6.2f ms  target <= 16 ms: %s\n", f.finalMs,
                    mark(f.finalMs <= 16));
        if (mode.images)
            std::printf("    image chips built while streaming: %d (after the first)  target 0: %s\n",
                        std::max(0, f.thumbBuilds - 1), mark(f.thumbBuilds <= 1));
        if (mode.keys)
            std::printf("    key latency: streaming median %6.2f ms (max %6.2f), idle %6.2f ms: %s  target <= 1.2x: "
                        "%s\n",
                        f.keyStreamingMs, f.keyStreamingMax, f.keyIdleMs,
                        qPrintable(ratio(f.keyStreamingMs, f.keyIdleMs)),
                        mark(f.keyIdleMs > 0 && f.keyStreamingMs / f.keyIdleMs <= 1.2));
        if (mode.rate == 0 && !mode.images && mode.logs && !f.frameAt.empty())
            (mode.messages == 1000 ? firstFrame1000 : firstFrame10) = f.frameAt.front().ms;
        worstAll = std::max({worstAll, f.worstMs, f.finalMs});
    }
    if (firstFrame10 > 0 && firstFrame1000 > 0)
        std::printf("\nCost per frame in the chat's length (token 200, full speed, logs on): 1,000 vs 10 messages %s\n",
                    qPrintable(ratio(firstFrame1000, firstFrame10)));
    std::printf("Longest UI-thread event in any streaming mode: %.2f ms  target <= 16 ms: %s\n", worstAll,
                mark(worstAll <= 16));

    if (!qEnvironmentVariableIsSet("BX_BENCH_ONLY")) {
        switches(1000, 5000);
        hugeAnswers();
        restarts();
        memory();
    }
    std::printf("\n%d targets missed\n", g_missed);
    return g_missed ? 1 : 0;
}
