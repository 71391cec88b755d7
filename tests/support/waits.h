#pragma once

// How long a test waits for a state it needs. The limit only ends a hang: on a busy machine a
// check that takes 0.4 s alone can take twenty times as long, so it is generous, and a test never
// waits a fixed time for a state it then checks.

#include <QTest>

namespace waits {

// For anything that crosses a process, a server or a window.
inline constexpr int kLimitMs = 30'000;

// Waits until `done()` holds, at most the shared limit; says whether it came.
template<typename Predicate>
[[nodiscard]] bool until(Predicate done, int limitMs = kLimitMs)
{
    return QTest::qWaitFor(done, limitMs);
}

} // namespace waits

#define BX_TRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, ::waits::kLimitMs)
#define BX_TRY_COMPARE(actual, expected) QTRY_COMPARE_WITH_TIMEOUT(actual, expected, ::waits::kLimitMs)
