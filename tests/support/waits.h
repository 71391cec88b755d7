#pragma once

// How long a test waits for a state it needs. The limit only ends a hang: on a busy machine a
// check that takes 0.4 s alone can take twenty times as long, so it is generous, and a test never
// waits a fixed time for a state it then checks.

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

namespace waits {

// For anything that crosses a process, a server or a window.
inline constexpr int kLimitMs = 30'000;

// How long a test watches for something that must NOT happen when nothing that comes after it can
// be waited on instead. A busy machine can only hide such a fault for a run, never fail a sound
// client, so this stays short.
inline constexpr int kQuietMs = 300;

// Waits until `done()` holds, at most the shared limit; says whether it came.
template<typename Predicate>
[[nodiscard]] bool until(Predicate done, int limitMs = kLimitMs)
{
    return QTest::qWaitFor(done, limitMs);
}

// Waits until the spy has seen `count` signals in all (the ones it saw already count too, unlike
// QSignalSpy::wait, which waits for one more).
[[nodiscard]] inline bool emitted(QSignalSpy &spy, int count = 1, int limitMs = kLimitMs)
{
    return until([&] { return spy.count() >= count; }, limitMs);
}

// Lets the events already queued run (posted events, zero-time timers, deferred deletes) without
// waiting for anything; for a test that checks nothing right after.
inline void settle()
{
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Watches for `ms` while the events run, for a check that something did not happen when there is
// no later event to wait on; the caller says why there is none. A request that must not be sent
// has one: FakeServer::sync. Work that must not follow from queued events has settle().
inline void quiet(int ms = kQuietMs)
{
    QTest::qWait(ms);
}

} // namespace waits

#define BX_TRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::waits::kLimitMs)
#define BX_TRY_VERIFY2(expr, message) QTRY_VERIFY2_WITH_TIMEOUT(expr, message, ::waits::kLimitMs)
#define BX_TRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, ::waits::kLimitMs)
