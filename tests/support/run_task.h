#pragma once

// Runs a task to its end from a test and keeps its value or its failure. QCoro::waitFor never
// returns when the task throws, so tests whose tasks may fail run them through these.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <QtGlobal>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

template<typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;

    // The failure when it is of type E.
    template<typename E>
    std::optional<E> failure() const
    {
        if (!error)
            return std::nullopt;
        try {
            std::rethrow_exception(error);
        } catch (const E &e) {
            return e;
        } catch (...) {
        }
        return std::nullopt;
    }
    bool failed() const { return bool(error); }
};

namespace detail {
// Runs the loop until `done` is set or the time is up (QTest::qWaitFor would sleep in 10 ms steps
// between network events).
inline bool spinUntil(const std::shared_ptr<bool> &done, const std::shared_ptr<QEventLoop> &loop, int timeoutMs)
{
    if (*done)
        return true;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, loop.get(), &QEventLoop::quit);
    timer.start(timeoutMs);
    loop->exec();
    return *done;
}

template<typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out, std::shared_ptr<bool> done,
                      std::shared_ptr<QEventLoop> loop)
{
    try {
        out->value = co_await std::move(task);
    } catch (...) {
        out->error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> captureVoid(QCoro::Task<> task, std::shared_ptr<std::exception_ptr> out,
                                 std::shared_ptr<bool> done, std::shared_ptr<QEventLoop> loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *out = std::current_exception();
    }
    *done = true;
    loop->quit();
}
} // namespace detail

// The task's value or failure; a task still running after timeoutMs counts as failed.
template<typename T>
Outcome<T> run(QCoro::Task<T> task, int timeoutMs = 60000)
{
    auto out = std::make_shared<Outcome<T>>();
    auto done = std::make_shared<bool>(false);
    auto loop = std::make_shared<QEventLoop>();
    detail::capture(std::move(task), out, done, loop);
    if (!detail::spinUntil(done, loop, timeoutMs))
        out->error = std::make_exception_ptr(std::runtime_error("the task did not finish in time"));
    return std::move(*out);
}

// The task's failure, or null when it ended well.
inline std::exception_ptr runVoid(QCoro::Task<> task, int timeoutMs = 60000)
{
    auto out = std::make_shared<std::exception_ptr>();
    auto done = std::make_shared<bool>(false);
    auto loop = std::make_shared<QEventLoop>();
    detail::captureVoid(std::move(task), out, done, loop);
    if (!detail::spinUntil(done, loop, timeoutMs))
        return std::make_exception_ptr(std::runtime_error("the task did not finish in time"));
    return *out;
}

namespace detail {
[[noreturn]] inline void rethrowLoudly(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        qWarning("the awaited task failed: %s", e.what());
        throw;
    }
}
} // namespace detail

// The task's value. A failure is rethrown, so that Qt Test fails the test function at once with
// the exception instead of waiting out a time-out.
template<typename T>
T waitTask(QCoro::Task<T> task, int timeoutMs = 60000)
{
    Outcome<T> out = run(std::move(task), timeoutMs);
    if (out.error)
        detail::rethrowLoudly(out.error);
    return std::move(*out.value);
}

inline void waitTask(QCoro::Task<> task, int timeoutMs = 60000)
{
    if (std::exception_ptr error = runVoid(std::move(task), timeoutMs))
        detail::rethrowLoudly(error);
}
