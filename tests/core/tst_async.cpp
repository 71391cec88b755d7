#include "core/async.h"

#include "run_task.h"
#include "waits.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <stdexcept>

namespace {

QCoro::Task<int> awaitValue(Completion<int> done)
{
    const int value = co_await done.wait();
    co_return value;
}

QCoro::Task<QString> awaitText(Completion<QString> done)
{
    QString value = co_await done.wait();
    co_return value;
}

// Awaits a result computed on a worker and says on which thread it went on afterwards.
QCoro::Task<QThread *> threadAfterWorker()
{
    const auto work = [] { return 6 * 7; };
    auto task = async::runOnWorker(work);
    const int value = co_await std::move(task);
    if (value != 42)
        throw std::runtime_error("the worker's value was lost");
    co_return QThread::currentThread();
}

// The failure of a worker as the awaiting coroutine sees it: its text and the thread it was
// caught on.
QCoro::Task<std::pair<QString, QThread *>> failureFromWorker()
{
    const auto work = []() -> int { throw std::runtime_error("disk gone"); };
    auto task = async::runOnWorker(work);
    try {
        co_await std::move(task);
    } catch (const std::runtime_error &e) {
        co_return std::pair<QString, QThread *>(QString::fromUtf8(e.what()), QThread::currentThread());
    }
    co_return std::pair<QString, QThread *>(QString(), nullptr);
}

QCoro::Task<> failAfter(int ms, QString text)
{
    co_await async::sleepMs(ms);
    throw std::runtime_error(text.toStdString());
}

QCoro::Task<> failAtOnce(QString text)
{
    throw std::runtime_error(text.toStdString());
    co_return;
}

QCoro::Task<> finishAfter(int ms, std::shared_ptr<bool> finished)
{
    co_await async::sleepMs(ms);
    *finished = true;
}

QString textOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("<not a std::exception>");
}

} // namespace

class TestAsync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { async::setSpawnErrorHandler({}); }

    void completionAwaitedAfterItFired();
    void completionAwaitedBySeveralBeforeItFires();
    void failureReachesEveryWaiter();
    void firstResultWins();
    void workerReturnsItsValueAndResumesOnTheUiThread();
    void workerExceptionIsRethrownOnTheUiThread();
    void spawnHandsEscapingExceptionsToTheHandler();
    void sleepWaitsOnTheEventLoop();
};

void TestAsync::completionAwaitedAfterItFired()
{
    Completion<int> done;
    QVERIFY(!done.isDone());
    done.complete(7);
    QVERIFY(done.isDone());
    // Nothing fires any more: the waiter gets the kept value at once, as often as it asks.
    QCOMPARE(waitTask(awaitValue(done), 1000), 7);
    QCOMPARE(waitTask(awaitValue(done), 1000), 7);
}

void TestAsync::completionAwaitedBySeveralBeforeItFires()
{
    Completion<int> done;
    // Tasks start at once and stop at their first wait, so all three are waiting here.
    std::vector<QCoro::Task<int>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(awaitValue(done));
    // A copy shares the state: completing it completes the original.
    Completion<int> copy = done;
    copy.complete(11);
    for (auto &waiter : waiters)
        QCOMPARE(waitTask(std::move(waiter), 1000), 11);

    // A value that a move would empty reaches every waiter whole, before and after it fired.
    Completion<QString> text;
    auto first = awaitText(text);
    auto second = awaitText(text);
    text.complete(QStringLiteral("kept"));
    QCOMPARE(waitTask(std::move(first), 1000), QStringLiteral("kept"));
    QCOMPARE(waitTask(std::move(second), 1000), QStringLiteral("kept"));
    QCOMPARE(waitTask(awaitText(text), 1000), QStringLiteral("kept"));
}

void TestAsync::failureReachesEveryWaiter()
{
    Completion<int> done;
    auto early = awaitValue(done);
    auto second = awaitValue(done);
    done.fail(std::make_exception_ptr(std::runtime_error("renewal refused")));
    for (auto *task : {&early, &second}) {
        const Outcome<int> out = run(std::move(*task), 1000);
        QVERIFY(out.failure<std::runtime_error>());
        QCOMPARE(textOf(out.error), QStringLiteral("renewal refused"));
    }
    // Also one that comes after the failure.
    const Outcome<int> late = run(awaitValue(done), 1000);
    QCOMPARE(textOf(late.error), QStringLiteral("renewal refused"));
}

void TestAsync::firstResultWins()
{
    Completion<int> done;
    done.complete(1);
    done.complete(2);
    done.fail(std::make_exception_ptr(std::runtime_error("too late")));
    QCOMPARE(waitTask(awaitValue(done), 1000), 1);

    Completion<int> failed;
    failed.fail(std::make_exception_ptr(std::runtime_error("first")));
    failed.complete(3);
    QCOMPARE(textOf(run(awaitValue(failed), 1000).error), QStringLiteral("first"));
}

void TestAsync::workerReturnsItsValueAndResumesOnTheUiThread()
{
    const auto whereWorkRuns = [] { return QThread::currentThread(); };
    QThread *worker = waitTask(async::runOnWorker(whereWorkRuns), 5000);
    QVERIFY(worker != QCoreApplication::instance()->thread());

    QCOMPARE(waitTask(threadAfterWorker(), 5000), QCoreApplication::instance()->thread());

    // A result that is only movable comes through too.
    const auto makeOwned = [] { return std::make_unique<QString>(QStringLiteral("history")); };
    const std::unique_ptr<QString> owned = waitTask(async::runOnWorker(makeOwned), 5000);
    QCOMPARE(*owned, QStringLiteral("history"));
}

void TestAsync::workerExceptionIsRethrownOnTheUiThread()
{
    const auto [text, thread] = waitTask(failureFromWorker(), 5000);
    QCOMPARE(text, QStringLiteral("disk gone"));
    QCOMPARE(thread, QCoreApplication::instance()->thread());
}

void TestAsync::spawnHandsEscapingExceptionsToTheHandler()
{
    auto seen = std::make_shared<QStringList>();
    async::setSpawnErrorHandler([seen](std::exception_ptr error) { seen->append(textOf(error)); });

    auto finished = std::make_shared<bool>(false);
    async::spawn(finishAfter(10, finished));
    async::spawn(failAtOnce(QStringLiteral("at once")));
    async::spawn(failAfter(20, QStringLiteral("later")));
    // The spawned tasks run on without anyone awaiting them.
    BX_TRY_COMPARE(seen->size(), 2);
    QVERIFY(*finished);
    QCOMPARE(*seen, (QStringList{QStringLiteral("at once"), QStringLiteral("later")}));
}

void TestAsync::sleepWaitsOnTheEventLoop()
{
    QElapsedTimer clock;
    clock.start();
    bool ticked = false;
    QTimer::singleShot(0, this, [&ticked] { ticked = true; });
    waitTask(async::sleepMs(30), 1000);
    QVERIFY(clock.elapsed() >= 29);
    // The loop went on meanwhile.
    QVERIFY(ticked);
    waitTask(async::sleepMs(-5), 1000); // a negative time waits for nothing
}

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
