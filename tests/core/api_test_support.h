#pragma once

// Small helpers shared by the REST client tests.

#include "core/api.h"
#include "fake_server.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QTest>
#include <QTimer>

#include <exception>
#include <memory>
#include <stdexcept>
#include <optional>

// Runs a task to its end and keeps either its value or its failure.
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

// QCoro::waitFor never returns when the task throws, so tests run tasks through these.
template<typename T>
Outcome<T> run(QCoro::Task<T> task, int timeoutMs = 60000)
{
    auto out = std::make_shared<Outcome<T>>();
    auto done = std::make_shared<bool>(false);
    auto loop = std::make_shared<QEventLoop>();
    detail::capture(std::move(task), out, done, loop);
    if (!detail::spinUntil(done, loop, timeoutMs))
        out->error = std::make_exception_ptr(std::runtime_error("the task did not finish in time"));
    return *out;
}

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

// Resets the module settings to a signed-in session against the given server.
inline void useServer(const FakeServer &server, std::optional<QString> token = QStringLiteral("tok"))
{
    api::setBackendBase(server.baseUrl());
    api::setAuthToken(std::move(token));
    api::setOnSessionExpired({});
    api::setRenewHook({});
}
