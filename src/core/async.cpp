#include "core/async.h"

#include <QCoroTimer>

namespace {

async::SpawnErrorHandler &handlerSlot()
{
    static async::SpawnErrorHandler handler;
    return handler;
}

QCoro::Task<> guarded(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        if (auto &handler = handlerSlot())
            handler(std::current_exception());
        else
            qWarning("unhandled exception in a background task");
    }
}

} // namespace

namespace async {

void spawn(QCoro::Task<> task)
{
    // The guard's own task object is dropped here; QCoro lets the coroutine finish and free itself.
    guarded(std::move(task));
}

void setSpawnErrorHandler(SpawnErrorHandler handler)
{
    handlerSlot() = std::move(handler);
}

QCoro::Task<> sleepMs(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::max(0, ms));
    co_await timer;
}

} // namespace async

#include "moc_async.cpp"
