#pragma once

#include <QCoreApplication>
#include <QCoroSignal>
#include <QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QThreadPool>
#include <QTimer>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace async {

// Starts a task without waiting for it. The task runs to its end on its own; an exception that
// escapes it goes to the handler set with setSpawnErrorHandler (the error reporter), because
// nobody awaits such a task and QCoro would drop it silently.
void spawn(QCoro::Task<> task);

using SpawnErrorHandler = std::function<void(std::exception_ptr)>;
void setSpawnErrorHandler(SpawnErrorHandler handler);

// Waits the given time on the event loop.
QCoro::Task<> sleepMs(int ms);

} // namespace async

namespace detail {
class CompletionSignal : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void fired();
};
} // namespace detail

// A result that many can wait for, also after it fired. Copies share one state.
template<typename T>
class Completion {
public:
    Completion() : m_state(std::make_shared<State>()) {}

    bool isDone() const { return m_state->value.has_value() || m_state->error; }

    void complete(T value)
    {
        if (isDone())
            return;
        m_state->value = std::move(value);
        Q_EMIT m_state->signal.fired();
    }

    void fail(std::exception_ptr error)
    {
        if (isDone())
            return;
        m_state->error = error;
        Q_EMIT m_state->signal.fired();
    }

    // Awaits the result; rethrows the failure.
    QCoro::Task<T> wait() const
    {
        auto state = m_state;
        if (!(state->value.has_value() || state->error))
            co_await qCoro(&state->signal, &detail::CompletionSignal::fired);
        if (state->error)
            std::rethrow_exception(state->error);
        // Through a const reference: QCoro moves from a non-const lvalue given to co_return, which
        // would leave the next waiter an emptied value.
        const T &value = *state->value;
        co_return value;
    }

private:
    struct State {
        std::optional<T> value;
        std::exception_ptr error;
        detail::CompletionSignal signal;
    };
    std::shared_ptr<State> m_state;
};

namespace async {

// Runs a pure function on a pool thread and resumes on the UI thread with its result (or its
// exception). For work that would otherwise stall the UI: decoding a large stored history,
// reading files. The function gets copies of everything it uses; it must not touch QObjects of
// the UI thread.
template<typename F>
QCoro::Task<std::invoke_result_t<F>> runOnWorker(F fn)
{
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<R>, "runOnWorker needs a result");
    Completion<std::shared_ptr<R>> done;
    QThreadPool::globalInstance()->start([fn = std::move(fn), done]() mutable {
        std::shared_ptr<R> result;
        std::exception_ptr error;
        try {
            result = std::make_shared<R>(fn());
        } catch (...) {
            error = std::current_exception();
        }
        // Moved, not copied: the completion's state owns a QObject of the UI thread, so the pool
        // thread must not keep a reference that could turn out to be the last one.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [done = std::move(done), result = std::move(result), error]() mutable {
                if (error)
                    done.fail(error);
                else
                    done.complete(result);
            },
            Qt::QueuedConnection);
    });
    std::shared_ptr<R> result = co_await done.wait();
    co_return std::move(*result);
}

} // namespace async
