#include "platform/tcp_table.h"

namespace platform {

std::optional<QList<TcpConnection>> readTcpConnections(const QString &procRoot)
{
    // No process file system here: the endpoint sensor asks netstat and tasklist.
    return std::nullopt;
}

} // namespace platform
