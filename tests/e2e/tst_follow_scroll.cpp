// The thread while an answer streams, scrolled with the mouse wheel in the assembled client: a user
// who turns the wheel up stays where they went while tokens keep coming, with the jump-to-latest
// button showing, and the thread follows the end again once they come back to it or press that
// button. The pointer rests over the live answer or over the rest of the run's card.

#include "e2e_fixture.h"
#include "looks.h"
#include "waits.h"

#include "chat/follow_scroll.h"
#include "ui/chat/thread_view.h"

#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

namespace {

const QByteArray kStreamPath = QByteArrayLiteral("/agent/loop/stream");

// One paragraph of the answer, numbered so that the test can tell how far the answer is shown.
QString part(int n)
{
    return QStringLiteral("Part %1: the reader takes the next field before the length is known, so the "
                          "check below it never sees the last byte of the frame.\n\n")
        .arg(n);
}

QRect inWindow(QWidget *w)
{
    return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size());
}

bool within(const QWidget *w, const QWidget *ancestor)
{
    return w && (w == ancestor || ancestor->isAncestorOf(w));
}

// One notch of the wheel at `at` in the window, delivered as the application delivers one from
// the window system: to the widget under the pointer first and, while it leaves the event
// ignored, to each parent in turn. `notches` above zero turns it up (towards older content).
void turnWheel(QWidget *window, const QPoint &at, int notches)
{
    QWidget *w = window->childAt(at);
    if (!w)
        w = window;
    QPointF pos = w->mapFrom(window, QPointF(at));
    const QPointF global = window->mapToGlobal(QPointF(at));
    while (w) {
        QWheelEvent event(pos, global, QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        event.setAccepted(true);
        const bool handled = QCoreApplication::sendEvent(w, &event);
        if (handled && event.isAccepted())
            return;
        if (w->isWindow() || w->testAttribute(Qt::WA_NoMousePropagation))
            return;
        pos += w->pos();
        w = w->parentWidget();
    }
}

} // namespace

class TestFollowScroll : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void scrolledUpStaysWhileTheAnswerStreams_data();
    void scrolledUpStaysWhileTheAnswerStreams();

private:
    std::unique_ptr<Client> c;
};

void TestFollowScroll::init()
{
    c = std::make_unique<Client>();
}

void TestFollowScroll::cleanup()
{
    c.reset();
}

void TestFollowScroll::scrolledUpStaysWhileTheAnswerStreams_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("language");
    QTest::addColumn<bool>("overAnswer");  // else over the card beside it
    QTest::addColumn<bool>("backByWheel"); // else by the jump-to-latest button
    for (const bool dark : {false, true})
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("ar")}) {
            const QString look = QStringLiteral("%1 %2").arg(dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                                             language);
            QTest::newRow(qPrintable(look + QStringLiteral(", over the answer, back by wheel")))
                << dark << language << true << true;
            QTest::newRow(qPrintable(look + QStringLiteral(", over the card, back by the button")))
                << dark << language << false << false;
        }
}

