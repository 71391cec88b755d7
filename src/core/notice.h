#pragma once

#include <QMetaType>
#include <QString>

#include <functional>

// What a screen or controller wants told in the window's snack bar: the text, how long it shows,
// whether it stays until the user dismisses it, and at most one action.
struct Notice {
    static constexpr int shortMs = 4'000;

    QString text;
    int durationMs = shortMs;
    // Stays up after its time while nothing else waits to be shown; the user closes it.
    bool persistent = false;
    // Empty: no action button.
    QString actionLabel;
    std::function<void()> action;

    static Notice of(const QString &text, int durationMs = shortMs) { return Notice{text, durationMs, false, {}, {}}; }
};

Q_DECLARE_METATYPE(Notice)
