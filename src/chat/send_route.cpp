#include "chat/send_route.h"

QDebug operator<<(QDebug debug, SendRoute route)
{
    QDebugStateSaver saver(debug);
    const QLatin1String name = enum_names::name(route);
    if (name.isEmpty())
        return debug.nospace() << "SendRoute(" << int(route) << ")";
    return debug.noquote().nospace() << "SendRoute::" << name;
}

QDebug operator<<(QDebug debug, const QueuedTurn &turn)
{
    QDebugStateSaver saver(debug);
    // The text is the user's own; only its length goes to a log.
    return debug.nospace() << "QueuedTurn(" << turn.chatId << ", " << turn.text.size() << " chars)";
}