void TestFollowScroll::scrolledUpStaysWhileTheAnswerStreams()
{
    QFETCH(bool, dark);
    QFETCH(QString, language);
    QFETCH(bool, overAnswer);
    QFETCH(bool, backByWheel);

    c->storeSession();
    c->start();
    QWidget *window = c->app->window.get();
    window->resize(1240, 840);
    LookScope look(dark, language);
    ChatPage *page = c->page();
    ThreadView *thread = page->threadView();
    QScrollBar *bar = thread->verticalScrollBar();
    QToolButton *jump = thread->jumpButton();

    FakeStream *stream = c->server.enqueueStream("POST", kStreamPath);
    c->send(QStringLiteral("Why does the reader drop the last byte?"));
    BX_TRY_VERIFY(stream->isStarted());
    stream->write(frame("meta", {{"run_id", "r1"}}));
    // The opening of the answer in one go, then a word per token.
    int parts = 0;
    QByteArray opening;
    for (; parts < 150; ++parts)
        opening += frame("token", {{"text", json::toStd(part(parts))}});
    stream->write(opening);

    const auto answer = [thread] { return thread->findChild<QWidget *>(QStringLiteral("loopLiveAnswer")); };
    const auto shows = [&](int n) {
        QWidget *a = answer();
        return a && a->accessibleName().contains(QStringLiteral("Part %1:").arg(n));
    };
    // The answer is long and the thread follows its end.
    BX_TRY_VERIFY(shows(parts - 1));
    BX_TRY_VERIFY(bar->maximum() > 4000 && bar->value() == bar->maximum());
    QVERIFY(thread->follow()->following());
    QVERIFY(!jump->isVisible());

    // Tokens keep coming while the user reads: a word every 10 ms, each part about twenty words.
    QStringList words;
    int tokens = 0;
    QTimer feed;
    feed.setInterval(10);
    connect(&feed, &QTimer::timeout, stream, [&] {
        if (words.isEmpty())
            words = part(parts++).split(QLatin1Char(' '));
        const QString word = words.takeFirst();
        stream->write(frame("token", {{"text", json::toStd(words.isEmpty() ? word : word + QLatin1Char(' '))}}));
        ++tokens;
    });
    feed.start();
    // Waits until the part being written now is shown, that is, until more tokens came in.
    const auto waitForTokens = [&](int more) {
        const int until = tokens + more;
        return waits::until([&] { return tokens >= until; }) && waits::until([&, n = parts - 1] { return shows(n); });
    };
    QVERIFY(waitForTokens(20));

    // Where the pointer rests: over the live answer, or over the card beside it, half way down
    // the part of the answer in view.
    RunTrace *trace = thread->findChild<RunTrace *>(QStringLiteral("runTrace"));
    QVERIFY(trace && answer());
    const QRect shown = inWindow(answer()).intersected(inWindow(thread->viewport()));
    QVERIFY(shown.height() > 200);
    const QRect card = inWindow(trace);
    QPoint pointer(shown.center().x(), shown.center().y());
    if (!overAnswer) {
        QVERIFY2(shown.left() - card.left() > 6, "the card has no room beside the answer");
        pointer.setX(card.left() + 4);
    }
    QWidget *under = window->childAt(pointer);
    QVERIFY(within(under, trace));
    QCOMPARE(within(under, answer()), overAnswer);

    // Twenty notches up while the answer grows, tokens shown between one and the next. Each
    // notch moves the thread, not something inside it, by its lines' worth, and nothing moves it
    // back in between.
    const int notch = QApplication::wheelScrollLines() * bar->singleStep();
    const int start = bar->value();
    for (int i = 0; i < 20; ++i) {
        const int before = bar->value();
        turnWheel(window, pointer, 1);
        QCOMPARE(bar->value(), qMax(0, before - notch));
        const int after = bar->value();
        QVERIFY(waitForTokens(3));
        QCOMPARE(bar->value(), after);
    }
    const int scrolled = bar->value();
    QCOMPARE(scrolled, start - 20 * notch);
    QVERIFY(!thread->follow()->following());
    QVERIFY(jump->isVisible());

    // Three hundred tokens later (three seconds of them and more), the view is where the user put
    // it, far from the end, and the button still offers the way back.
    QVERIFY(waitForTokens(300));
    QCOMPARE(bar->value(), scrolled);
    QVERIFY(bar->maximum() - bar->value() > 20 * notch);
    QVERIFY(!thread->follow()->following());
    QVERIFY(jump->isVisible());
    QVERIFY(inWindow(thread->viewport()).contains(inWindow(jump)));
    window->grab().save(screenshotPath(LookScope::fileName(QStringLiteral("follow_scrolled_up"), dark, language)));

    // Back at the end, the thread follows it again.
    if (backByWheel) {
        QVERIFY(waits::until([&] {
            turnWheel(window, pointer, -1);
            return thread->follow()->following();
        }));
    } else {
        QTest::mouseClick(jump, Qt::LeftButton);
    }
    BX_TRY_VERIFY(thread->follow()->following() && !jump->isVisible());
    QVERIFY(waitForTokens(100));
    BX_TRY_VERIFY(bar->maximum() - bar->value() < FollowScroll::nearEnd);
    QVERIFY(thread->follow()->following());
    QVERIFY(!jump->isVisible());

    feed.stop();
    stream->finish();
}

QTEST_MAIN(TestFollowScroll)
#include "tst_follow_scroll.moc"
