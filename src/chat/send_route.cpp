#include "chat/send_route.h"

QDebug operator<<(QDebug debug, SendRoute route)
{
    QDebugStateSaver saver(debug);
    switch (route) {
    case SendRoute::inject:
        return debug.noquote() << "SendRoute::inject";
    case SendRoute::refuseQueueFull:
        return debug.noquote() << "SendRoute::refuseQueueFull";
    case SendRoute::start:
        return debug.noquote() << "SendRoute::start";
    }
    return debug << "SendRoute(" << int(route) << ")";
}

QDebug operator<<(QDebug debug, const QueuedTurn &turn)
{
    QDebugStateSaver saver(debug);
    // The text is the user's own; only its length goes to a log.
    return debug.nospace() << "QueuedTurn(" << turn.chatId << ", " << turn.text.size() << " chars)";
}
