#pragma once

#include "core/enum_names.h"

#include <QDebug>
#include <QString>

#include <array>

// How a typed turn is sent while the chat's run exists.
enum class SendRoute {
    inject,          // pass the text into the live run
    refuseQueueFull, // a turn is already held for the chat; refuse
    start,           // start a new turn
};

constexpr auto enumNames(SendRoute)
{
    return std::array{EnumName{SendRoute::inject, "inject"}, EnumName{SendRoute::refuseQueueFull, "refuseQueueFull"},
                      EnumName{SendRoute::start, "start"}};
}

// The one follow-up turn held per chat while its run is busy.
struct QueuedTurn {
    QString chatId; // the conversation id
    QString text;   // the user's text as typed, trimmed
    friend bool operator==(const QueuedTurn &, const QueuedTurn &) = default;
};

// Readable values in test failures and logs.
QDebug operator<<(QDebug debug, SendRoute route);
QDebug operator<<(QDebug debug, const QueuedTurn &turn);
