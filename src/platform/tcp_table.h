#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace platform {

// One TCP connection of the machine and the process that holds it.
struct TcpConnection {
    QString local; // the local address, without port, brackets or zone
    QString peer;  // the remote address, likewise
    QString pid;   // the owning process id in decimal; empty when the owner could not be read
    QString image; // the owning program's name (of its executable); empty when it could not be read
};

// The connections of every process that the system's own table shows (both address families, in
// the table's order), each with its owner: listening sockets and sockets no process holds (a
// closed connection waiting out its time) are left out. A socket shared by several processes goes
// to the one with the lowest id. A socket whose holder cannot be read (another account's process)
// is kept without pid and name. procRoot is where the process file system is mounted; tests give a
// folder of their own. None when the table cannot be read at all.
//
// Linux reads the process file system. Windows has no such table to read: there the endpoint
// sensor asks netstat and tasklist, and this gives none.
std::optional<QList<TcpConnection>> readTcpConnections(const QString &procRoot = QStringLiteral("/proc"));

} // namespace platform
